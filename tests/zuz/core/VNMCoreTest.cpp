// The network manager core as a whole: the order of its start and stop, the adapter named in the
// registry, its own application, the error reports in turn, and the statistics print.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <mutex>
#include <string>

#include "VNMCoreTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/transport/TransportEthernet.h"
#include "service/ZVVNMController.h"

namespace {

using namespace ZNodeTest;

// Matches the whole thread name exactly, against a copy of the manager's current names.
bool HasThread(ZVG::CThreadManager& threads, const char* name)
{
    const auto names = threads.GetThreadNames();
    return std::find(names.begin(), names.end(), std::string(name)) != names.end();
}

// The boot-loader relay, recording when the core calls it and what the node looked like then.
class RecordingRelay : public ZUZ::CBootLoaderManagerServer {
public:
    RecordingRelay() : CBootLoaderManagerServer(0) {}

    // A snapshot of the node taken at the moment the core calls into the relay.
    struct Step {
        std::string call;
        bool transportOpen;
        bool linkManagerUp;
        bool coreThread;
        bool backgroundThread;
        bool ownApplication;
    };

    // Each override records before it delegates, so the snapshot shows the node as it was when the
    // core made the call.
    bool Init(ZVG::CThreadManager* threads) override
    {
        Record("Init");
        return CBootLoaderManagerServer::Init(threads);
    }
    bool Start() override
    {
        Record("Start");
        return CBootLoaderManagerServer::Start();
    }
    bool Stop() override
    {
        Record("Stop");
        return CBootLoaderManagerServer::Stop();
    }
    bool Term() override
    {
        Record("Term");
        return CBootLoaderManagerServer::Term();
    }

    // Returns a copy under the mutex, because the core's own threads may record while the test
    // thread reads.
    std::vector<Step> Steps()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return steps;
    }

    // While this is null, Record stores every flag as false.
    ZUZ::CVNMCore* core = nullptr;

private:
    // The node's state is read outside the mutex; only the push onto the vector is guarded.
    void Record(const char* call)
    {
        Step s{call, false, false, false, false, false};
        if (core) {
            s.transportOpen = core->GetTransportManager().GetTransport() != nullptr;
            s.linkManagerUp = core->GetLinkManager().IsInitialised();
            s.coreThread = HasThread(core->GetThreadManager(), ZUZ::kVNMCoreThreadName);
            s.backgroundThread = HasThread(core->GetThreadManager(), ZUZ::kVNMCoreBackgroundThreadName);
            s.ownApplication = core->GetOwnApplication() != nullptr;
        }
        std::lock_guard<std::mutex> hold(mutex);
        steps.push_back(s);
    }

    std::mutex mutex;
    std::vector<Step> steps;
};

constexpr std::array<uint8_t, 6> kOwnMac = {0x02, 0, 0, 0, 0, 0x10};

// SetUp starts no node; it points the Ethernet hooks at the in-memory device, so any driver the
// core creates sees only the adapter eth0 with kOwnMac.
class VNMCoreTest : public NodeFixture {
protected:
    void SetUp() override
    {
        device.AddAdapter(u"eth0", u"Ethernet", kOwnMac);
        ZVEth::CHooks hooks;
        hooks.createDriver = [this] { return device.CreateDriver(); };
        ZVEth::SetHooks(hooks);
    }
    // The base TearDown stops and deletes the core first; only then are the global relay pointer
    // cleared and the hooks reset, so neither can refer to this fixture's members after the test.
    void TearDown() override
    {
        NodeFixture::TearDown();
        ZUZ::g_pBootLoaderManagerServer = nullptr;
        ZVEth::ResetHooks();
    }

    ZPlatform::CFakeEthernetDevice device;
    CZVVNMControllerFactory ownApplicationFactory;
    // Outlives the core, which TearDown stops and deletes.
    RecordingRelay relay;
};

