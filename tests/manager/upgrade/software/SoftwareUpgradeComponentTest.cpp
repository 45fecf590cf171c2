// The upgrade panel against a local HTTP server: the check and what it shows, the timer's cycle,
// and "Proceed" from the package query to the started installer, with every way it can fail:
// nothing is started, the panel says why and stays usable, and nothing of the package is left.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "TestPackages.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "manager/upgrade/software/SoftwareUpgradeComponent.h"
#include "manager/widgets/ExternalLaunch.h"
#include "support/LocalHttpServer.h"
#include "support/TempRoot.h"

namespace {

using ZTest::LocalHttpServer;

// The check server's "pkg/setup.zip" resolved against "/files/Upgrader.ashx" gives this path, so
// Answer serves the package here and its signature at the same path plus ".sig".
constexpr const char* kPackagePath = "/files/pkg/setup.zip";
constexpr int kUpdateId = 123;
// This limit bounds each PumpUntil wait.
constexpr int kWaitMs = 30000; // a sanitizer build on a loaded machine

// Clicks "Cancel" on the progress window of the given title once it is up and allowed to.
class CancelClicker : public juce::Timer {
public:
    // The timer runs on the message thread. The progress window runs a modal loop, so the timer
    // still fires while Install is inside it.
    CancelClicker(juce::String title, std::function<bool()> when) : m_title(std::move(title)), m_when(std::move(when))
    {
        startTimer(20);
    }
    bool clicked = false;

    void timerCallback() override
    {
        auto* modal = juce::Component::getCurrentlyModalComponent();
        // It clicks only once, only in the window with the given title, and only after `when`
        // allows it.
        if (clicked || modal == nullptr || modal->getName() != m_title || !m_when())
            return;
        for (juce::Component* c : modal->getChildren())
            if (auto* b = dynamic_cast<juce::Button*>(c); b && b->getButtonText() == ZVS_Common::kCancelText) {
                b->triggerClick();
                clicked = true;
                stopTimer();
            }
    }

private:
    juce::String m_title;
    std::function<bool()> m_when;
};

class UpgradePanel : public ::testing::Test, private juce::ChangeListener {
protected:
    // HOME is redirected before the settings are opened, so they are kept inside the test's root.
    // TMPDIR is redirected so the private folders land in "tmp", where PrivateFoldersLeft looks.
    // The settings then name this server and the signer's public key.
    UpgradePanel()
    {
        if (const char* home = std::getenv("HOME"))
            m_previousHome = home;
        setenv("HOME", (m_root.path() / "home").c_str(), 1);
        std::filesystem::create_directories(m_root.path() / "home");
        std::filesystem::create_directories(m_root.path() / "tmp");
        setenv("TMPDIR", (m_root.path() / "tmp").c_str(), 1);
        ManagerSettings::Open();
        marker = root.getChildFile("marker.txt");
        SetPackage({ZTest::MarkerProgram(marker.getFullPathName().toStdString()), {"data/readme.txt", "notes"}});
        EXPECT_TRUE(server.Start([this](const LocalHttpServer::Request& r) { return Answer(r); }));
        ManagerSettings::Set(SoftwarePackage::kServerAddress, juce::String(server.Url("/files/Upgrader.ashx")));
        ManagerSettings::Set(SoftwarePackage::kPublicKey, juce::String(signer.PublicHex()));
    }
    // The panel goes first, while the server and settings it may use still exist.
    ~UpgradePanel() override
    {
        panel.reset();
        server.Stop();
        ManagerSettings::Close();
        unsetenv("TMPDIR");
        setenv("HOME", m_previousHome.c_str(), 1);
    }

    // The package and its signature change together under the mutex, because the server thread
    // reads both in Answer.
    void SetPackage(const std::vector<ZTest::ZipItem>& items)
    {
        std::lock_guard<std::mutex> lock(mutex);
        package = ZTest::MakeZip(items);
        signature = signer.Sign(package);
    }

