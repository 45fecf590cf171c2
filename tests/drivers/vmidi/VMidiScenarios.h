#pragma once
// What the virtual MIDI driver library must do against a running driver, written once and run
// both against the driver in this process and against the real zvvmidid program: a test target
// includes this header once and instantiates VMidiScenarioTest with its driver type.
#include "VMidiTestSupport.h"

#include "support/TempRoot.h"

#include <cstdlib>

namespace ZTest {

template <class Driver>
class VMidiScenarioTest : public ::testing::Test {
protected:
    void Open(DWORD ports)
    {
        ASSERT_TRUE(driver.Start(ports));
        h = ZVVMidi_Open(&CReceived::Callback, &received);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        if (h)
            ZVVMidi_Close(h);
    }

    TempRoot root;
    Driver driver;
    CReceived received;
    ZVVMIDI_HANDLE h = nullptr;
};

TYPED_TEST_SUITE_P(VMidiScenarioTest);

inline void CheckCaps(IVMidiDriverUnderTest& driver, DWORD ports)
{
    ASSERT_TRUE(driver.Start(ports));
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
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
TYPED_TEST_P(VMidiScenarioTest, PortCountChangesRestartTheReaders)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(4));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    for (DWORD id = 1; id < 8; id += 2)
        ASSERT_EQ(ZVVMidi_StartRead(h, id), 1);

    const int64_t before = this->driver.Requests();
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 4), 1);  // the current count
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 0), 0);
    EXPECT_EQ(ZVVMidi_SetPortCount(h, 33), 0);
    if (before >= 0) {
        EXPECT_EQ(this->driver.Requests(), before) << "answered without a control code";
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
}

TYPED_TEST_P(VMidiScenarioTest, LinkPortsAreAddedListedUsedAndRemoved)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(4));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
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
    EXPECT_TRUE(keys.WaitEnd()) << "its programs were not disconnected";
    links = LinkPorts(h);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].port, 33u);
    int again = -1;
    EXPECT_EQ(ZVVMidi_AddMIDILinkPort(h, 1, 0, 0, 0, 0, nullptr, &again), 1);
    EXPECT_EQ(again, 32);
}

// Bytes both ways with a port client, including a chunk of exactly 1024 bytes.
TYPED_TEST_P(VMidiScenarioTest, BytesTravelBothWaysWithAPortClient)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(4));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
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
}

// A client marks both sides of its port in use while it is connected.
TYPED_TEST_P(VMidiScenarioTest, InUseBitsFollowClients)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(4));
    ZVVMIDI_HANDLE h = this->h;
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
}

// The driver going away: every call fails at once, nothing hangs, Close frees everything.
TYPED_TEST_P(VMidiScenarioTest, ADriverThatDiesGivesFailedCallsAndCloseFreesEverything)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(4));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    int link = -1;
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, 1, 1, 1, 1, 1, u"L", &link), 1);
    this->driver.Kill();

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
    this->h = nullptr;
    // With no driver at all, Open fails.
    EXPECT_EQ(ZVVMidi_Open(&CReceived::Callback, &received), nullptr);
}

// A handle whose driver is killed and started again works again by itself: it opens the new
// driver and gives it what it had set there (port count, names, its link ports under their own
// numbers, its reads), so programs' bytes reach it and its sends reach programs.
TYPED_TEST_P(VMidiScenarioTest, AHandleOpensARestartedDriverAgainWithItsState)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(2));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    ASSERT_EQ(ZVVMidi_SetPortCount(h, 6), 1);
    ASSERT_EQ(ZVVMidi_SetPortName(h, 1, u"Keys"), 1);
    int links[3] = {-1, -1, -1};
    for (int& link : links)
        ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, ZVVMIDI_LINK_TO_NETWORK | ZVVMIDI_LINK_FROM_NETWORK, 1, 2, 3, 4,
                                          u"Remote", &link),
                  1);
    // A hole before the kept ones: a driver that numbers afresh would give them other numbers.
    ASSERT_EQ(ZVVMidi_RemoveMIDILinkPort(h, DWORD(links[0])), 1);
    const DWORD link = DWORD(links[2]);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    ASSERT_EQ(ZVVMidi_StartRead(h, 2 * link + 1), 1);

    this->driver.Kill();
    EXPECT_EQ(ZVVMidi_SendData(h, 0, "x", 1), 0) << "a send to a driver that is gone is not done";
    ASSERT_TRUE(this->driver.Start(2));

    // Back once the records show the port count this handle set.
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    uint32_t size = 0;
    while (std::chrono::steady_clock::now() < end) {
        size = 0;
        ZVVMidi_GetCaps(h, nullptr, &size);
        if (size == 4 + 264 * 6u)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(size, 4 + 264 * 6u) << "the handle did not come back";
    std::vector<ZVVMIDI_LINK_RECORD> listed = LinkPorts(h);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].port, DWORD(links[1]));
    EXPECT_EQ(listed[1].port, link);
    EXPECT_EQ(std::u16string(listed[1].name), u"Remote");
    EXPECT_EQ(listed[1].flags & 3u, 3u);
    std::vector<BYTE> caps = Caps(h);
    ZVVMIDI_PORT_RECORD record;
    std::memcpy(&record, caps.data() + 4 + 3 * sizeof record, sizeof record);
    EXPECT_EQ(std::u16string(record.name), u"Keys");

    CPortClient program(0), remote{link};
    ASSERT_TRUE(program.Connected() && remote.Connected());
    ASSERT_TRUE(program.Write("\x90\x3C\x40"));
    ASSERT_TRUE(remote.Write("\xB0\x01\x02"));
    EXPECT_EQ(received.WaitBytes(1, 3), "\x90\x3C\x40");
    EXPECT_EQ(received.WaitBytes(2 * link + 1, 3), "\xB0\x01\x02");
    ASSERT_TRUE(WaitPortInUse(h, 0, true));
    EXPECT_EQ(ZVVMidi_SendData(h, 0, "\xF8", 1), 1);
    EXPECT_EQ(program.Read(1), "\xF8");
    EXPECT_EQ(ZVVMidi_SendData(h, 2 * link, "\xFA", 1), 1);
    EXPECT_EQ(remote.Read(1), "\xFA");
}

