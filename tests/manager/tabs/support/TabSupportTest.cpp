// The Support tab: where the news comes from (server, cached copy, fallback text), the layout
// that follows the upgrade panel, the blinking while an update waits, and the links and social
// buttons, which open their addresses through the URL launcher.
#include <gtest/gtest.h>

#include <condition_variable>

#include "manager/guisupport/GuiTest.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/tabs/support/SocialNetworkButtons.h"
#include "manager/tabs/support/SupportLinks.h"
#include "manager/tabs/support/TabSupport.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "manager/widgets/ExternalLaunch.h"
#include "support/LocalHttpServer.h"
#include "support/TempRoot.h"

namespace {

using ZTest::LocalHttpServer;

// The text the news view shows when neither the server nor a cached copy gives a page; several
// cases compare against it exactly.
constexpr const char* kNoInformation = "No information available.\nPlease ensure that a connection to internet is available.";

class SupportTab : public ::testing::Test {
protected:
    // HOME points at a temporary folder before the settings open, so the settings and news cache
    // the tab writes land there, and the destructor puts the old value back.
    SupportTab()
    {
        if (const char* home = std::getenv("HOME"))
            m_previousHome = home;
        setenv("HOME", m_home.path().c_str(), 1);
        ManagerSettings::Open();
        // The server answers the news path with news and any other path with upgradeReply; both
        // are read under mutex because the server thread serves them while the test thread may
        // change them.
        EXPECT_TRUE(server.Start([this](const LocalHttpServer::Request& r) {
            std::lock_guard<std::mutex> lock(mutex);
            LocalHttpServer::Reply reply;
            reply.body = r.path == SupportLinks::kNewsPath ? news : upgradeReply;
            return reply;
        }));
    }
    // Teardown runs in reverse order of setup: the tab first, then the server, the settings and
    // finally HOME.
    ~SupportTab() override
    {
        tab.reset();
        server.Stop();
        ManagerSettings::Close();
        setenv("HOME", m_previousHome.c_str(), 1);
    }
    // The 900 by 600 size is what the layout test's expected bounds are computed from.
    void Make()
    {
        tab = std::make_unique<TabSupport>(false, 1);
        tab->setSize(900, 600);
    }
    // An empty path gives the server's base address; the request check in the first test shows
    // that the tab asks for SupportLinks::kNewsPath on it.
    void UseNewsServer() { ManagerSettings::Set(SupportLinks::kNewsServer, juce::String(server.Url(""))); }
    // The cached copy is news.htm in the tab's cache folder; tests write, delete and read it
    // directly.
    juce::File Cached() const { return tab->GetCacheFolder().getChildFile("news.htm"); }

    ZTest::TempRoot m_home;
    std::string m_previousHome;
    std::mutex mutex;
    std::string news = "<html><h1>Zelvor news</h1><p>Release</p></html>";
    std::string upgradeReply = "ZVRE 0 none";
    LocalHttpServer server;
    std::unique_ptr<TabSupport> tab;
    std::vector<juce::URL> opened;
    // Every link and button click lands in opened instead of a browser, and returning true reports
    // the launch as done.
    ExternalLaunch::ScopedUrlOpener opener{[this](const juce::URL& url) {
        opened.push_back(url);
        return true;
    }};
};

TEST_F(SupportTab, NewsComesFromTheServerAndIsCached)
{
    UseNewsServer();
    Make();
    EXPECT_TRUE(tab->GetCacheFolder().isDirectory());
    // Before LoadNews the view holds only the no-information text, even with a server set.
    EXPECT_EQ(tab->GetNews().GetPlainText(), kNoInformation);
    ASSERT_TRUE(tab->LoadNews());
    // The page arrives after LoadNews has returned, so the test pumps the message loop until
    // HasFreshNews.
    ASSERT_TRUE(ZTest::PumpUntil([&] { return tab->HasFreshNews(); }, 20000));
    EXPECT_EQ(tab->GetNews().GetPlainText(), "Zelvor news\nRelease");
    EXPECT_EQ(Cached().loadFileAsString().toStdString(), news);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].path, SupportLinks::kNewsPath);
}