// The core is built by hand instead of through StartNode, so the registry adapter, the global
// relay and the own application factory are all in place before Start.
TEST_F(VNMCoreTest, StartsAndStopsInItsOrderAndLeavesNoThread)
{
    // With eth0 named as the active adapter, Start opens the transport on its own.
    ASSERT_TRUE(ZVG::RegWriteString(u"eth0", ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet));
    ZUZ::g_pBootLoaderManagerServer = &relay;
    core = std::make_unique<ZUZ::CVNMCore>(0);
    relay.core = core.get();
    core->SetOwnApplicationFactory(&ownApplicationFactory);
    ZUZ::CTCPIPLinkController::SSettings s;
    s.discoveryQueryPort = 0;
    s.discoveryAnswerPort = 0;
    core->GetLinkManager().GetTCPIPLinkController().SetSettings(s);

    ASSERT_TRUE(core->Start());
    started = true;
    port = core->GetLinkManager().GetTCPIPLinkController().GetListenPort();
    // The adapter from the registry is open before the relay starts; the links come after it.
    auto steps = relay.Steps();
    // Start makes exactly two relay calls: Init with the transport already open, then Start before
    // the links and the core thread exist.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].call, "Init");
    EXPECT_EQ(steps[1].call, "Start");
    EXPECT_TRUE(steps[0].transportOpen);
    EXPECT_FALSE(steps[1].linkManagerUp);
    EXPECT_FALSE(steps[1].coreThread);

    ZVG::CThreadManager& threads = core->GetThreadManager();
    EXPECT_TRUE(HasThread(threads, ZUZ::kVNMCoreThreadName));
    EXPECT_TRUE(HasThread(threads, ZUZ::kVNMCoreBackgroundThreadName));
    ZVG::CTransportAddress own = core->GetNetworkControl().GetOwnAddress();
    EXPECT_EQ(own.type, ZVG::CTransportAddress::kTypeEthernet);
    // The own address carries the adapter's MAC, and the initial fitness as its qualifier.
    EXPECT_EQ(own.qualifier, ZUZ::kVNMCoreInitialFitness);
    EXPECT_TRUE(std::equal(kOwnMac.begin(), kOwnMac.end(), own.mac));

    // The own application runs, enabled, on the machine identifier, behind an in-process link.
    CZVVNMController* own_app = static_cast<CZVVNMController*>(core->GetOwnApplication());
    ASSERT_NE(own_app, nullptr);
    EXPECT_TRUE(own_app->IsAttached());
    EXPECT_TRUE(own_app->IsEnabled());
    EXPECT_EQ(own_app->GetMachineID(), ZVG::GetMachineID());
    // The only link so far is the own application's in-process one; no TCP client has connected
    // yet.
    EXPECT_EQ(LinkCount(), 1u);

    // The prepared out-of-memory warning.
    const ZVG::CRefCountedBuffer* oom = core->GetOutOfMemoryFrame();
    ASSERT_NE(oom, nullptr);
    ZVG::CPacket warning;
    ASSERT_TRUE(Parse(Bytes(oom->GetData(), oom->GetData() + oom->GetSize()), warning));
    auto* m = static_cast<ZVG::CZVMessage_HM_Warning*>(warning.GetFirstMessage());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, ZVG::kCodeHM_Warning);
    EXPECT_EQ(m->warningCode, ZUZ::kOutOfMemoryWarningCode);
    EXPECT_EQ(m->domain, ZUZ::kOutOfMemoryWarningDomain);
    EXPECT_STREQ(m->title.GetText(), "Out of memory");
    EXPECT_EQ(warning.GetTag(), 0u);

    // A connected client makes Stop close a TCP link as well.
    NodeClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));

    EXPECT_TRUE(core->Stop());
    started = false;
    steps = relay.Steps();
    // (Term stops the relay again on its own.)
    ASSERT_GE(steps.size(), 4u);
    // The relay stops as "ZUZ Core" ends, after the own application has gone; it is terminated
    // once both threads have ended, before the links are.
    EXPECT_EQ(steps[2].call, "Stop");
    // At Stop the own application is already gone while the background thread still runs; at Term
    // both threads have ended, and the links and transport are still up.
    EXPECT_FALSE(steps[2].ownApplication);
    EXPECT_TRUE(steps[2].backgroundThread);
    EXPECT_EQ(steps[3].call, "Term");
    EXPECT_FALSE(steps[3].coreThread);
    EXPECT_FALSE(steps[3].backgroundThread);
    EXPECT_TRUE(steps[3].linkManagerUp);
    EXPECT_TRUE(steps[3].transportOpen);

    // After Stop no thread is left, no driver is open, the transport is gone and the warning frame
    // has been released.
    EXPECT_EQ(threads.GetCount(), 0u) << "threads left after stop";
    EXPECT_EQ(core->GetTransportManager().GetTransport(), nullptr);
    EXPECT_EQ(device.OpenDrivers(), 0);
    EXPECT_EQ(core->GetOutOfMemoryFrame(), nullptr);
}

