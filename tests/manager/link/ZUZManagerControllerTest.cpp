// The service device controller: against a scripted service device (the engine's answers played
// into the controller as the engine makes them, core lock held), against the real ZVVNM on
// loopback, and the warnings log.
#include "manager/link/ZUZManagerController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "EngineQueryRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/shell/ManagerSettings.h"
#include "protocol/os/Registry.h"
#include "support/TempRoot.h"
#include "tests/service/ProgramRunner.h"

using ZManagerTest::EngineQueryRig;

namespace {

struct InfoRecorder : ZUZManagerControllerListener {
    void OnServiceInfo(ZUZManagerController* controller, int currentIndex) override
    {
        EXPECT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
        EXPECT_NE(controller, nullptr);
        indexes.push_back(currentIndex);
    }
    std::vector<int> indexes;
};

// A parameter as the service names it: its kind and number (item 0: not an indexed one).
ZVNS::ParameterID Parameter(uint32_t kind, uint16_t number)
{
    ZVNS::ParameterID p;
    p.kind = kind;
    p.number = number;
    return p;
}

void Pump(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

CLocalDevice* RootDevice(CVESKCore& core)
{
    CVESKCoreLock lock(core);
    return core.GetDeviceManager()->FindLocalDevice(core.GetRootDeviceID());
}

constexpr uint32_t kMachine = 0x00C0FFEE;

class ZUZManagerControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(controller.Start(&q.core(), RootDevice(q.core())));
        controller.AddListener(&recorder);
        controller.AddListener(&recorder);
        CVESKCoreLock lock(q.core());
        q.core().m_machineID = kMachine;
    }
    // Finds the service device and answers its identity query.
    void ConnectFound()
    {
        controller.Connect();
        ASSERT_NE(controller.GetServiceDevice(), nullptr);
        CVESKCoreLock lock(q.core());
        controller.OnRemoteDeviceReady(controller.GetServiceDevice(), true);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    ZTest::TempRoot root;
    EngineQueryRig q;
    InfoRecorder recorder;
    ZUZManagerController controller;
};

} // namespace

