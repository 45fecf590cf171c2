// The virtual side of the MIDI bridge's port manager against the virtual MIDI driver run in this
// process (without ALSA: programs reach its ports through their sockets).
#include "service/midi/Win32MIDIManager.h"

#include "EngineNetworkRig.h"
#include "platform/midi/FakeMIDISystem.h"
#include "drivers/vmidi/zvvmidid/VMidiDriver.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/Packet.h"
#include "service/midi/MIDIChunkQueue.h"
#include "support/TempRoot.h"
#include "drivers/vmidi/VMidiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <thread>

using namespace ZUZ;

namespace {

struct CCollector : IZVLMIDIInPortNotification {
    std::mutex mutex;
    std::string bytes;
    void OnMIDIData(uint32_t length, const uint8_t* data) override
    {
        std::lock_guard lock(mutex);
        bytes.append(reinterpret_cast<const char*>(data), length);
    }
    std::string Wait(size_t size)
    {
        const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (bytes.size() >= size)
                    return bytes;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex);
        return bytes;
    }
};

class VirtualMIDIPorts : public ::testing::Test {
protected:
    bool StartDriver(DWORD ports)
    {
        ZPlatform::CVMidiDriverConfig config;
        config.initialPortCount = ports;
        config.useAlsa = false;
        driver = std::make_unique<ZPlatform::CVMidiDriver>(config);
        return driver->Start();
    }

    ZTest::TempRoot root;
    std::unique_ptr<ZPlatform::CVMidiDriver> driver;
    ZTest::EngineNetworkRig rig{1};
    ZPlatform::CFakeMIDISystem system;
    int sleeps = 0;
};

} // namespace

TEST_F(VirtualMIDIPorts, WithoutTheDriverTheVirtualSideIsEmptyAndThePhysicalSideWorks)
{
    system.AddInput("Keys:Port 1");
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    EXPECT_FALSE(manager.Init(rig[0].core));
    EXPECT_EQ(manager.VirtualInputCount(), 0u);
    EXPECT_EQ(manager.VirtualOutputName(0), "----");
    EXPECT_FALSE(manager.SetVirtualPortCount(8));
    EXPECT_EQ(manager.PhysicalInputCount(), 1u);
    CVESKCoreLock lock(*rig[0].core);
    EXPECT_EQ(manager.CreateVirtualInputPort(0), nullptr);
    EXPECT_EQ(manager.CreateVirtualOutputPort(0), nullptr);
}

TEST_F(VirtualMIDIPorts, VirtualPortsCarryWhatProgramsWriteAndWhatTheNetworkSends)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    EXPECT_EQ(manager.VirtualInputCount(), 2u);
    EXPECT_NE(manager.VirtualInputName(1), "----");
    EXPECT_EQ(manager.VirtualInputName(2), "----");

    CCollector heard;
    IZVLMIDIInPort* in = nullptr;
    std::unique_ptr<IZVLMIDIOutPort> out;
    {
        CVESKCoreLock lock(*rig[0].core);
        in = manager.CreateVirtualInputPort(1);
        out.reset(manager.CreateVirtualOutputPort(1));
    }
    ASSERT_TRUE(in && out);
    in->SetListener(&heard);
    ASSERT_TRUE(in->Open());

    ZTest::CPortClient program(1);
    ASSERT_TRUE(program.Connected());
    ASSERT_TRUE(program.Write(std::string("\x90\x3C\x40", 3)));
    EXPECT_EQ(heard.Wait(3), std::string("\x90\x3C\x40", 3));

    ASSERT_TRUE(out->Open());
    const uint8_t note[3] = {0x80, 0x3C, 0x00};
    out->OnMIDIData(nullptr, 3, note, ZVNS::Endpoint{});
    EXPECT_EQ(program.Read(3), std::string("\x80\x3C\x00", 3));

    {
        CVESKCoreLock lock(*rig[0].core);
        manager.ReleasePort(in);
    }
    // More ports: the count is reached without waiting out the checks.
    EXPECT_TRUE(manager.SetVirtualPortCount(4));
    EXPECT_EQ(manager.VirtualInputCount(), 4u);
    EXPECT_LT(sleeps, CWin32MIDIManager::kPortCountChecks);
    manager.Term();
}

