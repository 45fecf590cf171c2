#include "manager/tabs/support/TabSupport.h"

#include "manager/tabs/support/SupportLinks.h"

TabSupport::SoftUpg::SoftUpg(bool checkAtStart, int mode)
    : juce::GroupComponent({}, kUpdateGroupTitle), panel(checkAtStart, mode)
{
    addAndMakeVisible(panel);
    setSize(panel.getWidth(), panel.getHeight());
}

TabSupport::TabSupport(bool checkAtStart, int mode)
    : cacheFolder(juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile(kCacheFolderName)),
      softUpg(checkAtStart, mode)
{
    cacheFolder.createDirectory();
    addAndMakeVisible(news);
    addAndMakeVisible(softUpg);
    addAndMakeVisible(links);
    news.SetHtml(kNoInformationText, news.getWidth() - HTMLView::kScrollBarAllowance);
    // The group follows the panel's size (it grows when an update is shown).
    softUpg.panel.addComponentListener(this);
}

TabSupport::~TabSupport()
{
    softUpg.panel.removeComponentListener(this);
    softUpg.panel.removeChangeListener(this);
}

void TabSupport::SetBlinkHandler(std::function<void(bool)> handler)
{
    blink = std::move(handler);
    softUpg.panel.removeChangeListener(this);
    softUpg.panel.addChangeListener(this);
    changeListenerCallback(&softUpg.panel);
}

void TabSupport::changeListenerCallback(juce::ChangeBroadcaster*)
{
    if (blink)
        blink(softUpg.panel.GetProceedButton().isVisible());
}

bool TabSupport::LoadNews()
{
    const int width = news.getWidth() - HTMLView::kScrollBarAllowance;
    const juce::String server = ManagerSettings::Get(SupportLinks::kNewsServer).trim().trimCharactersAtEnd("/");
    if (server.isNotEmpty()) {
        const juce::URL url(server + SupportLinks::kNewsPath);
        // A short look first, so that a missing connection costs little.
        std::unique_ptr<juce::InputStream> probe = url.createInputStream(
            juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress).withConnectionTimeoutMs(kNewsOpenTimeoutMs));
        const bool reachable = probe != nullptr;
        probe.reset();
        if (reachable && news.LoadUrl(cacheFolder, url, width))
            return true;
    }
    const juce::File cached = cacheFolder.getChildFile(SupportLinks::kNewsCacheFile);
    if (cached.existsAsFile())
        news.LoadFile(cached, width);
    return false;
}

void TabSupport::resized()
{
    softUpg.setTopLeftPosition(getWidth() - kGroupRightOffset, kMargin);
    news.setBounds(kMargin, kMargin, softUpg.getX() - 2 * kMargin, getHeight() - kNewsBottomMargin);
    PlaceLinks();
}

void TabSupport::componentMovedOrResized(juce::Component& component, bool, bool wasResized)
{
    if (&component != &softUpg.panel || !wasResized)
        return;
    softUpg.setSize(softUpg.panel.getWidth(), softUpg.panel.getHeight());
    PlaceLinks();
}

void TabSupport::PlaceLinks()
{
    links.setBounds(softUpg.getX(), softUpg.getBottom() + kMargin, softUpg.getWidth(), links.getHeight());
}
