// Service main in this process, with the service manager's calls and the creation of the parts
// replaced through the host's seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProgramRunner.h"
#include "platform/settings/EventLog.h"
#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "service/ServiceHost.h"
#include "support/TempRoot.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/core/VNMCore.h"

namespace {

using ZServiceTest::WaitFor;

static_assert(std::string_view(ZServiceTest::kNodeBootLoaderManagerPortVariable) == kBootLoaderManagerPortVariable);
static_assert(std::string_view(ZServiceTest::kNodeDiscoveryPortVariable) == kDiscoveryPortVariable);

constexpr uint32_t kFakeHandle = 7;
constexpr uint32_t kFakeError = 0x1234;

// Records what service main reports and writes.
class ServiceMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = ZServiceTest::UseFreePort();
        // The node runs in this process: its discovery responder takes a port of its own.
        ::setenv(kDiscoveryPortVariable, "0", 0);
        ZPlatform::SetEventLogHook([this](const ZPlatform::SEventRecord& r) {
            std::lock_guard<std::mutex> hold(mutex);
            if (r.source == "ZVVNM")
                events.push_back(r);
        });
        seams.registerHandler = [this](const char* name, ZPlatform::ServiceControlHandler h) -> uint32_t {
            EXPECT_STREQ(name, "ZVVNM");
            handler = h;
            return registerResult;
        };
        seams.setStatus = [this](uint32_t handle, const ZPlatform::SServiceStatus& status) {
            EXPECT_EQ(handle, kFakeHandle);
            std::lock_guard<std::mutex> hold(mutex);
            statuses.push_back(status);
            return setStatusResult;
        };
        seams.lastError = [] { return kFakeError; };
        seams.createBootLoaderManager = [] { return new ZUZ::CBootLoaderManagerServer(0); };
        seams.createNotificationWindow = [] { return std::unique_ptr<CNotificationWindow>(); };
    }
    void TearDown() override
    {
        ZPlatform::SetEventLogHook(nullptr);
        SetServiceHostSeams(SServiceHostSeams{});
        CServiceHost::Instance().Shutdown();
    }

    // Runs service main on its own thread; false when it has not returned in time (the run flag
    // is then cleared so that it does).
    bool RunServiceMain()
    {
        SetServiceHostSeams(seams);
        auto done = std::async(std::launch::async, [] { ServiceMain(); });
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
            return true;
        CServiceHost::Instance().ClearRunFlag();
        done.wait();
        return false;
    }

    // The service's own lines: the MIDI bridge's note that the machine has no MIDI sequencer
    // depends on the machine, not on the service's life, and is left out.
    std::vector<std::string> EventTexts()
    {
        static const std::string kNoSequencer = "No MIDI sequencer";
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.message.compare(0, kNoSequencer.size(), kNoSequencer) != 0)
                out.push_back(e.message);
        return out;
    }
    std::vector<uint32_t> States()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<uint32_t> out;
        for (const auto& s : statuses)
            out.push_back(s.currentState);
        return out;
    }

    ZTest::TempRoot root;
    uint16_t port = 0;
    SServiceHostSeams seams;
    uint32_t registerResult = kFakeHandle;
    bool setStatusResult = true;
    ZPlatform::ServiceControlHandler handler = nullptr;
    std::mutex mutex;
    std::vector<ZPlatform::SEventRecord> events;
    std::vector<ZPlatform::SServiceStatus> statuses;
};

TEST_F(ServiceMainTest, AStopDuringStartUpStopsOnceStartUpIsComplete)
{
    seams.createCore = [this](uint16_t p) {
        EXPECT_EQ(p, port);
        // The stop control arrives while the parts are being made.
        handler(ZPlatform::kServiceControlStop);
        return new ZUZ::CVNMCore(p);
    };
    ASSERT_TRUE(RunServiceMain()) << "service main did not notice the stop";
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"STARTING", "STARTED", "STOPPING", "STOPPED"}));
    EXPECT_EQ(States(), (std::vector<uint32_t>{ZPlatform::kServiceRunning, ZPlatform::kServiceStopPending,
                                               ZPlatform::kServiceStopped}));
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& s : statuses) {
        EXPECT_EQ(s.serviceType, ZPlatform::kServiceWin32);
        EXPECT_EQ(s.controlsAccepted, ZPlatform::kServiceAcceptStop);
        EXPECT_EQ(s.win32ExitCode, 0u);
        EXPECT_EQ(s.checkPoint, 0u);
        EXPECT_EQ(s.waitHint, 0u);
    }
    EXPECT_EQ(CServiceHost::Instance().GetCore(), nullptr);
}

