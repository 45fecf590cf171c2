/*
 * The panel has two states. Compact shows the check button, or a status label in the same place;
 * expanded shows the update's description and Proceed. A check goes CheckNow → BackgroundFetch →
 * OnCheckReply, which either shows the no-update label through ShowNoUpdate or stores updateId and
 * animates to the expanded height for Install to use. One timer serves both scheduled checks and
 * the end of the label's display, told apart by whether the label is visible. Every failure in
 * Install passes through Fail, which removes the private folder once one exists.
 */
#include "manager/upgrade/software/SoftwareUpgradeComponent.h"

#include "manager/shell/MarkupText.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "manager/widgets/ExternalLaunch.h"
#include "manager/widgets/Palette.h"

namespace {

constexpr float kStyleFontHeight = 14.0f;
constexpr float kStyleTitleHeight = 15.0f;
constexpr float kStyleListIndent = 16.0f;
constexpr float kStyleRootMargin = 8.0f;
constexpr float kStyleRunMargin = 4.0f;
constexpr int kViewInset = 10;
constexpr int kViewTop = 20;
constexpr int kViewGapAboveButton = 40;
constexpr int kMessageGap = 2;
constexpr int kMessageHeight = 16;
constexpr float kMessageFontHeight = 13.0f;

} // namespace

void SoftwareUpgradeComponent::SoftwareUpgradeComponentHTMLStyle::Apply(HTMLView::Item& item) const
{
    // Every item is first reset to plain light text with no margins, so each kind sets only what
    // differs.
    item.font = juce::Font(kStyleFontHeight);
    item.colour = Palette::kLightText;
    item.marginTop = item.marginLeft = item.marginRight = item.marginBottom = 0;
    switch (item.kind) {
    case HTMLView::kH1:
        item.font = juce::Font(kStyleTitleHeight, juce::Font::bold);
        item.colour = Palette::kHighlight;
        break;
    case HTMLView::kH2:
        item.font = juce::Font(kStyleFontHeight, juce::Font::italic);
        break;
    case HTMLView::kUl:
    case HTMLView::kLi:
        item.marginLeft = kStyleListIndent;
        break;
    case HTMLView::kRoot:
        item.marginTop = item.marginLeft = item.marginRight = item.marginBottom = kStyleRootMargin;
        break;
    case HTMLView::kTextRun:
        item.marginTop = item.marginBottom = kStyleRunMargin;
        break;
    default:
        break;
    }
}

SoftwareUpgradeComponent::SoftwareUpgradeComponent(bool checkAtStart, int m)
    : mode(m),
      checkButton(kCheckText, kCheckTooltip, 0, kButtonWidth, kButtonHeight),
      description(std::make_unique<SoftwareUpgradeComponentHTMLStyle>()),
      proceedButton(kProceedText, kProceedTooltip, 0, kButtonWidth, kButtonHeight),
      backgroundColour(Palette::kDarkPanel)
{
    checkButton.addListener(this);
    addAndMakeVisible(checkButton);
    label.setText(kNoUpdateText, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, Palette::kLightText);
    label.setJustificationType(juce::Justification::centred);
    // Only the check button starts visible; the label, description, Proceed and message are added
    // hidden.
    addChildComponent(label);
    addChildComponent(description);
    proceedButton.addListener(this);
    addChildComponent(proceedButton);
    message.setColour(juce::Label::textColourId, Palette::kOrange);
    message.setFont(juce::Font(kMessageFontHeight));
    message.setJustificationType(juce::Justification::centred);
    message.setMinimumHorizontalScale(0.5f);
    addChildComponent(message);
    setSize(kWidth, kHeight);
    if (checkAtStart)
        startTimer(kStartCheckMs);
}

SoftwareUpgradeComponent::~SoftwareUpgradeComponent()
{
    // The expand animation holds this component, so it is cancelled first. check, the last member,
    // is destroyed before the widgets and clears its flag, so a queued reply never reaches
    // OnCheckReply.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(this, false);
    stopTimer();
}

