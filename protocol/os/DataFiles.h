#pragma once
// Small data files of the service in the common application-data folder
// ($ZELVOR_ROOT/appdata), sub-folder "Zelvor".
//
// Thread safety: any thread. A rewrite replaces the file whole (temporary file and rename), so a
// concurrent reader sees the old content or the new one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZVG {

constexpr char kDataFolderName[] = "/Zelvor";
constexpr size_t kDataPathSize = 1024;              // room of a path buffer, terminator included
constexpr uint64_t kWholeFileSlack = 1024;          // zero bytes behind the data of a read file
constexpr uint64_t kMaxWholeFileSize = 64u << 20;   // larger files are refused, not read
constexpr uint64_t kWholeFileCannotOpen = ~uint64_t(0);

// Writes the folder path, "/Zelvor" (creating the folder when missing) and the file name, as is,
// into path (room for kDataPathSize characters) and returns path. When the folder cannot be made
// or the result would not fit, path is returned unchanged.
char* GetCommonAppDataPath(const char* fileName, char* path);
// The same as a text; empty when the folder cannot be made.
std::string GetCommonAppDataPath(const char* fileName);

// Reads the whole file into a new buffer of file size + kWholeFileSlack bytes, zero beyond the
// data, and answers true with buffer and allocatedSize set (the old buffer is released only once
// the new one holds the file). fileSize is the file's size, or kWholeFileCannotOpen when it
// cannot be opened. An empty file, a file larger than maxSize, a failed allocation or a failed
// read answer false and leave buffer and allocatedSize as they were.
bool ReadWholeFile(uint64_t& allocatedSize, const char* fileName, std::unique_ptr<uint8_t[]>& buffer,
                   uint64_t& fileSize, uint64_t maxSize = kMaxWholeFileSize);

// Reads the file's first bytes, all of them for a file of up to maxSize bytes, else the first
// maxSize, into a new buffer with kWholeFileSlack zero bytes behind them; readSize is how many
// were read, fileSize as for ReadWholeFile. False as ReadWholeFile, except for a larger file.
bool ReadFileHead(uint64_t& allocatedSize, const char* fileName, std::unique_ptr<uint8_t[]>& buffer,
                  uint64_t& readSize, uint64_t& fileSize, uint64_t maxSize = kMaxWholeFileSize);

// A data file that could not be read whole is kept beside itself as "<name>.damaged" (then
// ".damaged.2" and so on) before it is written anew, so that what its reader could not take is
// not lost.
constexpr char kDamagedDataFileSuffix[] = ".damaged";
constexpr int kMaxDamagedDataFileCopies = 16;
// The name it is kept under in keptAs; false when it could not be moved.
bool KeepDamagedDataFile(const char* fileName, std::string& keptAs);

// Replaces the file with the bytes: true only when every byte was written and the new file took
// the old one's place; on failure the old file is left as it was.
bool WriteWholeFile(const char* fileName, const void* bytes, size_t size);

} // namespace ZVG