TEST_F(SupportTab, WithoutNewsTheCachedCopyOrTheNoInformationTextShows)
{
    struct Case {
        const char* name;
        bool server;     // a news server is set (it answers with a not-found page)
        bool cached;     // a cached copy exists
        const char* shows;
    };
    const Case cases[] = {
        {"no server, no copy", false, false, kNoInformation},
        {"no server, a copy", false, true, "Old news"},
        {"not-found page, a copy", true, true, "Old news"},
        {"not-found page, no copy", true, false, kNoInformation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty server setting the loop's last check expects no request at all.
        ManagerSettings::Set(SupportLinks::kNewsServer, c.server ? juce::String(server.Url("")) : juce::String());
        // Whatever server is set answers only with this not-found page.
        news = "<html><h1>404 - File or directory not found.</h1></html>";
        Make();
        Cached().deleteFile();
        if (c.cached)
            Cached().replaceWithText("<html><p>Old news</p></html>");
        // LoadNews returns whether a fetch was started, which here is exactly whether a server is
        // set.
        EXPECT_EQ(tab->LoadNews(), c.server);
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !tab->IsFetchingNews(); }, 20000));
        EXPECT_FALSE(tab->HasFreshNews());
        EXPECT_EQ(tab->GetNews().GetPlainText(), c.shows);
        // The not-found page never replaces the copy.
        EXPECT_EQ(Cached().existsAsFile(), c.cached);
        if (c.cached) {
            EXPECT_EQ(Cached().loadFileAsString(), "<html><p>Old news</p></html>");
        }
        EXPECT_EQ(server.Requests().empty(), !c.server);
        tab.reset();
    }
}

TEST_F(SupportTab, ACachedPageThatCannotBeShownIsDropped)
{
    Make();
    std::string deep;
    // 40000 opening tags make a page too deep to show, and the second page never closes its tags;
    // each must be deleted rather than shown.
    for (int i = 0; i < 40000; ++i)
        deep += "<p>";
    for (const std::string& bad : {"<html>" + deep, std::string("<html><p>cut off")}) {
        Cached().replaceWithText(juce::String(bad));
        // With no server set LoadNews returns false, and the unshowable copy is deleted and
        // replaced in the view by the no-information text.
        EXPECT_FALSE(tab->LoadNews());
        EXPECT_FALSE(Cached().exists());
        EXPECT_EQ(tab->GetNews().GetPlainText(), kNoInformation);
    }
}

TEST_F(SupportTab, ASilentNewsServerNeverHoldsTheWindow)
{
    // The server answers only once the message thread itself has let it.
    std::mutex holdLock;
    std::condition_variable held;
    bool hold = true;
    LocalHttpServer silent;
    // The handler blocks for up to 60 seconds until hold is cleared, so the fetch stays pending
    // while the test checks the window.
    ASSERT_TRUE(silent.Start([&](const LocalHttpServer::Request&) {
        std::unique_lock<std::mutex> lock(holdLock);
        held.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
        LocalHttpServer::Reply reply;
        reply.body = "<html><p>Fresh</p></html>";
        return reply;
    }));
    ManagerSettings::Set(SupportLinks::kNewsServer, juce::String(silent.Url("")));
    Make();
    Cached().replaceWithText("<html><p>Old news</p></html>");
    ASSERT_TRUE(tab->LoadNews());
    // The cached copy shows at once, while the server says nothing.
    EXPECT_EQ(tab->GetNews().GetPlainText(), "Old news");
    EXPECT_TRUE(tab->IsFetchingNews());
    // hold is cleared only from a message-thread callback, so the server can answer only once the
    // message loop runs freely again, here inside PumpUntil.
    juce::MessageManager::callAsync([&] {
        std::lock_guard<std::mutex> lock(holdLock);
        hold = false;
        held.notify_all();
    });
    ASSERT_TRUE(ZTest::PumpUntil([&] { return tab->HasFreshNews(); }, 20000));
    EXPECT_EQ(tab->GetNews().GetPlainText(), "Fresh");
    EXPECT_EQ(Cached().loadFileAsString(), "<html><p>Fresh</p></html>");
    // The tab is reset before silent stops, since silent belongs to this test alone.
    tab.reset();
    silent.Stop();
}

TEST_F(SupportTab, GroupsFollowTheUpgradePanelAndTheTabBlinksWhileAnUpdateWaits)
{
    // The upgrade check goes to the same local server, which answers paths other than the news
    // path with upgradeReply.
    ManagerSettings::Set(SoftwarePackage::kServerAddress, juce::String(server.Url("/Upgrader.ashx")));
    Make();
    std::vector<bool> blinks;
    tab->SetBlinkHandler([&](bool on) { blinks.push_back(on); });
    // Setting the handler reports the current state at once: not blinking.
    ASSERT_EQ(blinks, std::vector<bool>{false});

    TabSupport::SoftUpg& group = tab->GetUpdateGroup();
    EXPECT_EQ(group.getText(), "Software update|Current: 1.2(7)");
    // Trace at 900 by 600: the group is 300 wide with an 8-pixel margin, so x = 900 - 300 - 8 =
    // 592; the news runs from 8 to 8 pixels short of the group, width 592 - 16 = 576; the links
    // sit 8 below the group.
    EXPECT_EQ(group.getBounds(), juce::Rectangle<int>(900 - 308, 8, 300, 80));
    EXPECT_EQ(tab->GetNews().getBounds(), juce::Rectangle<int>(8, 8, group.getX() - 16, 600 - 4));
    EXPECT_EQ(tab->GetLinks().getBounds(), juce::Rectangle<int>(group.getX(), group.getBottom() + 8, 300, 200));

    // After this reply the check makes the group grow to its expanded height, the links follow it
    // to stay 8 below, and the blink handler is called a second time, with true.
    upgradeReply = "ZVRE2 14 8 %3Cp%3ENew%3C/p%3E";
    tab->GetUpgradePanel().CheckNow(true);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return group.getHeight() == SoftwareUpgradeComponent::kExpandedHeight; }, 20000));
    EXPECT_EQ(tab->GetLinks().getY(), group.getBottom() + 8);
    ASSERT_TRUE(ZTest::PumpUntil([&] { return blinks.size() == 2; }, 20000));
    EXPECT_TRUE(blinks[1]);
}

