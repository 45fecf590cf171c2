/*
 * Lays out and feeds the Support tab. The constructor creates the cache folder and shows the
 * no-information text. LoadNews shows the cached copy unless a fresh page is already up, then
 * starts a single background fetch whose reply reaches the view through OnNewsReply. A component
 * listener keeps the update group sized to its panel and the links under it. The blink handler
 * follows whether the panel's proceed button is visible.
 */
#include "manager/tabs/support/TabSupport.h"

#include "manager/shell/MarkupText.h"
#include "manager/tabs/support/SupportLinks.h"

TabSupport::SoftUpg::SoftUpg(bool checkAtStart, int mode)
    : juce::GroupComponent({}, kUpdateGroupTitle), panel(checkAtStart, mode)
{
    addAndMakeVisible(panel);
    // The group starts at its panel's size; componentMovedOrResized keeps it there.
    setSize(panel.getWidth(), panel.getHeight());
}

TabSupport::TabSupport(bool checkAtStart, int mode)
    : cacheFolder(juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile(kCacheFolderName)),
      softUpg(checkAtStart, mode)
{
    // The folder is created up front so the news view can read and store its cached page there.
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
    // The panel outlives this body as a member, so both registrations are dropped before the tab
    // is half destroyed.
    softUpg.panel.removeComponentListener(this);
    softUpg.panel.removeChangeListener(this);
}

void TabSupport::SetBlinkHandler(std::function<void(bool)> handler)
{
    blink = std::move(handler);
    // Removing before adding keeps a single registration when the handler is set again.
    softUpg.panel.removeChangeListener(this);
    softUpg.panel.addChangeListener(this);
    // Called directly so the new handler learns the current state at once, not only on the next
    // change.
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
    // Once a fresh page is shown, later calls do not put the older cached copy back over it.
    if (!freshNews)
        ShowCachedNews(width);
    // A fetch already running counts as asking; no second one is started.
    if (newsFetch.IsBusy())
        return true;
    // Trailing slashes are trimmed, so a server set with a final slash still gives one slash
    // before the path.
    const juce::String server = ManagerSettings::Get(SupportLinks::kNewsServer).trim().trimCharactersAtEnd("/");
    // Without a server only the cached copy or the no-information text remains.
    if (server.isEmpty())
        return false;
    BackgroundFetch::Request request;
    request.url = juce::URL(server + SupportLinks::kNewsPath);
    request.connectTimeoutMs = HTMLView::kUrlTimeoutMs;
    request.maxBytes = size_t(HTMLView::kMaxUrlBytes);
    const juce::URL url = request.url;
    // The reply callback uses this tab; newsFetch is the last member declared, so it is destroyed
    // before the view and folder the callback touches.
    return newsFetch.Start(request, [this, url](const BackgroundFetch::Reply& reply) { OnNewsReply(url, reply); });
}

void TabSupport::OnNewsReply(const juce::URL& url, const BackgroundFetch::Reply& reply)
{
    // A server's error page is not the page asked for.
    if (!reply.connected || reply.tooLong || reply.status >= 400)
        return;
    // Fresh is set only when the view accepts the text; a rejected reply leaves the current
    // content.
    if (news.AcceptUrlText(cacheFolder, url, MarkupText::TextFromBytes(reply.body.getData(), reply.body.getSize()), news.getWidth() - HTMLView::kScrollBarAllowance))
        freshNews = true;
}

void TabSupport::ShowCachedNews(int width)
{
    const juce::File cached = cacheFolder.getChildFile(SupportLinks::kNewsCacheFile);
    // A missing cache file leaves whatever is shown.
    if (cached.existsAsFile() && !news.LoadFile(cached, width)) {
        // A copy that cannot be shown is dropped, so that the next start does not meet it again.
        cached.deleteFile();
        news.SetHtml(kNoInformationText, width);
    }
}

void TabSupport::resized()
{
    // The group's left edge is kGroupRightOffset from the right. At width 1000 the group is at x
    // 692, and the news spans x 8 with width 692 - 16 = 676.
    softUpg.setTopLeftPosition(getWidth() - kGroupRightOffset, kMargin);
    news.setBounds(kMargin, kMargin, softUpg.getX() - 2 * kMargin, getHeight() - kNewsBottomMargin);
    PlaceLinks();
}

void TabSupport::componentMovedOrResized(juce::Component& component, bool, bool wasResized)
{
    // Only a size change of the panel matters; moves and other components are ignored.
    if (&component != &softUpg.panel || !wasResized)
        return;
    softUpg.setSize(softUpg.panel.getWidth(), softUpg.panel.getHeight());
    PlaceLinks();
}

void TabSupport::PlaceLinks()
{
    // The links keep their own height and take the group's x and width, kMargin below it.
    links.setBounds(softUpg.getX(), softUpg.getBottom() + kMargin, softUpg.getWidth(), links.getHeight());
}
