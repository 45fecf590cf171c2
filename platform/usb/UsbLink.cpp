/*
 * Implements the folder-based USB link driver, in which each device is a subfolder of a class
 * folder holding a configuration file and one SOCK_SEQPACKET socket per pipe. CFolderDriver lists
 * the visible subfolders to enumerate devices. It wraps an inotify watch on the class folder in
 * CFolderWatcher to report arrivals and removals, reads the configuration file, and connects to a
 * pipe's socket to wrap it in CSocketPipe. Both blocking waits poll their own descriptor together
 * with a CStopSignal's eventfd, so setting the signal from another thread wakes them. Socket paths
 * too long for sun_path are reached through /proc/self/fd and an open descriptor of their folder.
 */
#include "platform/usb/UsbLink.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/ZelvorRoot.h"

namespace ZPlatform {

namespace {

// A write that the device does not take within this time fails, so a device that stops reading
// holds a sender up for at most this long.
constexpr int kUsbLinkWriteTimeoutMs = 1000;
// One read can return several events, each longer than sizeof(inotify_event) by its name, so the
// parse loop in Wait checks every event's end against the bytes actually read.
constexpr size_t kInotifyBufferSize = 4096;

// Fills a unix address for path; a path too long for sun_path goes through an open descriptor of
// its folder ("/proc/self/fd/N/name"), which the caller closes (dirFd, -1 when unused).
bool MakeUnixAddress(const std::string& path, sockaddr_un& address, int& dirFd)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    dirFd = -1;
    std::string target = path;
    // The >= keeps room for the terminating zero copied below, so sun_path holds at most sizeof
    // sun_path - 1 characters.
    if (target.size() >= sizeof address.sun_path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        // The descriptor must stay open until bind or connect has run, because the /proc path
        // resolves through it; WithUnixAddress closes it afterwards.
        dirFd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return false;
        // substr(slash) keeps the slash, so a folder opened as descriptor 5 with name "3" gives
        // "/proc/self/fd/5/3".
        target = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
        // Even the short form is too long when the file name itself is long; errno tells the
        // caller why.
        if (target.size() >= sizeof address.sun_path) {
            ::close(dirFd);
            dirFd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    // size() + 1 copies the terminating zero as well.
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    return true;
}

// Builds the address, runs call (bind or connect), then closes any folder descriptor, keeping
// errno from call because close may change it.
template <class Call> int WithUnixAddress(const std::string& path, Call call)
{
    sockaddr_un address;
    int dirFd = -1;
    if (!MakeUnixAddress(path, address, dirFd))
        return -1;
    const int rc = call(reinterpret_cast<const sockaddr*>(&address), socklen_t(sizeof address));
    const int error = errno;
    if (dirFd >= 0)
        ::close(dirFd);
    errno = error;
    return rc;
}

// '.' and '..' start with the prefix too, so ListDevices skips them with the hidden names.
bool IsHiddenName(const char* name) { return name[0] == kUsbLinkHiddenPrefix; }

class CSocketPipe final : public IUsbLinkPipe {
public:
    explicit CSocketPipe(int fd) : m_fd(fd) {}
    ~CSocketPipe() override { ::close(m_fd); }

    // Stop wins over pending data because p[1] is checked first. recv is non-blocking, so a wakeup
    // that finds no data (EAGAIN) goes back to poll instead of blocking outside the stop signal's
    // reach.
    ssize_t Read(uint8_t* buffer, size_t size, const CStopSignal& stop) override
    {
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN | POLLRDHUP, 0}, {stop.Descriptor(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return kUsbLinkReadFailed;
            }
            if (p[1].revents)
                return kUsbLinkReadStopped;
            if (p[0].revents & (POLLERR | POLLNVAL))
                return kUsbLinkReadFailed;
            // A SOCK_SEQPACKET recv returns one packet, cut to size when it is longer.
            const ssize_t n = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
            if (n > 0)
                return n;
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return kUsbLinkReadFailed;
            }
            // Zero bytes: the end of the stream, or a zero-length packet on an open pipe.
            if (p[0].revents & (POLLHUP | POLLRDHUP))
                return kUsbLinkReadEnded;
        }
    }