void SoftwareUpgradeComponent::SetBackground(bool on, juce::Colour colour)
{
    background = on;
    backgroundColour = colour;
    repaint();
}

void SoftwareUpgradeComponent::CheckNow(bool fromButton)
{
    juce::ignoreUnused(fromButton);
    // Stopping the timer keeps a scheduled check from firing while this one runs; ShowNoUpdate or
    // timerCallback starts it again.
    stopTimer();
    message.setVisible(false);
    if (check.IsBusy())
        return;
    // The setting is read at each check, so a server entered in the settings takes effect without
    // a restart.
    const juce::String server = ManagerSettings::Get(SoftwarePackage::kServerAddress).trim();
    if (server.isEmpty()) {
        ShowNoUpdate(kNoServerText);
        return;
    }
    const ZVS_Upgrader upgrader(server);
    BackgroundFetch::Request request;
    request.url = upgrader.UpdateCheckUrl(kPackage, kCurrentVersion, mode);
    request.post = true;
    request.connectTimeoutMs = ZVS_Common::kRequestTimeoutMs;
    request.maxBytes = ZVS_Common::kMaxReplyBytes;
    check.Start(request, [this](const BackgroundFetch::Reply& reply) { OnCheckReply(reply); });
}

void SoftwareUpgradeComponent::OnCheckReply(const BackgroundFetch::Reply& reply)
{
    juce::String error;
    const ZVS_Result result = ZVS_Upgrader::ReadReply(reply, error);
    // An unreachable server, an overlong or unreadable reply, and any code but 14 all end here
    // with the no-update text; error is not shown.
    if (result.code != ZVS_Reply::kCodeUpdateExists) {
        ShowNoUpdate(kNoUpdateText);
        return;
    }
    updateId = result.argument;
    checkButton.setVisible(false);
    label.setVisible(false);
    proceedButton.setVisible(true);
    description.SetHtml(MarkupText::TextFromBytes(result.text.data(), result.text.size()),
                        description.getWidth() - HTMLView::kScrollBarAllowance);
    description.setVisible(true);
    // Grows the panel to 300 pixels over 200 ms; resized then gives the description the room above
    // Proceed. The change message tells listeners that an update was found.
    juce::Desktop::getInstance().getAnimator().animateComponent(this, getBounds().withHeight(kExpandedHeight), 1.0f,
                                                                kExpandMs, false, 1.0, 1.0);
    sendChangeMessage();
}

void SoftwareUpgradeComponent::ShowNoUpdate(const juce::String& text)
{
    checkButton.setVisible(false);
    description.setVisible(false);
    proceedButton.setVisible(false);
    label.setText(text, juce::dontSendNotification);
    label.setVisible(true);
    // The label sits where the button was; timerCallback hides it after five seconds and brings
    // the button back.
    startTimer(kNoUpdateShownMs);
}