TEST_F(SupportTab, UsefulLinksOpenTheirAddressesAndLineUpTheirDescriptions)
{
    UsefulLinks links;
    EXPECT_EQ(links.getText(), "Useful internet links");
    EXPECT_EQ(links.getWidth(), 200);
    EXPECT_EQ(links.getHeight(), 200);
    const struct {
        const char* caption;
        const char* description;
        const char* address;
    } rows[] = {
        {"> Forum", "to signal an issue, suggest new features, get help...", SupportLinks::kForum},
        {"> Facebook page", "Like! it to stay informed about Zelvor news.", SupportLinks::kFacebook},
        {"> Youtube", "technical and presentation videos related to Zelvor.", SupportLinks::kYoutube},
    };
    ASSERT_EQ(links.GetNumRows(), 3);
    // Every description starts at the same x, set by the widest link: x = widest + 18 and width =
    // 200 - widest - 28, which ends each at 190 and leaves a 10-pixel right margin.
    int widest = 0;
    for (int i = 0; i < 3; ++i)
        widest = std::max(widest, links.GetLink(i).getWidth());
    // The first link sits at y 20; each next one starts 8 pixels below the rounded-up bottom of
    // the previous row's description.
    int y = 20;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].caption);
        UsefulLinks::Link& link = links.GetLink(i);
        EXPECT_EQ(link.getButtonText(), rows[i].caption);
        EXPECT_EQ(links.GetRow(i).description.getText(), rows[i].description);
        EXPECT_EQ(link.getPosition(), juce::Point<int>(10, y));
        EXPECT_EQ(link.getHeight(), 20);
        const juce::Rectangle<float> area = links.GetRow(i).descriptionArea;
        EXPECT_EQ(area.getX(), float(widest + 18));
        EXPECT_EQ(area.getWidth(), float(200 - widest - 28));
        // The narrow group wraps the descriptions.
        EXPECT_GT(links.GetRow(i).layout.getNumLines(), 1);
        y = int(std::ceil(area.getBottom())) + 8;

        opened.clear();
        link.triggerClick();
        // The click reaches the opener through the message loop, hence the pump.
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !opened.empty(); }));
        EXPECT_EQ(opened[0].toString(true), juce::URL(rows[i].address).toString(true));
    }
}

TEST_F(SupportTab, SocialButtonsOpenTheirPagesAndCarryTheirImages)
{
    SocialNetworkButtons buttons;
    // Two 32-pixel buttons with a 4-pixel gap: the second starts at 36, and the row is 68 wide.
    EXPECT_EQ(buttons.getBounds().getWidth(), 68);
    EXPECT_EQ(buttons.getBounds().getHeight(), 32);
    // At rest the image is drawn inside the inset: the border stays clear, the middle is painted.
    juce::Image shot = buttons.createComponentSnapshot(buttons.getLocalBounds(), true, 1.0f);
    // Pixel (2, 16) lies in the 6-pixel inset, while (16, 16) is in the middle of the first
    // button's 20 by 20 image.
    EXPECT_EQ(shot.getPixelAt(2, 16).getAlpha(), 0);
    EXPECT_GT(shot.getPixelAt(16, 16).getAlpha(), 200);
    const char* pages[] = {SupportLinks::kFacebook, SupportLinks::kGooglePlus};
    for (int i = 0; i < SocialNetworkButtons::kNumButtons; ++i) {
        SCOPED_TRACE(i);
        SocialNetworkButtons::_SNB& b = buttons.GetButton(i);
        EXPECT_EQ(b.GetIndex(), i);
        EXPECT_EQ(b.getBounds(), juce::Rectangle<int>(i == 0 ? 0 : 36, 0, 32, 32));
        // The image fills the button less its 6-pixel inset.
        EXPECT_EQ(b.GetImage().getWidth(), 20);
        EXPECT_EQ(b.GetImage().getHeight(), 20);
        opened.clear();
        b.triggerClick();
        ASSERT_TRUE(ZTest::PumpUntil([&] { return !opened.empty(); }));
        // Each click opens exactly one address.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].toString(true), juce::URL(pages[i]).toString(true));
    }
}

} // namespace
