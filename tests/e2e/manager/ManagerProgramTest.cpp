// ZelvorManager as a user starts it: under a private Xvfb, against the real ZVVNM on loopback. The
// program's state file (its component tree, written while it runs) tells what the window shows;
// xdotool moves the real pointer and clicks. A screenshot of the run is kept in the build folder.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/local/LocalDevice.h"
#include "manager/app/GarbageService.h"
#include "ManagerE2E.h"
#include "manager/link/TCPIPVESKCore.h"

namespace {

using namespace ZManagerE2E;

constexpr int kWaitMs = 40000; // a sanitizer build on a loaded machine

class ManagerProgram : public ManagerTest {
protected:
    // The status bar's states as they were shown, in order.
    juce::StringArray States()
    {
        juce::StringArray s;
        s.addTokens(Read(state).fromFirstOccurrenceOf("states: ", false, false).upToFirstOccurrenceOf("\n", false, false),
                    ",", "");
        s.trim();
        return s;
    }
};

TEST_F(ManagerProgram, FollowsTheServiceAndShowsTheNetwork)
{
    ZServiceTest::UseFreePort();
    StartManager({"-developer"});
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"No Zelvor\"", "visible=1"})) << Output();
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"No Zelvor\"", "tooltip=\"Zelvor engine is not running on this computer.\""}));
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"(S)\"", "visible=1"}));

    // The real pointer over the state label brings its tooltip.
    const auto label = BoundsOf(FindLine(Read(state), {"juce::Label", "text=\"No Zelvor\""})).getCentre();
    EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(label.x) + " " + std::to_string(label.y)), 0);
    EXPECT_TRUE(WaitState([](const juce::String& d) {
        return d.contains("tooltip: \"Zelvor engine is not running on this computer.\" showing=1");
    })) << Read(state);

    StartService();
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Read(state) << Output();
    EXPECT_TRUE(WaitState([](const juce::String& d) {
        return std::regex_search(d.toStdString(), std::regex("juce::Label [^\\n]*visible=1[^\\n]*text=\"[0-9]{2}:[0-9]{2}:[0-9]{2}\""));
    })) << Read(state);
    // The time label's tooltip, with the pointer moved over it.
    const auto time = BoundsOf(FindLine(Read(state), {"juce::Label", "tooltip=\"Zelvor global time."})).getCentre();
    EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(time.x) + " " + std::to_string(time.y)), 0);
    EXPECT_TRUE(WaitState([](const juce::String& d) {
        return d.contains("tooltip: \"Zelvor global time. This is a time information synchronized between every "
                          "Zelvor machines.\" showing=1");
    })) << Read(state);
    {
        const juce::StringArray s = States();
        // "Connecting" may pass between two dumps, never out of order.
        EXPECT_TRUE(std::regex_search(s.joinIntoString(",").toStdString(), std::regex("^No Zelvor,Connecting,Local$")))
            << "[" << s.joinIntoString("|") << "]";
    }

    // A program joins the network with a device of its own, then leaves: the spy lists both.
    CTCPIPVESKCore* other = CTCPIPVESKCore::Create();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return other->Connect() == 0; }));
    CLocalDevice* device = other->CreateLocalDevice(40, 0xE2E, kIdentityPolicyFixed, false, 0,
                                                    ZVNS::UTF8String("E2E Synth"));
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return other->GetConnectionState() == kConnectionEstablished; }))
        << other->GetConnectionState();
    EXPECT_TRUE(WaitLine({"row DDcl;", "E2E Synth"})) << Read(state);
    Screenshot("manager-e2e.png");
    other->Destroy();
    EXPECT_TRUE(WaitLine({"row DDis;", "[0x0001,0x0028,0x00000e2e,0x0000]"})) << Read(state);

    // The service goes and comes back: the manager follows by itself.
    service.reset();
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"No Zelvor\"", "visible=1"})) << Read(state);
    StartService();
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Read(state);

    CloseAndExpectCleanEnd();
}