void SoftwareUpgradeComponent::Install()
{
    message.setVisible(false);
    const juce::String server = ManagerSettings::Get(SoftwarePackage::kServerAddress).trim();
    if (server.isEmpty()) {
        Fail(kNoServerText, {});
        return;
    }
    SoftwarePackage::PublicKey key{};
    // The key is checked before anything is downloaded, so nothing is fetched that could not be
    // verified.
    if (!SoftwarePackage::ParsePublicKey(ManagerSettings::Get(SoftwarePackage::kPublicKey), key)) {
        Fail("No valid key for checking upgrades is configured: the package is not installed.", {});
        return;
    }
    juce::String error;
    const juce::File folder = SoftwarePackage::CreatePrivateFolder(error);
    if (folder == juce::File()) {
        Fail(error, {});
        return;
    }
    const juce::File package = folder.getChildFile(SoftwarePackage::kPackageFileName);
    const juce::File signature = folder.getChildFile(SoftwarePackage::kSignatureFileName);
    ZVS_Upgrader upgrader(server);
    if (!upgrader.DownloadPackage(updateId, package, signature)) {
        Fail(upgrader.GetLastError().isNotEmpty() ? upgrader.GetLastError()
                                                  : juce::String("The package could not be downloaded."),
             folder);
        return;
    }
    // The signature is checked before Unpack opens the zip, so no zip is parsed unless key signed
    // it.
    juce::Result r = SoftwarePackage::VerifySignature(package, signature, key);
    if (r.failed()) {
        Fail(r.getErrorMessage(), folder);
        return;
    }
    const juce::File unpacked = folder.getChildFile(SoftwarePackage::kUnpackFolderName);
    juce::File program;
    r = SoftwarePackage::Unpack(package, unpacked, program);
    if (r.failed()) {
        Fail(r.getErrorMessage(), folder);
        return;
    }
    package.deleteFile();
    signature.deleteFile();
    if (program == juce::File()) {
        // Not a program this system can start: the user takes it from there.
        ExternalLaunch::ShowFolder(unpacked);
        // Here the folder is kept rather than removed, since the user takes the files from it.
        message.setText("The package has no installer to start here; its files are in " + unpacked.getFullPathName() +
                            ".",
                        juce::dontSendNotification);
        message.setVisible(true);
        return;
    }
    if (!ExternalLaunch::StartProcess(program, unpacked)) {
        Fail("The installer " + program.getFileName() + " could not be started: nothing was installed.", folder);
        return;
    }
    // The manager asks to quit only after the installer has started.
    ExternalLaunch::RequestQuit();
}

void SoftwareUpgradeComponent::Fail(const juce::String& text, const juce::File& privateFolder)
{
    // An empty File means no folder has been made yet, as when the server or key is missing.
    if (privateFolder != juce::File())
        privateFolder.deleteRecursively();
    message.setText(text, juce::dontSendNotification);
    message.setVisible(true);
}

void SoftwareUpgradeComponent::resized()
{
    // At 300 by 80: x = 50 and y = 80 - 30 - 10 = 40, so the button spans 40 to 60 and the message
    // 62 to 78; the description's height, 40 - 40, is clamped at 0. At 300 by 300 the button sits
    // at 260 and the description runs from 20 to 240.
    const int x = (getWidth() - kButtonWidth) / 2;
    const int y = getHeight() - kButtonCentreFromBottom - kButtonHeight / 2;
    checkButton.setBounds(x, y, kButtonWidth, kButtonHeight);
    proceedButton.setBounds(x, y, kButtonWidth, kButtonHeight);
    label.setBounds(checkButton.getBounds());
    // This uses proceedButton's new bounds, so it must follow the setBounds above.
    description.setBounds(kViewInset, kViewTop, getWidth() - 2 * kViewInset,
                          juce::jmax(0, proceedButton.getY() - kViewGapAboveButton));
    message.setBounds(kViewInset, proceedButton.getBottom() + kMessageGap, getWidth() - 2 * kViewInset, kMessageHeight);
}

void SoftwareUpgradeComponent::paint(juce::Graphics& g)
{
    if (!background)
        return;
    g.setColour(backgroundColour);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), kCornerRadius);
}

void SoftwareUpgradeComponent::timerCallback()
{
    if (!label.isVisible()) {
        // The next check is due in four hours, whatever this one finds; when it finds nothing, the
        // label stays for its time and this timer then brings the button back.
        CheckNow(false);
        // With no server configured, CheckNow has already shown the label and set its own
        // five-second timer, which this recheck must not replace.
        if (!label.isVisible())
            startTimer(kRecheckMs);
        return;
    }
    // The label's time is up. The button returns unless an update's description is showing, and
    // the next check is due in four hours.
    label.setVisible(false);
    if (!description.isVisible())
        checkButton.setVisible(true);
    startTimer(kRecheckMs);
}

void SoftwareUpgradeComponent::buttonClicked(juce::Button* button)
{
    if (button == &checkButton)
        CheckNow(true);
    else if (button == &proceedButton)
        Install();
}
