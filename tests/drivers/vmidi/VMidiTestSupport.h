#pragma once
// Helpers for the virtual MIDI tests: what the receive callback delivered, a program's port
// client, the library's lists, and the driver a scenario runs against.
#include "drivers/vmidi/ZVVMidi.h"
#include "platform/sockets/UnixSocket.h"
#include "platform/vmidi/VMidiControl.h"
#include "drivers/vmidi/zvvmidid/VMidiDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace ZTest {

using ZPlatform::CUniqueFd;

// Waits for things other threads and processes do; a generous bound, never a pacing sleep.
constexpr auto kVMidiWait = std::chrono::seconds(10);

// The driver a scenario runs against.
class IVMidiDriverUnderTest {
public:
    virtual ~IVMidiDriverUnderTest() = default;
    virtual bool Start(DWORD ports) = 0;
    // Ends the driver at once, as a crash would.
    virtual void Kill() = 0;
    // Control codes the driver has answered, or -1 when it cannot tell.
    virtual int64_t Requests() = 0;
};

// Everything the receive callback delivered.
class CReceived {
public:
    static void Callback(uint32_t reserved1, void* context, const void* data, uint32_t reserved2)
    {
        EXPECT_EQ(reserved1, 0u);
        EXPECT_EQ(reserved2, 0u);
        const BYTE* bytes = static_cast<const BYTE*>(data);
        const DWORD identifier = ZPlatform::VMidiGet32(bytes);
        const DWORD count = ZPlatform::VMidiGet32(bytes + 4);
        EXPECT_EQ(identifier & 1, 1u);
        EXPECT_GT(count, 0u);
        EXPECT_LE(count, 1024u);
        auto* self = static_cast<CReceived*>(context);
        if (self->onChunk)
            self->onChunk(identifier);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_chunks.push_back({identifier, std::string(reinterpret_cast<const char*>(bytes + 8), count)});
        self->m_changed.notify_all();
    }

    // Waits until the identifier has received at least size bytes; answers them all.
    std::string WaitBytes(DWORD identifier, size_t size)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kVMidiWait, [&] { return BytesLocked(identifier).size() >= size; });
        return BytesLocked(identifier);
    }
    std::vector<std::pair<DWORD, std::string>> Chunks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_chunks;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chunks.clear();
    }

    std::function<void(DWORD)> onChunk;

private:
    std::string BytesLocked(DWORD identifier) const
    {
        std::string all;
        for (const auto& chunk : m_chunks)
            if (chunk.first == identifier)
                all += chunk.second;
        return all;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<DWORD, std::string>> m_chunks;
};

// A program's connection to a port's socket.
class CPortClient {
public:
    explicit CPortClient(DWORD port)
        : m_fd(ZPlatform::UnixConnect(ZPlatform::CVMidiDriver::PortSocketPath(port), SOCK_STREAM))
    {
    }
    bool Connected() const { return m_fd.Valid(); }
    int Fd() const { return m_fd.Get(); }
    bool Write(const std::string& bytes)
    {
        return send(m_fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Reads until size bytes arrived or the wait ran out.
    std::string Read(size_t size)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + kVMidiWait;
        while (got.size() < size && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd.Get(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = recv(m_fd.Get(), buffer, std::min(sizeof buffer, size - got.size()), 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
        return got;
    }
    // Reads (and drops) until the driver's end closes; false when it stays open through the wait.
    bool WaitEnd()
    {
        const auto end = std::chrono::steady_clock::now() + kVMidiWait;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd.Get(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = recv(m_fd.Get(), buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }
    void Close() { m_fd.Reset(); }

private:
    CUniqueFd m_fd;
};

inline std::vector<BYTE> Caps(ZVVMIDI_HANDLE h)
{
    uint32_t size = 0;
    EXPECT_EQ(ZVVMidi_GetCaps(h, nullptr, &size), 0);
    std::vector<BYTE> caps(size);
    EXPECT_EQ(ZVVMidi_GetCaps(h, caps.data(), &size), 1);
    EXPECT_EQ(size, caps.size());
    return caps;
}

inline std::vector<ZVVMIDI_LINK_RECORD> LinkPorts(ZVVMIDI_HANDLE h)
{
    uint32_t size = 0;
    EXPECT_EQ(ZVVMidi_GetMIDILinkCaps(h, nullptr, &size), 0);
    std::vector<BYTE> list(size);
    EXPECT_EQ(ZVVMidi_GetMIDILinkCaps(h, list.data(), &size), 1);
    std::vector<ZVVMIDI_LINK_RECORD> records(size >= 4 ? ZPlatform::VMidiGet32(list.data()) : 0);
    EXPECT_EQ(size, 4 + records.size() * sizeof(ZVVMIDI_LINK_RECORD));
    if (!records.empty())
        std::memcpy(records.data(), list.data() + 4, records.size() * sizeof(ZVVMIDI_LINK_RECORD));
    return records;
}

// Waits until the port record of an identifier shows the in-use bit as wanted.
inline bool WaitPortInUse(ZVVMIDI_HANDLE h, DWORD identifier, bool inUse)
{
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    do {
        std::vector<BYTE> caps = Caps(h);
        ZVVMIDI_PORT_RECORD record;
        if (caps.size() >= 4 + (identifier + 1) * sizeof record) {
            std::memcpy(&record, caps.data() + 4 + identifier * sizeof record, sizeof record);
            if (((record.flags & ZVVMIDI_PORT_IN_USE) != 0) == inUse)
                return true;
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

} // namespace ZTest