TEST_F(ManagerProgram, ABrokenServiceLeavesItRetryingInNoZelvor)
{
    ZAppTest::GarbageService broken;
    ASSERT_NE(broken.Port(), 0);
    ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, "TCPIPPort", broken.Port()));
    StartManager({});
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"No Zelvor\"", "visible=1"})) << Output();
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return broken.Connections() >= 2; }, kWaitMs));
    // The warnings log says what went wrong.
    juce::File log;
    EXPECT_TRUE(ZServiceTest::WaitFor([&] {
        for (const juce::File& f : home.findChildFiles(juce::File::findFiles, true, "Warnings.log"))
            if (f.loadFileAsString().contains("Service link")) {
                log = f;
                return true;
            }
        return false;
    }, kWaitMs));
    EXPECT_TRUE(log.loadFileAsString().contains("The service closed the link before the session started"))
        << log.loadFileAsString();
    // The window still answers: its state file keeps being rewritten, the state is unchanged.
    const juce::Time before = state.getLastModificationTime();
    EXPECT_TRUE(WaitState([&](const juce::String&) { return state.getLastModificationTime() > before; }));
    EXPECT_EQ(States().joinIntoString(",").toStdString(), "No Zelvor") << "[" << States().joinIntoString("|") << "]";
    EXPECT_TRUE(manager->Running());
    CloseAndExpectCleanEnd();
}

// The settings menu's checks, the help-bubble switch and the group mask as a user sets them with
// the real pointer, kept in the user settings across a restart of the program.
TEST_F(ManagerProgram, SettingsMenuChoicesSurviveARestart)
{
    struct Row {
        const char* tooltip; // each check box carries its row's tooltip
        int before;          // the default
        bool click;
    };
    const Row rows[] = {
        {"Show an information popup on application startup if no Ethernet interface currently selected.", 2, false},
        {"Enable help bubbles", 2, true},
        {"Allow the Zelvor Manager to display tips.", 2, true},
        {"Check if a new version of Zelvor is available at startup.", 2, true},
        {"Allow the Zelvor Manager to be used as Shared Display.", 2, false},
        {"If disabled, Administrator related parameters are hidden.", 0, true},
        {"If disabled, Y axis fine adjustment needs keeping CTRL key down.", 2, false},
        {"Enable Duplicate number & mode change.", 0, false},
        {"Enable Group setting change.", 0, true},
    };
    const auto after = [](const Row& r) { return r.click ? 2 - r.before : r.before; };
    // Clicks the line with the texts until the state shows the click's effect.
    const auto clickFor = [&](const juce::StringArray& item, const std::function<bool()>& effect) {
        return ClickUntil(
            [&] {
                const juce::Point<int> p = CentreOf(FindLine(Read(state), item));
                std::fprintf(stderr, "at %d,%d:\n%s", p.x, p.y, LinesAt(Read(state), p).toRawUTF8());
                return p;
            },
            effect, kWaitMs / 4);
    };
    const auto checkLine = [&](const Row& r) { return FindLine(Read(state), {"CheckButton", "tooltip=\"" + juce::String(r.tooltip) + "\""}); };
    const juce::StringArray menuButton = {"PopupSettings", "name=\"Settings\""};
    // The menu button's toggle tells that it took the click; the rows show once the panel has
    // opened.
    const auto menuOpen = [&](bool open) {
        return FindLine(Read(state), {"PopupSettings", "name=\"Settings\"", open ? "toggle=1" : "toggle=0"}).isNotEmpty();
    };
    const auto openMenu = [&] {
        ASSERT_TRUE(FindLine(Read(state), menuButton).isNotEmpty()) << Read(state);
        ASSERT_TRUE(clickFor(menuButton, [&] { return menuOpen(true); })) << Read(state);
        ASSERT_TRUE(WaitLine({"CheckButton", "showing=1", "tooltip=\"Enable Group setting change.\""})) << Read(state);
    };

    const auto restOnMenuButton = [&] {
        const auto p = BoundsOf(FindLine(Read(state), {"PopupSettings", "name=\"Settings\""})).getCentre();
        return ZTest::RunXTool("xdotool mousemove " + std::to_string(p.x - 3) + " " + std::to_string(p.y) +
                               " sleep 0.2 mousemove " + std::to_string(p.x) + " " + std::to_string(p.y));
    };
    const char* const menuTip = "tooltip: \"Open the settings popup menu\" showing=1";

    ZServiceTest::UseFreePort(); // no service needed: the menu works without one
    StartManager({});
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"(S)\"", "visible=1"})) << Output();
    // Help bubbles on: the menu button's tip shows under the resting pointer.
    ASSERT_EQ(restOnMenuButton(), 0);
    EXPECT_TRUE(WaitState([&](const juce::String& d) { return d.contains(menuTip); })) << Read(state);
    openMenu();
    for (const Row& r : rows) {
        const juce::String line = checkLine(r);
        ASSERT_TRUE(line.contains(" check=" + juce::String(r.before))) << r.tooltip << ": " << line;
        if (!r.click)
            continue;
        EXPECT_TRUE(clickFor({"CheckButton", "tooltip=\"" + juce::String(r.tooltip) + "\""},
                             [&] { return checkLine(r).contains(" check=" + juce::String(after(r))); }))
            << r.tooltip << ": " << checkLine(r);
    }
    // Group editing on: the mask editor takes a click; closing the menu applies the mask.
    EXPECT_TRUE(WaitLine({"PushButton", "name=\"16\"", "toggle=0", "enabled=1"})) << Read(state);
    EXPECT_TRUE(clickFor({"PushButton", "name=\"16\""},
                         [&] { return FindLine(Read(state), {"PushButton", "name=\"16\"", "toggle=1"}).isNotEmpty(); }))
        << Read(state);
    EXPECT_TRUE(clickFor(menuButton, [&] { return menuOpen(false); })) << Read(state);
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"(S),16\"", "visible=1"})) << Read(state);
    CloseAndExpectCleanEnd();

    // The program again, its state file new: everything as it was left.
    ASSERT_TRUE(state.deleteFile());
    StartManager({});
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"(S),16\"", "visible=1"})) << Output();
    openMenu();
    for (const Row& r : rows)
        EXPECT_TRUE(checkLine(r).contains(" check=" + juce::String(after(r)))) << r.tooltip << ": " << checkLine(r);
    EXPECT_TRUE(FindLine(Read(state), {"PushButton", "name=\"16\""}).contains("toggle=1 enabled=1")) << Read(state);
    EXPECT_TRUE(FindLine(Read(state), {"PushButton", "name=\"15\""}).contains("toggle=0")) << Read(state);
    Screenshot("manager-settings-restart.png");
    // Help bubbles off from the start: the same resting pointer brings no tip (given well over the
    // tip's delay).
    ASSERT_EQ(restOnMenuButton(), 0);
    ZTest::PumpMessages(3000);
    EXPECT_FALSE(Read(state).contains(menuTip)) << Read(state);
    CloseAndExpectCleanEnd();
}

} // namespace