TEST_F(ServiceMainTest, AStopAsSoonAsTheServiceIsReportedRunningIsNotLost)
{
    // The service manager passes the running state on (systemd: READY=1) and the stop comes at
    // once, before service main has gone on.
    auto record = seams.setStatus;
    seams.setStatus = [this, record](uint32_t handle, const ZPlatform::SServiceStatus& status) {
        const bool result = record(handle, status);
        if (status.currentState == ZPlatform::kServiceRunning && handler)
            handler(ZPlatform::kServiceControlStop);
        return result;
    };
    ASSERT_TRUE(RunServiceMain()) << "the stop was lost";
    EXPECT_EQ(States(), (std::vector<uint32_t>{ZPlatform::kServiceRunning, ZPlatform::kServiceStopPending,
                                               ZPlatform::kServiceStopped}));
    EXPECT_EQ(CServiceHost::Instance().GetCore(), nullptr);
}

TEST_F(ServiceMainTest, ARunningServiceStopsOnTheStopControl)
{
    std::atomic<bool> made{false};
    seams.createCore = [&](uint16_t p) {
        made.store(true);
        return new ZUZ::CVNMCore(p);
    };
    SetServiceHostSeams(seams);
    auto done = std::async(std::launch::async, [] { ServiceMain(); });
    ASSERT_TRUE(WaitFor([&] { return EventTexts().size() >= 2; }));
    EXPECT_TRUE(made.load());
    EXPECT_NE(CServiceHost::Instance().GetCore(), nullptr);
    // Other controls are ignored.
    handler(ZPlatform::kServiceControlStop + 4);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    handler(ZPlatform::kServiceControlStop);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"STARTING", "STARTED", "STOPPING", "STOPPED"}));
    EXPECT_EQ(GetLastReportedServiceStatus().currentState, ZPlatform::kServiceStopped);
}

// A service that cannot make its parts reports itself stopped with its own exit code.
TEST_F(ServiceMainTest, CreationFailuresStopTheServiceWithItsOwnExitCode)
{
    struct Case {
        bool failServer;
        EStartUpResult code;
    };
    for (const Case c : {Case{true, kStartUpNoBootLoaderManager}, Case{false, kStartUpNoCore}}) {
        statuses.clear();
        events.clear();
        if (c.failServer)
            seams.createBootLoaderManager = [] { return nullptr; };
        else
            seams.createBootLoaderManager = [] { return new ZUZ::CBootLoaderManagerServer(0); };
        seams.createCore = [](uint16_t) { return nullptr; };
        ASSERT_TRUE(RunServiceMain());
        EXPECT_EQ(EventTexts(), (std::vector<std::string>{"STARTING", "STOPPING", "STOPPED"}));
        ASSERT_EQ(States(), (std::vector<uint32_t>{ZPlatform::kServiceRunning, ZPlatform::kServiceStopPending,
                                                   ZPlatform::kServiceStopped}));
        EXPECT_EQ(statuses.back().win32ExitCode, ZPlatform::kErrorServiceSpecificError);
        EXPECT_EQ(statuses.back().serviceSpecificExitCode, ToServiceExitCode(c.code));
        EXPECT_EQ(ZUZ::g_pBootLoaderManagerServer, nullptr);
    }
}

TEST_F(ServiceMainTest, FailuresToTalkToTheManagerAreLoggedAsErrors)
{
    struct Case {
        uint32_t registerResult;
        bool setStatusResult;
        const char* text;
    };
    const Case cases[] = {
        {0, true, "RegisterServiceCtrlHandler 0x1234"},
        {kFakeHandle, false, "SetServiceStatus 0x1234"},
    };
    for (const Case& c : cases) {
        events.clear();
        registerResult = c.registerResult;
        setStatusResult = c.setStatusResult;
        bool coreMade = false;
        seams.createCore = [&](uint16_t p) {
            coreMade = true;
            return new ZUZ::CVNMCore(p);
        };
        ASSERT_TRUE(RunServiceMain());
        std::lock_guard<std::mutex> hold(mutex);
        ASSERT_EQ(events.size(), 2u) << c.text;
        EXPECT_EQ(events[0].message, "STARTING");
        EXPECT_EQ(events[1].message, c.text);
        EXPECT_EQ(events[1].type, ZPlatform::kEventError);
        EXPECT_FALSE(coreMade);
    }
}

