// The virtual MIDI driver interface library against the driver run in this process.
#include "VMidiScenarios.h"

#include "platform/driverstore/DeviceRecords.h"
#include "platform/vmidi/VMidiDeviceLookup.h"
#include "platform/base/ZelvorRoot.h"
#include "support/TempRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <future>

using namespace ZTest;
using namespace ZPlatform;

namespace {

// Runs the driver as an object inside the test process, so Kill is an orderly Stop rather than the
// end of a process. Requests reads the driver's own counter and so never answers -1. The typed
// scenario suite at the end of the file runs against this class.
class InProcessDriver : public IVMidiDriverUnderTest {
public:
    bool Start(DWORD ports) override
    {
        CVMidiDriverConfig config;
        config.initialPortCount = ports;
        // ALSA is off, so the driver serves only its sockets and the ports that are counted here.
        config.useAlsa = false;
        m_driver = std::make_unique<CVMidiDriver>(config);
        return m_driver->Start();
    }
    void Kill() override { m_driver->Stop(); }
    // The count of control codes the driver core has answered; tests compare two readings of it to
    // see whether a call reached the driver.
    int64_t Requests() override { return int64_t(m_driver->Statistics().core.requests); }
    CVMidiDriver& Driver() { return *m_driver; }

private:
    std::unique_ptr<CVMidiDriver> m_driver;
};

// Members are destroyed in reverse order, so the driver ends before the temporary root it was
// started under is removed.
class ZVVMidiTest : public ::testing::Test {
protected:
    TempRoot root;
    InProcessDriver driver;
};

TEST_F(ZVVMidiTest, SetPortCountWaitsForACallbackThatTakesLongerThanASecond)
{
    ASSERT_TRUE(driver.Start(2));
    CReceived received;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // Each event that finishes takes the next number from sequence, so the two results record the
    // order of those events; -1 means the event has not happened yet.
    std::atomic<int> sequence{0}, callbackEnded{-1}, setReturned{-1};
    bool first = true;
    // Only the first chunk blocks. It signals that it is inside the callback, then holds the
    // reader until the test releases it.
    received.onChunk = [&](DWORD) {
        if (!first)
            return;
        first = false;
        entered.set_value();
        released.wait();
        callbackEnded = sequence++;
    };
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(h, 1), 1);
    CPortClient client(0);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Write("a"));
    // SetPortCount must start only while the callback is blocked; otherwise nothing would be left
    // for it to wait on.
    entered.get_future().wait();

    std::thread setter([&] {
        EXPECT_EQ(ZVVMidi_SetPortCount(h, 8), 1);
        setReturned = sequence++;
    });
    // Longer than any bounded wait for the reader would allow.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(setReturned.load(), -1);
    release.set_value();
    setter.join();
    // For example, the callback ends with 0 and the setter returns with 1. The reverse order would
    // mean SetPortCount returned before the callback had finished.
    EXPECT_LT(callbackEnded.load(), setReturned.load());

    // One reader per kind afterwards: the next bytes arrive once.
    ASSERT_TRUE(client.Write("b"));
    // WaitBytes joins every chunk delivered for identifier 1; the client on port 0 wrote "a" and
    // then "b".
    EXPECT_EQ(received.WaitBytes(1, 2), "ab");
    ZVVMidi_Close(h);
    // Exactly two chunks: had the port count change left an old reader running beside the new one,
    // "b" would have arrived twice.
    EXPECT_EQ(received.Chunks().size(), 2u);
}

// Holds what the callback reaches through its capture. The handle is filled in after Open, and
// setResult stays -1 until the callback runs.
struct Reentrant {
    CReceived received;
    ZVVMIDI_HANDLE handle = nullptr;
    std::atomic<int> setResult{-1};
};

TEST_F(ZVVMidiTest, TheCallbackCannotWaitForItsOwnReader)
{
    ASSERT_TRUE(driver.Start(2));
    Reentrant r;
    r.received.onChunk = [&](DWORD) {
        ZVVMidi_Close(r.handle); // refused: the handle stays open
        // From inside its own callback, SetPortCount would wait for the reader that is running it,
        // so the test expects it to answer 0.
        r.setResult = ZVVMidi_SetPortCount(r.handle, 5);
    };
    r.handle = ZVVMidi_Open(&CReceived::Callback, &r.received);
    ASSERT_NE(r.handle, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(r.handle, 1), 1);
    CPortClient client(0);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Write("z"));
    EXPECT_EQ(r.received.WaitBytes(1, 1), "z");
    EXPECT_EQ(r.setResult.load(), 0);
    // The refused calls left the handle working: it can still send.
    EXPECT_EQ(ZVVMidi_SendData(r.handle, 0, "ok", 2), 1);
    ZVVMidi_Close(r.handle);
}

