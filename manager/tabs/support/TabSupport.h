#pragma once
// The content of the main component's "Support" tab: the news page on the left, on the right the
// software-update group with the upgrade panel and, under it, the useful links. The tab blinks
// while the panel offers an update to install. The news page is fetched on a thread of its own:
// the cached copy shows meanwhile, and the fresh page replaces it when it comes. Message thread
// only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "manager/tabs/support/UsefulLinks.h"
#include "manager/upgrade/software/SoftwareUpgradeComponent.h"
#include "manager/widgets/HTMLView.h"

class TabSupport : public juce::Component, public juce::ChangeListener, private juce::ComponentListener {
public:
    static constexpr const char* kTabName = "Support";
    static constexpr const char* kCacheFolderName = "Zelvor";
    static constexpr const char* kNoInformationText =
        "<html><h2><b>No information available.</b></h2><h2>Please ensure that a connection to internet is "
        "available.</h2></html>";
    static constexpr const char* kUpdateGroupTitle = "Software update|Current: 1.2(7)";
    static constexpr int kGroupRightOffset = 308;
    static constexpr int kMargin = 8;
    static constexpr int kNewsBottomMargin = 4;

    class SoftUpg : public juce::GroupComponent {
    public:
        SoftUpg(bool checkAtStart, int mode);
        SoftwareUpgradeComponent panel;
    };

    // checkAtStart: the "Startup_CheckUpdate" setting; mode: 0 when testing upgrades, else 1.
    TabSupport(bool checkAtStart, int mode);
    ~TabSupport() override;

    // Where the tab's owner hears that the tab should blink or stop; called once at once.
    void SetBlinkHandler(std::function<void(bool)> handler);

    // Shows the cached copy of the news page (a copy that cannot be shown is dropped), and asks the
    // news server for the page, which replaces it when it comes; true when the server is asked
    // (also when it is being asked already).
    bool LoadNews();
    // The news page from the server is shown.
    bool HasFreshNews() const { return freshNews; }
    bool IsFetchingNews() const { return newsFetch.IsBusy(); }

    juce::File GetCacheFolder() const { return cacheFolder; }
    HTMLView& GetNews() { return news; }
    UsefulLinks& GetLinks() { return links; }
    SoftUpg& GetUpdateGroup() { return softUpg; }
    SoftwareUpgradeComponent& GetUpgradePanel() { return softUpg.panel; }

    void resized() override;
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;

private:
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;
    void PlaceLinks();
    void ShowCachedNews(int width);
    void OnNewsReply(const juce::URL& url, const BackgroundFetch::Reply& reply);

    juce::File cacheFolder;
    HTMLView news;
    UsefulLinks links;
    SoftUpg softUpg;
    std::function<void(bool)> blink;
    bool freshNews = false;
    BackgroundFetch newsFetch{"News fetch"};

    JUCE_DECLARE_NON_COPYABLE(TabSupport)
};