// No adapter is named in the registry, so Start opens no driver and the core has no transport.
TEST_F(VNMCoreTest, WithoutAnActiveAdapterTheNodeWorksLocallyAndTransportSendsFailQuietly)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    EXPECT_EQ(core->GetTransportManager().GetTransport(), nullptr);
    EXPECT_EQ(device.Opens(), 0);
    ZVG::CNamedMutexLock hold(core->GetLock());
    ZVG::CPacket frame;
    ASSERT_TRUE(frame.BuildLM_NetworkModified());
    EXPECT_FALSE(core->SendBroadcast(frame));
    EXPECT_FALSE(core->SendToAddress(frame, ZVG::CTransportAddress()));
    EXPECT_FALSE(core->SendOutOfMemoryWarning());
    // The broadcast counter reads 1 after the one failed broadcast, so the attempt is counted
    // although the send fails.
    EXPECT_EQ(core->GetCounters().transportBroadcast, 1u);
}

TEST_F(VNMCoreTest, AdaptersAreSavedAsActiveEthernet)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    // Passing true saves the adapter name in the registry under the active Ethernet value.
    ASSERT_TRUE(core->OpenAdapter(u"eth0", true));
    char16_t name[64] = {};
    // The size is given in bytes: 64 UTF-16 units make 128.
    DWORD size = sizeof name;
    ASSERT_TRUE(ZVG::RegReadString(ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet, name, size));
    EXPECT_EQ(std::u16string(name), u"eth0");
    // A failed open of an unknown adapter also leaves the core without the transport it had
    // before.
    EXPECT_FALSE(core->OpenAdapter(u"missing", false));
    EXPECT_EQ(core->GetTransportManager().GetTransport(), nullptr);
}

// The print goes to a temporary file that is read back line by line, in pieces of at most 255
// characters; if no temporary file can be made, the text is empty.
std::string PrintedInterfaces()
{
    std::FILE* out = std::tmpfile();
    if (!out)
        return {};
    ZUZ::CVNMCore::PrintEthernetInterfaces(out);
    std::rewind(out);
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, out))
        text += line;
    std::fclose(out);
    return text;
}

TEST_F(VNMCoreTest, TheAdapterListIsPrintedOrItsAbsenceSaid)
{
    device.AddAdapter(u"wlan0", u"wireless adapter", {0x02, 0, 0, 0, 0, 0x20});
    // Adapters are listed in the order they were added, numbered from 0, after a count line.
    EXPECT_EQ(PrintedInterfaces(), "#Interfaces: 2\n 0. eth0 | Ethernet\n 1. wlan0 | wireless adapter\n");
    // The hooks now create drivers from a device with no adapters, which gives the other message.
    ZPlatform::CFakeEthernetDevice empty;
    ZVEth::CHooks hooks;
    hooks.createDriver = [&empty] { return empty.CreateDriver(); };
    ZVEth::SetHooks(hooks);
    EXPECT_EQ(PrintedInterfaces(), "No network interfaces!!\n");
}

TEST_F(VNMCoreTest, TheTCPIPPortComesFromTheRegistry)
{
    // With no value in the registry the default port is returned; a value that does not fit in 16
    // bits, such as 0x10000, also gives the default.
    EXPECT_EQ(ZUZ::CVNMCore::ReadTCPIPPort(), ZUZ::kTCPIPLinkDefaultPort);
    ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 41234));
    EXPECT_EQ(ZUZ::CVNMCore::ReadTCPIPPort(), 41234);
    ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 0x10000));
    EXPECT_EQ(ZUZ::CVNMCore::ReadTCPIPPort(), ZUZ::kTCPIPLinkDefaultPort);
}

