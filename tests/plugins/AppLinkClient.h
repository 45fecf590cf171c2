#pragma once
// A program on the far side of an application link over TCP: connects to the TCP/IP link-port
// plug-in's port on loopback, sends frames and reads whole frames back with a deadline.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include "linkserver/LinkServerTestSupport.h"
#include "zuz/ZRPTestSupport.h"

namespace ZTestPlugins {

using ZLinkTest::Bytes;
using ZLinkTest::SFrame;

class AppLinkClient {
public:
    bool Connect(uint16_t port, int receiveBuffer = 0) { return m_tcp.Connect(port, receiveBuffer); }
    void Close()
    {
        if (m_tcp.fd >= 0)
            ::close(m_tcp.fd);
        m_tcp.fd = -1;
    }
    int Fd() const { return m_tcp.fd; }

    bool Send(const Bytes& bytes) { return ZZRPTest::WriteAll(m_tcp.fd, bytes.data(), bytes.size()); }
    bool SendFrame(uint16_t type, const Bytes& payload) { return Send(ZLinkTest::MakeFrame(type, payload)); }

    // The next whole frame, or none when nothing whole came before the deadline.
    std::optional<SFrame> Next(int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_frames.empty() && std::chrono::steady_clock::now() < end) {
            const Bytes more = ZZRPTest::ReadSome(m_tcp.fd, 50);
            if (more.empty())
                continue;
            m_parser.sent.insert(m_parser.sent.end(), more.begin(), more.end());
            // TakeFrames takes every whole frame and leaves the rest (a partial frame) to keep.
            const Bytes all = m_parser.sent;
            for (SFrame& f : m_parser.TakeFrames())
                m_frames.push_back(std::move(f));
            m_parser.sent.assign(all.end() - long(m_parser.badBytes), all.end());
        }
        if (m_frames.empty())
            return std::nullopt;
        SFrame f = std::move(m_frames.front());
        m_frames.pop_front();
        return f;
    }

    // The next frame that is not a keep-alive request; the requests met on the way are answered
    // when `answerKeepAlive` is set and ignored otherwise.
    std::optional<SFrame> NextOtherThanKeepAlive(bool answerKeepAlive = true, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            std::optional<SFrame> f = Next(int(left.count()));
            if (!f || f->type != ZRS::CStreamFraming::kTypeKeepAliveRequest)
                return f;
            if (answerKeepAlive)
                SendFrame(ZRS::CStreamFraming::kTypeKeepAliveAnswer, {});
        }
    }

    // Sends a call and answers its reply frame's payload (empty when none came).
    Bytes Call(const Bytes& message)
    {
        if (!Send(ZLinkTest::DataFrame(message)))
            return {};
        std::optional<SFrame> f = NextOtherThanKeepAlive();
        return f && f->type == ZRS::CStreamFraming::kTypeData ? f->payload : Bytes{};
    }

    // The open exchange: the answer's status byte, or -1 when no open answer came.
    int Open(uint16_t largestFrame, uint16_t largestPayload, uint8_t flags)
    {
        if (!Send(ZLinkTest::OpenRequest(largestFrame, largestPayload, flags)))
            return -1;
        std::optional<SFrame> f = Next();
        if (!f || f->type != ZRS::CStreamFraming::kTypeOpenAnswer || f->payload.size() != 1)
            return -1;
        return f->payload[0];
    }

private:
    ZZRPTest::TcpClient m_tcp;
    ZLinkTest::MemoryTransport m_parser; // only its frame parser is used
    std::deque<SFrame> m_frames;
};

} // namespace ZTestPlugins
