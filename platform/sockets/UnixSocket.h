#pragma once
// Local (Unix-domain) sockets for the drivers that live in user space: listening on and connecting
// to a path, and messages that carry a file descriptor with them (SCM_RIGHTS). Sends never raise
// SIGPIPE; every descriptor is close-on-exec.
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace ZPlatform {

// Owns one descriptor.
class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_fd(fd) {}
    ~CUniqueFd() { Reset(); }
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept;
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Binds a new socket of the type (SOCK_STREAM, SOCK_SEQPACKET) to path, replacing a stale socket
// file there, gives the file the mode and listens. Invalid on failure (path too long, no folder).
CUniqueFd UnixListen(const std::string& path, int type, unsigned mode);
// Connects a new socket of the type to path; invalid on failure.
CUniqueFd UnixConnect(const std::string& path, int type);

// Sends one message, with fd attached when fd >= 0. flags are added to MSG_NOSIGNAL. Answers the
// bytes sent, or -1 with errno.
ssize_t UnixSendWithFd(int socket, const void* bytes, size_t size, int fd, int flags);
// Receives one message and at most one attached descriptor (further ones are closed). Answers the
// bytes received (0 at the end), or -1 with errno; *truncated tells that the message was longer
// than the buffer (the rest is lost).
ssize_t UnixReceiveWithFd(int socket, void* buffer, size_t size, CUniqueFd* fd, bool* truncated, int flags);

} // namespace ZPlatform
