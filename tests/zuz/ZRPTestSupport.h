#pragma once
// Shared by the plug-in controller and plug-in engine link tests: a small node (core lock, wake
// event, link collection and merger), the test plug-ins' controls, a file-descriptor peer for a
// port, and the boot-loader tool's TCP client.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "plugins/ZRPInterface.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/links/IDeviceTableHandler.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/links/Merger.h"
#include "zuz/links/MessageLink.h"
#include "tests/support/WaitFor.h"

namespace ZZRPTest {

using Bytes = std::vector<uint8_t>;

using ZTest::WaitFor;

inline std::string PluginPath(const char* name)
{
    return std::string(ZELVOR_TEST_PLUGIN_DIR) + "/" + name + kZRPFileSuffix;
}

// Whether the process has the plug-in file loaded right now.
inline bool IsResident(const char* name)
{
    void* h = ::dlopen(PluginPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    ::dlclose(h);
    return true;
}

// The test controls of a plug-in, held open while in use: of the copy the controller has loaded,
// or, with `load`, of one loaded here (before the controller loads it, the same copy).
class PluginControls {
public:
    explicit PluginControls(const char* name, bool load = false)
        : m_handle(::dlopen(PluginPath(name).c_str(), RTLD_NOW | (load ? RTLD_LOCAL : RTLD_NOLOAD)))
    {
        if (m_handle) {
            addPort = reinterpret_cast<int (*)(uint32_t)>(::dlsym(m_handle, "ZRPTest_AddPort"));
            portCount = reinterpret_cast<uint32_t (*)()>(::dlsym(m_handle, "ZRPTest_PortCount"));
        }
    }
    ~PluginControls()
    {
        if (m_handle)
            ::dlclose(m_handle);
    }
    PluginControls(const PluginControls&) = delete;
    PluginControls& operator=(const PluginControls&) = delete;

    bool Ok() const { return addPort && portCount; }
    template <class F>
    F Symbol(const char* name) const
    {
        return m_handle ? reinterpret_cast<F>(::dlsym(m_handle, name)) : nullptr;
    }

    int (*addPort)(uint32_t) = nullptr;
    uint32_t (*portCount)() = nullptr;

private:
    void* m_handle;
};

class NullDeviceTable : public ZUZ::IDeviceTableHandler {
public:
    void DetachLink(ZUZ::CBaseMessageLinkZUZ*) override { detached.fetch_add(1); }
    std::atomic<int> detached{0};
};

class RecordingErrors : public ZUZ::ILinkErrorNotificationHandler {
public:
    void OnLinkError(uint32_t bits) override { this->bits.fetch_or(bits); }
    std::atomic<uint32_t> bits{0};
};

// What the network manager core gives the controllers.
struct Node {
    Node()
    {
        collection.Init(&deviceTable, &lock);
        merger.Init(&collection);
    }
    ~Node() { merger.Term(); }

    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CNamedEvent event{"ZUZCoreEvt"};
    ZVG::CThreadManager threads;
    NullDeviceTable deviceTable;
    RecordingErrors errors;
    ZUZ::CLinkCollection collection;
    ZUZ::CMerger merger;
};

// Reads from a file descriptor (a port's peer end or a TCP client) with a deadline.
inline Bytes ReadSome(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return {};
    uint8_t buffer[2048];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes();
}

// True when the peer end reads end-of-file (the plug-in freed the port) within the time.
inline bool ReadsEndOfFile(int fd, int timeoutMs = 2000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    uint8_t b;
    return ::read(fd, &b, 1) == 0;
}

inline bool WriteAll(int fd, const uint8_t* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The boot-loader tool: a TCP client on loopback.
class TcpClient {
public:
    ~TcpClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // receiveBuffer: the socket's receive buffer in bytes, set before connecting (0: the default).
    bool Connect(uint16_t port, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Exactly n bytes, or what came before the deadline.
    Bytes Read(size_t n, int timeoutMs = 5000)
    {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uint8_t b[2048];
            const ssize_t r = ::read(fd, b, std::min(sizeof b, n - got.size()));
            if (r <= 0)
                break;
            got.insert(got.end(), b, b + r);
        }
        return got;
    }
    int fd = -1;
};

} // namespace ZZRPTest
