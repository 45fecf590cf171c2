// The Ethernet driver interface library on the in-memory driver.
#include "drivers/ethapi/EthApiHooks.h"
#include "drivers/ethapi/ZVoEthAPI.h"
#include "platform/ethernet/FakeEthernetDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace ZPlatform;

namespace {

using Mac = std::array<BYTE, 6>;
// The address of eth0, the adapter most tests open.
const Mac kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// The address of the other host: the source of injected frames and the destination of sends.
const Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
// The address of wlan0, the second adapter made in SetUp.
const Mac kWifiMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Builds the destination (6 bytes), then the source (6), then the EtherType (2), then payloadSize
// bytes of fill. The frame is 14 + payloadSize bytes and is never padded, so a test can build
// runts: payload 0 gives 14 bytes, payload 46 gives 60.
std::vector<BYTE> MakeFrame(const Mac& dst, const Mac& src, WORD etherType, size_t payloadSize, BYTE fill)
{
    std::vector<BYTE> f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    // High byte first, as the EtherType stands on the wire.
    f.push_back(BYTE(etherType >> 8));
    f.push_back(BYTE(etherType));
    f.resize(f.size() + payloadSize, fill);
    return f;
}

// What the receive callback saw, for waiting on from the test thread.
struct CReceived {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<BYTE>> payloads;
    std::vector<Mac> sources;
    // Points at the buffer the test hands to StartReceive. The callback reads each payload out of
    // it, so it copies the bytes before returning.
    std::vector<BYTE>* buffer = nullptr;
    // Name of the thread that ran the most recent callback, checked against the library's receive
    // thread.
    std::string threadName;

    // Runs on the library's receive thread. Under the mutex it copies the first `length` bytes of
    // the shared buffer and the 6-byte source, then wakes every WaitFor.
    static void Callback(void* context, uint32_t length, const uint8_t* source)
    {
        auto* self = static_cast<CReceived*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Linux thread names take at most 16 bytes with the terminator, and pthread_getname_np
        // needs a buffer at least that large.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        self->threadName = name;
        self->payloads.emplace_back(self->buffer->begin(), self->buffer->begin() + length);
        Mac m;
        std::memcpy(m.data(), source, 6);
        self->sources.push_back(m);
        self->changed.notify_all();
    }

    // Returns false after 5 s without `count` payloads, so a lost frame fails an ASSERT instead of
    // hanging the test.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return payloads.size() >= count; });
    }
};