namespace {

// A display client on the network, as a device that borrows the manager's display would be: it
// announces itself until its display values arrive, and records what the display sends back.
class DisplayClient : public ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler {
public:
    void OnDisplayValues(CLocalDevice*, uint16_t a, uint16_t b, uint16_t c) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        values = {a, b, c};
    }
    void OnDisplayRemoved(CLocalDevice*) override { removed = true; }
    void OnDisplayText(CLocalDevice*, uint16_t code, const ZVNS::UTF8String& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        keys.push_back({code, std::string(text.GetData(), text.GetLength())});
    }
    std::vector<uint16_t> Values()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::vector<std::pair<uint16_t, std::string>> Keys()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return keys;
    }
    std::atomic<bool> removed{false};

private:
    std::mutex mutex;
    std::vector<uint16_t> values;
    std::vector<std::pair<uint16_t, std::string>> keys;
};

TEST_F(ManagerProgram, ADeviceOnTheNetworkBorrowsTheDisplay)
{
    ZServiceTest::UseFreePort();
    StartService();
    StartManager({});
    ASSERT_TRUE(WaitLine({"juce::Label", "text=\"Local\"", "visible=1"})) << Read(state) << Output();
    // The only manager on the network: it found itself first and runs the firmware upgrader.
    EXPECT_TRUE(WaitLine({"juce::Label", "text=\"Firmware Upgrader\"", "visible=1"})) << Read(state);
    // The help of a first start pops up over the middle of the window from time to time: the user
    // sends it away for good whenever it shows.
    const juce::StringArray helpToggle = {"ToggleButton", "Do not show this information again.", "showing=1"};
    auto dismissHelp = [&] {
        const juce::String line = FindLine(Read(state), helpToggle);
        if (line.isEmpty())
            return;
        const auto hide = BoundsOf(line).getCentre();
        EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(hide.x) + " " + std::to_string(hide.y) +
                                  " sleep 0.2 click 1"),
                  0);
        EXPECT_TRUE(WaitState([&](const juce::String& d) { return FindLine(d, helpToggle).isEmpty(); }))
            << Read(state);
    };

    // The client's engine goes first on every way out of the test, its handler with it.
    DisplayClient client;
    CSharedDisplayClientLocalDevice* panel = nullptr;
    auto destroy = [&](CTCPIPVESKCore* core) {
        if (panel)
            panel->RemoveNotificationHandler(&client);
        core->Destroy();
    };
    std::unique_ptr<CTCPIPVESKCore, decltype(destroy)> other(CTCPIPVESKCore::Create(), destroy);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return other->Connect() == 0; }));
    panel = static_cast<CSharedDisplayClientLocalDevice*>(other->CreateSharedDisplayClientLocalDevice(
        41, 0xD15, kIdentityPolicyFixed, false, 0, ZVNS::UTF8String("E2E Panel")));
    ASSERT_NE(panel, nullptr);
    panel->AddNotificationHandler(&client);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return other->GetConnectionState() == kConnectionEstablished; }));

    // The request is repeated every half second until the user answers.
    struct Announcer {
        std::atomic<bool> asking{true};
        std::thread thread;
        ~Announcer()
        {
            asking = false;
            if (thread.joinable())
                thread.join();
        }
    } announcer;
    announcer.thread = std::thread([&] {
        while (announcer.asking) {
            // The outcome shows in what the test checks next.
            (void)panel->SendServiceMessage2020();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // A repetition late by more than the request's second (a loaded machine) lets the dialog lapse
    // and come back, and help may cover it: the user clicks again then.
    bool accepted = false;
    for (int attempt = 0; attempt < 8 && !accepted; ++attempt) {
        EXPECT_TRUE(WaitLine({"PushButton", "text=\"Accept\"", "showing=1"})) << Read(state);
        EXPECT_TRUE(WaitLine({"juce::Label", "text=\"A share display query is pending.", "showing=1"}))
            << Read(state);
        dismissHelp();
        const auto accept = BoundsOf(FindLine(Read(state), {"PushButton", "text=\"Accept\""})).getCentre();
        EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(accept.x) + " " +
                                  std::to_string(accept.y) + " sleep 0.2 click 1"),
                  0);
        accepted = WaitLine({"PushButton", "text=\"Close\"", "showing=1"}, 5000);
    }
    ASSERT_TRUE(accepted) << Read(state);
    // Accepted: the client learns the grid's size and may write to it.
    ASSERT_TRUE(ZServiceTest::WaitFor([&] { return client.Values().size() == 3; }, kWaitMs)) << Read(state);
    announcer.asking = false;
    announcer.thread.join();
    const std::vector<uint16_t> values = client.Values();
    EXPECT_EQ(values[0], 3);
    EXPECT_GT(values[1], 0);
    EXPECT_GT(values[2], 0);
    EXPECT_TRUE(WaitLine({"PopupSharedDisplay::Display", "showing=1"})) << Read(state);
    EXPECT_EQ(panel->SendRequest(), kResultOK);
    EXPECT_EQ(panel->SendTextEvent(0, 0, ZVNS::UTF8String("Hello from the panel")), kResultOK);
    EXPECT_EQ(panel->SendEvent(20, 0, 1), kResultOK);

    // The user's keys go to the client (a click in the dialog gives it the keyboard first).
    dismissHelp();
    const auto grid = BoundsOf(FindLine(Read(state), {"PopupSharedDisplay::Display"})).getCentre();
    EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(grid.x) + " " + std::to_string(grid.y) +
                              " sleep 0.2 click 1 sleep 0.2 type a"),
              0);
    EXPECT_EQ(ZTest::RunXTool("xdotool key Return key Left"), 0);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return client.Keys().size() >= 3; }, kWaitMs));
    const std::vector<std::pair<uint16_t, std::string>> expected = {{1, "a"}, {2, ""}, {5, ""}};
    EXPECT_EQ(client.Keys(), expected);
    Screenshot("manager-shared-display-e2e.png");

    // "Close" ends the sharing for the client, and the dialog goes.
    dismissHelp();
    const auto close = BoundsOf(FindLine(Read(state), {"PushButton", "text=\"Close\"", "showing=1"})).getCentre();
    EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(close.x) + " " + std::to_string(close.y) +
                              " sleep 0.2 click 1"),
              0);
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return client.removed.load(); }, kWaitMs));
    EXPECT_TRUE(WaitState([](const juce::String& d) { return !d.contains("PopupSharedDisplay"); })) << Read(state);
    other.reset();
    CloseAndExpectCleanEnd();
}

} // namespace
