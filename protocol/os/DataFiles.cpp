/*
 * Locates the service's data folder under the common application-data folder, then reads, keeps
 * aside or replaces small files there through the platform file layer. Both readers follow one
 * pattern: open, size, check bounds, then fill a fresh zeroed buffer with slack. The caller's
 * buffer is replaced only after that succeeds.
 */
#include "protocol/os/DataFiles.h"

#include "platform/base/FileAccess.h"
#include "platform/base/ZelvorRoot.h"

#include <cstring>
#include <new>

namespace ZVG {

std::string GetCommonAppDataPath(const char* fileName)
{
    // kDataFolderName begins with the separator, and fileName is later appended with no separator
    // added.
    std::string folder = ZPlatform::GetCommonAppDataFolder() + kDataFolderName;
    // The application-data folder of a fresh machine root may not exist yet; make the chain.
    if (!ZPlatform::MakeDirectories(folder))
        return {};
    return fileName ? folder + fileName : folder;
}

char* GetCommonAppDataPath(const char* fileName, char* path)
{
    if (!path)
        return path;
    std::string full = GetCommonAppDataPath(fileName);
    // A length equal to kDataPathSize is refused too, since the terminator needs a byte.
    if (full.empty() || full.size() >= kDataPathSize)
        return path;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return path;
}

bool ReadWholeFile(uint64_t& allocatedSize, const char* fileName, std::unique_ptr<uint8_t[]>& buffer,
                   uint64_t& fileSize, uint64_t maxSize)
{
    ZPlatform::CReadOnlyFile file;
    if (!fileName || !file.Open(fileName)) {
        fileSize = kWholeFileCannotOpen;
        return false;
    }
    uint64_t size = 0;
    if (!file.Size(size)) {
        fileSize = kWholeFileCannotOpen;
        return false;
    }
    fileSize = size;
    // fileSize is already set, so a refused file still reports its size. The SIZE_MAX test keeps
    // size plus slack from wrapping where size_t is narrower than 64 bits.
    if (size == 0 || size > maxSize || size > SIZE_MAX - kWholeFileSlack)
        return false;
    uint64_t total = size + kWholeFileSlack;
    // The trailing () value-initialises the array, so the slack behind the data reads as zero.
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size_t(total)]());
    if (!fresh || !file.ReadExact(fresh.get(), size_t(size)))
        return false;
    buffer = std::move(fresh);
    allocatedSize = total;
    return true;
}

bool ReadFileHead(uint64_t& allocatedSize, const char* fileName, std::unique_ptr<uint8_t[]>& buffer,
                  uint64_t& readSize, uint64_t& fileSize, uint64_t maxSize)
{
    readSize = 0;
    ZPlatform::CReadOnlyFile file;
    if (!fileName || !file.Open(fileName)) {
        fileSize = kWholeFileCannotOpen;
        return false;
    }
    uint64_t size = 0;
    if (!file.Size(size)) {
        fileSize = kWholeFileCannotOpen;
        return false;
    }
    fileSize = size;
    // For example, a 100 KB file with maxSize 64 KB reads 64 KB, and readSize stays below
    // fileSize.
    const uint64_t head = size < maxSize ? size : maxSize;
    // head is 0 only for an empty file or a maxSize of 0.
    if (head == 0 || head > SIZE_MAX - kWholeFileSlack)
        return false;
    const uint64_t total = head + kWholeFileSlack;
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size_t(total)]());
    if (!fresh || !file.ReadExact(fresh.get(), size_t(head)))
        return false;
    buffer = std::move(fresh);
    allocatedSize = total;
    readSize = head;
    return true;
}

bool KeepDamagedDataFile(const char* fileName, std::string& keptAs)
{
    keptAs.clear();
    // A null or empty name answers false without touching the file system.
    return fileName && *fileName &&
           ZPlatform::KeepFileAside(fileName, kDamagedDataFileSuffix, kMaxDamagedDataFileCopies, keptAs);
}

bool WriteWholeFile(const char* fileName, const void* bytes, size_t size)
{
    if (!fileName || !*fileName)
        return false;
    return ZPlatform::WriteFileAtomic(fileName, bytes, size);
}

} // namespace ZVG