// A second service beside the first: it finds the first one's link ports listed but cannot remove
// them, reads the same ports, and when it closes, the first one reads on.
TYPED_TEST_P(VMidiScenarioTest, ASecondHandleThatComesAndGoesLeavesTheFirstOneReading)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(2));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    int link = -1;
    ASSERT_EQ(ZVVMidi_AddMIDILinkPort(h, ZVVMIDI_LINK_TO_NETWORK, 1, 2, 3, 4, u"First's", &link), 1);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    ASSERT_EQ(ZVVMidi_StartRead(h, 2 * DWORD(link) + 1), 1);
    CPortClient program(0), remote{DWORD(link)};
    ASSERT_TRUE(program.Connected() && remote.Connected());

    CReceived secondReceived;
    ZVVMIDI_HANDLE second = ZVVMidi_Open(&CReceived::Callback, &secondReceived);
    ASSERT_NE(second, nullptr);
    for (const ZVVMIDI_LINK_RECORD& r : LinkPorts(second))
        EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(second, r.port), 0) << r.port;
    ASSERT_EQ(ZVVMidi_StartRead(second, 1), 1);
    ASSERT_TRUE(program.Write("a"));
    EXPECT_EQ(received.WaitBytes(1, 1), "a");
    EXPECT_EQ(secondReceived.WaitBytes(1, 1), "a");
    ZVVMidi_Close(second);

    ASSERT_TRUE(program.Write("b"));
    ASSERT_TRUE(remote.Write("c"));
    EXPECT_EQ(received.WaitBytes(1, 2), "ab");
    EXPECT_EQ(received.WaitBytes(2 * DWORD(link) + 1, 1), "c");
    EXPECT_EQ(LinkPorts(h).size(), 1u);
}

// A read that has the port to itself reads its programs' connections; a second reader has them
// given back and both get what follows; when it leaves, the first has them again. Through both
// changes the first reader gets every byte once, in order, and the second what it gets once, in
// order.
TYPED_TEST_P(VMidiScenarioTest, ProgramBytesKeepTheirOrderWhileReadersComeAndGo)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(2));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    CPortClient program(0);
    ASSERT_TRUE(program.Connected());
    std::string expected;
    int next = 0;
    auto write = [&](int chunks) {
        for (int i = 0; i < chunks; ++i) {
            char chunk[16];
            std::snprintf(chunk, sizeof chunk, "<%06d>", next++);
            ASSERT_TRUE(program.Write(chunk));
            expected += chunk;
        }
    };
    ASSERT_NO_FATAL_FAILURE(write(200));

    CReceived secondReceived;
    ZVVMIDI_HANDLE second = ZVVMidi_Open(&CReceived::Callback, &secondReceived);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(second, 1), 1);
    // The driver reads the program for both once the first reader has given it back.
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while (secondReceived.Chunks().empty() && std::chrono::steady_clock::now() < end)
        ASSERT_NO_FATAL_FAILURE(write(1));
    ASSERT_FALSE(secondReceived.Chunks().empty()) << "the second reader got nothing";
    ASSERT_NO_FATAL_FAILURE(write(200));
    ZVVMidi_Close(second);
    ASSERT_NO_FATAL_FAILURE(write(200));

    const std::string got = received.WaitBytes(1, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the first reader's bytes differ from what the program wrote";
    // The second reader's last records may go with its stop; what it got came once and in order.
    const std::string run = secondReceived.WaitBytes(1, 1);
    ASSERT_EQ(run.size() % 8, 0u) << run;
    int last = -1;
    for (size_t at = 0; at < run.size(); at += 8) {
        const int number = std::atoi(run.substr(at + 1, 6).c_str());
        EXPECT_GT(number, last) << run;
        EXPECT_EQ(run.substr(at, 8), expected.substr(size_t(number) * 8, 8)) << run;
        last = number;
    }
}

