// The driver's sockets against programs that misbehave: malformed control requests, too many
// connections, clients that never read. None of them may stall the driver or grow its memory.
#include "VMidiTestSupport.h"

#include "platform/vmidi/VMidiDeviceLookup.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <linux/sockios.h>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <thread>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ZTest;
using namespace ZPlatform;

namespace {

class VMidiDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CVMidiDriverConfig config;
        config.initialPortCount = 2;
        config.useAlsa = false;
        driver = std::make_unique<CVMidiDriver>(config);
        ASSERT_TRUE(driver->Start());
    }

    // A handle reading port 1 that has taken over a program's connection on port 0: the byte the
    // program wrote came through the handle.
    static void OpenReadingProgram(CReceived& received, ZVVMIDI_HANDLE& h, std::optional<CPortClient>& program,
                                   const std::string& byte)
    {
        h = ZVVMidi_Open(&CReceived::Callback, &received);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
        program.emplace(0);
        ASSERT_TRUE(program->Connected());
        ASSERT_TRUE(program->Write(byte));
        ASSERT_EQ(received.WaitBytes(1, 1), byte);
    }

    // Sends raw bytes (with fds attached) and answers the parsed reply.
    static bool RoundTrip(int fd, const std::vector<BYTE>& bytes, CVMidiReply* reply, std::vector<BYTE>* storage,
                          const std::vector<int>& fds = {})
    {
        msghdr msg{};
        iovec iov{const_cast<BYTE*>(bytes.data()), bytes.size()};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
        }
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) != ssize_t(bytes.size()))
            return false;
        storage->assign(kVMidiMaxReplySize, 0);
        const ssize_t n = recv(fd, storage->data(), storage->size(), 0);
        return n > 0 && ParseVMidiReply(storage->data(), size_t(n), reply);
    }

    TempRoot root;
    std::unique_ptr<CVMidiDriver> driver;
};

TEST_F(VMidiDriverTest, MalformedRequestsAreAnsweredWithAnErrorAndTheConnectionGoesOn)
{
    CUniqueFd fd = UnixConnect(CVMidiDriver::DevicePath(), SOCK_SEQPACKET);
    ASSERT_TRUE(fd.Valid());
    std::vector<BYTE> huge(kVMidiMaxRequestSize + 100, 0);
    VMidiPut32(huge.data() + 4, DWORD(huge.size() - 12));
    const std::vector<std::vector<BYTE>> malformed = {
        {1, 2, 3},
        {0, 0xF0, 0x2F, 0, 9, 0, 0, 0, 0, 0, 0, 0}, // input length beyond the bytes
        huge,                                        // beyond any record: truncated
    };
    std::vector<BYTE> storage;
    for (const auto& bytes : malformed) {
        CVMidiReply reply;
        ASSERT_TRUE(RoundTrip(fd.Get(), bytes, &reply, &storage));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, VMidiError::InvalidParameter);
    }
    EXPECT_EQ(driver->Statistics().malformedRequests, 3u);

    // Several descriptors with one start-read: the first is taken, none is left open here.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[0]);
    const int events[3] = {pair[1], eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
    std::vector<BYTE> start;
    BYTE input[16] = {1};
    EncodeVMidiRequest(VMidiIoctl::StartRead, input, sizeof input, 8, &start);
    CVMidiReply reply;
    ASSERT_TRUE(RoundTrip(fd.Get(), start, &reply, &storage, {events[0], events[1], events[2]}));
    EXPECT_TRUE(reply.ok);
    std::vector<BYTE> count;
    EncodeVMidiRequest(VMidiIoctl::GetPortCount, nullptr, 0, 4, &count);
    ASSERT_TRUE(RoundTrip(fd.Get(), count, &reply, &storage));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(VMidiGet32(reply.output), 2u);
    for (int e : events)
        close(e);
}