// True only for a warning frame whose first message carries the given warning code.
bool IsWarning(const Bytes& p, uint16_t code)
{
    ZVG::CPacket frame;
    if (FirstCode(p) != ZVG::kCodeHM_Warning || !Parse(p, frame))
        return false;
    return static_cast<ZVG::CZVMessage_HM_Warning*>(frame.GetFirstMessage())->warningCode == code;
}

// Each error source holds a bit mask and a cursor that walks one bit position per ReportErrors
// call; only a pending bit at the cursor is reported and cleared.
TEST_F(VNMCoreTest, EachErrorSourceReportsOneBitInTurn)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    NodeClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    const char16_t machine[] = u"Studio";
    core->SetMachineName(machine);
    // The background thread's first tick reports (nothing) once and moves both cursors to 0x2;
    // the fake clock stands still, so no further report comes from it.
    ASSERT_TRUE(WaitUntil([&] { return core->GetErrorCursors() == std::make_pair(2u, 2u); }));
    // One more call moves both cursors from 0x2 to 0x4.
    core->ReportErrors();
    ASSERT_EQ(core->GetErrorCursors(), std::make_pair(4u, 4u));

    // Pending at the cursor: reported at once, to the links (and broadcast, without transport
    // a quiet failure), with the node's address and name.
    core->OnLinkError(ZUZ::kLinkErrorReceiveQueueAlmostFull);
    // A transport bit behind the cursor waits for it to come round: 31 ticks later.
    core->OnTransportError(0x2);
    // This call reports the link bit at 0x4 and leaves both cursors at 0x8; the transport bit 0x2
    // stays pending.
    core->ReportErrors();
    EXPECT_EQ(core->GetLinkErrorBits(), 0u);
    const Bytes warning = client.WaitFor([](const Bytes& p) { return IsWarning(p, 0xA031); });
    ASSERT_FALSE(warning.empty());
    ZVG::CPacket parsed;
    ASSERT_TRUE(Parse(warning, parsed));
    auto* m = static_cast<ZVG::CZVMessage_HM_Warning*>(parsed.GetFirstMessage());
    EXPECT_STREQ(m->title.GetText(), "Receive Queue Almost Full");
    EXPECT_EQ(m->domain, ZUZ::kWarningDomainNode);
    EXPECT_EQ(std::string(m->content.GetText()), core->GetNetworkControl().GetOwnAddress().ToString() + "[Studio]");
    // Starting from 0x8, these 30 calls cover bit positions 3 to 31 and then 0, leaving the cursor
    // at 0x2 with the bit still set; the next call reports it and moves the cursor on to 0x4.
    for (int tick = 2; tick <= 31; ++tick)
        core->ReportErrors();
    EXPECT_EQ(core->GetTransportErrorBits(), 0x2u);
    core->ReportErrors();
    EXPECT_EQ(core->GetTransportErrorBits(), 0u);
    EXPECT_TRUE(client.Gets([](const Bytes& p) { return IsWarning(p, 0x6002); }, 5000));
    ASSERT_EQ(core->GetErrorCursors(), std::make_pair(4u, 4u));

    // Two link bits pending together go out in different ticks; a transport bit and a link bit
    // at the same place go out in the same tick.
    core->OnLinkError(ZUZ::kLinkErrorReceiveQueueAlmostFull | ZUZ::kLinkErrorReceiveQueueFull);
    core->OnTransportError(0x4);
    // One call clears the transport bit at the cursor but only one of the two link bits; the other
    // goes out on the following call.
    core->ReportErrors();
    EXPECT_EQ(core->GetLinkErrorBits(), ZUZ::kLinkErrorReceiveQueueFull);
    EXPECT_EQ(core->GetTransportErrorBits(), 0u);
    core->ReportErrors();
    EXPECT_EQ(core->GetLinkErrorBits(), 0u);
    EXPECT_TRUE(client.Gets([](const Bytes& p) { return IsWarning(p, 0x6032); }, 5000));
    // A bit without an entry is cleared and reports nothing.
    core->OnTransportError(0x10000);
    // 32 calls pass every bit position once, so the bit with no entry is cleared in one full
    // round.
    for (int tick = 0; tick < 32; ++tick)
        core->ReportErrors();
    EXPECT_EQ(core->GetTransportErrorBits(), 0u);
}