// A callback that needs the handle's lock while another thread holds it to stop the readers
// gives up rather than waiting for a thread that waits for it.
TEST_F(ZVVMidiTest, ACallbackDoesNotDeadlockWithAPortCountChange)
{
    ASSERT_TRUE(driver.Start(2));
    Reentrant r;
    std::promise<void> go;
    std::shared_future<void> goFuture = go.get_future().share();
    std::promise<void> entered;
    bool first = true;
    // The callback blocks until the setter thread is already waiting, and only then calls
    // StartRead, which needs the handle's lock.
    r.received.onChunk = [&](DWORD) {
        if (!first)
            return;
        first = false;
        entered.set_value();
        goFuture.wait();
        r.setResult = ZVVMidi_StartRead(r.handle, 3);
    };
    r.handle = ZVVMidi_Open(&CReceived::Callback, &r.received);
    ASSERT_NE(r.handle, nullptr);
    ASSERT_EQ(ZVVMidi_StartRead(r.handle, 1), 1);
    CPortClient client(0);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Write("q"));
    entered.get_future().wait();
    std::atomic<pid_t> setterId{0};
    std::thread setter([&] {
        // The setter's thread id lets the test see it go to sleep inside SetPortCount before the
        // callback is released.
        setterId = ::gettid();
        EXPECT_EQ(ZVVMidi_SetPortCount(r.handle, 4), 1);
    });
    // The setter waits (for the lock or the reader); either order must end.
    EXPECT_TRUE(ZTest::WaitFor([&] { return setterId.load() != 0 && ZTest::ThreadSleeps(setterId.load()); }, 10000));
    // The callback is released only once the setter waits, so both threads contend at once.
    go.set_value();
    setter.join();
    // Any value other than -1 shows the callback's call returned, whether it succeeded or was
    // refused.
    EXPECT_NE(r.setResult.load(), -1);
    ZVVMidi_Close(r.handle);
}

// A handle closed while its thread ends (a static or thread-local destructor) still reaches the
// driver: the thread's own control buffers are gone by then.
TEST_F(ZVVMidiTest, AHandleClosedAsItsThreadEndsStillReachesTheDriver)
{
    ASSERT_TRUE(driver.Start(2));
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    int64_t afterStart = 0;
    // Joining means the thread-local destructor, and with it ZVVMidi_Close, has run before the
    // count is read again below.
    std::thread([&] {
        struct SCloser {
            ZVVMIDI_HANDLE handle = nullptr;
            ~SCloser()
            {
                if (handle)
                    ZVVMidi_Close(handle);
            }
        };
        // Made before the thread's control buffers, so it ends after them.
        thread_local SCloser closer;
        closer.handle = h;
        EXPECT_EQ(ZVVMidi_StartRead(h, 1), 1);
        // The request count just after StartRead; a higher count after the join shows the Close
        // from the destructor reached the driver.
        afterStart = driver.Requests();
    }).join();
    EXPECT_GT(driver.Requests(), afterStart);
}

TEST_F(ZVVMidiTest, NullHandlesAndMissingArgumentsAreRefused)
{
    EXPECT_EQ(ZVVMidi_Open(nullptr, nullptr), nullptr);
    EXPECT_EQ(ZVVMidi_Open(&CReceived::Callback, nullptr), nullptr); // no driver registered
    uint32_t size = 100;
    int port = 5;
    EXPECT_EQ(ZVVMidi_GetMIDILinkCaps(nullptr, nullptr, &size), 0);
    EXPECT_EQ(ZVVMidi_SendData(nullptr, 0, "x", 1), 0);
    EXPECT_EQ(ZVVMidi_StartRead(nullptr, 1), 0);
    EXPECT_EQ(ZVVMidi_StopRead(nullptr, 1), 0);
    EXPECT_EQ(ZVVMidi_SetPortCount(nullptr, 4), 0);
    EXPECT_EQ(ZVVMidi_SetPortName(nullptr, 0, u"x"), 0);
    EXPECT_EQ(ZVVMidi_AddMIDILinkPort(nullptr, 1, 0, 0, 0, 0, u"x", &port), 0);
    // The port output is set to -1 even when the handle is null.
    EXPECT_EQ(port, -1);
    EXPECT_EQ(ZVVMidi_RemoveMIDILinkPort(nullptr, 32), 0);
    ZVVMidi_Close(nullptr);

    ASSERT_TRUE(driver.Start(1));
    CReceived received;
    ZVVMIDI_HANDLE h = ZVVMidi_Open(&CReceived::Callback, &received);
    ASSERT_NE(h, nullptr);
    // A missing size pointer is refused on a valid handle too.
    EXPECT_EQ(ZVVMidi_GetMIDILinkCaps(h, nullptr, nullptr), 0);
    EXPECT_EQ(ZVVMidi_AddMIDILinkPort(h, 1, 0, 0, 0, 0, u"x", nullptr), 0);
    ZVVMidi_Close(h);
}

