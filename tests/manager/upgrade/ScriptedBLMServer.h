/*
 * Runs the loopback server on its own thread. The constructor binds to a port the kernel picks and
 * then starts Run. Run watches the listening socket while no client is connected and the client
 * socket once one is. Every byte received is appended to m_stream, and CutFrames turns the
 * completed parts into m_frames. The test thread sends with Send, and it blocks in WaitForClient
 * or WaitForFrames until Run signals m_changed. m_mutex guards the client descriptor, the stream,
 * the frames and the accept count, which both threads share.
 */
#pragma once
// A boot-loader manager server played by the test on loopback: it accepts one client, records
// every pipe frame the client sends (and the bytes before the first frame), and sends frames of
// the test's making. Frames are built and cut by hand here, independently of the codec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FirmwareImageBuilder.h"

namespace ZTest {

using Mac = std::array<uint8_t, 6>;

// Lays out a frame as "ZVBL", the 6 address bytes, a little-endian 16-bit length, the payload and
// "LBVZ". The length comes from `declared` rather than the payload, so a test can build a frame
// whose length is false. A 3-byte payload gives 4 + 6 + 2 + 3 + 4 = 19 bytes.
inline Bytes PipeFrameBytes(const Mac& address, const Bytes& payload, uint16_t declared)
{
    Bytes f = {'Z', 'V', 'B', 'L'};
    f.insert(f.end(), address.begin(), address.end());
    f.push_back(uint8_t(declared));
    f.push_back(uint8_t(declared >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), {'L', 'B', 'V', 'Z'});
    return f;
}
inline Bytes PipeFrameBytes(const Mac& address, const Bytes& payload)
{
    return PipeFrameBytes(address, payload, uint16_t(payload.size()));
}

// True once pred holds, polling for at most five seconds.
template <typename Pred>
bool Eventually(Pred pred)
{
    // After the deadline the predicate is tried once more, so a condition that became true during
    // the last 2 ms sleep still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

struct SClientFrame {
    Mac address;
    Bytes payload;
};

class CScriptedBLMServer {
public:
    CScriptedBLMServer()
    {
        // `a` is zero-initialised, so it binds port 0, and the kernel assigns a free port that
        // getsockname reads back into m_port.
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The thread is started last, so Run sees m_listen and m_port already set.
        m_thread = std::thread([this] { Run(); });
    }

    ~CScriptedBLMServer()
    {
        // Run notices m_stop within one 20 ms poll, so the join is short. Joining before closing
        // m_listen keeps Run from polling a closed descriptor.
        m_stop = true;
        m_thread.join();
        CloseClient();
        ::close(m_listen);
    }

    uint16_t Port() const { return m_port; }

    bool Send(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // MSG_NOSIGNAL makes a write to a client that has gone return an error instead of raising
        // SIGPIPE in the test process. The call is true only when a client is connected and the
        // whole buffer went out in one send.
        return m_client >= 0 && ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool SendFrame(const Mac& address, const Bytes& payload) { return Send(PipeFrameBytes(address, payload)); }

    // Ends the client's connection from the server's side. Only shut down here: the server's
    // thread may be reading the descriptor right now, and closes it itself when it reads the end.
    void CloseClient()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
    }

    bool WaitForFrames(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is cumulative since the server started, so the argument is a total and not a
        // number of new frames. The call is false if the total is not reached within five seconds.
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_frames.size() >= count; });
    }
    bool WaitForClient()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_accepted is incremented on each accept, so this is true once any client has ever
        // connected.
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_accepted > 0; });
    }
    std::vector<SClientFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    Bytes Stream()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stream;
    }
    int Accepted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted;
    }

private:
    void Run()
    {
        while (!m_stop) {
            int fd;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The descriptor is read under the lock, but the poll and recv run without it, so
                // Send and the Wait calls are not blocked while Run waits.
                fd = m_client;
            }
            pollfd p{fd >= 0 ? fd : m_listen, POLLIN, 0};
            // The 20 ms timeout bounds how long m_stop can go unseen. A poll that times out or
            // fails simply loops.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            if (fd < 0) {
                const int c = ::accept(m_listen, nullptr, nullptr);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_client = c;
                ++m_accepted;
                m_changed.notify_all();
                continue;
            }
            uint8_t chunk[4096];
            // poll has already reported data, so the read is non-blocking. A negative result such
            // as EAGAIN is ignored. Zero means the peer closed or CloseClient shut the socket
            // down. The descriptor is then closed and m_client reset, so the next loop accepts a
            // new client.
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (n <= 0) {
                if (n == 0 && m_client == fd) {
                    ::close(fd);
                    m_client = -1;
                }
                continue;
            }
            // m_stream keeps every byte ever received, including the greeting. m_parsed marks how
            // far frames have been taken from it.
            m_stream.insert(m_stream.end(), chunk, chunk + n);
            CutFrames();
            m_changed.notify_all();
        }
    }

    // Frames the client wrote, cut from the whole stream (the greeting is no frame).
    void CutFrames()
    {
        while (true) {
            // The scan starts at the end of the last frame cut, and bytes that do not begin "ZVBL"
            // are skipped. A frame still incomplete leaves m_parsed where it was, so the same
            // search repeats when more bytes arrive.
            size_t at = m_parsed;
            while (at + 4 <= m_stream.size() && std::memcmp(m_stream.data() + at, "ZVBL", 4) != 0)
                ++at;
            // 12 bytes hold the magic, the address and the length. Without them the length cannot
            // be read yet.
            if (at + 12 > m_stream.size())
                return;
            const size_t length = m_stream[at + 10] | (m_stream[at + 11] << 8);
            // The 16 fixed bytes are the 12 header bytes plus the 4 trailer bytes. For example, at
            // = 5 with length 3 needs 24 bytes in the stream, and the next frame is then searched
            // from 24.
            if (at + 16 + length > m_stream.size())
                return;
            SClientFrame f;
            std::memcpy(f.address.data(), m_stream.data() + at + 4, 6);
            f.payload.assign(m_stream.begin() + long(at + 12), m_stream.begin() + long(at + 12 + length));
            m_frames.push_back(std::move(f));
            // The trailer is counted in the frame's size but its bytes are not compared.
            m_parsed = at + 16 + length;
        }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_client = -1;
    int m_accepted = 0;
    Bytes m_stream;
    size_t m_parsed = 0;
    std::vector<SClientFrame> m_frames;
};

} // namespace ZTest