#include "service/midi/MIDIModules.h"

TEST_F(VirtualMIDIPorts, VirtualModulesOfPortZeroAreSubDevices1And129AndCarryProgramMIDI)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    CLocalDevice* parent = rig[0].core->CreateLocalDevice(30, 7, kIdentityPolicyResolvable, false, 0,
                                                          ZVNS::UTF8String("ZUZ Manager"));
    ASSERT_NE(parent, nullptr);
    int redeclares = 0;
    auto count = [&] { ++redeclares; };
    std::unique_ptr<CVirtualZV2MIDI> out;
    std::unique_ptr<CVirtualMIDI2ZV> in;
    {
        CVESKCoreLock lock(*rig[0].core);
        out = std::make_unique<CVirtualZV2MIDI>(manager, 0, *rig[0].core, parent, count);
        in = std::make_unique<CVirtualMIDI2ZV>(manager, 0, *rig[0].core, parent, count);
    }
    EXPECT_TRUE(out->IsActive());
    EXPECT_TRUE(in->IsActive());
    EXPECT_EQ(out->ModuleID(), 1);
    EXPECT_EQ(in->ModuleID(), 129);
    EXPECT_EQ(redeclares, 2);
    {
        CVESKCoreLock lock(*rig[0].core);
        ASSERT_NE(out->Device(), nullptr);
        ASSERT_NE(in->Device(), nullptr);
        EXPECT_EQ(out->Device()->GetID().subIndex, 1);
        EXPECT_EQ(in->Device()->GetID().subIndex, 129);
    }

    // What the network sends to the protocol-to-MIDI device reaches the program on port 0.
    ZTest::CPortClient program(0);
    ASSERT_TRUE(program.Connected());
    {
        // The driver has taken the program's connection once the port shows in use.
        ZTest::CReceived unused;
        ZVVMIDI_HANDLE watcher = ZVVMidi_Open(&ZTest::CReceived::Callback, &unused);
        ASSERT_NE(watcher, nullptr);
        EXPECT_TRUE(ZTest::WaitPortInUse(watcher, 0, true));
        ZVVMidi_Close(watcher);
    }
    const uint8_t note[3] = {0x90, 0x3C, 0x40};
    out->Port()->OnMIDIData(out->Device(), 3, note, ZVNS::Endpoint{});
    EXPECT_EQ(program.Read(3), std::string("\x90\x3C\x40", 3));

    in.reset();
    out.reset();
    EXPECT_EQ(redeclares, 4);
    manager.Term();
}