    // Answer runs on the server's thread. Everything it reads is guarded by `mutex`, which the
    // tests also take before changing replies.
    LocalHttpServer::Reply Answer(const LocalHttpServer::Request& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        LocalHttpServer::Reply reply;
        if (r.method == "POST" && r.path == "/files/Upgrader.ashx") {
            const auto form = r.Form();
            reply.body = form.at("cmd") == "UpdateCheck" ? checkReply : getReply;
            if (form.at("cmd") == "UpdateCheck") {
                reply.chunkBytes = checkChunkBytes;
                reply.chunkPauseMs = checkChunkPauseMs;
                // Silent until the test lets it answer.
                std::unique_lock<std::mutex> hold(mutex, std::adopt_lock);
                checkHeld.wait_for(hold, std::chrono::seconds(60), [&] { return !holdCheck; });
                hold.release();
            }
        } else if (r.path == kPackagePath) {
            // The package reply takes the chunking and announced length from packageReply, with
            // the current package as its body.
            reply = packageReply;
            reply.body = package;
        } else if (r.path == std::string(kPackagePath) + ".sig") {
            reply.body = signature;
        } else {
            // Any other path gets 404, which is how a package reply naming an address that does
            // not exist fails.
            reply.status = 404;
            reply.body = "<html>404 - Not found</html>";
        }
        return reply;
    }

    void MakePanel(bool checkAtStart = false)
    {
        // A new panel replaces and destroys any previous one.
        panel = std::make_unique<SoftwareUpgradeComponent>(checkAtStart, 1);
        panel->addChangeListener(this);
    }

    // Checks and finds the update, as a user's click would.
    void FindUpdate()
    {
        MakePanel();
        panel->GetCheckButton().triggerClick();
        ASSERT_TRUE(ZTest::PumpUntil([&] { return panel->GetProceedButton().isVisible(); }, kWaitMs));
    }

    void Proceed()
    {
        // What the button runs; the progress windows run their own message loops inside.
        panel->Install();
    }

    bool PrivateFoldersLeft() const
    {
        // Any file or folder left under "tmp" counts, since the private folders are created there.
        return juce::File(juce::String((m_root.path() / "tmp").string()))
                   .getNumberOfChildFiles(juce::File::findFilesAndDirectories) > 0;
    }

    void ExpectFailureSays(const char* words)
    {
        EXPECT_TRUE(panel->GetMessage().isVisible());
        // Alternatives are separated by "|".
        bool says = false;
        // An empty result from any one alternative is enough, because `says` stays true once set.
        for (const juce::String& w : juce::StringArray::fromTokens(words, "|", ""))
            says = says || panel->GetMessage().getText().contains(w);
        EXPECT_TRUE(says) << panel->GetMessage().getText();
        EXPECT_TRUE(started.empty());
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(marker.exists());
        EXPECT_FALSE(PrivateFoldersLeft());
        // Still usable: "Proceed" is there to try again.
        EXPECT_TRUE(panel->GetProceedButton().isVisible() && panel->GetProceedButton().isEnabled());
    }

    // Counts change broadcasts. The tests expect exactly one when an update is found and none
    // otherwise.
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++changes; }

    ZTest::TempRoot m_root;
    std::string m_previousHome;
    juce::File root{juce::String(m_root.path().string())};
    juce::File marker;
    ZTest::SigningKey signer;
    std::mutex mutex;
    // The description is form-encoded HTML, and it shows as plain text "Version 1.3\nFaster".
    std::string checkReply = "ZVRE2 14 " + std::to_string(kUpdateId) + " %3Cdiv%3E%3Ch1%3EVersion+1.3%3C/h1%3E%3Cp%3EFaster%3C/p%3E%3C/div%3E";
    std::string getReply = "ZVRE 15 pkg/setup.zip";
    bool holdCheck = false;
    std::condition_variable checkHeld;
    size_t checkChunkBytes = 0;
    int checkChunkPauseMs = 0;
    std::string package, signature;
    LocalHttpServer::Reply packageReply;
    LocalHttpServer server;
    std::unique_ptr<SoftwareUpgradeComponent> panel;
    int changes = 0;