// Start-up never loses the settings file it cannot read, and never listens on a port the setting
// does not really name: both are said in the event log and on the console, and defaults used.
TEST_F(ServiceMainTest, DamagedSettingsAreKeptAsideAndOutOfRangeValuesRefused)
{
    uint16_t portGiven = 0;
    seams.createCore = [&](uint16_t p) -> ZUZ::CVNMCore* {
        portGiven = p;
        return nullptr;
    };
    auto contains = [](const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };

    // A damaged file: kept beside, byte for byte; the port is the default.
    ZPlatform::CSettingsStore store(ZPlatform::GetRegistryFolder());
    const std::string values = store.KeyFolder(ZVG::kServiceRegistryKey) + "/.values";
    const std::string damaged("ZVR1\x05\0\0\0garbage", 15);
    std::ofstream(values, std::ios::binary | std::ios::trunc) << damaged;
    events.clear();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RunServiceMain());
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string line = "Settings file damaged: kept as " + values + ".damaged, default settings used";
    EXPECT_TRUE(contains(EventTexts(), line)) << line;
    EXPECT_NE(console.find(line + "\n"), std::string::npos) << console;
    EXPECT_EQ(portGiven, ZUZ::kTCPIPLinkDefaultPort);
    std::ifstream kept(values + ".damaged", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), damaged);

    struct Case {
        uint32_t stored;
        uint16_t expected;
        bool refused;
    };
    for (const Case c : {Case{0, ZUZ::kTCPIPLinkDefaultPort, true}, Case{70000, ZUZ::kTCPIPLinkDefaultPort, true},
                         Case{65535, 65535, false}, Case{port, port, false}}) {
        ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, "TCPIPPort", c.stored));
        events.clear();
        portGiven = 0;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RunServiceMain());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(portGiven, c.expected) << c.stored;
        const std::string refusal = "Setting TCPIPPort = " + std::to_string(c.stored) +
                                    " is out of range (1-65535): default 40987 used";
        EXPECT_EQ(contains(EventTexts(), refusal), c.refused) << c.stored;
        EXPECT_EQ(out.find(refusal) != std::string::npos, c.refused) << out;
    }
}

// The fixed ports move only for a plain number up to 65535; 0 asks for any free port.
TEST(ServicePortVariablesTest, OnlyAPortNumberMovesAFixedPort)
{
    constexpr uint16_t kFixed = 40989;
    const struct {
        const char* value;
        uint16_t expected;
    } cases[] = {{nullptr, kFixed}, {"", kFixed},     {"0", 0},         {"41000", 41000}, {"65535", 65535},
                 {"65536", kFixed}, {"-5", kFixed},   {"12ab", kFixed}, {" 7", kFixed},   {"99999999999", kFixed}};
    for (const auto& c : cases)
        EXPECT_EQ(PortFromEnvironment(c.value, kFixed), c.expected) << (c.value ? c.value : "(unset)");
}

} // namespace

namespace {

// A TCP port another program holds: said in the event log, no core is left running, nothing is
// reported as started, and the manager learns of the failure from the stopped status.
TEST_F(ServiceMainTest, ATakenTCPPortStopsTheServiceWithAnError)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    bool coreMade = false;
    seams.createCore = [&](uint16_t p) {
        coreMade = true;
        return new ZUZ::CVNMCore(p);
    };
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RunServiceMain());
    const std::string out = testing::internal::GetCapturedStdout();
    ::close(holder);
    const std::string text = "Cannot listen on TCP port " + std::to_string(port) + ": Address already in use";
    EXPECT_NE(out.find(text + "\n"), std::string::npos) << out;
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{"STARTING", text, "STOPPING", "STOPPED"}));
    EXPECT_TRUE(coreMade);
    EXPECT_EQ(CServiceHost::Instance().GetCore(), nullptr);
    const ZPlatform::SServiceStatus last = GetLastReportedServiceStatus();
    EXPECT_EQ(last.currentState, ZPlatform::kServiceStopped);
    EXPECT_EQ(last.win32ExitCode, ZPlatform::kErrorServiceSpecificError);
    EXPECT_EQ(last.serviceSpecificExitCode, ToServiceExitCode(kStartUpPortTaken));
}

} // namespace
