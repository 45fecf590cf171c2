/*
 * Helpers for AF_UNIX path sockets, with CUniqueFd owning each descriptor. UnixListen and
 * UnixConnect answer an invalid CUniqueFd on any failure. UnixSendWithFd and UnixReceiveWithFd
 * carry bytes together with at most one kept descriptor through SCM_RIGHTS, retrying on EINTR.
 */
#include "platform/sockets/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ZPlatform {

CUniqueFd& CUniqueFd::operator=(CUniqueFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int CUniqueFd::Release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Closes the descriptor held so far before taking the new one, so assigning over a valid CUniqueFd
// closes the old descriptor.
void CUniqueFd::Reset(int fd)
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
}

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so a path exactly sizeof sun_path
    // long is refused, and so is an empty one.
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A new socket of the type and the address of path; invalid when the path does not fit.
CUniqueFd NewSocket(const std::string& path, int type, sockaddr_un* address)
{
    if (!MakeAddress(path, address))
        return CUniqueFd();
    return CUniqueFd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
}

} // namespace

CUniqueFd UnixListen(const std::string& path, int type, unsigned mode)
{
    sockaddr_un address;
    CUniqueFd fd = NewSocket(path, type, &address);
    if (!fd.Valid())
        return CUniqueFd();
    // A socket file left by a driver that did not end cleanly would make bind fail.
    struct stat st;
    // lstat does not follow links, so only an actual socket file is removed. A regular file or a
    // link at the path stays, and bind then fails.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    // chmod after bind sets the mode of the socket file that bind has just created.
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), mode) != 0 || listen(fd.Get(), SOMAXCONN) != 0)
        return CUniqueFd();
    return fd;
}

CUniqueFd UnixConnect(const std::string& path, int type)
{
    sockaddr_un address;
    CUniqueFd fd = NewSocket(path, type, &address);
    if (!fd.Valid())
        return CUniqueFd();
    int rc;
    do {
        rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    // A named local inside ?: is not moved implicitly, so std::move is written out.
    return rc == 0 ? std::move(fd) : CUniqueFd();
}

ssize_t UnixSendWithFd(int socket, const void* bytes, size_t size, int fd, int flags)
{
    iovec iov{const_cast<void*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // With fd < 0 no control data is attached and only the bytes are sent.
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    ssize_t sent;
    do {
        sent = sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t UnixReceiveWithFd(int socket, void* buffer, size_t size, CUniqueFd* fd, bool* truncated, int flags)
{
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for a few descriptors, so that a sender that attaches more than one cannot leave any
    // of them open in this process: all but the first are closed below.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t received;
    do {
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec from the moment they arrive in
        // this process.
        received = recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    // *fd is cleared even when recvmsg fails, so a descriptor from an earlier call is not mistaken
    // for one that came with this message.
    if (fd)
        fd->Reset();
    if (truncated)
        *truncated = false;
    if (received < 0)
        return received;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // For example, a message carrying two descriptors has cmsg_len equal to CMSG_LEN(8), which
        // gives 8 / 4 = 2.
        const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            // Only the first descriptor is kept. When fd is null, every descriptor received is
            // closed.
            if (fd && !fd->Valid())
                fd->Reset(passed);
            else
                close(passed);
        }
    }
    // MSG_CTRUNC means descriptors did not fit the control buffer and were dropped; this is
    // reported like truncated data.
    if (truncated && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        *truncated = true;
    return received;
}

} // namespace ZPlatform
