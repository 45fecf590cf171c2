#pragma once
// What the virtual MIDI driver library must do against a running driver, written once and run
// both against the driver core in this process and against the real zvvmidid program.
#include "drivers/vmidi/ZVVMidi.h"
#include "platform/UnixSocket.h"
#include "platform/VMidiControl.h"
#include "platform/vmidi/VMidiDriver.h"

#include <gtest/gtest.h>

#include <atomic>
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

inline ZVVMIDI_HANDLE OpenDriver(CReceived& received)
{
    return ZVVMidi_Open(&CReceived::Callback, &received);
}

inline void RunCapsScenario(IVMidiDriverUnderTest& driver, DWORD ports)
{
    ASSERT_TRUE(driver.Start(ports));
    CReceived received;
    ZVVMIDI_HANDLE h = OpenDriver(received);
    ASSERT_NE(h, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(ZVVMidi_GetCaps(h, nullptr, &size), 0);
    EXPECT_EQ(size, 4 + 264 * ports);
    uint32_t small = size - 1;
    std::vector<BYTE> caps(size);
    EXPECT_EQ(ZVVMidi_GetCaps(h, caps.data(), &small), 0);
    EXPECT_EQ(small, size);
    ASSERT_EQ(ZVVMidi_GetCaps(h, caps.data(), &size), 1);
    EXPECT_EQ(ZPlatform::VMidiGet32(caps.data()), ports);
    for (DWORD i = 0; i < 2 * ports; ++i) {
        ZVVMIDI_PORT_RECORD record;
        std::memcpy(&record, caps.data() + 4 + i * sizeof record, sizeof record);
        EXPECT_EQ(record.identifier, i);
        EXPECT_EQ(record.flags, i & 1 ? ZVVMIDI_PORT_SERVICE_READS : 0u);
        EXPECT_EQ(record.name[0], u'Z');
    }
    EXPECT_EQ(ZVVMidi_GetCaps(h, caps.data(), nullptr), 0);
    EXPECT_EQ(ZVVMidi_GetCaps(nullptr, caps.data(), &size), 0);
    ZVVMidi_Close(h);
}

// Port-count changes restart the readers; every port reads again and each chunk arrives once.
inline void RunPortCountScenario(IVMidiDriverUnderTest& driver)
{
    ASSERT_TRUE(driver.Start(4));
    CReceived received;
    ZVVMIDI_HANDLE h = OpenDriver(received);
    ASSERT_NE(h, nullptr);
    for (DWORD id = 1; id < 8; id += 2)
        ASSERT_EQ(ZVVMidi_StartRead(h, id), 1);

    const int64_t before = driver.Requests();
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 4), 1);  // the current count
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 0), 0);
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 33), 0);
    if (before >= 0) {
        EXPECT_EQ(driver.Requests(), before) << "answered without a control code";
    }

    ASSERT_EQ(ZVVMidi_SetPortCount(h, 8), 1);
    EXPECT_EQ(ZPlatform::VMidiGet32(Caps(h).data()), 8u);
    for (DWORD id = 9; id < 16; id += 2)
        ASSERT_EQ(ZVVMidi_StartRead(h, id), 1);
    std::vector<std::unique_ptr<CPortClient>> clients;
    for (DWORD port = 0; port < 8; ++port) {
        clients.push_back(std::make_unique<CPortClient>(port));
        ASSERT_TRUE(clients.back()->Connected()) << port;
        ASSERT_TRUE(WaitPortInUse(h, 2 * port + 1, true)) << port;
        ASSERT_TRUE(clients.back()->Write(std::string(3, char('a' + port))));
    }
    for (DWORD port = 0; port < 8; ++port)
        EXPECT_EQ(received.WaitBytes(2 * port + 1, 3), std::string(3, char('a' + port))) << port;

    // Down to two: the remaining ports keep reading, through the restarted readers.
    ASSERT_EQ(ZVVMidi_SetPortCount(h, 2), 1);
    EXPECT_EQ(ZPlatform::VMidiGet32(Caps(h).data()), 2u);
    EXPECT_EQ(ZVVMidi_StartRead(h, 5), 0);
    EXPECT_FALSE(CPortClient(2).Connected());
    received.Clear();
    ASSERT_TRUE(clients[1]->Write("\x90\x3C\x40"));
    EXPECT_EQ(received.WaitBytes(3, 3), "\x90\x3C\x40");
    ASSERT_TRUE(clients[0]->Write("\xF8"));
    EXPECT_EQ(received.WaitBytes(1, 1), "\xF8");
    // Exactly once each: no reader of before the change is still reading.
    EXPECT_EQ(received.Chunks().size(), 2u);
    ZVVMidi_Close(h);
}