// Polls `pred` up to 500 times, 2 ms apart (about one second plus the time of the checks), then
// checks once more.
template <typename Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < 500; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Every test starts with two adapters on an in-memory device. Hooks route driver creation to that
// device and record every wait, and TearDown restores the default hooks.
class EthApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // eth0 is added before wlan0, and the listing test expects names in this order.
        device.AddAdapter(u"eth0", u"Ethernet adapter (e1000e)", kOwnMac);
        device.AddAdapter(u"wlan0", u"wireless adapter (iwlwifi)", kWifiMac);
        ZVEth::CHooks hooks;
        // Every driver the library makes comes from `device`, so the device's counters (opens,
        // binds, inits, open drivers) see all of them.
        hooks.createDriver = [this] { return device.CreateDriver(); };
        // Recovery waits are recorded and end at once; stop waits are real (the thread ends fast).
        hooks.wait = [this](ZVEth::CEvent& event, uint32_t ms) {
            {
                // Waits come from the receive thread and from sending threads while the test reads
                // them, so the list is guarded.
                std::lock_guard<std::mutex> lock(waitsMutex);
                waits.push_back(ms);
            }
            // The stop wait is told apart by its length. A test's stopWait replaces it, and
            // otherwise it is a real wait. Any other length, such as the reopen delay, returns
            // after 1 ms with the event's current state: recovery does not slow the tests, yet a
            // stop that is already set still ends it.
            if (ms == ZVEth::kStopTimeoutMs)
                return stopWait ? stopWait(event) : event.WaitFor(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // no busy loop on repeated failures
            return event.IsSet();
        };
        ZVEth::SetHooks(hooks);
        // The callback reads from the same buffer the tests pass to StartReceive.
        received.buffer = &receiveBuffer;
    }

    // Hooks capture `this` and fixture members, so they must not outlive the fixture.
    void TearDown() override { ZVEth::ResetHooks(); }

    // Returns a copy taken under the lock, safe to inspect while threads still add to the list.
    std::vector<uint32_t> Waits()
    {
        std::lock_guard<std::mutex> lock(waitsMutex);
        return waits;
    }

    // EXPECT rather than ASSERT: a failed query is reported, and the test goes on with a
    // default-built CStatistics.
    ZVEth::CStatistics Stats(ZVETH_HANDLE h)
    {
        ZVEth::CStatistics s;
        EXPECT_TRUE(ZVEth::GetStatistics(h, &s));
        return s;
    }

    CFakeEthernetDevice device;
    std::mutex waitsMutex;
    std::vector<uint32_t> waits;
    // Empty means the stop wait is real. A test sets this to replace that wait alone.
    std::function<bool(ZVEth::CEvent&)> stopWait;
    // Exactly the room the callers promise: an overlong copy is caught by the address sanitizer.
    std::vector<BYTE> receiveBuffer = std::vector<BYTE>(kEthMaxPayload);
    // Its buffer pointer is set in SetUp.
    CReceived received;
};

// Maps null to "<null>", so a missing name fails the comparison readably instead of building a
// string from a null pointer.
std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(u"<null>"); }

// 21 extra adapters, named vethA to vethU (u'A' + 20), give 2 + 21 = 23 entries in the order they
// were added. Listing must close every driver it opened and initialise once. Freeing a null list
// must be harmless.
TEST_F(EthApiTest, ListsEveryAdapterAndGrowsPastTheFirstTen)
{
    for (int i = 0; i < 21; ++i) {
        std::u16string name = u"veth";
        name += char16_t(u'A' + i);
        device.AddAdapter(name, u"Ethernet adapter (veth)", kPeerMac);
    }
    ZVETH_INTERFACES_INFO* info = ZVEth_GetInterfacesInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->count, 23u);
    EXPECT_EQ(Text(info->names[0]), u"eth0");
    EXPECT_EQ(Text(info->descriptions[0]), u"Ethernet adapter (e1000e)");
    EXPECT_EQ(Text(info->names[1]), u"wlan0");
    EXPECT_EQ(Text(info->descriptions[1]), u"wireless adapter (iwlwifi)");
    EXPECT_EQ(Text(info->names[22]), u"vethU");
    ZVEth_FreeInterfacesInfo(info);
    EXPECT_EQ(device.OpenDrivers(), 0);
    EXPECT_EQ(device.Inits(), 1);
    ZVEth_FreeInterfacesInfo(nullptr);
}