    // What the panel hands to the desktop.
    std::vector<juce::File> started;
    std::vector<juce::URL> opened;
    int quits = 0;
    // Each start is recorded and also really carried out, so the marker program can write its
    // marker. URLs are only recorded, and quit requests only counted.
    ExternalLaunch::ScopedProcessStarter starter{[this](const juce::File& program, const juce::File& folder) {
        started.push_back(program);
        return ExternalLaunch::DefaultStartProcess(program, folder);
    }};
    ExternalLaunch::ScopedUrlOpener opener{[this](const juce::URL& url) {
        opened.push_back(url);
        return true;
    }};
    ExternalLaunch::ScopedQuitRequester quitter{[this] { ++quits; }};
};

TEST_F(UpgradePanel, WithoutAServerItSaysSoAndAsksNothing)
{
    // An empty server address must stop the check before any request is made.
    ManagerSettings::Set(SoftwarePackage::kServerAddress, juce::String());
    MakePanel();
    panel->CheckNow(true);
    EXPECT_TRUE(panel->GetLabel().isVisible());
    EXPECT_EQ(panel->GetLabel().getText(), SoftwareUpgradeComponent::kNoServerText);
    EXPECT_FALSE(panel->GetCheckButton().isVisible());
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UpgradePanel, FoundUpdateShowsItsDescriptionAndProceedAndTellsListeners)
{
    MakePanel();
    EXPECT_EQ(panel->getHeight(), SoftwareUpgradeComponent::kHeight);
    panel->CheckNow(true);
    // CheckNow returns while the check runs, so the test pumps messages until it ends.
    ASSERT_TRUE(ZTest::PumpUntil([&] { return !panel->IsChecking(); }, kWaitMs));
    ASSERT_EQ(server.Requests().size(), 1u);
    const auto form = server.Requests()[0].Form();
    EXPECT_EQ(server.Requests()[0].method, "POST");
    EXPECT_EQ(form.at("cmd"), "UpdateCheck");
    EXPECT_EQ(form.at("pkg"), "1");
    EXPECT_EQ(form.at("curver"), "4615");
    EXPECT_EQ(form.at("mode"), "1");
    EXPECT_EQ(form.at("plat"), ZVS_Upgrader::PlatformText().toStdString());

    EXPECT_EQ(panel->GetUpdateId(), kUpdateId);
    EXPECT_TRUE(panel->GetProceedButton().isVisible());
    EXPECT_FALSE(panel->GetCheckButton().isVisible());
    EXPECT_FALSE(panel->GetLabel().isVisible());
    EXPECT_TRUE(panel->GetDescription().isVisible());
    EXPECT_EQ(panel->GetDescription().GetPlainText(), "Version 1.3\nFaster");
    // A check from the button leaves the timer stopped.
    EXPECT_FALSE(panel->isTimerRunning());
    // The height grows after the check ends, so the test waits for it rather than reading it at
    // once.
    EXPECT_TRUE(ZTest::PumpUntil([&] { return panel->getHeight() == SoftwareUpgradeComponent::kExpandedHeight; }, kWaitMs));
    EXPECT_TRUE(ZTest::PumpUntil([&] { return changes == 1; }, kWaitMs));
    // The layout followed the new height.
    EXPECT_EQ(panel->GetProceedButton().getBounds().getCentreY(), SoftwareUpgradeComponent::kExpandedHeight - 30);
    EXPECT_EQ(panel->GetDescription().getBottom(), panel->GetProceedButton().getY() - 20);
}