TEST_F(ZUZManagerControllerTest, FindsTheServiceDeviceAndReportsItsAdapters)
{
    Output* general = controller.GetControlOutput();
    ASSERT_NE(general, nullptr);
    EXPECT_STREQ(general->GetName().GetText(), "General");

    ConnectFound();
    const ZVNS::DeviceID service(1, 2, kMachine, 0);
    EXPECT_TRUE(controller.GetServiceDevice()->device == service);
    EXPECT_TRUE(controller.IsServiceDeviceFound());
    ASSERT_EQ(general->GetDestinationCount(), 1);
    EXPECT_TRUE(general->GetDestination(0).device == service);
    ASSERT_NE(controller.GetInfoRequest(), nullptr);

    CRemoteListReference* adapters = q.core().GetListReference(service, kListKindSelector, 3);
    q.lists.push_back(adapters); // released with the rig
    {
        CVESKCoreLock lock(q.core());
        // The adapter selector, then another value parameter, then the end of the description.
        controller.OnSelectorParameterInfo(controller.GetInfoRequest(), ZVNS::SectionID(), Parameter(2, 0xFFFD),
                                           ZVNS::UTF8String("Network"), nullptr, 0, adapters, 0, 0, 0);
        ASSERT_NE(controller.GetTextRequest(), nullptr);
        ASSERT_NE(controller.GetInfoRequest(), nullptr);
        controller.OnValueParameterInfo(controller.GetInfoRequest(), ZVNS::SectionID(), Parameter(1, 4),
                                        ZVNS::UTF8String("Port"), nullptr, 0, {}, {}, {}, 0, 0, 0, 0);
        controller.OnParameterInfoFailed(controller.GetInfoRequest(), ZVNS::SectionID());
        EXPECT_EQ(controller.GetInfoRequest(), nullptr);

        controller.OnSelectorValueTextResult(controller.GetTextRequest(), 1, adapters, 0, 0, ZVNS::UTF8String("None"));
        controller.OnSelectorValueTextResult(controller.GetTextRequest(), 3, adapters, 1, 1, ZVNS::UTF8String("eth0"));
        // A text for a list the controller does not hold changes nothing.
        controller.OnSelectorValueTextResult(controller.GetTextRequest(), 1, q.List(kListKindSelector, 4), 2, 2,
                                             ZVNS::UTF8String("stray"));
        controller.OnSelectorValueTextResult(controller.GetTextRequest(), 0, adapters, 2, 0, ZVNS::UTF8String());
        EXPECT_EQ(controller.GetTextRequest(), nullptr);
    }
    // Not told before the service reported its current value.
    Pump(30);
    EXPECT_TRUE(recorder.indexes.empty());
    {
        CVESKCoreLock lock(q.core());
        controller.OnParameterSelectorValue(general, ZVNS::Endpoint(service, 0), Parameter(2, 7), 5, {}, 0, 0);
        controller.OnParameterSelectorValue(general, ZVNS::Endpoint(service, 0), Parameter(2, 0xFFFD), 1, {}, 0, 0);
    }
    Pump(30);
    EXPECT_EQ(recorder.indexes, std::vector<int>{1});
    const auto items = controller.GetAdapterItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "None");
    EXPECT_EQ(items[1].text, "eth0");
    EXPECT_EQ(items[1].value, 1);

    // The settings menu's choice reaches the listeners at once; the service's next report wins.
    controller.SetCurrentIndex(0);
    EXPECT_EQ(recorder.indexes, (std::vector<int>{1, 0}));
    {
        CVESKCoreLock lock(q.core());
        controller.OnParameterSelectorValue(general, ZVNS::Endpoint(service, 0), Parameter(2, 0xFFFD), 1, {}, 0, 0);
    }
    Pump(30);
    EXPECT_EQ(recorder.indexes, (std::vector<int>{1, 0, 1}));

    controller.Disconnect();
    EXPECT_EQ(general->GetDestinationCount(), 0);
    EXPECT_FALSE(controller.HasServiceDevice());
}

// The service device answers part of the queries, then nothing (its link lost the rest): the
// controller asks again until it has the whole answer, and looks the device up afresh when it went
// unreachable. A whole answer ends the asking.
TEST_F(ZUZManagerControllerTest, AnAnswerThatDoesNotComeInFullIsAskedForAgain)
{
    ConnectFound();
    Output* general = controller.GetControlOutput();
    const ZVNS::DeviceID service(1, 2, kMachine, 0);
    {
        CVESKCoreLock lock(q.core());
        controller.OnParameterInfoFailed(controller.GetInfoRequest(), ZVNS::SectionID());
    }
    ASSERT_EQ(controller.GetInfoRequest(), nullptr);
    const auto pumpUntil = [&](auto done) {
        return ZServiceTest::WaitFor(
            [&] {
                Pump(20);
                return done();
            },
            4 * kServiceAnswerMs);
    };
    ASSERT_TRUE(pumpUntil([&] { return controller.GetInfoRequest() != nullptr; })) << "asked again";
    EXPECT_TRUE(recorder.indexes.empty());

    // Now in full: the listeners hear it, and nothing is asked again.
    CRemoteListReference* adapters = q.core().GetListReference(service, kListKindSelector, 3);
    q.lists.push_back(adapters);
    {
        CVESKCoreLock lock(q.core());
        controller.OnSelectorParameterInfo(controller.GetInfoRequest(), ZVNS::SectionID(), Parameter(2, 0xFFFD),
                                           ZVNS::UTF8String("Network"), nullptr, 0, adapters, 0, 0, 0);
        controller.OnParameterInfoFailed(controller.GetInfoRequest(), ZVNS::SectionID());
        controller.OnSelectorValueTextResult(controller.GetTextRequest(), 1, adapters, 0, 0, ZVNS::UTF8String("None"));
        controller.OnSelectorValueTextResult(controller.GetTextRequest(), 0, adapters, 1, 0, ZVNS::UTF8String());
        controller.OnParameterSelectorValue(general, ZVNS::Endpoint(service, 0), Parameter(2, 0xFFFD), 0, {}, 0, 0);
    }
    ASSERT_TRUE(pumpUntil([&] { return !recorder.indexes.empty(); }));
    EXPECT_EQ(recorder.indexes.front(), 0);
    EXPECT_TRUE(controller.HasFullAnswer());
    EXPECT_FALSE(controller.isTimerRunning());

    // The service says its value changed; the device then goes unreachable before answering.
    controller.StartQueries();
    EXPECT_FALSE(controller.HasFullAnswer());
    {
        CVESKCoreLock lock(q.core());
        RemoteDevice* device = controller.GetServiceDevice();
        device->state = uint8_t(device->state | RemoteDevice::kStateUnreachable);
    }
    ASSERT_TRUE(pumpUntil([&] { return !controller.IsServiceDeviceFound(); })) << "looked up again";

    // No service at all: nothing is looked up or asked until the next connection.
    controller.Disconnect();
    EXPECT_FALSE(controller.isTimerRunning());
    EXPECT_FALSE(controller.HasServiceDevice());
}