    // One send is one packet. With MSG_NOSIGNAL a closed peer gives -1 instead of SIGPIPE, and on
    // OUT pipes the SO_SNDTIMEO set by OpenPipe bounds how long it blocks.
    ssize_t Write(const uint8_t* data, size_t size) override
    {
        for (;;) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

private:
    int m_fd;
};

class CFolderWatcher final : public IUsbLinkWatcher {
public:
    CFolderWatcher(int fd, std::string folder) : m_fd(fd), m_folder(std::move(folder)) {}
    ~CFolderWatcher() override { ::close(m_fd); }

    // Changes are appended to the caller's vector. Wait returns true only after a read that
    // produced at least one, and keeps waiting across batches that produce none. Once Translate
    // clears m_alive, the loop ends on the next pass.
    bool Wait(std::vector<SUsbLinkChange>& changes, const CStopSignal& stop) override
    {
        alignas(inotify_event) char buffer[kInotifyBufferSize];
        while (m_alive) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {stop.Descriptor(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (p[1].revents)
                return false;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            // A whole header must be present before event->len is read; next > n stops on an event
            // whose name runs past the bytes read.
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const ssize_t next = at + ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
                if (next > n)
                    break;
                Translate(*event, changes);
                at = next;
            }
            if (!changes.empty())
                return true;
        }
        return false;
    }

private:
    // The class folder itself going away ends the watch (after the changes read with it).
    void Translate(const inotify_event& event, std::vector<SUsbLinkChange>& changes)
    {
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            m_alive = false;
            return;
        }
        // inotify reports an overflow whatever the watch mask asks for.
        if (event.mask & IN_Q_OVERFLOW) {
            // Changes were lost: every device present is offered again (the known ones are
            // ignored by their path).
            for (const std::string& path : ListDevices(m_folder))
                changes.push_back({true, path});
            return;
        }
        // Hidden names cover devices being built or leaving: a device's rename into place arrives
        // as IN_MOVED_TO and its rename to a hidden name as IN_MOVED_FROM of the visible name, so
        // each side is seen once.
        if (!(event.mask & IN_ISDIR) || event.len == 0 || IsHiddenName(event.name))
            return;
        const std::string path = m_folder + "/" + event.name;
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            changes.push_back({true, path});
        else if (event.mask & (IN_DELETE | IN_MOVED_FROM))
            changes.push_back({false, path});
    }

public:
    // A missing folder gives an empty list. stat follows links, so a link to a folder counts as a
    // device, and sorting keeps the order stable between calls.
    static std::vector<std::string> ListDevices(const std::string& folder)
    {
        std::vector<std::string> paths;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return paths;
        while (dirent* entry = ::readdir(dir)) {
            if (IsHiddenName(entry->d_name))
                continue;
            const std::string path = folder + "/" + entry->d_name;
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                paths.push_back(path);
        }
        ::closedir(dir);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

private:
    int m_fd;
    std::string m_folder;
    bool m_alive = true;
};

class CFolderDriver final : public IUsbLinkDriver {
public:
    // Does not create the class folder (an absent one gives no devices), unlike Watch.
    std::vector<std::string> EnumerateDevices(const std::string& classGuid) override
    {
        return CFolderWatcher::ListDevices(GetUsbLinkClassFolder(classGuid));
    }