TEST_F(UpgradePanel, NoUpdateShowsTheLabelThenTheButtonAndChecksAgainInFourHours)
{
    struct Case {
        const char* name;
        std::string reply;
    };
    for (const Case& c : {Case{"nothing to do", "ZVRE 0 none"}, Case{"not a reply", "<html>oops</html>"},
                          Case{"wrong layout", "ZVRE2 14 123"}}) {
        SCOPED_TRACE(c.name);
        checkReply = c.reply;
        MakePanel(true);
        EXPECT_EQ(panel->getTimerInterval(), SoftwareUpgradeComponent::kStartCheckMs);
        // True when no request came before the first tick. Starting with a check only arms the
        // timer.
        EXPECT_TRUE(server.Requests().empty() || c.name != std::string("nothing to do"));
        const size_t before = server.Requests().size();
        // The timer's first tick checks.
        panel->timerCallback();
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !panel->IsChecking(); }, kWaitMs));
        EXPECT_EQ(server.Requests().size(), before + 1);
        EXPECT_TRUE(panel->GetLabel().isVisible());
        EXPECT_EQ(panel->GetLabel().getText(), SoftwareUpgradeComponent::kNoUpdateText);
        EXPECT_FALSE(panel->GetProceedButton().isVisible());
        EXPECT_EQ(panel->getTimerInterval(), SoftwareUpgradeComponent::kNoUpdateShownMs);
        // Five seconds later the button is back, and the next check is due in four hours.
        panel->timerCallback();
        // The tick that brings the button back sends no request.
        EXPECT_EQ(server.Requests().size(), before + 1);
        EXPECT_FALSE(panel->GetLabel().isVisible());
        EXPECT_TRUE(panel->GetCheckButton().isVisible());
        EXPECT_EQ(panel->getTimerInterval(), SoftwareUpgradeComponent::kRecheckMs);
        EXPECT_EQ(changes, 0);
    }
}

TEST_F(UpgradePanel, TimerCheckThatFindsAnUpdateKeepsTheFourHourCycle)
{
    MakePanel(true);
    panel->timerCallback();
    ASSERT_TRUE(ZTest::PumpUntil([&] { return !panel->IsChecking(); }, kWaitMs));
    EXPECT_TRUE(panel->GetProceedButton().isVisible());
    EXPECT_FALSE(panel->GetCheckButton().isVisible());
    // A check from the timer that finds an update keeps the timer on kRecheckMs, whereas a check
    // from the button leaves it stopped.
    EXPECT_EQ(panel->getTimerInterval(), SoftwareUpgradeComponent::kRecheckMs);
    EXPECT_TRUE(ZTest::PumpUntil([&] { return changes == 1; }, kWaitMs));
}

TEST_F(UpgradePanel, ASilentOrTricklingServerNeverHoldsTheWindow)
{
    // Silent: the server answers only once the message thread itself has let it; a check waiting
    // on that thread would never see the reply.
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdCheck = true;
    }
    MakePanel();
    panel->CheckNow(true);
    // CheckNow must return while the server is still silent.
    EXPECT_TRUE(panel->IsChecking());
    // This callback runs only if the message thread keeps handling messages during the check. It
    // is the only thing that lets the server answer.
    juce::MessageManager::callAsync([this] {
        std::lock_guard<std::mutex> lock(mutex);
        holdCheck = false;
        checkHeld.notify_all();
    });
    ASSERT_TRUE(ZTest::PumpUntil([&] { return panel->GetProceedButton().isVisible(); }, kWaitMs));
    EXPECT_EQ(panel->GetDescription().GetPlainText(), "Version 1.3\nFaster");

    // Trickling: one byte every 50 ms, seconds for the reply; the window goes on meanwhile.
    checkChunkBytes = 1;
    checkChunkPauseMs = 50;
    MakePanel();
    panel->CheckNow(true);
    bool handledWhileChecking = false;
    // `handledWhileChecking` is set only if this message runs before the trickling reply is
    // complete.
    juce::MessageManager::callAsync([&] { handledWhileChecking = panel->IsChecking(); });
    ASSERT_TRUE(ZTest::PumpUntil([&] { return panel->GetProceedButton().isVisible(); }, kWaitMs));
    EXPECT_TRUE(handledWhileChecking);

    // A panel that goes while its server is silent goes at once, and its reply is dropped.
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdCheck = true;
    }
    checkChunkBytes = 0;
    MakePanel();
    panel->CheckNow(true);
    // The third request reaching the server guarantees the panel is about to be destroyed with a
    // check blocked in flight.
    ASSERT_TRUE(ZTest::PumpUntil([&] { return server.Requests().size() == 3; }, kWaitMs));
    // Destroying the panel must not wait for the held reply. The reply is released afterwards, and
    // the pump gives anything it posts a chance to run against the destroyed panel.
    panel.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdCheck = false;
        checkHeld.notify_all();
    }
    ZTest::PumpMessages(50);
}