// Programs that connect while the port is read and programs that leave: each one's bytes reach the
// service, the service's sends reach those connected, and the driver sees each leave.
TYPED_TEST_P(VMidiScenarioTest, ProgramsComeAndGoWhileThePortIsRead)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(2));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    auto first = std::make_unique<CPortClient>(0);
    ASSERT_TRUE(first->Connected());
    ASSERT_TRUE(first->Write("a"));
    EXPECT_EQ(received.WaitBytes(1, 1), "a");
    CPortClient second(0);
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(second.Write("b"));
    EXPECT_EQ(received.WaitBytes(1, 2), "ab");
    ASSERT_EQ(ZVVMidi_SendData(h, 0, "\xF8", 1), 1);
    EXPECT_EQ(first->Read(1), "\xF8");
    EXPECT_EQ(second.Read(1), "\xF8");

    first.reset();
    ASSERT_EQ(ZVVMidi_SendData(h, 0, "\xFA", 1), 1);
    EXPECT_EQ(second.Read(1), "\xFA");
    ASSERT_TRUE(second.Write("c"));
    EXPECT_EQ(received.WaitBytes(1, 3), "abc");
    second.Close();
    EXPECT_TRUE(WaitPortInUse(h, 1, false)) << "the driver did not see the programs leave";
    // A program that comes after them is handed over as they were.
    CPortClient third(0);
    ASSERT_TRUE(third.Connected());
    ASSERT_TRUE(third.Write("d"));
    EXPECT_EQ(received.WaitBytes(1, 4), "abcd");
}

// A program whose connection the service reads sees the driver leave all the same, and reaches the
// service again through the driver started anew.
TYPED_TEST_P(VMidiScenarioTest, AProgramSeesItsDriverLeaveThoughTheServiceReadsIt)
{
    ASSERT_NO_FATAL_FAILURE(this->Open(2));
    ZVVMIDI_HANDLE h = this->h;
    CReceived& received = this->received;
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    CPortClient program(0);
    ASSERT_TRUE(program.Connected());
    ASSERT_TRUE(program.Write("a"));
    EXPECT_EQ(received.WaitBytes(1, 1), "a");
    ASSERT_TRUE(WaitPortInUse(h, 0, true));

    this->driver.Kill();
    EXPECT_TRUE(program.WaitEnd()) << "the program's connection outlived its driver";
    EXPECT_EQ(ZVVMidi_SendData(h, 0, "x", 1), 0);
    ASSERT_TRUE(this->driver.Start(2));

    // The handle is back (its reads given to the new driver) once its calls work again.
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    uint32_t size = 0;
    while (size != 4 + 264 * 2u && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        size = 0;
        ZVVMidi_GetCaps(h, nullptr, &size);
    }
    ASSERT_EQ(size, 4 + 264 * 2u) << "the handle did not come back";
    CPortClient again(0);
    ASSERT_TRUE(again.Connected());
    ASSERT_TRUE(again.Write("b"));
    EXPECT_EQ(received.WaitBytes(1, 2), "ab");
    ASSERT_TRUE(WaitPortInUse(h, 0, true));
    EXPECT_EQ(ZVVMidi_SendData(h, 0, "\xF8", 1), 1);
    EXPECT_EQ(again.Read(1), "\xF8");
}

TYPED_TEST_P(VMidiScenarioTest, CapsFor0And4And32Ports)
{
    for (DWORD ports : {0u, 4u, 32u}) {
        SCOPED_TRACE(ports);
        TypeParam fresh;
        CheckCaps(fresh, ports);
    }
}

REGISTER_TYPED_TEST_SUITE_P(VMidiScenarioTest, CapsFor0And4And32Ports, PortCountChangesRestartTheReaders,
                            LinkPortsAreAddedListedUsedAndRemoved, BytesTravelBothWaysWithAPortClient,
                            InUseBitsFollowClients, ADriverThatDiesGivesFailedCallsAndCloseFreesEverything,
                            AHandleOpensARestartedDriverAgainWithItsState,
                            ASecondHandleThatComesAndGoesLeavesTheFirstOneReading,
                            ProgramBytesKeepTheirOrderWhileReadersComeAndGo, ProgramsComeAndGoWhileThePortIsRead,
                            AProgramSeesItsDriverLeaveThoughTheServiceReadsIt);

} // namespace ZTest