// Not a fixture test: each case builds its own device and hooks, so one case's errors cannot carry
// into the next. No adapter must give a non-null list with count 0. A device that cannot be
// opened, or a failed description query for the second adapter, must give null. In every case no
// driver may stay open.
TEST(EthApiListTest, NoAdapterGivesAnEmptyListAndFailuresGiveNull)
{
    struct Case {
        const char* what;
        std::function<void(CFakeEthernetDevice&)> setUp;
        bool expectList;
    };
    const Case cases[] = {
        {"no adapter", [](CFakeEthernetDevice&) {}, true},
        {"device cannot be opened", [](CFakeEthernetDevice& d) { d.SetOpenError(EthError::AccessDenied); },
         false},
        {"second query fails",
         [](CFakeEthernetDevice& d) {
             d.AddAdapter(u"a", u"x", kOwnMac);
             d.AddAdapter(u"b", u"y", kPeerMac);
             d.SetDescribeError(1, EthError::GenFailure);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFakeEthernetDevice device;
        c.setUp(device);
        ZVEth::CHooks hooks;
        // The hooks capture this iteration's device by reference, so they are reset at the end of
        // the iteration, before the device goes out of scope.
        hooks.createDriver = [&device] { return device.CreateDriver(); };
        ZVEth::SetHooks(hooks);
        ZVETH_INTERFACES_INFO* info = ZVEth_GetInterfacesInfo();
        EXPECT_EQ(info != nullptr, c.expectList);
        if (info) {
            EXPECT_EQ(info->count, 0u);
        }
        ZVEth_FreeInterfacesInfo(info);
        EXPECT_EQ(device.OpenDrivers(), 0);
        ZVEth::ResetHooks();
    }
}

// Opening must bind once, by the given name, after one init, and read the MAC from the adapter.
// Close must release the driver. A null handle gives 0 from GetInterfaceMac, and Close(nullptr)
// must be harmless.
TEST_F(EthApiTest, OpenBindsByNameAndReadsTheAdapterAddress)
{
    ZVETH_HANDLE h = ZVEth_Open(u"wlan0");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(device.Binds(), std::vector<std::u16string>{u"wlan0"});
    EXPECT_EQ(device.Inits(), 1);
    Mac mac{};
    EXPECT_EQ(ZVEth_GetInterfaceMac(h, mac.data()), 1);
    EXPECT_EQ(mac, kWifiMac);
    ZVEth_Close(h);
    EXPECT_EQ(device.OpenDrivers(), 0);
    EXPECT_EQ(ZVEth_GetInterfaceMac(nullptr, mac.data()), 0);
    ZVEth_Close(nullptr);
}

// Each case must return null and leave no driver open, whether it fails on the name itself or at a
// device step (open, bind, address query).
TEST_F(EthApiTest, OpenFailuresGiveNullAndLeaveNothingOpen)
{
    struct Case {
        const char* what;
        const char16_t* name;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"null name", nullptr, [] {}},
        {"empty name", u"", [] {}},
        {"unknown adapter", u"eth9", [] {}},
        {"device cannot be opened", u"eth0", [this] { device.SetOpenError(EthError::AccessDenied); }},
        {"bind refused", u"eth0", [this] { device.SetBindError(EthError::GenFailure); }},
        {"address query fails", u"eth0", [this] { device.SetQueryError(EthError::GenFailure); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        EXPECT_EQ(ZVEth_Open(c.name), nullptr);
        EXPECT_EQ(device.OpenDrivers(), 0);
    }
}

// The lengths sit around the 46-byte payload minimum. The frame size is max(60, 14 + length): 0,
// 10, 45 and 46 give 60, 47 gives 61, and 1500 gives 1514.
TEST_F(EthApiTest, SendBuildsTheHeaderAndPadsToTheEthernetMinimum)
{
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    const uint32_t lengths[] = {0, 10, 45, 46, 47, 1500};
    std::vector<BYTE> payload(kEthMaxPayload);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = BYTE(i * 7 + 1);
    for (uint32_t length : lengths)
        EXPECT_EQ(ZVEth_Send(h, payload.data(), length, kPeerMac.data()), 1) << length;
    const auto frames = device.WrittenFrames();
    ASSERT_EQ(frames.size(), std::size(lengths));
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(lengths[k]);
        const std::vector<BYTE>& f = frames[k];
        // Traced per frame: the destination first, then the adapter's own address, then the
        // EtherType bytes, then the payload.
        ASSERT_EQ(f.size(), std::max<size_t>(60, 14 + lengths[k]));
        EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), f.begin()));
        EXPECT_TRUE(std::equal(kOwnMac.begin(), kOwnMac.end(), f.begin() + 6));
        EXPECT_EQ(f[12], 0x89);
        EXPECT_EQ(f[13], 0x27);
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + lengths[k], f.begin() + 14));
        // Every byte past the payload, up to 60, must be zero padding.
        for (size_t i = 14 + lengths[k]; i < f.size(); ++i)
            ASSERT_EQ(f[i], 0) << "padding byte " << i;
    }
    ZVEth_Close(h);
}