TEST_F(ZUZManagerControllerTest, RetriesEverySecondUntilTheDeviceIsFound)
{
    controller.Connect();
    RemoteDevice* first = controller.GetServiceDevice();
    ASSERT_NE(first, nullptr);
    first->AddRef(); // kept to tell the attempts apart
    {
        CVESKCoreLock lock(q.core());
        controller.OnRemoteDeviceReady(first, false);
    }
    EXPECT_FALSE(controller.HasServiceDevice());
    const auto start = std::chrono::steady_clock::now();
    Pump(600);
    EXPECT_FALSE(controller.HasServiceDevice());
    ASSERT_TRUE(ZServiceTest::WaitFor(
        [&] {
            Pump(20);
            return controller.HasServiceDevice();
        },
        5000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 900);
    EXPECT_LT(waited.count(), 2500);
    // A late answer about an earlier attempt is ignored.
    {
        CVESKCoreLock lock(q.core());
        controller.OnRemoteDeviceReady(first, true);
        first->Release();
    }
    EXPECT_FALSE(controller.IsServiceDeviceFound());
}

// The engine already knows the service device, so the controller's lookup is answered by a ready
// notice on the next task pass; the controller is destroyed before that pass. The notice must not
// reach it, while another handler's notice for the same device still comes.
TEST(ZUZManagerControllerLifetime, ADestroyedControllerHearsNoPendingReadyNotice)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ZTest::TempRoot root;
    EngineQueryRig q;
    const ZVNS::DeviceID service(1, 2, kMachine, 0);
    RemoteDevice* known = nullptr;
    {
        CVESKCoreLock lock(q.core());
        q.core().m_machineID = kMachine;
        known = RemoteDevice::Create(&q.core());
        ASSERT_NE(known, nullptr);
        known->device = service;
        known->state = RemoteDevice::kStateIdentified;
    }
    struct Ready : ZVNS::IRemoteDevice_NotificationHandler {
        void OnRemoteDeviceReady(RemoteDevice*, bool success) override { heard.push_back(success); }
        std::vector<bool> heard;
    } other;
    auto controller = std::make_unique<ZUZManagerController>();
    ASSERT_TRUE(controller->Start(&q.core(), RootDevice(q.core())));
    controller->Connect();
    ASSERT_EQ(controller->GetServiceDevice(), known);
    RemoteDevice* otherHold = q.core().GetRemoteDevice(service, &other);
    ASSERT_EQ(otherHold, known);

    controller.reset();
    q.rig.Advance(ZManagerTest::kTaskPassMs);
    q.rig.Advance(ZManagerTest::kTaskPassMs);
    EXPECT_EQ(other.heard, std::vector<bool>{true});
    CVESKCoreLock lock(q.core());
    otherHold->Release();
    known->Release();
}

