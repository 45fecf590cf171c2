/*
 * Wraps POSIX descriptors for whole-file reads, atomic rewrites, moving damaged files aside and
 * exclusive locks shared between processes. Open, read, write and lock calls are retried on EINTR,
 * so a signal does not turn into a failure. WriteFileAtomic builds a unique temporary name, writes
 * and fsyncs it, then renames it over the target, and unlinks the temporary when any step fails.
 * CFileLock holds an flock on its own descriptor from construction to destruction.
 */
#include "platform/base/FileAccess.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

constexpr mode_t kFileMode = 0644;

// Loops until every byte is written, since write may accept fewer bytes than asked; a write of
// zero bytes counts as failure, so the loop cannot spin forever.
bool WriteAll(int fd, const uint8_t* p, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

CReadOnlyFile::~CReadOnlyFile() { Close(); }

bool CReadOnlyFile::Open(const std::string& path)
{
    Close();
    do
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (m_fd < 0 && errno == EINTR);
    return m_fd >= 0;
}

bool CReadOnlyFile::Size(uint64_t& size) const
{
    struct stat st;
    // Directories, pipes and devices are refused, because their st_size does not tell how many
    // bytes a read will return.
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    size = uint64_t(st.st_size);
    return true;
}

bool CReadOnlyFile::ReadExact(void* buffer, size_t size)
{
    if (m_fd < 0)
        return false;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = ::read(m_fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // End of file came before size bytes: the caller asked for more than the file holds.
        if (n == 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

void CReadOnlyFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool WriteFileAtomic(const std::string& path, const void* bytes, size_t size)
{
    if (path.empty() || (size > 0 && !bytes))
        return false;
    static std::atomic<uint64_t> s_counter{0};
    // The pid keeps two processes apart and the counter two threads of one process, e.g.
    // "state.tmp.4321.7"; O_EXCL then refuses a leftover file of that name instead of writing into
    // it, and O_NOFOLLOW refuses a symbolic link there.
    std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++s_counter);
    int fd;
    do
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // The fsync comes before the rename, so the new data is on disk before it can appear under the
    // target's name; a failed close also counts, as close can report a deferred write error.
    bool ok = WriteAll(fd, static_cast<const uint8_t*>(bytes), size) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The folder is not flushed: after a crash the rename may be lost, which leaves the old,
    // whole file, never a torn one (the data was flushed before the rename).
    return true;
}

// Blocks until the exclusive lock is granted; on failure the descriptor is closed, so Locked()
// answers false.
CFileLock::CFileLock(const std::string& lockPath)
{
    do
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0)
        return;
    int rc;
    do
        rc = ::flock(m_fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CFileLock::~CFileLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool KeepFileAside(const std::string& path, const std::string& suffix, int maxCopies, std::string& keptAs)
{
    const std::string base = path + suffix;
    keptAs = base;
    struct stat st;
    // With suffix ".bad" and maxCopies 3, it tries path.bad, then path.bad.2, then path.bad.3;
    // when all of them exist the loop stops at n = 4 with keptAs still path.bad.3, which the
    // rename replaces. With maxCopies below 2 only path.bad is used.
    for (int n = 2; ::stat(keptAs.c_str(), &st) == 0 && n <= maxCopies; ++n)
        keptAs = base + "." + std::to_string(n);
    return ::rename(path.c_str(), keptAs.c_str()) == 0;
}

} // namespace ZPlatform