    // The class folder is created first so the watch exists before any device can appear.
    // IN_ONLYDIR fails the watch when the path is not a folder. The descriptor is non-blocking so
    // a read after a spurious poll wakeup answers EAGAIN.
    std::unique_ptr<IUsbLinkWatcher> Watch(const std::string& classGuid) override
    {
        const std::string folder = GetUsbLinkClassFolder(classGuid);
        if (!MakeDirectories(folder))
            return nullptr;
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return nullptr;
        if (::inotify_add_watch(fd, folder.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR) < 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<CFolderWatcher>(fd, folder);
    }

    // Reads until end of file or a full buffer, then probes one more byte. With size 4096, a
    // 4096-byte file probes 0 bytes and succeeds, while a 4097-byte file probes 1 byte and fails
    // with returned 4096. A read error also fails, leaving returned at the bytes read so far, and
    // an empty file succeeds with 0.
    bool GetConfiguration(const std::string& devicePath, uint8_t* buffer, size_t size, size_t& returned) override
    {
        returned = 0;
        const std::string file = devicePath + "/" + kUsbLinkConfigurationFileName;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = true;
        for (;;) {
            if (returned == size) {
                // Full: the answer fits only when nothing follows.
                uint8_t extra;
                ok = ::read(fd, &extra, 1) == 0;
                break;
            }
            const ssize_t n = ::read(fd, buffer + returned, size - returned);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            returned += size_t(n);
        }
        ::close(fd);
        return ok;
    }

    // Only pipes for writing get the send timeout; reading pipes wait through Read's poll and the
    // stop signal instead.
    std::unique_ptr<IUsbLinkPipe> OpenPipe(const std::string& devicePath, unsigned pipe, bool forReading) override
    {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        if (ConnectUnixSocketToPath(fd, UsbLinkPipePath(devicePath, pipe)) != 0) {
            ::close(fd);
            return nullptr;
        }
        if (!forReading) {
            // timeval splits milliseconds into seconds and microseconds: 1000 gives {1, 0}, 1500
            // would give {1, 500000}.
            timeval timeout{kUsbLinkWriteTimeoutMs / 1000, (kUsbLinkWriteTimeoutMs % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        }
        return std::make_unique<CSocketPipe>(fd);
    }
};

} // namespace

std::string GetUsbLinkClassFolder(const std::string& classGuid)
{
    return GetZelvorRoot() + "/" + kUsbLinkDevicesFolder + "/" + classGuid;
}

std::string UsbLinkPipePath(const std::string& devicePath, unsigned pipe)
{
    return devicePath + "/" + std::to_string(pipe);
}

int BindUnixSocketToPath(int fd, const std::string& path)
{
    return WithUnixAddress(path, [fd](const sockaddr* a, socklen_t n) { return ::bind(fd, a, n); });
}

// connect is retried while a signal interrupts it.
int ConnectUnixSocketToPath(int fd, const std::string& path)
{
    return WithUnixAddress(path, [fd](const sockaddr* a, socklen_t n) {
        int rc;
        do
            rc = ::connect(fd, a, n);
        while (rc != 0 && errno == EINTR);
        return rc;
    });
}

// The eventfd counter is the state, nonzero meaning set. Non-blocking makes Reset on an unset
// signal return at once, and a failed eventfd leaves m_fd at -1 for IsValid to report.
CStopSignal::CStopSignal() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CStopSignal::~CStopSignal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Repeated Sets add up, but one read in Reset clears the whole count, since an eventfd without
// EFD_SEMAPHORE answers and zeroes its counter in one read.
void CStopSignal::Set()
{
    const uint64_t one = 1;
    // A counter already at its limit is set anyway; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void CStopSignal::Reset()
{
    uint64_t value;
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &value, sizeof value);
}

bool CStopSignal::IsSet() const { return Wait(0); }

// Polling does not consume the counter, so the signal stays set until Reset. After an interruption
// the poll restarts with the full ms again.
bool CStopSignal::Wait(uint32_t ms) const
{
    pollfd p{m_fd, POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, int(ms));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

// A function-local static is built once, on the first call, and its initialisation is thread-safe
// in C++11 and later.
IUsbLinkDriver& GetUsbLinkDriver()
{
    static CFolderDriver driver;
    return driver;
}

} // namespace ZPlatform