TEST_F(UpgradePanel, APlainTextDescriptionShowsAsAParagraph)
{
    checkReply = "ZVRE2 14 123 New%20version";
    MakePanel();
    panel->CheckNow(true);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return panel->GetProceedButton().isVisible(); }, kWaitMs));
    EXPECT_EQ(panel->GetDescription().GetPlainText(), "New version");
    EXPECT_FALSE(panel->GetDescription().IsEmpty());
}

TEST_F(UpgradePanel, WithoutCheckAtStartNothingIsAskedUntilTheButton)
{
    MakePanel(false);
    // Without a check at start, the timer is not running and the pump sends no request.
    EXPECT_FALSE(panel->isTimerRunning());
    ZTest::PumpMessages(50);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UpgradePanel, ProceedDownloadsVerifiesUnpacksStartsTheInstallerAndQuits)
{
    ZELVOR_REQUIRE_DISPLAY();
    FindUpdate();
    Proceed();
    ASSERT_EQ(quits, 1) << panel->GetMessage().getText();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].getFileName(), "setup.sh");
    // Unpacked in a private folder made for this download.
    const juce::File folder = started[0].getParentDirectory().getParentDirectory();
    EXPECT_TRUE(folder.getFileName().startsWith(SoftwarePackage::kFolderPrefix));
    EXPECT_EQ(started[0].getParentDirectory().getChildFile("data/readme.txt").loadFileAsString(), "notes");
    // The marker program writes "started" once it runs, which shows a real process was started and
    // not just recorded.
    EXPECT_TRUE(ZTest::PumpUntil([&] { return marker.loadFileAsString().trim() == "started"; }, kWaitMs));

    // The package query names the update; the downloads are the package and its signature.
    const auto requests = server.Requests();
    // The requests come in order: the check, the "Get" query, the package and then its signature.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].Form().at("cmd"), "Get");
    EXPECT_EQ(requests[1].Form().at("id"), std::to_string(kUpdateId));
    EXPECT_EQ(requests[2].method + " " + requests[2].path, std::string("GET ") + kPackagePath);
    EXPECT_EQ(requests[3].path, std::string(kPackagePath) + ".sig");
}

