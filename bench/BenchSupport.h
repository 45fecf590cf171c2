#pragma once
// Helpers the network benchmarks share: shell commands, running code inside a network namespace,
// and frames as a program on a TCP link sends and reads them.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Packet.h"
#include "zuz/TCPIPLinkFraming.h"

namespace ZBench {

using Bytes = std::vector<uint8_t>;

// Runs a shell command with its output hidden; its exit status, -1 when it did not end normally.
inline int Run(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn on a thread of its own inside the named namespace; false when it could not be entered.
inline bool RunIn(const std::string& ns, const std::function<void()>& fn)
{
    bool entered = false;
    std::thread t([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

inline Bytes Serialize(const ZVG::CPacket& frame)
{
    ZVG::CRefCountedBuffer* b = frame.Serialize();
    if (!b)
        return {};
    Bytes out(b->GetData(), b->GetData() + b->GetSize());
    b->Release();
    return out;
}

// The payload in the TCP link's framing.
inline Bytes Framed(const Bytes& payload)
{
    Bytes out(payload.size() + ZUZ::kTCPIPLinkFrameOverhead);
    out.resize(ZUZ::WriteTCPIPLinkFrame(payload.data(), uint32_t(payload.size()), out.data(), uint32_t(out.size())));
    return out;
}

inline bool IsAPP(const Bytes& p) { return p.size() >= 4 && p[3] == ZVG::kFamilyAPP; }

// The code of the payload's first message, 0 when it does not parse.
inline uint32_t FirstCode(const Bytes& payload)
{
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(payload.size()));
    if (!b)
        return 0;
    std::memcpy(b->GetData(), payload.data(), payload.size());
    ZVG::CPacket frame;
    if (!frame.ParseHeader(b))
        return 0;
    ZVG::CPacketIterator it(frame);
    return it.IsValid() ? it.GetCode() : 0;
}

} // namespace ZBench