TEST_F(VNMCoreTest, EachErrorBitReportsItsOwnWarning)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    NodeClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    core->SetMachineName(u"Studio");
    struct Case {
        bool transport;
        uint32_t bit;
        uint16_t code;
        const char* title;
    };
    const Case cases[] = {
        {true, 0x1, 0x6001, "Ethernet Send Queue Full"},
        {true, 0x8, 0x6004, "Ethernet Send Failed Packet too large"},
        {true, 0x40, 0xA013, "Ethernet Received Failed Bad Version"},
        {true, 0x2000, 0xA00E, "Ethernet Received Failed Invalid CRC"},
        {true, 0x80000, 0xA012, "Ethernet Receive Queue Almost Empty"},
        {false, ZUZ::kLinkErrorInvalidCheck, 0xA030, "Invalid CRC"},
        {false, ZUZ::kLinkErrorReceiveQueueFull, 0x6032, "Receive Queue Full"},
    };
    // The content of every warning is the node's own address followed by the machine name in
    // brackets.
    const std::string content = core->GetNetworkControl().GetOwnAddress().ToString() + "[Studio]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        {
            // Under the core lock, as the core's background step reports them.
            ZVG::CNamedMutexLock hold(core->GetLock());
            // The report functions are called directly, bypassing the cursors, so each bit's code
            // and title can be checked on its own.
            if (c.transport)
                core->ReportTransportError(c.bit);
            else
                core->ReportLinkError(c.bit);
        }
        const Bytes warning = client.WaitFor([&](const Bytes& p) { return IsWarning(p, c.code); });
        ASSERT_FALSE(warning.empty());
        ZVG::CPacket parsed;
        ASSERT_TRUE(Parse(warning, parsed));
        auto* m = static_cast<ZVG::CZVMessage_HM_Warning*>(parsed.GetFirstMessage());
        EXPECT_STREQ(m->title.GetText(), c.title);
        EXPECT_EQ(m->domain, ZUZ::kWarningDomainNode);
        EXPECT_EQ(std::string(m->content.GetText()), content);
    }
}

TEST_F(VNMCoreTest, BitsRaisedWhileOthersAreReportedAreKept)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    // After the background thread's one report the cursors stand at 0x2; 31 more bring them
    // round to 0x1.
    ASSERT_TRUE(WaitUntil([&] { return core->GetErrorCursors() == std::make_pair(2u, 2u); }));
    // From 0x2, 31 calls wrap the cursors round to 0x1, bit 0.
    for (int i = 0; i < 31; ++i)
        core->ReportErrors();
    ASSERT_EQ(core->GetErrorCursors(), std::make_pair(1u, 1u));

    // The reports clear the low 16 bits (raised before, and reported now) while other threads
    // raise the high 16; none of these may be lost.
    core->OnTransportError(0xFFFF);
    core->OnLinkError(0xFFFF);
    std::atomic<bool> go{false};
    std::vector<std::thread> raisers;
    // Bits 16 to 31 are covered exactly: 0x10000 shifted by t*4 + i%4 for t from 0 to 3 gives
    // shifts 0 to 15.
    for (uint32_t t = 0; t < 4; ++t)
        raisers.emplace_back([&, t] {
            // Spins until go is set, so all raisers start as close together as possible while the
            // reports run.
            while (!go.load()) {
            }
            for (int i = 0; i < 2000; ++i) {
                const uint32_t bit = 0x10000u << (t * 4 + (i % 4));
                core->OnTransportError(bit);
                core->OnLinkError(bit);
            }
        });
    go.store(true);
    // 16 calls report bit positions 0 to 15 only, so the high bits raised meanwhile must still be
    // set afterwards.
    for (int i = 0; i < 16; ++i)
        core->ReportErrors();
    for (auto& t : raisers)
        t.join();
    EXPECT_EQ(core->GetTransportErrorBits(), 0xFFFF0000u);
    EXPECT_EQ(core->GetLinkErrorBits(), 0xFFFF0000u);
}

