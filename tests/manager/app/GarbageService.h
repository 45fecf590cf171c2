#pragma once
// A stand-in for a broken service on loopback: every connection it accepts gets a frame with a
// wrong check value and then the start of a frame that never ends, and is closed right after
// (mid-frame). It keeps accepting until it goes, counting the connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "zuz/links/TCPIPLinkFraming.h"

namespace ZAppTest {

class GarbageService {
public:
    GarbageService()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        thread = std::thread([this] { Run(); });
    }
    ~GarbageService()
    {
        stop = true;
        thread.join();
        close(listener);
    }
    GarbageService(const GarbageService&) = delete;
    GarbageService& operator=(const GarbageService&) = delete;

    uint16_t Port() const { return port; }
    int Connections() const { return connections.load(); }

    // A frame whose check value is wrong, then a frame cut off inside its payload.
    static std::vector<uint8_t> Script()
    {
        std::vector<uint8_t> out;
        auto header = [&](uint32_t length) {
            out.insert(out.end(), ZUZ::kTCPIPLinkStartPattern, ZUZ::kTCPIPLinkStartPattern + 4);
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(length >> (8 * i)));
        };
        const uint8_t junk[] = {0x13, 0x37, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x42};
        out.insert(out.end(), junk, junk + sizeof junk); // no start pattern: skipped
        header(4);
        out.insert(out.end(), {1, 2, 3, 4});
        const uint32_t wrong = ZUZ::ComputeTCPIPLinkChecksum(out.data() + out.size() - 4, 4) + 1;
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(wrong >> (8 * i)));
        header(100);
        out.insert(out.end(), {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        return out;
    }

private:
    void Run()
    {
        const std::vector<uint8_t> script = Script();
        while (!stop) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++connections;
            // Answers the client's session opening, as a real service would.
            pollfd opening = {fd, POLLIN, 0};
            (void)poll(&opening, 1, 5000);
            uint8_t ignored[512];
            while (recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
            }
            (void)!send(fd, script.data(), script.size(), MSG_NOSIGNAL);
            // The stream ends mid-frame; the descriptor goes once the client has let go, so that
            // no unread byte turns the close into a reset that could take the garbage with it.
            shutdown(fd, SHUT_WR);
            for (int waited = 0; waited < 5000 && !stop; waited += 50) {
                pollfd gone = {fd, POLLIN, 0};
                if (poll(&gone, 1, 50) > 0 && recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) <= 0)
                    break;
            }
            close(fd);
        }
    }

    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread thread;
};

} // namespace ZAppTest