// Refused: one byte over kEthMaxPayload, the largest uint32_t length, a null payload, a null
// destination and a null handle. None of these may reach the device.
TEST_F(EthApiTest, SendRefusesOversizedAndMissingArguments)
{
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    std::vector<BYTE> payload(kEthMaxPayload + 1, 0xAB);
    EXPECT_EQ(ZVEth_Send(h, payload.data(), kEthMaxPayload + 1, kPeerMac.data()), 0);
    EXPECT_EQ(ZVEth_Send(h, payload.data(), 0xFFFFFFFFu, kPeerMac.data()), 0);
    EXPECT_EQ(ZVEth_Send(h, nullptr, 10, kPeerMac.data()), 0);
    EXPECT_EQ(ZVEth_Send(h, payload.data(), 10, nullptr), 0);
    EXPECT_EQ(ZVEth_Send(nullptr, payload.data(), 10, kPeerMac.data()), 0);
    EXPECT_TRUE(device.WrittenFrames().empty());
    ZVEth_Close(h);
}

// Each write error is printed to stdout with its code as eight hex digits. Only DevNotExist and
// InvalidHandle lead to a reopen: exactly one new device open and one recorded wait of
// kReopenDelayMs. Every failed send counts in sendErrors, five in all.
TEST_F(EthApiTest, SendErrorsArePrintedAndABrokenDeviceIsReopened)
{
    struct Case {
        DWORD error;
        bool reopens;
        const char* printed;
    };
    const Case cases[] = {
        {EthError::NotEnoughMemory, false, "Ethernet Send DLL Error (dwErrorCode = 0x00000008)!!!\r\n"},
        {EthError::InvalidUserBuffer, false, "Ethernet Send DLL Error (dwErrorCode = 0x000006f8)!!!\r\n"},
        {EthError::NetworkUnreachable, false, "Ethernet Send DLL Error (dwErrorCode = 0x000004cf)!!!\r\n"},
        {EthError::DevNotExist, true, "Ethernet Send DLL Error (dwErrorCode = 0x00000037)!!!\r\n"},
        {EthError::InvalidHandle, true, "Ethernet Send DLL Error (dwErrorCode = 0x00000006)!!!\r\n"},
    };
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    const BYTE payload[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The counts are taken before each case, so each case checks only its own effect on the
        // shared handle.
        const int opensBefore = device.Opens();
        const size_t waitsBefore = Waits().size();
        device.SetWriteError(c.error);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZVEth_Send(h, payload, sizeof payload, kPeerMac.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(device.Opens() - opensBefore, c.reopens ? 1 : 0);
        EXPECT_EQ(Waits().size() - waitsBefore, c.reopens ? 1u : 0u);
        if (c.reopens) {
            EXPECT_EQ(Waits().back(), ZVEth::kReopenDelayMs);
        }
    }
    // The reopened device is bound to the same adapter again and sends.
    device.SetWriteError(EthError::Success);
    // The reopen bound the device again by the handle's adapter name.
    EXPECT_EQ(device.Binds().back(), u"eth0");
    EXPECT_EQ(ZVEth_Send(h, payload, sizeof payload, kPeerMac.data()), 1);
    EXPECT_EQ(Stats(h).sendErrors, std::size(cases));
    ZVEth_Close(h);
}

// All frames are queued before StartReceive, so the thread reads them in this order. Tally:
// delivered 3 (46, 1 and 1500 bytes of payload), runts 2 (14 and 9 bytes), own source 1, other
// EtherType 1, oversized 3 (payloads 1501, 1504 and 9000). The 15-byte frame shows that one
// payload byte is enough, and it is delivered unpadded.
TEST_F(EthApiTest, ReceiveDeliversOnlyWellFormedFramesOfOtherHosts)
{
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    // The marker frame goes last: once it arrives, every frame before it has been judged.
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 0x11));     // delivered, 46
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 0, 0));         // 14 bytes: runt
    device.InjectFrame(std::vector<BYTE>(9, 0x55));                                     // runt
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 1, 0x22));      // 15 bytes: delivered
    device.InjectFrame(MakeFrame(kPeerMac, kOwnMac, kZelvorEtherType, 46, 0x33));     // own address
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, 0x0800, 46, 0x44));               // other EtherType
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 1501, 0x55));   // payload too long
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 1504, 0x56));   // fills the read buffer
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 9000, 0x66));   // beyond the read buffer
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 1500, 0x77));   // largest delivered
    ASSERT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 1);
    // Three deliveries: the last one is the marker, so every verdict is in by then.
    ASSERT_TRUE(received.WaitFor(3));
    EXPECT_EQ(ZVEth_StopReceive(h), 1);

    ASSERT_EQ(received.payloads.size(), 3u);
    EXPECT_EQ(received.payloads[0], std::vector<BYTE>(46, 0x11));
    EXPECT_EQ(received.payloads[1], std::vector<BYTE>(1, 0x22));
    EXPECT_EQ(received.payloads[2], std::vector<BYTE>(1500, 0x77));
    for (const Mac& m : received.sources)
        EXPECT_EQ(m, kPeerMac);
    // The library names its receive thread, which lets the test confirm where callbacks run.
    EXPECT_EQ(received.threadName, "ZVEth Receive");
    const ZVEth::CStatistics s = Stats(h);
    EXPECT_EQ(s.delivered, 3u);
    EXPECT_EQ(s.runts, 2u);
    EXPECT_EQ(s.ownFrames, 1u);
    EXPECT_EQ(s.otherTypes, 1u);
    EXPECT_EQ(s.oversized, 3u);
    ZVEth_Close(h);
}

