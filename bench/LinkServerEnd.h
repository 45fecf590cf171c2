// The node end of an application link for the benches: a node (its own TCP/IP port on any free
// port, no own application) whose plug-in link controller loads ZRoNet.zrp from the build,
// listening on a free port of its own. The client connecting there becomes an application link:
// the node's link application opens a link server on it, hosted by an engine of its own, exactly
// as in the service. Needs ZELVOR_ZRONET_DIR, the folder of the built plug-in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "linkserver/framing/StreamFraming.h"
#include "linkserver/server/VESKLinkServer.h"
#include "plugins/tcpip/ZRoNet.h"
#include "zuz/core/VNMCore.h"

namespace ZBench {

// The largest payload the benches' programs ask for when they open the link.
constexpr uint16_t kLinkLargestPayload = 1528;

// One stream frame of the application link: header, payload and check byte.
inline std::vector<uint8_t> LinkFrame(uint16_t type, const std::vector<uint8_t>& payload)
{
    using ZRS::CStreamFraming;
    const uint16_t word = uint16_t(type | payload.size());
    std::vector<uint8_t> f = {CStreamFraming::kSync0, CStreamFraming::kSync1, uint8_t(word), uint8_t(word >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(CStreamFraming::ComputeCRC(f.data(), uint32_t(f.size())));
    return f;
}

inline void NoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback port nobody listens on at the moment of asking; 0 when none could be had.
inline uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A client socket connected to 127.0.0.1:port; -1 when the connect fails.
inline int ConnectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

class CLinkServerEnd {
public:
    // Starts the node, connects the client and opens the link; false when any step fails.
    bool Start()
    {
        const uint16_t port = FreeLoopbackPort();
        if (port == 0)
            return false;
        ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
        ZRS::InstallVESKLinkServer();
        m_core = std::make_unique<ZUZ::CVNMCore>(0);
        ZUZ::CTCPIPLinkController::SSettings s;
        s.discoveryQueryPort = 0;
        s.discoveryAnswerPort = 0;
        s.discoveryPeriodMs = 0;
        m_core->GetLinkManager().GetTCPIPLinkController().SetSettings(s);
        m_core->GetLinkManager().GetZRPLinkController().SetPluginFolder(ZELVOR_ZRONET_DIR);
        m_core->SetOwnApplicationFactory(nullptr);
        if (!m_core->Start())
            return false;
        m_started = true;
        // The plug-in listens once the controller has started its ports.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((m_client = ConnectLoopback(port)) < 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        NoDelay(m_client);
        const std::vector<uint8_t> open =
            LinkFrame(ZRS::CStreamFraming::kTypeOpenRequest,
                      {0xFD, 0x05, uint8_t(kLinkLargestPayload), uint8_t(kLinkLargestPayload >> 8), 0});
        // The answer: a frame of one byte, 0 when the link is open.
        uint8_t answer[ZRS::CStreamFraming::kOverhead + 1];
        return SendAll(m_client, open.data(), open.size()) && RecvAll(m_client, answer, sizeof answer) &&
               answer[ZRS::CStreamFraming::kHeaderSize] == 0;
    }
    ~CLinkServerEnd()
    {
        // The node stops while the client is still connected: the stop ends the link, and the
        // plug-in's removal of the port then finds it already taken.
        if (m_started)
            m_core->Stop();
        if (m_client >= 0)
            ::close(m_client);
        ZRS::SetLinkServerFactory(nullptr);
        ::unsetenv(ZRoNet::kPortVariable);
    }
    int Client() const { return m_client; }

private:
    std::unique_ptr<ZUZ::CVNMCore> m_core;
    bool m_started = false;
    int m_client = -1;
};

} // namespace ZBench