TEST_F(VNMCoreTest, DevicesChangedReachesTheOwnApplication)
{
    // The node is started with the own application built from this factory.
    ASSERT_NO_FATAL_FAILURE(StartNode(true, &ownApplicationFactory));
    CZVVNMController* app = static_cast<CZVVNMController*>(core->GetOwnApplication());
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app->GetDevicesChanged());
    // Event 0 marks the devices as changed and starts the application's timer with the
    // devices-changed delay as its period.
    core->OnSystemEvent(0);
    EXPECT_TRUE(app->GetDevicesChanged());
    ASSERT_NE(app->GetTimer(), nullptr);
    EXPECT_TRUE(app->GetTimer()->IsRunning());
    EXPECT_EQ(app->GetTimer()->GetPeriodUs(), uint64_t(kZVVNMControllerDevicesChangedDelayMs) * 1000);
    core->OnSystemEvent(1);
    core->OnSystemEvent(7);
}

TEST_F(VNMCoreTest, TheOwnApplicationDeclaresTheZUZManagerDevice)
{
    ASSERT_NO_FATAL_FAILURE(StartNode(true, &ownApplicationFactory));
    CZVVNMController* app = static_cast<CZVVNMController*>(core->GetOwnApplication());
    ASSERT_NE(app, nullptr);
    CLocalDevice* device = app->GetDevice();
    ASSERT_NE(device, nullptr);
    // Major 1, the controller's minor, and the machine identifier as serial.
    const ZVNS::DeviceID expected(1, kZVVNMControllerDeviceMinor, ZVG::GetMachineID());
    EXPECT_EQ(device->GetID(), expected);
    EXPECT_EQ(device->GetOptions() & kZVVNMControllerDeviceClass, kZVVNMControllerDeviceClass);
    EXPECT_STREQ(device->GetName().GetText(), "ZUZ Manager");
    {
        // The device's properties are read while the engine's lock is held.
        CVESKCoreLock frame(*app->GetEngine());
        const LocalDeviceProperty* product = device->FindProperty(kZVVNMControllerPropertyProduct);
        const LocalDeviceProperty* version = device->FindProperty(kZVVNMControllerPropertyVersion);
        ASSERT_NE(product, nullptr);
        ASSERT_NE(version, nullptr);
        EXPECT_STREQ(product->text.GetText(), "ZUZ Manager");
        EXPECT_STREQ(version->text.GetText(), "Version 1.2(7)");
    }

    // The engine declares it through the in-process link: the node's table gets it.
    const bool declared = WaitUntil(
        [&] {
            Advance(ZUZ::kVNMCoreDeviceTablePeriodMs);
            ZVG::CNamedMutexLock hold(core->GetLock());
            ZUZ::CDeviceEntry* e = core->GetDeviceTable().Find(expected);
            return e && e->GetState() == ZUZ::kDeviceStateResolved;
        },
        10000);
    EXPECT_TRUE(declared);

    EXPECT_TRUE(core->Stop());
    started = false;
}

TEST_F(VNMCoreTest, TheStatisticsPrintShowsTheCounters)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    // The rates are taken once, at the background thread's first tick; the clock then stands.
    ASSERT_TRUE(WaitUntil([&] { return core->GetErrorCursors() == std::make_pair(2u, 2u); }));
    NodeClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    ZVG::CPacket frame;
    ASSERT_TRUE(frame.BuildLM_NetworkModified());
    ASSERT_TRUE(client.Send(frame));
    ASSERT_TRUE(WaitUntil([&] { return core->GetCounters().msgDown == 1; }));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    core->PrintStatistics(out);
    std::rewind(out);
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, out))
        text += line;
    std::fclose(out);
    EXPECT_NE(text.find("Msg Down: 1 BW0/sec\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Delayed message queue, queue full: 0\n"), std::string::npos);
    EXPECT_NE(text.find("Link frames dropped, receive queue full: 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UpLink Enabled : True\n"), std::string::npos);
    EXPECT_NE(text.find("Event wakeup: Min: "), std::string::npos);
    // The reset sets the counters back to zero.
    core->ResetStatistics();
    EXPECT_EQ(core->GetCounters().msgDown, 0u);
}

} // namespace