// The idle callback is asked after each frame and again each time the wait it asked for ends
// without a frame; until it asks for a wait, the thread waits for frames only.
TEST_F(EthApiTest, IdleCallbackRunsAfterEachFrameAndWhenItsWaitEndsWithoutOne)
{
    // Keeps the idle calls and the frame count each one saw. Its counters are guarded by its own
    // mutex, apart from the receiver's.
    struct CIdle {
        std::mutex mutex;
        std::condition_variable changed;
        CReceived* received = nullptr;
        std::vector<size_t> framesSeen; // frames delivered when each call came
        uint32_t timedCalls = 3;        // calls that still ask for a short wait

        // Both callbacks get the one context.
        static void Receive(void* context, uint32_t length, const uint8_t* source)
        {
            // One context serves both callbacks, so the frame callback reaches the receiver
            // through it.
            CReceived::Callback(static_cast<CIdle*>(context)->received, length, source);
        }
        // Reads the frame count under the receiver's mutex and releases it before taking its own,
        // so the two locks are never held together. Before any frame, or once timedCalls is 0, it
        // asks for no timed wait. Otherwise it spends one call and asks for 1. Trace: after frame
        // 1, timedCalls 3→2, 2→1 and 1→0, each returning 1, then the fourth call returns
        // WAIT_FOREVER.
        static uint32_t Callback(void* context)
        {
            auto* self = static_cast<CIdle*>(context);
            size_t frames;
            {
                std::lock_guard<std::mutex> lock(self->received->mutex);
                frames = self->received->payloads.size();
            }
            std::lock_guard<std::mutex> lock(self->mutex);
            self->framesSeen.push_back(frames);
            self->changed.notify_all();
            if (frames == 0 || self->timedCalls == 0)
                return ZVETH_WAIT_FOREVER;
            --self->timedCalls;
            return 1;
        }
        bool WaitForCalls(size_t count)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(5), [&] { return framesSeen.size() >= count; });
        }
        size_t Calls()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return framesSeen.size();
        }
    } idle;
    idle.received = &received;

    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    // StartReceiveWithIdle takes the frame callback and the idle callback with one shared context.
    ASSERT_EQ(ZVEth_StartReceiveWithIdle(h, receiveBuffer.data(), &CIdle::Receive, &CIdle::Callback, &idle), 1);
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 0x11));
    // After the frame (asks 1 ms), then three ends of a 1 ms wait without a frame; the third asks for
    // no more, so the thread waits for the next frame only.
    ASSERT_TRUE(idle.WaitForCalls(4));
    // 20 ms without a frame: a fifth call now would mean the thread still waits with a time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(idle.Calls(), 4u);
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 0x22));
    ASSERT_TRUE(idle.WaitForCalls(5));
    EXPECT_EQ(ZVEth_StopReceive(h), 1);
    std::lock_guard<std::mutex> lock(idle.mutex);
    // Four calls after the first frame, then one after the second.
    EXPECT_EQ(idle.framesSeen, (std::vector<size_t>{1, 1, 1, 1, 2}));
    ZVEth_Close(h);
}