TEST_F(VirtualMIDIPorts, PortCountChangeEndsWhileAnEngineThreadHoldsTheLockAndKeepsWhatProgramsWrote)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    CCollector heard;
    IZVLMIDIInPort* in = nullptr;
    {
        CVESKCoreLock lock(*rig[0].core);
        in = manager.CreateVirtualInputPort(0);
    }
    ASSERT_NE(in, nullptr);
    in->SetListener(&heard);
    ASSERT_TRUE(in->Open());
    ZTest::CPortClient program(0);
    ASSERT_TRUE(program.Connected());
    auto note = [](int n) { return std::string{char(0x90), char(n & 0x7F), char(0x40)}; };
    ASSERT_TRUE(program.Write(note(0)));
    EXPECT_EQ(heard.Wait(3), note(0));

    // An engine thread holds the lock (it may be waiting for the library) while a program keeps
    // writing, so the readers have data for the engine: the change must not wait for that lock.
    std::string written = note(0);
    std::atomic<bool> changed{false};
    auto driverPorts = [this] {
        size_t ports = 0;
        for (const auto& port : driver->Ports())
            ports += port.link ? 0 : 1;
        return ports;
    };
    rig[0].core->EnterLock();
    std::thread writer([&] {
        for (int n = 1; !changed || n < 100; ++n) {
            ASSERT_TRUE(program.Write(note(n)));
            written += note(n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto change = std::async(std::launch::async, [&] { return manager.SetVirtualPortCount(6); });
    const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
    while (driverPorts() != 6 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    changed = true;
    writer.join();
    EXPECT_EQ(driverPorts(), 6u) << "the driver's count changed while the engine lock was held";
    rig[0].core->LeaveLock();
    EXPECT_TRUE(change.get());

    EXPECT_EQ(heard.Wait(written.size()), written) << "in order, once, nothing lost";
    EXPECT_EQ(manager.DroppedChunks(), 0u);
    {
        CVESKCoreLock lock(*rig[0].core);
        manager.ReleasePort(in);
    }
    manager.Term();
}

#include "platform/settings/EventLog.h"
#include "service/midi/VMIDILink.h"

#include <algorithm>

namespace {

// The event log's lines of the virtual MIDI driver, as the test hook sees them.
// A listener whose device cannot send (its network is congested) holds the port's chunks: the
// port's reader then waits, the driver stops reading the program and the program's writes wait.
// The device can send again without telling (only a retry finds out): everything the program
// wrote arrives, in order, and nothing is dropped on the way.
TEST_F(VirtualMIDIPorts, AListenerThatFallsBehindHoldsTheWritingProgramBackAndLosesNothing)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    struct CBehind : CCollector {
        std::atomic<bool> canSend{false};
        std::atomic<bool> blocked{true};
        size_t WaitingChunks() const override { return blocked ? CWin32MIDIManager::kHoldBackChunks : 0; }
        bool ResumeWaiting(size_t) override
        {
            blocked = !canSend;
            return false;
        }
    } heard;
    IZVLMIDIInPort* in = nullptr;
    {
        CVESKCoreLock lock(*rig[0].core);
        in = manager.CreateVirtualInputPort(0);
    }
    ASSERT_NE(in, nullptr);
    in->SetListener(&heard);
    ASSERT_TRUE(in->Open());
    ZTest::CPortClient program(0);
    ASSERT_TRUE(program.Connected());

    // Far more than the program's socket, the library's channel and the driver's room together.
    constexpr size_t kTotal = 1024 * 1024;
    constexpr size_t kPiece = 4096;
    std::string expected(kTotal, '\0');
    for (size_t i = 0; i < kTotal; ++i)
        expected[i] = char(i % 127);
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        for (size_t at = 0; at < kTotal; at += kPiece) {
            if (!program.Write(expected.substr(at, kPiece)))
                return;
            written = at + kPiece;
        }
    });
    // Held back: the program's bytes pile up in its socket (a reading driver keeps it low).
    auto unsent = [&] {
        int queued = 0;
        return ioctl(program.Fd(), SIOCOUTQ, &queued) == 0 ? size_t(queued) : 0;
    };
    constexpr size_t kHeldInSocket = 128 * 1024;
    const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
    while (written < kTotal && unsent() < kHeldInSocket && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LT(written.load(), kTotal) << "the program was not held back";
    heard.canSend = true;
    writer.join();
    EXPECT_EQ(written.load(), kTotal);
    const std::string got = heard.Wait(kTotal);
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == expected) << "in order, once, nothing lost";
    EXPECT_EQ(manager.DroppedChunks(), 0u);
    EXPECT_EQ(driver->Statistics().core.droppedFromPrograms, 0u);
    {
        CVESKCoreLock lock(*rig[0].core);
        manager.ReleasePort(in);
    }
    manager.Term();
}

namespace {

// A device behind a slow path: each time its held chunks are offered it takes a few of them (or
// none), and each offer costs the path 100 ms on the manager's clock. Its chunks wait in the same
// bounded queue as the bridge's own devices, which drops when it overflows. Called with the
// engine lock held.
struct CSlowDevice : IZVLMIDIInPortNotification {
    explicit CSlowDevice(size_t perOffer) : perOffer(perOffer) {}
    MIDIFeed Feed()
    {
        return [this](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
            consumed = 0;
            if (!open && tokens == 0)
                return kMIDIFeedBlocked;
            if (!bytes)
                return kMIDIFeedNoBytes;
            if (!open)
                --tokens;
            taken.append(reinterpret_cast<const char*>(bytes), length);
            consumed = length;
            return kMIDIFeedAllTaken;
        };
    }
    void OnMIDIData(uint32_t length, const uint8_t* data) override { queue.Push(data, uint16_t(length), Feed()); }
    size_t WaitingChunks() const override { return queue.Waiting(); }
    bool ResumeWaiting(size_t maxChunks) override
    {
        if (!offering) {
            tokens = perOffer;
            clockMs += 100;
            offering = true;
        }
        offering = queue.Resume(Feed(), maxChunks);
        return offering;
    }

    const size_t perOffer;
    CMIDIChunkQueue queue;
    std::string taken;
    std::atomic<int64_t> clockMs{0};
    size_t tokens = 0;
    bool offering = false;
    bool open = false; // the path has caught up: everything is taken
};

// A program writing kTotal bytes (a known pattern) in pieces to virtual port 0 from a thread of its
// own, as fast as its writes return, into a slow device on a bridge whose clock is the device's.
struct CHeldWriteRig {
    static constexpr size_t kTotal = 2 * 1024 * 1024;
    static constexpr size_t kPiece = 4096;
    static constexpr uint32_t kIdentifier = 1; // port 0, the side programs write

    CHeldWriteRig(ZPlatform::CFakeMIDISystem& system, int& sleeps, size_t perOffer)
        : device(perOffer), manager(system, [&sleeps](uint32_t) { ++sleeps; }, [this] {
              return std::chrono::steady_clock::time_point(std::chrono::milliseconds(device.clockMs.load()));
          })
    {
        expected.resize(kTotal);
        for (size_t i = 0; i < kTotal; ++i)
            expected[i] = char(i % 127);
    }
    ~CHeldWriteRig()
    {
        if (writer.joinable())
            writer.join();
    }
    // Opens port 0's input (the engine's sending paused first, when asked) and starts the program.
    ::testing::AssertionResult Start(CVESKCore& core, bool paused)
    {
        if (!manager.Init(&core))
            return ::testing::AssertionFailure() << "the bridge did not start";
        {
            CVESKCoreLock lock(core);
            if (paused)
                core.GetFlowControl().SetPaused(true);
            in = manager.CreateVirtualInputPort(0);
        }
        if (!in)
            return ::testing::AssertionFailure() << "no virtual input";
        in->SetListener(&device);
        if (!in->Open())
            return ::testing::AssertionFailure() << "the port did not open";
        program.emplace(0);
        if (!program->Connected())
            return ::testing::AssertionFailure() << "the program did not connect";
        writer = std::thread([this] {
            bool ok = true;
            for (size_t at = 0; ok && at < kTotal; at += kPiece)
                ok = program->Write(expected.substr(at, kPiece));
            written = ok;
            done = true;
        });
        return ::testing::AssertionSuccess();
    }
    // Offers the held chunks until everything has arrived (or the queue dropped), then waits for
    // the program's last write to return.
    void TakeTheRest(CVESKCore& core, std::chrono::steady_clock::time_point end)
    {
        auto arrived = [&] {
            CVESKCoreLock lock(core);
            device.open = true;
            manager.OfferWaitingChunks(kIdentifier);
            return device.taken.size() + (device.queue.Dropped() ? kTotal : 0);
        };
        while (arrived() < kTotal && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        writer.join();
    }

    CSlowDevice device;
    CWin32MIDIManager manager;
    std::string expected;
    IZVLMIDIInPort* in = nullptr;
    std::optional<ZTest::CPortClient> program;
    std::atomic<bool> done{false};
    bool written = false;
    std::thread writer;
};

} // namespace

// A program writes far more than the device's queue and every buffer on the way hold, as fast as
// it can. A device that keeps taking, however slowly (long past the hold-back limit on the
// manager's clock), holds the program back and gets every byte in order, once, with nothing
// dropped; one that takes nothing for the limit is no longer waited for, and its queue's drops
// are counted.
TEST_F(VirtualMIDIPorts, ASlowPathHoldsTheWritingProgramBackForAsLongAsItMovesAndAStuckOneNoLonger)
{
    ASSERT_TRUE(StartDriver(1));
    for (const size_t perOffer : {size_t(4), size_t(0)}) {
        SCOPED_TRACE(perOffer ? "a slow path" : "a stuck path");
        CHeldWriteRig path(system, sleeps, perOffer);
        ASSERT_TRUE(path.Start(*rig[0].core, false));
        const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
        while (!path.done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(path.done) << "the program's writes still wait";
        // The path catches up: what the device holds goes, and the reader takes in the rest.
        path.TakeTheRest(*rig[0].core, end + ZTest::kVMidiWait);
        EXPECT_TRUE(path.written);
        {
            CVESKCoreLock lock(*rig[0].core);
            if (perOffer) {
                EXPECT_GT(path.device.clockMs.load(), 5 * int64_t(CWin32MIDIManager::kHoldBackLimitMs))
                    << "the program was not held back for long";
                EXPECT_EQ(path.device.taken.size(), CHeldWriteRig::kTotal);
                EXPECT_TRUE(path.device.taken == path.expected) << "in order, once, nothing lost";
                EXPECT_EQ(path.device.queue.Dropped(), 0u);
                EXPECT_EQ(driver->Statistics().core.droppedFromPrograms, 0u);
            } else {
                // Where a stuck path drops (the module's queue, or the driver's while its reader
                // is held) depends on how far the bytes got; that it is counted does not.
                EXPECT_GT(path.device.queue.Dropped() + driver->Statistics().core.droppedFromPrograms, 0u)
                    << "the device took nothing, yet nothing was dropped";
            }
            path.manager.ReleasePort(path.in);
        }
        path.manager.Term();
    }
}

// The network manager holds the engine's sending paused (its transport's queue towards a peer is
// full: the peer is slow, not gone) while the device takes nothing, far past the hold-back limit on
// the manager's clock: the program's writes wait for as long as the pause lasts, nothing is
// dropped anywhere, and once the pause ends every byte arrives in order, once.
TEST_F(VirtualMIDIPorts, APausedPathHoldsTheWritingProgramBackForAsLongAsThePauseLasts)
{
    ASSERT_TRUE(StartDriver(1));
    constexpr int64_t kHeldMs = 10 * int64_t(CWin32MIDIManager::kHoldBackLimitMs);
    CHeldWriteRig path(system, sleeps, 0);
    ASSERT_TRUE(path.Start(*rig[0].core, true));
    // Each offer of the held chunks costs the path 100 ms on the manager's clock.
    const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
    while (!path.done && path.device.clockMs.load() <= kHeldMs && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(path.device.clockMs.load(), kHeldMs) << "the held chunks were not offered again while paused";
    EXPECT_FALSE(path.done) << "the program's writes went through while the path was paused";
    {
        CVESKCoreLock lock(*rig[0].core);
        EXPECT_EQ(path.device.queue.Dropped(), 0u);
        EXPECT_TRUE(path.device.taken.empty());
        // The pause ends; the path takes everything from now on.
        rig[0].core->GetFlowControl().SetPaused(false);
    }
    path.TakeTheRest(*rig[0].core, end + ZTest::kVMidiWait);
    EXPECT_TRUE(path.written);
    {
        CVESKCoreLock lock(*rig[0].core);
        EXPECT_EQ(path.device.taken.size(), CHeldWriteRig::kTotal);
        EXPECT_TRUE(path.device.taken == path.expected) << "in order, once, nothing lost";
        EXPECT_EQ(path.device.queue.Dropped(), 0u);
        EXPECT_EQ(driver->Statistics().core.droppedFromPrograms, 0u);
        path.manager.ReleasePort(path.in);
    }
    path.manager.Term();
}

// The network manager tells the engine to pause (or resume) its sending while programs write on;
// the engine's worker does not run meanwhile (here: there is none). What reaches the engine before
// a chunk is taken in before the chunk goes to its device, so the device sees the pause in time.
TEST_F(VirtualMIDIPorts, ANoticeThatReachedTheEngineIsTakenInBeforeTheNextChunkReachesItsDevice)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    CVESKCore& core = *rig[0].core;
    // Whether the engine was paused when each chunk reached the device (called under its lock).
    struct CPauseWitness : CCollector {
        explicit CPauseWitness(CVESKCore& c) : engine(c) {}
        void OnMIDIData(uint32_t length, const uint8_t* data) override
        {
            CCollector::OnMIDIData(length, data);
            std::lock_guard lock(mutex);
            paused.push_back(engine.GetFlowControl().IsPaused());
        }
        CVESKCore& engine;
        std::vector<bool> paused;
    } heard(core);
    IZVLMIDIInPort* in = nullptr;
    {
        CVESKCoreLock lock(core);
        in = manager.CreateVirtualInputPort(0);
    }
    ASSERT_NE(in, nullptr);
    in->SetListener(&heard);
    ASSERT_TRUE(in->Open());
    ZTest::CPortClient program(0);
    ASSERT_TRUE(program.Connected());

    std::string written;
    for (uint8_t state : {ZVG::kFlowControlOn, ZVG::kFlowControlOff}) {
        ZVG::CPacket notice;
        ASSERT_NE(notice.BuildLM_TransportFlowControl(state), nullptr);
        rig[0].link->Deliver(notice);
        const std::string note{'\x90', char(0x30 + state % 16), '\x40'};
        ASSERT_TRUE(program.Write(note));
        written += note;
        ASSERT_EQ(heard.Wait(written.size()), written);
    }
    {
        std::lock_guard lock(heard.mutex);
        EXPECT_EQ(heard.paused, (std::vector<bool>{true, false}));
    }
    EXPECT_EQ(rig[0].link->GetQueuedCount(), 0u);
    {
        CVESKCoreLock lock(core);
        manager.ReleasePort(in);
    }
    manager.Term();
}

// A listener holds a long queue while the engine is paused. After the resume the held chunks are
// offered again: each chunk the device sends makes the network manager queue frames for the
// engine, and its queue for the engine drops what passes its limit; halfway it pauses the engine
// once more. The engine takes in its link before every chunk, so that queue stays short, the new
// pause stops the offer, and the next offer after the next resume sends the rest.
TEST_F(VirtualMIDIPorts, AHeldQueueOfferedAgainAfterAResumeKeepsTheEnginesLinkShortAndLosesNothing)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    CVESKCore& core = *rig[0].core;
    ZTest::FakeMessageLink& link = *rig[0].link;

    constexpr size_t kNodeQueueLimit = 4096;
    constexpr size_t kFramesPerChunk = 8;
    constexpr size_t kChunks = 1000;
    constexpr size_t kPauseAfter = 500;
    static_assert(kChunks < kMaxWaitingMIDIChunks, "the listener holds them all");
    static_assert(kChunks * kFramesPerChunk > kNodeQueueLimit, "sent in one go, they overflow the node's queue");

    // Offered by a held-back reader (the caller), and asked for from inside the engine's dispatch.
    for (const bool fromDispatch : {false, true}) {
        SCOPED_TRACE(fromDispatch ? "asked for from the dispatch" : "offered by the caller");
        // The network manager's side: its queue for the engine is the link's queue.
        struct CNode {
            ZTest::FakeMessageLink& link;
            size_t sent = 0;
            size_t sentWhilePaused = 0;
            size_t dropped = 0;
            size_t peak = 0;
            bool paused = false;
            void Queue(uint8_t state)
            {
                ZVG::CPacket notice;
                ASSERT_NE(notice.BuildLM_TransportFlowControl(state), nullptr);
                if (link.GetQueuedCount() >= kNodeQueueLimit) {
                    ++dropped;
                    return;
                }
                link.Deliver(notice);
                peak = std::max(peak, link.GetQueuedCount());
                paused = state == ZVG::kFlowControlOn;
            }
            // A chunk reached the network: frames for the engine follow (here: that it may go on).
            void OnSent()
            {
                sentWhilePaused += paused ? 1 : 0;
                ++sent;
                for (size_t i = 0; i < kFramesPerChunk; ++i)
                    Queue(ZVG::kFlowControlOff);
                if (sent == kPauseAfter)
                    Queue(ZVG::kFlowControlOn);
            }
        } node{link};

        // A device that cannot send while the engine is paused, with the bridge's own bounded queue.
        struct CHeldListener : IZVLMIDIInPortNotification {
            CHeldListener(CVESKCore& c, CNode& n) : engine(c), node(n) {}
            CVESKCore& engine;
            CNode& node;
            CMIDIChunkQueue queue;
            std::string taken;
            MIDIFeed Feed()
            {
                return [this](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
                    consumed = 0;
                    if (engine.GetFlowControl().IsPaused())
                        return kMIDIFeedBlocked;
                    if (!bytes)
                        return kMIDIFeedNoBytes;
                    consumed = length;
                    taken.append(reinterpret_cast<const char*>(bytes), length);
                    node.OnSent();
                    return kMIDIFeedAllTaken;
                };
            }
            void OnMIDIData(uint32_t length, const uint8_t* bytes) override
            {
                queue.Push(bytes, uint16_t(length), Feed());
            }
            size_t WaitingChunks() const override { return queue.Waiting(); }
            bool ResumeWaiting(size_t maxChunks) override { return queue.Resume(Feed(), maxChunks); }
        } held(core, node);

        // Until the listener holds `left` chunks, read under the engine lock.
        const auto waitHolding = [&](size_t left) {
            const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
            for (;;) {
                {
                    CVESKCoreLock lock(core);
                    if (held.WaitingChunks() == left)
                        return true;
                }
                if (std::chrono::steady_clock::now() >= end)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };

        IZVLMIDIInPort* in = nullptr;
        {
            CVESKCoreLock lock(core);
            in = manager.CreateVirtualInputPort(0);
        }
        ASSERT_NE(in, nullptr);
        in->SetListener(&held);
        const uint32_t identifier = uint32_t(in->GetDeviceId());

        {
            CVESKCoreLock lock(core);
            node.Queue(ZVG::kFlowControlOn);
            core.ReceiveFrames();
            ASSERT_TRUE(core.GetFlowControl().IsPaused());
            std::string expected;
            for (size_t i = 0; i < kChunks; ++i) {
                const uint8_t note[3] = {0x90, uint8_t(i % 128), uint8_t(1 + i / 128)};
                held.OnMIDIData(3, note);
                expected.append(reinterpret_cast<const char*>(note), 3);
            }
            ASSERT_EQ(held.WaitingChunks(), kChunks);

            if (!fromDispatch) {
                // The resume waits in the link; the offer takes it in first.
                node.Queue(ZVG::kFlowControlOff);
                EXPECT_EQ(manager.OfferWaitingChunks(identifier), kChunks - kPauseAfter) << "the new pause stops the offer";
                EXPECT_EQ(node.sent, kPauseAfter);
                EXPECT_TRUE(core.GetFlowControl().IsPaused());
                node.Queue(ZVG::kFlowControlOff);
                EXPECT_EQ(manager.OfferWaitingChunks(identifier), 0u);
            } else {
                // As a device's output does when the resume reaches it inside the engine's
                // dispatch: one chunk there, the rest asked of the port's owner, whose delivery
                // thread offers them once the lock is free.
                const auto resumeInDispatch = [&] {
                    node.Queue(ZVG::kFlowControlOff);
                    core.ReceiveFrames();
                    ASSERT_FALSE(core.GetFlowControl().IsPaused());
                    ASSERT_TRUE(held.queue.Resume(held.Feed(), kMIDIDispatchOfferChunks));
                    ASSERT_TRUE(in->RequestReoffer());
                };
                resumeInDispatch();
                core.LeaveLock();
                EXPECT_TRUE(waitHolding(kChunks - kPauseAfter)) << "the new pause stops the offer";
                core.EnterLock();
                EXPECT_EQ(node.sent, kPauseAfter);
                EXPECT_TRUE(core.GetFlowControl().IsPaused());
                resumeInDispatch();
                core.LeaveLock();
                EXPECT_TRUE(waitHolding(0));
                core.EnterLock();
            }

            EXPECT_EQ(node.sentWhilePaused, 0u);
            EXPECT_EQ(node.dropped, 0u);
            EXPECT_LE(node.peak, kFramesPerChunk + 1) << "the engine takes in its link before every chunk";
            EXPECT_TRUE(held.taken == expected) << "in order, once, nothing lost";
            EXPECT_EQ(held.queue.Dropped(), 0u);
            manager.ReleasePort(in);
        }
    }
    manager.Term();
}

class CDriverEvents {
public:
    CDriverEvents()
    {
        ZPlatform::SetEventLogHook([this](const ZPlatform::SEventRecord& record) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(record.message);
        });
    }
    ~CDriverEvents() { ZPlatform::SetEventLogHook({}); }
    // Waits for the line, moving the engine's clock on by the driver check's period between looks
    // (the library's reopening runs on real time meanwhile).
    bool Wait(ZTest::EngineNetworkRig& rig, const std::u16string& text, size_t times)
    {
        const std::string wanted(text.begin(), text.end()); // the texts are ASCII
        const auto end = std::chrono::steady_clock::now() + ZTest::kVMidiWait;
        while (std::chrono::steady_clock::now() < end) {
            if (Count(wanted) >= times)
                return true;
            rig.Advance(CWin32MIDIManager::kDriverCheckMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    size_t Count(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        return size_t(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace

// The driver is stopped and started again: the bridge says so in the event log both times, and
// the virtual input that was open gets what programs write again, without a restart of the service.
TEST_F(VirtualMIDIPorts, ADriverThatGoesAndComesBackIsLoggedAndItsInputsCarryAgain)
{
    CDriverEvents events;
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager manager(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(manager.Init(rig[0].core));
    CCollector heard;
    IZVLMIDIInPort* in = nullptr;
    {
        CVESKCoreLock lock(*rig[0].core);
        in = manager.CreateVirtualInputPort(1);
    }
    ASSERT_NE(in, nullptr);
    in->SetListener(&heard);
    ASSERT_TRUE(in->Open());

    driver->Stop();
    ASSERT_TRUE(events.Wait(rig, kVirtualMIDILostText, 1));
    ASSERT_TRUE(StartDriver(2));
    ASSERT_TRUE(events.Wait(rig, kVirtualMIDIBackText, 1));
    EXPECT_EQ(events.Count(std::string(std::begin(kVirtualMIDILostText), std::end(kVirtualMIDILostText) - 1)), 1u);

    ZTest::CPortClient program(1);
    ASSERT_TRUE(program.Connected());
    ASSERT_TRUE(program.Write(std::string("\x90\x3C\x40", 3)));
    EXPECT_EQ(heard.Wait(3), std::string("\x90\x3C\x40", 3));
    {
        CVESKCoreLock lock(*rig[0].core);
        EXPECT_FALSE(manager.DriverLost());
        manager.ReleasePort(in);
    }
    manager.Term();
}

// A second service on the same machine starts (removing the link ports it finds, reading the same
// virtual ports) and stops: the first one's virtual input and link port carry on.
TEST_F(VirtualMIDIPorts, ASecondServiceThatStartsAndStopsLeavesTheFirstOnesPortsAlive)
{
    ASSERT_TRUE(StartDriver(2));
    CWin32MIDIManager first(system, [this](uint32_t) { ++sleeps; });
    ASSERT_TRUE(first.Init(rig[0].core));
    CCollector heard, heardOnLink;
    IZVLMIDIInPort* in = nullptr;
    CWin32VMIDILinkPort* link = nullptr;
    {
        CVESKCoreLock lock(*rig[0].core);
        in = first.CreateVirtualInputPort(0);
        link = first.AddLinkPort(true, true, ZVNS::DeviceID(1, 2, 3, 4), "Remote");
    }
    ASSERT_TRUE(in && link);
    in->SetListener(&heard);
    link->SetListener(&heardOnLink);
    ASSERT_TRUE(in->Open());

    {
        // Its own library handle, as another process has (on the same engine here, which the two
        // managers only share for their timers).
        CWin32MIDIManager second(system, [this](uint32_t) { ++sleeps; });
        ASSERT_TRUE(second.Init(rig[0].core));
        IZVLMIDIInPort* secondIn = nullptr;
        {
            CVESKCoreLock lock(*rig[0].core);
            secondIn = second.CreateVirtualInputPort(0);
        }
        ASSERT_NE(secondIn, nullptr);
        ASSERT_TRUE(secondIn->Open());
        {
            CVESKCoreLock lock(*rig[0].core);
            second.ReleasePort(secondIn);
        }
        second.Term();
    }

    ZTest::CPortClient program(0), remote{link->Port()};
    ASSERT_TRUE(program.Connected() && remote.Connected());
    ASSERT_TRUE(program.Write(std::string("\x90\x3C\x40", 3)));
    ASSERT_TRUE(remote.Write(std::string("\xB0\x07\x10", 3)));
    EXPECT_EQ(heard.Wait(3), std::string("\x90\x3C\x40", 3));
    EXPECT_EQ(heardOnLink.Wait(3), std::string("\xB0\x07\x10", 3));
    {
        CVESKCoreLock lock(*rig[0].core);
        first.ReleasePort(in);
        delete link;
    }
    first.Term();
}