inline void RunLinkPortScenario(IVMidiDriverUnderTest& driver)
{
    ASSERT_TRUE(driver.Start(4));
    CReceived received;
    ZVVMIDI_HANDLE h = OpenDriver(received);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(LinkPorts(h).empty());
    int in = -1, out = -1, both = -1, refused = 7;
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, ZVVMIDI_LINK_TO_NETWORK, 1, 2, 0x12345678, 3, u"Keys in", &in), 1);
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, ZVVMIDI_LINK_FROM_NETWORK, 1, 2, 0x12345678, 4, u"Synth out", &out), 1);
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, 3, 9, 9, 9, 9, u"Both", &both), 1);
    EXPECT_EQ(ZVVMidi_AddMIDILinkPort(h, 0, 1, 2, 3, 4, u"none", &refused), 0);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(std::vector<int>({in, out, both}), std::vector<int>({32, 33, 34}));

    std::vector<ZVVMIDI_LINK_RECORD> links = LinkPorts(h);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].port, 32u);
    EXPECT_EQ(links[0].flags, 1u);
    EXPECT_EQ(links[0].deviceSerial, 0x12345678u);
    EXPECT_EQ(links[1].deviceSubIndex, 4u);
    EXPECT_EQ(std::u16string(links[1].name), u"Synth out");

    // Bytes both ways through link ports.
    CPortClient keys{DWORD(in)}, synth{DWORD(out)};
    ASSERT_TRUE(keys.Connected() && synth.Connected());
    ASSERT_EQ(ZVVMidi_StartRead(h, 2 * in + 1), 1);
    // The driver sees a client only once it has accepted it: wait for the in-use bit first.
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while ((LinkPorts(h)[0].flags & ZVVMIDI_LINK_IN_USE_TO_NETWORK) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(LinkPorts(h)[0].flags, unsigned(ZVVMIDI_LINK_TO_NETWORK | ZVVMIDI_LINK_IN_USE_TO_NETWORK));
    ASSERT_TRUE(keys.Write("\xB0\x07\x64"));
    EXPECT_EQ(received.WaitBytes(2 * in + 1, 3), "\xB0\x07\x64");
    ASSERT_EQ(ZVVMidi_SendData(h, 2 * out, "\xC0\x05", 2), 1);
    EXPECT_EQ(synth.Read(2), "\xC0\x05");
    EXPECT_EQ(ZVVMidi_SendData(h, 2 * in, "\xC0\x05", 2), 0); // the network does not write to it

    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(h, 5), 0);
    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(h, 64), 0);
    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(h, 40), 0); // never added
    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(h, DWORD(in)), 1);
    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(h, DWORD(in)), 0);
    EXPECT_EQ(keys.Read(1), ""); // its programs were disconnected
    links = LinkPorts(h);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].port, 33u);
    int again = -1;
    EXPECT_EQ(ZVVMidi_AddMIDILinkPort(h, 1, 0, 0, 0, 0, nullptr, &again), 1);
    EXPECT_EQ(again, 32);
    ZVVMidi_Close(h);
}