// All cases share one panel. Each spoils the server's state, runs Proceed and checks the failure,
// then restores a good package. The final Proceed succeeding shows no failure left the panel
// stuck.
TEST_F(UpgradePanel, BadPackagesStartNothingAndThePanelCanTryAgain)
{
    ZELVOR_REQUIRE_DISPLAY();
    FindUpdate();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"bad signature", [&] { signature[5] ^= 1; }, "signature does not match"},
        {"signed by another key", [&] { signature = ZTest::SigningKey().Sign(package); }, "signature does not match"},
        // Cut off in the middle of a large package, and right after the first bytes. Whether the
        // break comes before or after the reply's headers have been taken is the scheduler's.
        {"truncated download",
         [&] {
             package = ZTest::MakeZip({ZTest::MarkerProgram(marker.getFullPathName().toStdString()),
                                       {"data.bin", std::string(512 * 1024, 'd'), 0100644}});
             signature = signer.Sign(package);
             // The announced length is the full size but half the body is sent, so the download
             // ends short.
             packageReply.announcedLength = package.size();
             packageReply.chunkBytes = 64 * 1024;
             packageReply.chunkPauseMs = 20;
             package.resize(package.size() / 2);
         },
         "cut off|broke off"},
        {"download broken off at once",
         [&] {
             // A 10-byte body against the full announced length breaks off almost at once.
             packageReply.announcedLength = package.size();
             package.resize(10);
         },
         "cut off|broke off"},
        {"entry outside the folder",
         [&] {
             package = ZTest::MakeZip({ZTest::MarkerProgram(marker.getFullPathName().toStdString()),
                                       {"../escaped.sh", "x", 0100755}});
             signature = signer.Sign(package);
         },
         "leaves the package's folder"},
        {"no package on the server", [&] { getReply = "ZVRE 3 none"; }, "no package"},
        {"package missing at its address", [&] { getReply = "ZVRE 15 pkg/other.zip"; }, "HTTP status 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            c.spoil();
        }
        Proceed();
        ExpectFailureSays(c.says);
        // If the "../" entry were followed out of a private folder under "tmp", this file would
        // appear in "tmp".
        EXPECT_FALSE(root.getChildFile("tmp/escaped.sh").exists());
        // The next attempt, with a good package, goes through.
        std::lock_guard<std::mutex> lock(mutex);
        getReply = "ZVRE 15 pkg/setup.zip";
        // Resets chunking and the announced length, so the next package is sent whole.
        packageReply = {};
        package = ZTest::MakeZip({ZTest::MarkerProgram(marker.getFullPathName().toStdString())});
        signature = signer.Sign(package);
    }
    Proceed();
    EXPECT_EQ(quits, 1) << panel->GetMessage().getText();
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(UpgradePanel, CancelledDownloadStartsNothing)
{
    ZELVOR_REQUIRE_DISPLAY();
    FindUpdate();
    {
        // Far more than the test waits for, sent slowly enough to stay alive.
        std::lock_guard<std::mutex> lock(mutex);
        package.resize(64 << 20, 'x');
        packageReply.chunkBytes = 8192;
        packageReply.chunkPauseMs = 50;
    }
    // Cancel is clicked only after the package's own request reached the server. That way the
    // cancellation hits the download and not the "Get" query.
    CancelClicker clicker(ZVS_Upgrader_PackageDownloadTask::kTitle, [&] {
        for (const auto& r : server.Requests())
            if (r.path == kPackagePath)
                return true;
        return false;
    });
    Proceed();
    EXPECT_TRUE(clicker.clicked);
    ExpectFailureSays("cancelled");
}

TEST_F(UpgradePanel, PackageWithoutAnExecutableFirstEntryIsShownAsAFolder)
{
    ZELVOR_REQUIRE_DISPLAY();
    // The first entry is not executable, so no program is chosen.
    SetPackage({{"readme.txt", "read me", 0100644}, {"setup.sh", "#!/bin/sh\n", 0100755}});
    FindUpdate();
    Proceed();
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(quits, 0);
    // Without a program, the unpacked folder is handed to the URL opener, and its path appears in
    // the panel's message.
    ASSERT_EQ(opened.size(), 1u);
    const juce::File folder = opened[0].getLocalFile();
    EXPECT_EQ(folder.getChildFile("readme.txt").loadFileAsString(), "read me");
    EXPECT_TRUE(panel->GetMessage().getText().contains(folder.getFullPathName()));
}

TEST_F(UpgradePanel, MissingKeySaysSoAndDownloadsNothing)
{
    ZELVOR_REQUIRE_DISPLAY();
    FindUpdate();
    // A key that does not parse must fail before any download.
    ManagerSettings::Set(SoftwarePackage::kPublicKey, juce::String("not a key"));
    Proceed();
    ExpectFailureSays("No valid key");
    // Only the check request was made. Neither the "Get" query nor the downloads were.
    EXPECT_EQ(server.Requests().size(), 1u);
}

} // namespace