TEST_F(VMidiDriverTest, ControlConnectionsBeyondTheLimitAreRefused)
{
    std::vector<CUniqueFd> control;
    for (size_t i = 0; i < kVMidiMaxControlConnections + 2; ++i)
        control.push_back(UnixConnect(CVMidiDriver::DevicePath(), SOCK_SEQPACKET));
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while (driver->Statistics().refusedConnections < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(driver->Statistics().refusedConnections, 2u);
    std::vector<BYTE> request, storage;
    EncodeVMidiRequest(VMidiIoctl::GetPortCount, nullptr, 0, 4, &request);
    CVMidiReply reply;
    EXPECT_TRUE(RoundTrip(control.front().Get(), request, &reply, &storage));
    EXPECT_FALSE(RoundTrip(control.back().Get(), request, &reply, &storage));
}

// A hostile local program holds every slot of a port with idle connections. The sockets are only
// for the driver's group; a program beyond the limit is refused at its connect, with the reason,
// instead of being taken and dropped while its writes look done; the other ports serve on, and
// the port takes a program again as soon as a slot is free.
TEST_F(VMidiDriverTest, AFullPortRefusesAProgramAtItsConnectAndOtherPortsServeOn)
{
    driver->Stop();
    CVMidiDriverConfig config;
    config.initialPortCount = 2;
    config.useAlsa = false;
    const bool root = geteuid() == 0;
    const gid_t midiGroup = root ? 4242 : getegid();
    config.group = long(midiGroup);
    driver = std::make_unique<CVMidiDriver>(config);
    ASSERT_TRUE(driver->Start());
    for (const std::string& path : {CVMidiDriver::DevicePath(), CVMidiDriver::PortSocketPath(0),
                                    CVMidiDriver::PortSocketPath(1)}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
        EXPECT_EQ(st.st_gid, midiGroup) << path;
    }

    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    ASSERT_EQ(ZVVMidi_StartRead(h, 3), 1);
    std::vector<std::unique_ptr<CPortClient>> hostile;
    for (size_t i = 0; i < kVMidiMaxClientsPerPort; ++i) {
        hostile.push_back(std::make_unique<CPortClient>(0));
        ASSERT_TRUE(hostile.back()->Connected()) << i;
    }
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while (driver->Statistics().portClients < kVMidiMaxClientsPerPort && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_EQ(driver->Statistics().portClients, kVMidiMaxClientsPerPort);

    // Refused at once, with the reason.
    CUniqueFd refused(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = CVMidiDriver::PortSocketPath(0);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_NE(connect(refused.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(CPortClient(0).Connected());

    // The innocent program on the next port is served both ways.
    CPortClient innocent(1);
    ASSERT_TRUE(innocent.Connected());
    ASSERT_TRUE(innocent.Write("\x90\x3C\x40"));
    EXPECT_EQ(received.WaitBytes(3, 3), "\x90\x3C\x40");
    ASSERT_EQ(ZVVMidi_SendData(h, 2, "\xF8", 1), 1);
    EXPECT_EQ(innocent.Read(1), "\xF8");

    // One hostile connection goes: the port takes a program again, and serves it.
    hostile.pop_back();
    std::unique_ptr<CPortClient> next;
    while (std::chrono::steady_clock::now() < end) {
        next = std::make_unique<CPortClient>(0);
        if (next->Connected())
            break;
        std::this_thread::yield();
    }
    ASSERT_TRUE(next && next->Connected());
    ASSERT_TRUE(next->Write("\xB0\x07\x10"));
    EXPECT_EQ(received.WaitBytes(1, 3), "\xB0\x07\x10");
    ZVVMidi_Close(h);
}

TEST_F(VMidiDriverTest, AClientThatNeverReadsDoesNotStallTheDriver)
{
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    CPortClient sleeper(0), listener(1);
    ASSERT_TRUE(sleeper.Connected() && listener.Connected());
    ASSERT_TRUE(WaitPortInUse(h, 0, true));
    ASSERT_TRUE(WaitPortInUse(h, 2, true));
    const std::string block(4000, '\x7F');
    for (int i = 0; i < 200; ++i) // far more than the socket buffer and the driver's room hold
        ASSERT_EQ(ZVVMidi_SendData(h, 0, block.data(), uint32_t(block.size())), 1);
    // The sends go without a reply: the driver takes them in its own time.
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while (driver->Statistics().droppedToPrograms == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(driver->Statistics().droppedToPrograms, 0u);
    ASSERT_EQ(ZVVMidi_SendData(h, 2, "\xFA", 1), 1);
    EXPECT_EQ(listener.Read(1), "\xFA");
    ZVVMidi_Close(h);
}

// While the service reads a port, its programs' bytes and its sends bypass the driver; a program
// that never reads fills its own socket and room, and the others of the port go on getting theirs.
TEST_F(VMidiDriverTest, AProgramThatNeverReadsDoesNotHoldBackSendsStraightToTheOthers)
{
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    CPortClient sleeper(0), listener(0);
    ASSERT_TRUE(sleeper.Connected() && listener.Connected());
    // Both connections are the service's once what each wrote has reached it.
    ASSERT_TRUE(sleeper.Write("s"));
    ASSERT_TRUE(listener.Write("l"));
    ASSERT_EQ(received.WaitBytes(1, 2).size(), 2u);
    const CVMidiDriverStatistics before = driver->Statistics();

    std::string block(4000, '\0');
    for (int i = 0; i < 200; ++i) { // far more than the sleeper's socket and room hold
        for (size_t j = 0; j < block.size(); ++j)
            block[j] = char((i * 7 + j) % 128);
        ASSERT_EQ(ZVVMidi_SendData(h, 0, block.data(), uint32_t(block.size())), 1) << i;
        ASSERT_EQ(listener.Read(block.size()), block) << i;
    }
    const CVMidiDriverStatistics after = driver->Statistics();
    EXPECT_EQ(after.core.bytesToPrograms, before.core.bytesToPrograms) << "the sends went through the driver";
    EXPECT_EQ(after.core.requests, before.core.requests);
    EXPECT_EQ(after.core.bytesFromPrograms, 0u) << "the driver read the programs itself";
    // The sleeper still gets the start of it, in order.
    std::string first(4000, '\0');
    for (size_t j = 0; j < first.size(); ++j)
        first[j] = char(j % 128);
    EXPECT_EQ(sleeper.Read(first.size()), first);
    ZVVMidi_Close(h);
}

// Bytes sent straight to a program whose socket is full wait in the handle; once the program
// reads, the port reader sends them on with nothing else happening on the port: it watches the
// connection for room from the send that made them wait.
TEST_F(VMidiDriverTest, BytesWaitingForAFullProgramFollowWhenItReadsWithNoOtherTraffic)
{
    CReceived received;
    ZVVMIDI_HANDLE h = nullptr;
    std::optional<CPortClient> program;
    ASSERT_NO_FATAL_FAILURE(OpenReadingProgram(received, h, program, "p"));

    // Blocks until the socket holds less than was sent: the rest waits in the handle, within
    // its room (a block is far smaller than the room).
    std::string expected;
    std::string block(1000, '\0');
    for (int i = 0; i < 4000; ++i) {
        for (size_t j = 0; j < block.size(); ++j)
            block[j] = char((i * 13 + j) % 128);
        ASSERT_EQ(ZVVMidi_SendData(h, 0, block.data(), uint32_t(block.size())), 1) << i;
        expected += block;
        int queued = 0;
        ASSERT_EQ(ioctl(program->Fd(), FIONREAD, &queued), 0);
        if (size_t(queued) < expected.size())
            break;
    }
    int queued = 0;
    ASSERT_EQ(ioctl(program->Fd(), FIONREAD, &queued), 0);
    ASSERT_LT(size_t(queued), expected.size()) << "the program's socket never filled";

    const std::string got = program->Read(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ from what was sent";
    ZVVMidi_Close(h);
}

// A stopped read gives the programs back to the driver, which drops what they write as it does
// for a port nobody reads; a read started again takes them over again.
TEST_F(VMidiDriverTest, StopReadHandsTheProgramsBackToTheDriver)
{
    CReceived received;
    ZVVMIDI_HANDLE h = nullptr;
    std::optional<CPortClient> program;
    ASSERT_NO_FATAL_FAILURE(OpenReadingProgram(received, h, program, "a"));
    EXPECT_EQ(driver->Statistics().core.bytesFromPrograms, 0u);

    ASSERT_EQ(ZVVMidi_StopRead(h, 1), 1);
    ASSERT_TRUE(program->Write("bc"));
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    while (driver->Statistics().core.droppedFromPrograms < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(driver->Statistics().core.droppedFromPrograms, 2u) << "the driver did not read the program again";

    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    ASSERT_TRUE(program->Write("d"));
    EXPECT_EQ(received.WaitBytes(1, 2), "ad");
    EXPECT_EQ(driver->Statistics().core.bytesFromPrograms, 2u);
    ZVVMidi_Close(h);
}

// Programs come and go on a port the service reads, each after the last has left: a new program's
// connection often gets the number the last one had in the service. Every one of them is read
// and sent to.
TEST_F(VMidiDriverTest, ProgramsThatComeOneAfterAnotherAreEachReadAndSentTo)
{
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        {
            CPortClient program(0);
            ASSERT_TRUE(program.Connected()) << i;
            const std::string note = {char(0x90), char(60 + i), char(100)};
            ASSERT_TRUE(program.Write(note)) << i;
            expected += note;
            ASSERT_EQ(received.WaitBytes(1, expected.size()), expected) << "program " << i << " was not read";
            const std::string answer = {char(0x80), char(60 + i), char(0)};
            ASSERT_EQ(ZVVMidi_SendData(h, 0, answer.data(), uint32_t(answer.size())), 1) << i;
            EXPECT_EQ(program.Read(answer.size()), answer) << "program " << i << " was not sent to";
        }
        ASSERT_TRUE(WaitPortInUse(h, 0, false)) << i;
    }
    ZVVMidi_Close(h);
}

// Many short sends to a program that reads only after all of them (a busy program): each send
// is a few bytes, far more sends than its socket takes as separate messages. Every byte arrives,
// in order.
TEST_F(VMidiDriverTest, AProgramThatReadsLateGetsEveryByteInOrder)
{
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    CPortClient late(0);
    ASSERT_TRUE(late.Connected());
    ASSERT_TRUE(WaitPortInUse(h, 0, true));
    constexpr int kNotes = 4000;
    std::string expected;
    for (int i = 0; i < kNotes; ++i) {
        const char note[3] = {char(0x90), char(i % 128), char(1 + (i / 128) % 127)};
        ASSERT_EQ(ZVVMidi_SendData(h, 0, note, 3), 1);
        expected.append(note, 3);
    }
    const std::string got = late.Read(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ from what was sent";
    EXPECT_EQ(driver->Statistics().droppedToPrograms, 0u);
    ZVVMidi_Close(h);
}

// A service whose receive callback does not return for a while (its network is congested): the
// writing program is held back in its writes, and once the service goes on, everything it wrote
// arrives, in order, none of it dropped.
TEST_F(VMidiDriverTest, AServiceThatFallsBehindHoldsTheWritingProgramBack)
{
    struct SGatedReceiver {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool entered = false;
        std::string bytes;

        static void Callback(uint32_t, void* context, const void* data, uint32_t)
        {
            auto* self = static_cast<SGatedReceiver*>(context);
            const BYTE* record = static_cast<const BYTE*>(data);
            std::unique_lock<std::mutex> lock(self->mutex);
            self->entered = true;
            self->changed.notify_all();
            self->changed.wait(lock, [self] { return self->open; });
            self->bytes.append(reinterpret_cast<const char*>(record + 8), VMidiGet32(record + 4));
            self->changed.notify_all();
        }
    } receiver;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&SGatedReceiver::Callback, &receiver);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(h, 3), 1);
    CPortClient writer(1);
    ASSERT_TRUE(writer.Connected());

    // Far more than the program's socket, the read channel and the driver's room for a reader
    // hold together.
    constexpr size_t kTotal = 1024 * 1024;
    std::string expected(kTotal, '\0');
    for (size_t i = 0; i < kTotal; ++i)
        expected[i] = char(i % 251);
    std::atomic<size_t> written{0};
    std::thread program([&] {
        for (size_t at = 0; at < kTotal; at += 4096) {
            if (!writer.Write(expected.substr(at, 4096)))
                return;
            written = at + 4096;
        }
    });
    // The service is stuck on its first chunk; then held back: the driver has stopped reading
    // the program, whose bytes pile up in its socket (the driver, reading, would keep it low).
    auto unsent = [&] {
        int queued = 0;
        return ioctl(writer.Fd(), SIOCOUTQ, &queued) == 0 ? size_t(queued) : 0;
    };
    constexpr size_t kHeldInSocket = 128 * 1024;
    const auto end = std::chrono::steady_clock::now() + kVMidiWait;
    {
        std::unique_lock<std::mutex> lock(receiver.mutex);
        receiver.changed.wait_until(lock, end, [&] { return receiver.entered; });
        EXPECT_TRUE(receiver.entered);
    }
    while (written < kTotal && unsent() < kHeldInSocket && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::unique_lock<std::mutex> lock(receiver.mutex);
        receiver.open = true;
        receiver.changed.notify_all();
    }
    program.join();
    EXPECT_EQ(written.load(), kTotal);
    {
        std::unique_lock<std::mutex> lock(receiver.mutex);
        receiver.changed.wait_for(lock, kVMidiWait, [&] { return receiver.bytes.size() >= kTotal; });
        EXPECT_EQ(receiver.bytes.size(), kTotal);
        EXPECT_TRUE(receiver.bytes == expected) << "the bytes differ from what the program wrote";
    }
    EXPECT_EQ(driver->Statistics().core.droppedFromPrograms, 0u);
    ZVVMidi_Close(h);
}

TEST_F(VMidiDriverTest, AnInstalledDeviceKeepsItsInstanceAndOtherInterfaces)
{
    driver->Stop();
    ASSERT_TRUE(RemoveDeviceRecord(kVMidiDefaultInstanceId));
    CDeviceRecord installed = MakeVMidiDeviceRecord("ROOT\\MEDIA\\0003", "/stale/VMIDI01", false);
    installed.interfaces.push_back({"{other}", "/other", true});
    ASSERT_TRUE(WriteDeviceRecord(installed));
    ASSERT_TRUE(driver->Start());
    const std::vector<CDeviceRecord> records = ListDeviceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].instanceId, "ROOT\\MEDIA\\0003");
    ASSERT_EQ(records[0].interfaces.size(), 2u);
    EXPECT_EQ(records[0].interfaces[0].path, CVMidiDriver::DevicePath());
    EXPECT_TRUE(records[0].interfaces[0].active);
    EXPECT_EQ(records[0].interfaces[1].path, "/other");
    char path[256];
    ASSERT_NE(GetVMidiDevicePath(path, sizeof path), 0u);
    EXPECT_EQ(std::string(path), CVMidiDriver::DevicePath());
}

TEST_F(VMidiDriverTest, SequencerPortsOnlyWhereTheMachineHasASequencer)
{
    driver->Stop();
    CVMidiDriverConfig config;
    config.useAlsa = true;
    CVMidiDriver withAlsa(config);
    ASSERT_TRUE(withAlsa.Start());
    const bool sequencer = CVMidiAlsaPorts::Supported() && access(kVMidiSequencerDevice, R_OK | W_OK) == 0;
    EXPECT_EQ(withAlsa.AlsaActive(), sequencer);
    // Either way the port sockets serve.
    CPortClient client(0);
    EXPECT_TRUE(client.Connected());
    CVMidiAlsaPorts alone;
    EXPECT_EQ(alone.Open("test"), sequencer);
    alone.AddPort(CVMidiPortInfo{}); // harmless when closed
    EXPECT_EQ(alone.PortUse(0), 0u);
}

} // namespace

namespace {

// The byte stream as sequencer events and back, without a sequencer: the encoder and decoder
// the sequencer ports use.
TEST(VMidiSequencerTest, MessagesKeepTheirBytesThroughSequencerEvents)
{
    if (!CVMidiAlsaPorts::Supported())
        GTEST_SKIP() << "built without ALSA";
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"note on", "\x90\x40\x7F", {"\x90\x40\x7F"}},
        {"running status gets its status byte back", std::string("\x90\x40\x7F\x41\x00", 5),
         {"\x90\x40\x7F", std::string("\x90\x41\x00", 3)}},
        {"real-time byte inside a message", "\xB0\x07\xF8\x64", {"\xF8", "\xB0\x07\x64"}},
        {"program change and pitch bend", std::string("\xC0\x05\xE0\x00\x40", 5), {"\xC0\x05", std::string("\xE0\x00\x40", 3)}},
        {"system exclusive", std::string("\xF0\x7E\x7F\x06\x01\xF7", 6), {std::string("\xF0\x7E\x7F\x06\x01\xF7", 6)}},
        {"a message cut short gives nothing", "\x90\x40", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VMidiSequencerRoundTrip(reinterpret_cast<const BYTE*>(c.stream.data()), c.stream.size()),
                  c.messages)
            << c.what;
    }
    // A dump longer than one event goes out in pieces that join to the whole.
    std::string dump = "\xF0";
    for (int i = 0; i < 3000; ++i)
        dump += char(i % 128);
    dump += "\xF7";
    std::string joined;
    for (const std::string& piece : VMidiSequencerRoundTrip(reinterpret_cast<const BYTE*>(dump.data()), dump.size()))
        joined += piece;
    EXPECT_EQ(joined, dump);
}

} // namespace