// Stop before any start, a null buffer and a null callback all give 0. A second start while
// running gives 0, and a second stop gives 0.
TEST_F(EthApiTest, StartReceiveTwiceThenStopAndStartAgain)
{
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZVEth_StopReceive(h), 0);
    EXPECT_EQ(ZVEth_StartReceive(h, nullptr, &CReceived::Callback, &received), 0);
    EXPECT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), nullptr, &received), 0);
    EXPECT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 1);
    EXPECT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 0);
    EXPECT_EQ(ZVEth_StopReceive(h), 1);
    EXPECT_EQ(ZVEth_StopReceive(h), 0);
    // A frame that arrives while nobody receives waits for the next receiver.
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 0x01));
    // The frame injected while stopped must still be delivered after the restart.
    EXPECT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 1);
    EXPECT_TRUE(received.WaitFor(1));
    // Close stops the running receiver itself.
    ZVEth_Close(h);
    EXPECT_EQ(device.OpenDrivers(), 0);
}

// The first read fails once. The thread must wait kReopenDelayMs, open the device once more and
// bind wlan0 again. The frame queued before the start then arrives, and reopens counts 1.
TEST_F(EthApiTest, ReadErrorReopensAfterTheDelayAndRebindsByName)
{
    ZVETH_HANDLE h = ZVEth_Open(u"wlan0");
    ASSERT_NE(h, nullptr);
    const int opensBefore = device.Opens();
    device.FailReads(EthError::GenFailure, 1);
    device.InjectFrame(MakeFrame(kWifiMac, kPeerMac, kZelvorEtherType, 46, 0x5A));
    ASSERT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 1);
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.payloads[0], std::vector<BYTE>(46, 0x5A));
    EXPECT_EQ(device.Opens(), opensBefore + 1);
    EXPECT_EQ(device.Binds(), (std::vector<std::u16string>{u"wlan0", u"wlan0"}));
    ASSERT_FALSE(Waits().empty());
    EXPECT_EQ(Waits().front(), ZVEth::kReopenDelayMs);
    EXPECT_EQ(Stats(h).reopens, 1u);
    ZVEth_Close(h);
}