// Bytes both ways with a port client, including a chunk of exactly 1024 bytes.
inline void RunBytesScenario(IVMidiDriverUnderTest& driver)
{
    ASSERT_TRUE(driver.Start(4));
    CReceived received;
    ZVVMIDI_HANDLE h = OpenDriver(received);
    ASSERT_NE(h, nullptr);
    CPortClient client(1);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitPortInUse(h, 3, true));
    ASSERT_EQ(ZVVMidi_StartRead(h, 3), 1);

    EXPECT_EQ(ZVVMidi_SendData(h, 2, "\x90\x40\x7F", 3), 1);
    EXPECT_EQ(client.Read(3), "\x90\x40\x7F");
    // Longer than one control code carries: arrives whole and in order.
    std::string dump = "\xF0";
    for (int i = 0; i < 20000; ++i)
        dump += char(i % 128);
    dump += "\xF7";
    EXPECT_EQ(ZVVMidi_SendData(h, 2, dump.data(), uint32_t(dump.size())), 1);
    EXPECT_EQ(client.Read(dump.size()), dump);

    // 1030 bytes written at once: a full 1024-byte chunk is followed at once by another read,
    // without waiting for a further signal.
    std::string block(1030, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char(i % 100);
    ASSERT_TRUE(client.Write(block));
    EXPECT_EQ(received.WaitBytes(3, block.size()), block);
    received.Clear();
    // Exactly 1024: one chunk, and the read after it finds nothing more.
    ASSERT_TRUE(client.Write(std::string(1024, 'x')));
    EXPECT_EQ(received.WaitBytes(3, 1024), std::string(1024, 'x'));
    ASSERT_TRUE(client.Write("tail"));
    EXPECT_EQ(received.WaitBytes(3, 1028), std::string(1024, 'x') + "tail");
    for (const auto& chunk : received.Chunks())
        EXPECT_EQ(chunk.first, 3u);

    // Reading stops and starts again.
    ASSERT_EQ(ZVVMidi_StopRead(h, 3), 1);
    received.Clear();
    ASSERT_EQ(ZVVMidi_StartRead(h, 3), 1);
    ASSERT_TRUE(client.Write("back"));
    EXPECT_EQ(received.WaitBytes(3, 4), "back");

    EXPECT_EQ(ZVVMidi_SendData(h, 2, nullptr, 3), 0);
    EXPECT_EQ(ZVVMidi_SendData(h, 2, "x", 0), 0);
    EXPECT_EQ(ZVVMidi_SendData(h, 3, "x", 1), 0);  // a read identifier
    EXPECT_EQ(ZVVMidi_SendData(h, 8, "x", 1), 0);  // beyond the count
    EXPECT_EQ(ZVVMidi_StartRead(h, 2), 0);         // even
    EXPECT_EQ(ZVVMidi_StartRead(h, 129), 0);
    EXPECT_EQ(ZVVMidi_SetPortName(h, 1, u"Renamed"), 1);
    EXPECT_EQ(ZVVMidi_SetPortName(h, 64, u"x"), 0);
    EXPECT_EQ(ZVVMidi_SetPortName(h, 1, nullptr), 0);
    std::vector<BYTE> caps = Caps(h);
    ZVVMIDI_PORT_RECORD record;
    std::memcpy(&record, caps.data() + 4 + 3 * sizeof record, sizeof record);
    EXPECT_EQ(std::u16string(record.name), u"Renamed");
    ZVVMidi_Close(h);
}

// A client marks both sides of its port in use while it is connected.
inline void RunInUseScenario(IVMidiDriverUnderTest& driver)
{
    ASSERT_TRUE(driver.Start(4));
    CReceived received;
    ZVVMIDI_HANDLE h = OpenDriver(received);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(WaitPortInUse(h, 4, false));
    auto client = std::make_unique<CPortClient>(2);
    ASSERT_TRUE(client->Connected());
    EXPECT_TRUE(WaitPortInUse(h, 4, true));
    EXPECT_TRUE(WaitPortInUse(h, 5, true));
    EXPECT_TRUE(WaitPortInUse(h, 3, false));
    client.reset();
    EXPECT_TRUE(WaitPortInUse(h, 4, false));
    EXPECT_TRUE(WaitPortInUse(h, 5, false));

    int link = -1;
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, 3, 1, 1, 1, 1, u"L", &link), 1);
    EXPECT_EQ(LinkPorts(h)[0].flags, 3u);
    CPortClient linkClient{DWORD(link)};
    ASSERT_TRUE(linkClient.Connected());
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while (LinkPorts(h)[0].flags != 0xFu && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(LinkPorts(h)[0].flags, 0xFu);
    ZVVMidi_Close(h);
}

// The driver going away: every call fails at once, nothing hangs, Close frees everything.
inline void RunDriverDiesScenario(IVMidiDriverUnderTest& driver)
{
    ASSERT_TRUE(driver.Start(4));
    CReceived received;
    ZVVMIDI_HANDLE h = OpenDriver(received);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    int link = -1;
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, 1, 1, 1, 1, 1, u"L", &link), 1);
    driver.Kill();

    uint32_t size = 1000;
    std::vector<BYTE> buffer(5000);
    EXPECT_EQ(ZVVMidi_GetCaps(h, buffer.data(), &size), 0);
    EXPECT_EQ(size, 0u);
    size = 5000;
    EXPECT_EQ(ZVVMidi_GetMIDILinkCaps(h, buffer.data(), &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ZVVMidi_SendData(h, 0, "x", 1), 0);
    EXPECT_EQ(ZVVMidi_StartRead(h, 3), 0);
    EXPECT_EQ(ZVVMidi_StopRead(h, 1), 0);
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 8), 0);
    EXPECT_EQ(ZVVMidi_SetPortName(h, 0, u"x"), 0);
    int port = 0;
    EXPECT_EQ(ZVVMidi_AddMIDILinkPort(h, 1, 1, 1, 1, 1, u"L", &port), 0);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(h, DWORD(link)), 0);
    ZVVMidi_Close(h);
    // With no driver at all, Open fails.
    EXPECT_EQ(OpenDriver(received), nullptr);
}

} // namespace ZTest
