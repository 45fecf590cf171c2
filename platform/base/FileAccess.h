#pragma once
// Whole-file access for small state files. A rewrite goes to a temporary file beside the target
// and is renamed over it only after every byte was written and flushed, so a reader (or a crash)
// sees either the old file or the new one, never a torn mix.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ZPlatform {

// A file opened for reading; closed by the destructor.
class CReadOnlyFile {
public:
    CReadOnlyFile() = default;
    ~CReadOnlyFile();
    CReadOnlyFile(const CReadOnlyFile&) = delete;
    CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;

    bool Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    // Size of the open file; false when it cannot be asked or is not a regular file.
    bool Size(uint64_t& size) const;
    // Reads exactly size bytes from the current position; false on an error or early end.
    bool ReadExact(void* buffer, size_t size);
    void Close();

private:
    int m_fd = -1;
};

// Writes the bytes to a fresh temporary file in the target's folder, flushes it and renames it
// over the target. False (and the target untouched) when any step fails.
bool WriteFileAtomic(const std::string& path, const void* bytes, size_t size);

// Moves a damaged file aside beside itself: path + suffix, or the first free of path + suffix +
// ".2" up to ".<maxCopies>" (once all are taken the last one is replaced), so that nothing in it
// is lost when the file is written anew. The name it now has in keptAs; false when it could not be
// moved.
bool KeepFileAside(const std::string& path, const std::string& suffix, int maxCopies, std::string& keptAs);

// Advisory lock on a lock file shared between processes and threads (each lock opens its own
// descriptor, so two threads of one process exclude each other too). Held until destruction.
class CFileLock {
public:
    explicit CFileLock(const std::string& lockPath);
    ~CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    bool Locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace ZPlatform