// Every bind is refused while reads fail with DevNotExist. The reopen count reaching 3 shows the
// thread keeps retrying, always with the same name. Once binding works again, the next frame gets
// through. Every recorded wait is the reopen delay.
TEST_F(EthApiTest, FailedRebindIsRetriedUntilTheAdapterIsBack)
{
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    device.SetBindError(EthError::FileNotFound); // the interface is gone for now
    device.FailReads(EthError::DevNotExist, 1);
    ASSERT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 1);
    ASSERT_TRUE(Eventually([&] { return Stats(h).reopens >= 3; }));
    for (const std::u16string& name : device.Binds())
        EXPECT_EQ(name, u"eth0");
    device.SetBindError(EthError::Success);
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 0x3C));
    ASSERT_TRUE(received.WaitFor(1));
    for (uint32_t ms : Waits())
        EXPECT_EQ(ms, ZVEth::kReopenDelayMs);
    ZVEth_Close(h);
}

// Replaces the fixture's hooks: every wait blocks on its event for up to 60 s, so only StopReceive
// setting the event ends the reopen delay. An unchanged open count and zero reopens show that no
// reopen followed the stop.
TEST_F(EthApiTest, StopDuringTheReopenDelayDoesNotReopen)
{
    // A real wait for this test, so the stop event has to end it.
    std::atomic<bool> inDelay{false};
    ZVEth::CHooks hooks;
    hooks.createDriver = [this] { return device.CreateDriver(); };
    hooks.wait = [&inDelay](ZVEth::CEvent& event, uint32_t ms) {
        // Set as the thread enters the reopen delay, so StopReceive is sure to land during it.
        if (ms == ZVEth::kReopenDelayMs)
            inDelay = true;
        return event.WaitFor(60000);
    };
    ZVEth::SetHooks(hooks);
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    const int opens = device.Opens();
    device.FailReads(EthError::GenFailure, 1);
    ASSERT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), &CReceived::Callback, &received), 1);
    ASSERT_TRUE(Eventually([&] { return inDelay.load(); }));
    EXPECT_EQ(ZVEth_StopReceive(h), 1);
    EXPECT_EQ(device.Opens(), opens);
    EXPECT_EQ(Stats(h).reopens, 0u);
    ZVEth_Close(h);
}