// A device that answers out of shape is not trusted again, and no call hangs on it.
TEST_F(ZVVMidiTest, MalformedRepliesBreakTheHandleInsteadOfBeingUsed)
{
    struct Reply {
        const char* what;
        std::vector<BYTE> bytes;
    };
    std::vector<BYTE> longOutput;
    EncodeVMidiReply(true, 0, std::vector<BYTE>(16).data(), 16, &longOutput); // more than the 4 asked
    const std::vector<Reply> replies = {
        {"too short", {1, 0, 0}},
        {"length beyond the bytes", {1, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0}},
        {"more output than the capacity", longOutput},
    };
    // Each case gets a fresh root holding a fake device: a sequenced-packet listener at the device
    // path and a device record that points Open to it.
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.what);
        TempRoot fresh;
        ASSERT_TRUE(MakeDirectories(CVMidiDriver::DeviceFolder()));
        CUniqueFd listener = UnixListen(CVMidiDriver::DevicePath(), SOCK_SEQPACKET, 0600);
        ASSERT_TRUE(listener.Valid());
        ASSERT_TRUE(WriteDeviceRecord(MakeVMidiDeviceRecord("ROOT\\MEDIA\\0009", CVMidiDriver::DevicePath(), true)));

        // Answers the first request with the malformed reply, then blocks in recv. That recv
        // returns only when the library closes the connection, so the join below also shows that
        // Open did not keep waiting on the device.
        std::thread device([&] {
            CUniqueFd connection(accept(listener.Get(), nullptr, nullptr));
            BYTE request[64];
            if (recv(connection.Get(), request, sizeof request, 0) > 0)
                send(connection.Get(), reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            // Stays connected and silent: a trusting library would wait for more.
            recv(connection.Get(), request, sizeof request, 0);
        });
        CReceived received;
        // Open fails instead of handing back a handle built on a reply it could not use.
        EXPECT_EQ(ZVVMidi_Open(&CReceived::Callback, &received), nullptr);
        device.join();
    }
}

TEST(ZVVMidiExportTest, ExportsTheFlatInterfaceOnly)
{
    void* lib = dlopen(ZVVMIDI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* exported[] = {"ZVVMidi_Open", "ZVVMidi_Close", "ZVVMidi_GetCaps", "ZVVMidi_SendData",
                              "ZVVMidi_StartRead", "ZVVMidi_StopRead", "ZVVMidi_SetPortCount",
                              "ZVVMidi_SetPortName", "ZVVMidi_GetMIDILinkCaps", "ZVVMidi_AddMIDILinkPort",
                              "ZVVMidi_RemoveMIDILinkPort"};
    // Every public entry point must resolve in the shared library loaded at its installed path.
    for (const char* name : exported)
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // The platform layer stays inside.
    const char* hidden[] = {"_ZN9ZPlatform18GetVMidiDevicePathEPcj", "_ZN9ZPlatform17ParseVMidiRequestEPKhmPNS_13CVMidiRequestE"};
    // The two mangled platform names must not be visible from outside the library.
    for (const char* name : hidden)
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    // Calls through the looked-up pointers show that the exported functions refuse null arguments
    // just as the linked ones do.
    auto open = reinterpret_cast<decltype(&ZVVMidi_Open)>(dlsym(lib, "ZVVMidi_Open"));
    auto count = reinterpret_cast<decltype(&ZVVMidi_SetPortCount)>(dlsym(lib, "ZVVMidi_SetPortCount"));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(open(nullptr, nullptr), nullptr);
    EXPECT_EQ(count(nullptr, 4), 0);
    dlclose(lib);
}

} // namespace

namespace ZTest {
// Runs the shared VMidiScenarioTest cases against the in-process driver.
INSTANTIATE_TYPED_TEST_SUITE_P(InProcess, VMidiScenarioTest, InProcessDriver);
} // namespace ZTest