TEST(ZUZManagerControllerService, FindsTheRealServiceDeviceAfterTheServiceStarts)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ZTest::TempRoot root;
    ZServiceTest::UseFreePort();
    CTCPIPVESKCore* core = CTCPIPVESKCore::Create();
    ASSERT_NE(core, nullptr);
    {
        ZUZManagerController controller;
        ASSERT_TRUE(controller.Start(core, RootDevice(*core)));
        core->Connect(); // refused: the service is not running yet
        controller.Connect();
        Pump(1500);
        EXPECT_FALSE(controller.IsServiceDeviceFound());

        ZServiceTest::ProgramRunner service;
        ASSERT_TRUE(service.Start({"-console"}));
        EXPECT_TRUE(ZServiceTest::WaitFor(
            [&] {
                Pump(20);
                return controller.IsServiceDeviceFound();
            }))
            << service.Output();
        DWORD machine = 0;
        ASSERT_TRUE(ZVG::RegReadDword(machine, ZVG::kServiceRegistryKey, "MachineID"));
        EXPECT_TRUE(controller.GetServiceDevice()->device == ZVNS::DeviceID(1, 2, machine, 0));
        controller.Stop();
    }
    core->Destroy();
}

TEST(ManagerMachineID, TheServicesIdentifierOrTheManagersOwnWhenTheStoreCannotBeWritten)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ZTest::TempRoot root;
    const std::string previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", root.path().c_str(), 1);
    ManagerSettings::Open();

    ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, "MachineID", 0x1234));
    std::string notice;
    EXPECT_EQ(GetManagerMachineID(&notice), 0x1234u);
    EXPECT_TRUE(notice.empty());

    // A store that cannot be written: the registry folder is a plain file.
    std::filesystem::remove_all(root.path() / "registry");
    std::ofstream(root.path() / "registry") << "x";
    const uint32_t own = GetManagerMachineID(&notice);
    EXPECT_NE(own, 0u);
    EXPECT_NE(notice.find("MachineID"), std::string::npos);
    EXPECT_NE(notice.find("manager uses its own"), std::string::npos);
    // Kept in the manager's settings: the same identifier every time.
    EXPECT_EQ(GetManagerMachineID(), own);

    ManagerSettings::Close();
    std::filesystem::remove(root.path() / "registry");
    setenv("HOME", previousHome.c_str(), 1);
}

TEST(WarningsLog, WritesOneLinePerWarningAndTrimsAnOldFile)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ZTest::TempRoot root;
    // The user's application-data folder is ~/.config here.
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    const std::string previousConfig = previous ? previous : "";
    const std::string previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", root.path().c_str(), 1);
    const auto path = root.path() / ".config" / "Zelvor" / "Warnings.log";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream old(path);
        for (int i = 0; i < 4000; ++i)
            old << "old line " << i << " ..............................................\n";
    }
    ASSERT_GT(std::filesystem::file_size(path), 131072u);

    {
        std::unique_ptr<juce::FileLogger> logger(WarningsLog::Create());
        ASSERT_NE(logger, nullptr);
        EXPECT_EQ(logger->getLogFile().getFullPathName().toStdString(), path.string());
        WarningsLog::Write(*logger, 0x1A2, 0x5, "Overload", "Input 3 clipped");
        WarningsLog::Write(*logger, 0xFFFF, 0, "T", "");
    }
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_LT(text.size(), 131072u + 1024u);
    EXPECT_NE(text.find("Line format: Code;Domain;Title;Content"), std::string::npos);
    EXPECT_EQ(text.find("old line 0 "), std::string::npos); // trimmed from the front
    EXPECT_NE(text.find("old line 3999 "), std::string::npos);
    EXPECT_NE(text.find("\n01a2;0005;Overload;Input 3 clipped"), std::string::npos);
    EXPECT_NE(text.find("\nffff;0000;T;"), std::string::npos);
    EXPECT_EQ(WarningsLog::FormatLine(0x1A2, 0x5, "a", "b"), juce::String("01a2;0005;a;b"));

    setenv("HOME", previousHome.c_str(), 1);
    if (previous)
        setenv("XDG_CONFIG_HOME", previousConfig.c_str(), 1);
}