// The callback blocks until the test releases it. stopWait makes the library's timed stop wait
// report a time-out at once. StopReceive must then print the time-out to stderr, naming the
// adapter, and still not return until the thread has ended.
TEST_F(EthApiTest, StopWaitsForACallbackThatOutlivesTheTimeOut)
{
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inCallback = false, release = false;
    struct Ctx {
        std::mutex* m;
        std::condition_variable* cv;
        bool* in;
        bool* release;
    } ctx{&gateMutex, &gateChanged, &inCallback, &release};
    auto blocking = [](void* c, uint32_t, const uint8_t*) {
        auto* x = static_cast<Ctx*>(c);
        std::unique_lock<std::mutex> lock(*x->m);
        *x->in = true;
        x->cv->notify_all();
        x->cv->wait(lock, [x] { return *x->release; });
    };
    std::atomic<bool> timedOut{false};
    stopWait = [&timedOut](ZVEth::CEvent& event) {
        timedOut = true; // the thread is still in its callback: report the time-out at once
        return event.IsSet();
    };
    ZVETH_HANDLE h = ZVEth_Open(u"eth0");
    ASSERT_NE(h, nullptr);
    device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 1));
    // Unary plus turns the captureless lambda into a plain function pointer.
    ASSERT_EQ(ZVEth_StartReceive(h, receiveBuffer.data(), +blocking, &ctx), 1);
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return inCallback; }));
    }
    testing::internal::CaptureStderr();
    std::atomic<int> stopResult{-1};
    // StopReceive blocks while the callback runs, so it is called on its own thread.
    std::thread stopper([&] { stopResult = ZVEth_StopReceive(h); });
    ASSERT_TRUE(Eventually([&] { return timedOut.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still -1, 20 ms after the time-out: StopReceive went on waiting rather than returning.
    EXPECT_EQ(stopResult.load(), -1) << "StopReceive returned while the thread still ran";
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gateChanged.notify_all();
    stopper.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stopResult.load(), 1);
    EXPECT_NE(log.find("receive thread of adapter eth0 has not ended after 5000 ms"), std::string::npos) << log;
    ZVEth_Close(h);
}

// Callbacks that answer, stop or close from the receive thread.
struct CReentrant {
    ZVETH_HANDLE handle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
    // Read on the receive thread. Each block sets it before starting receive, except the one
    // change while stopped.
    int action = 0; // 0 echo, 1 stop, 2 close
};

// Acts on the handle from inside a receive callback. `calls` is raised last, so once the test sees
// the new count, `result` is already stored.
void ReentrantCallback(void* context, uint32_t, const uint8_t* source)
{
    auto* r = static_cast<CReentrant*>(context);
    if (r->action == 0) {
        const BYTE reply[3] = {'R', 'E', 'P'};
        // The reply goes back to the source of the frame just received.
        r->result = ZVEth_Send(r->handle, reply, sizeof reply, source);
    } else if (r->action == 1) {
        r->result = ZVEth_StopReceive(r->handle);
    } else {
        ZVEth_Close(r->handle);
        r->result = 1;
    }
    ++r->calls;
}

// Three separate handles on the one device. From the callback, a send must succeed, StopReceive
// must end the thread after that frame, and Close must release the driver.
TEST_F(EthApiTest, CallbackMaySendStopOrClose)
{
    std::vector<BYTE> buffer(kEthMaxPayload);
    {
        SCOPED_TRACE("send from the callback");
        CReentrant r;
        r.handle = ZVEth_Open(u"eth0");
        ASSERT_NE(r.handle, nullptr);
        device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 1));
        ASSERT_EQ(ZVEth_StartReceive(r.handle, buffer.data(), &ReentrantCallback, &r), 1);
        ASSERT_TRUE(Eventually([&] { return r.calls.load() == 1; }));
        EXPECT_EQ(r.result.load(), 1);
        ASSERT_EQ(device.WrittenFrames().size(), 1u);
        // The one written frame is addressed to the sender of the received frame.
        EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), device.WrittenFrames()[0].begin()));
        ZVEth_Close(r.handle);
    }
    {
        SCOPED_TRACE("stop from the callback");
        CReentrant r;
        r.action = 1;
        r.handle = ZVEth_Open(u"eth0");
        ASSERT_NE(r.handle, nullptr);
        device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 2));
        device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 3));
        ASSERT_EQ(ZVEth_StartReceive(r.handle, buffer.data(), &ReentrantCallback, &r), 1);
        ASSERT_TRUE(Eventually([&] { return r.calls.load() == 1; }));
        EXPECT_EQ(r.result.load(), 1);
        EXPECT_EQ(ZVEth_StopReceive(r.handle), 0); // already stopped: collected, not stopped again
        EXPECT_EQ(device.PendingFrames(), 1u);    // the thread left after the first frame
        // Back to echo before restarting, so the second queued frame is answered and calls reaches
        // 2.
        r.action = 0;
        EXPECT_EQ(ZVEth_StartReceive(r.handle, buffer.data(), &ReentrantCallback, &r), 1);
        EXPECT_TRUE(Eventually([&] { return r.calls.load() == 2; }));
        ZVEth_Close(r.handle);
    }
    {
        SCOPED_TRACE("close from the callback");
        CReentrant r;
        r.action = 2;
        r.handle = ZVEth_Open(u"eth0");
        ASSERT_NE(r.handle, nullptr);
        device.InjectFrame(MakeFrame(kOwnMac, kPeerMac, kZelvorEtherType, 46, 4));
        ASSERT_EQ(ZVEth_StartReceive(r.handle, buffer.data(), &ReentrantCallback, &r), 1);
        // The handle was closed inside the callback, so the test does not close it again. Success
        // is the callback's run plus no driver left open.
        EXPECT_TRUE(Eventually([&] { return r.calls.load() == 1 && device.OpenDrivers() == 0; }));
    }
}

} // namespace
