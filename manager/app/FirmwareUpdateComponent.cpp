/*
 * Watches the boot-loader manager for connected devices, offers to upgrade them and carries out
 * the upgrades one device after another. At construction each firmware row's image is loaded into
 * a table keyed by vendor and model. Boot-loader threads report devices whose revision is older
 * than their row into a locked pending list. They then restart the offer timer, which leads
 * through Poll to the offer page shown in a modal window. "Yes" starts a NextDevice chain: each
 * device is put in boot-loader mode and upgraded, with timeouts, a power-cycle page and failure
 * reports in the log, until ShowCompleted drops the list. Work that starts on the boot-loader
 * threads reaches the message thread through command messages, while the page, the current device
 * and the wait flags are atomics shared by both sides.
 */
#include "manager/app/FirmwareUpdateComponent.h"

#include <algorithm>
#include <utility>

#include "manager/app/BaseMainWindow.h"
#include "manager/widgets/Palette.h"

namespace {

// Widening to int64 keeps values with the top bit set positive, so 0x80000000 prints as
// "80000000".
juce::String Hex(uint32_t v) { return juce::String::toHexString(int64_t(v)); }

// A null text in a row prints as an empty string instead of being read.
juce::String TextOf(const char* text) { return juce::String::fromUTF8(text ? text : ""); }

// The colour and justification shared by the title, question and message labels.
void SetUpLabel(juce::Label& label, juce::Justification justification)
{
    label.setColour(juce::Label::textColourId, Palette::kLightText);
    label.setJustificationType(justification);
}

} // namespace

// A row whose image fails to load keeps its load result and a null firmware, and NextDevice later
// refuses it before the device is touched. The buttons, message label and progress bar are added
// hidden because each page shows its own. The bar reads progressShown, which is changed only on
// the message thread.
FirmwareUpdateComponent::FirmwareUpdateComponent(juce::Component* ownerComponent,
                                                 std::span<const ZVBLM::SFirmwareTableRow> rows, bool force,
                                                 uint16_t serverPort)
    : BaseDialogWindow(false, {}, {}),
      owner(ownerComponent),
      forceUpgrade(force),
      port(serverPort),
      table(kTableBuckets),
      yesButton("Yes", {}, 0, kButtonWidth, kButtonHeight),
      postponeButton("Postpone", {}, 0, kButtonWidth, kButtonHeight),
      continueButton("Continue", {}, 0, kButtonWidth, kButtonHeight),
      progressBar(progressShown)
{
    for (const ZVBLM::SFirmwareTableRow& r : rows) {
        Row row;
        row.row = r;
        ZVBLM::CFirmware* loaded = nullptr;
        row.loadResult = ZVBLM::CreateFirmware(&loaded, r.image, r.imageSize);
        row.firmware.Attach(loaded);
        // One row per model: the first stands, a later one goes with its firmware.
        table.emplace(KeyOf(r.vendorID, r.modelID), std::move(row));
    }

    SetUpLabel(titleLabel, juce::Justification::centredLeft);
    SetUpLabel(questionLabel, juce::Justification::centred);
    SetUpLabel(messageLabel, juce::Justification::centred);
    textLabel.setFont(juce::Font(kTextFontHeight));
    textLabel.setColour(juce::Label::backgroundColourId, Palette::kLightText.withAlpha(kTextBackgroundAlpha));
    textLabel.setColour(juce::Label::textColourId, Palette::kLightText);
    textLabel.setJustificationType(juce::Justification::topLeft);
    // The label is viewed but not owned by the viewport. SetTextLabel sizes it so that only the
    // vertical scroll bar is needed.
    viewport.setViewedComponent(&textLabel, false);
    viewport.setScrollBarsShown(true, false);

    addAndMakeVisible(titleLabel);
    addAndMakeVisible(viewport);
    addAndMakeVisible(questionLabel);
    addChildComponent(messageLabel);
    for (PushButton* b : {&yesButton, &postponeButton, &continueButton}) {
        b->addListener(this);
        addChildComponent(b);
    }
    addChildComponent(progressBar);
    setSize(kWidth, kHeight);
}

// The manager is stopped first so that no boot-loader thread restarts the timer or posts an update
// after they are cancelled.
FirmwareUpdateComponent::~FirmwareUpdateComponent()
{
    ShutdownBootLoaderManager();
    stopTimer();
    cancelPendingUpdate();
}

// Bit 15 is ignored on both sides. For example, device 0x8003 against row 0x0004 compares 3 < 4
// and is offered, while device 0x0005 against row 0x8004 compares 5 < 4 and is not.
bool FirmwareUpdateComponent::IsOlder(uint16_t deviceRevision, uint16_t rowRevision)
{
    return (deviceRevision & kRevisionMask) < (rowRevision & kRevisionMask);
}

const FirmwareUpdateComponent::Row* FirmwareUpdateComponent::FindRow(uint32_t key) const
{
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

// Calling it again while running does nothing. If creation fails, manager stays null and
// IsManagerRunning reports false. Refresh asks for the connected devices at once, and they arrive
// through OnDeviceAdded.
void FirmwareUpdateComponent::StartBootLoaderManager()
{
    if (manager)
        return;
    manager.Attach(ZVBLM::CreateBootLoaderManager(this, port));
    if (!manager)
        return;
    manager->Start();
    manager->Refresh();
}

// The close command is posted even when no manager ran, so a dialog still open is closed on
// disconnection.
void FirmwareUpdateComponent::ShutdownBootLoaderManager()
{
    if (manager) {
        // Stopped first: no boot-loader thread calls in while the lists are emptied.
        manager->Stop();
        DropPending();
        manager.Reset();
    }
    postCommandMessage(kCommandClose);
}

// When nothing is shown and devices are pending, the offer page is filled and the modal window
// requested. Otherwise the manager is asked again, and new devices arrive through OnDeviceAdded.
void FirmwareUpdateComponent::Poll()
{
    if (!manager)
        return;
    if (page == kPageNone && GetPendingCount() > 0) {
        postCommandMessage(kCommandOffer);
        triggerAsyncUpdate();
        return;
    }
    manager->Refresh();
}

// Clearing devicesPending makes the coming tick fall through timerCallback's flags to DropPending
// and Refresh.
void FirmwareUpdateComponent::ScheduleRefresh(int delayMs)
{
    if (!manager || page != kPageNone)
        return;
    devicesPending = false;
    startTimer(delayMs);
}

size_t FirmwareUpdateComponent::GetPendingCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return pending.size();
}

juce::String FirmwareUpdateComponent::GetLogText()
{
    std::lock_guard<std::mutex> guard(logLock);
    return logText;
}

void FirmwareUpdateComponent::AppendLog(const juce::String& text)
{
    std::lock_guard<std::mutex> guard(logLock);
    logText << text;
}

// Resetting index to -1 makes the next NextDevice start at the first device. Clearing current
// makes OnDeviceEvent ignore late events from the dropped devices.
void FirmwareUpdateComponent::DropPending()
{
    std::vector<ZVG::CRefPtr<ZVBLM::IRemoteDevice>> devices;
    {
        std::lock_guard<std::mutex> guard(lock);
        devices.swap(pending);
        pendingKeys.clear();
        index = -1;
    }
    current = nullptr;
    currentKey = 0;
    // Device calls take the device-list lock: never under ours, which the boot-loader threads take
    // while holding theirs.
    for (ZVG::CRefPtr<ZVBLM::IRemoteDevice>& d : devices) {
        d->SetHandler(nullptr);
        d.Reset();
    }
}

// This is true only when the owner's top-level window is a BaseMainWindow with at least one
// overlay. A null owner counts as no overlay.
bool FirmwareUpdateComponent::MainWindowShowsOverlay() const
{
    if (!owner)
        return false;
    auto* window = dynamic_cast<BaseMainWindow*>(owner->getTopLevelComponent());
    return window && !window->GetOverlays().empty();
}

// ---- boot-loader threads ---------------------------------------------------------------------------

void FirmwareUpdateComponent::OnDeviceAdded(ZVBLM::IBootLoaderManager*, ZVBLM::IRemoteDevice* device)
{
    // Devices with no row, or announced while a page is shown, are ignored. Two devices of one
    // model make two pending entries but one key, so the offer names each model once. Each new
    // device restarts the offer timer, so the offer comes kOfferDelayMs after the last device
    // announced.
    const uint32_t key = KeyOf(device->GetVendorID(), device->GetModelID());
    const Row* row = FindRow(key);
    if (!row || page != kPageNone)
        return;
    if (!forceUpgrade && !IsOlder(device->GetRevision(), row->row.revision))
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        pending.emplace_back(device);
        if (std::find(pendingKeys.begin(), pendingKeys.end(), key) == pendingKeys.end())
            pendingKeys.push_back(key);
    }
    device->SetHandler(this);
    devicesPending = true;
    GoOn(kCommandStartOfferTimer);
}

void FirmwareUpdateComponent::OnDeviceEvent(ZVBLM::IRemoteDevice* device, int event, uint32_t value)
{
    switch (event) {
    case ZVBLM::kDeviceEventEnteredBootLoader: {
        // Only the device being upgraded is started; another pending device waits for its turn.
        if (device != current.load())
            return;
        GoOn(kCommandStopTimer);
        postCommandMessage(kCommandHideMessage);
        waitingBootLoader = false;
        waitingPowerCycle = false;
        page = kPageUpgrading;
        const Row* row = FindRow(currentKey);
        if (!row || !device->StartUpgrade(row->firmware.Get()))
            ReportFailure(kFailedToStart);
        break;
    }
    case ZVBLM::kDeviceEventLost:
        // A loss counts only when it is the device being upgraded and its vendor and model still
        // give the current key.
        if (device == current.load() &&
            KeyOf(device->GetVendorID(), device->GetModelID()) == currentKey.load())
            ReportFailure(kTimeoutText);
        break;
    case ZVBLM::kDeviceEventUpgradeRefused:
        if (device == current.load())
            ReportFailure(kRejectedText);
        break;
    case ZVBLM::kDeviceEventProgress: {
        GoOn(kCommandStopTimer);
        int at;
        {
            std::lock_guard<std::mutex> guard(lock);
            at = index;
        }
        const double s = share;
        // index is -1 before the first device, so it counts as 0. With 3 devices, share is 1/3; at
        // index 1 and value 50 the result is 1/3 × 0.5 + 1/3 × 1 = 0.5.
        progress = s * (double(value) / 100.0) + s * double(std::max(at, 0));
        postCommandMessage(kCommandShowProgress);
        break;
    }
    case ZVBLM::kDeviceEventUpgradeEnded:
        if (device != current.load())
            return;
        GoOn(kCommandStopTimer);
        // A value of 0 means the upgrade succeeded, and any other value means it failed.
        AppendLog(value == 0 ? ": Done\n" : ": Failed\n");
        postCommandMessage(kCommandNextDevice);
        break;
    default:
        break;
    }
}

// The support contact comes from the current device's row. The model, protocol version and
// revision are added only while a current device is set.
void FirmwareUpdateComponent::ReportFailure(const juce::String& message)
{
    ZVBLM::IRemoteDevice* device = current.load();
    const Row* row = FindRow(currentKey);
    juce::String text;
    text << ": " << message << "\nPlease contact " << (row ? TextOf(row->row.supportContact) : juce::String())
         << " for support.\n  Information to provide:";
    if (device)
        text << "\n  ModelID: 0x" << Hex(device->GetModelID()) << "\n  ZVVersion: 0x"
             << Hex(device->GetProtocolVersion()) << "\n  Revision: 0x" << Hex(device->GetRevision());
    text << "\n";
    AppendLog(text);
    GoOn(kCommandNextDevice);
}

// On the message thread the command runs at once, so a failure reported inside NextDevice moves to
// the next device within that same call. From a boot-loader thread the command is posted instead.
void FirmwareUpdateComponent::GoOn(int command)
{
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        handleCommandMessage(command);
    else
        postCommandMessage(command);
}

// ---- message thread --------------------------------------------------------------------------------

void FirmwareUpdateComponent::timerCallback()
{
    // One timer serves four waits, tested in this order. An expired boot-loader wait opens the
    // power-cycle page, and an expired power-cycle wait reports failure. An expired offer delay
    // polls, or retries after kOverlayRetryMs while the main window shows an overlay. Otherwise
    // the tick is the refresh that ScheduleRefresh started.
    stopTimer();
    if (waitingBootLoader.exchange(false)) {
        handleCommandMessage(kCommandPowerCycle);
        return;
    }
    if (waitingPowerCycle.exchange(false)) {
        ReportFailure(kFailedToEnterBootLoader);
        return;
    }
    if (devicesPending.exchange(false)) {
        if (MainWindowShowsOverlay())
            startTimer(kOverlayRetryMs);
        else
            Poll();
        return;
    }
    // A tick left over from a page that is still shown never drops the devices it works on.
    if (page != kPageNone)
        return;
    DropPending();
    if (manager)
        manager->Refresh();
}

void FirmwareUpdateComponent::handleAsyncUpdate()
{
    // ShowModal returns only when the window closes, so this flag keeps a second trigger from
    // opening a second window while one is up.
    if (modalRunning)
        return;
    modalRunning = true;
    BaseDialogWindow::ShowModal(kDialogTitle, *this);
    modalRunning = false;
    // Closed by its window (Escape, close button) rather than by a button: nothing is shown any
    // more. An upgrade under way goes on and ends on its own (see ShowCompleted).
    if (page == kPageOffer || page == kPageCompleted)
        page = kPageNone;
}

void FirmwareUpdateComponent::handleCommandMessage(int command)
{
    switch (command) {
    case kCommandOffer:
        ShowOffer();
        break;
    case kCommandNextDevice:
        NextDevice();
        break;
    case kCommandClose:
        Close();
        break;
    case kCommandCompleted:
        ShowCompleted();
        break;
    case kCommandPowerCycle:
        ShowPowerCycle();
        break;
    case kCommandStartOfferTimer:
        startTimer(kOfferDelayMs);
        break;
    case kCommandStopTimer:
        stopTimer();
        break;
    case kCommandHideMessage:
        messageLabel.setVisible(false);
        break;
    case kCommandShowProgress:
        progressShown = progress;
        progressBar.repaint();
        break;
    default:
        break;
    }
}

// The label is at least as tall as the viewport, otherwise one line height per line; for example,
// 30 lines give 450 px. Its width is the viewport's less kTextMargin, and never negative.
void FirmwareUpdateComponent::SetTextLabel(const juce::String& text)
{
    textLabel.setText(text, juce::dontSendNotification);
    juce::StringArray lines;
    lines.addLines(text);
    const int height = std::max(viewport.getHeight(), lines.size() * kTextLineHeight);
    textLabel.setSize(std::max(0, viewport.getWidth() - kTextMargin), height);
}

void FirmwareUpdateComponent::ShowOffer()
{
    page = kPageOffer;
    titleLabel.setText(kOfferTitle, juce::dontSendNotification);
    juce::String text;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The pending keys are read under the lock because boot-loader threads may still add to
        // them.
        for (uint32_t key : pendingKeys)
            if (const Row* row = FindRow(key))
                text << TextOf(row->row.displayName) << ":" << TextOf(row->row.releaseNote) << "\n";
    }
    SetTextLabel(text);
    questionLabel.setText(kOfferQuestion, juce::dontSendNotification);
    questionLabel.setVisible(true);
    messageLabel.setVisible(false);
    progressBar.setVisible(false);
    viewport.setVisible(true);
    continueButton.setVisible(false);
    postponeButton.setButtonText("No");
    const juce::Rectangle<int> content = GetContentBounds();
    const int y = content.getBottom() - kButtonBottomGap - kButtonHeight;
    // With the width of 500 and 80-pixel buttons, x is 85 and 335, which centres the buttons at
    // one quarter and three quarters of the width.
    yesButton.setTopLeftPosition(getWidth() / 4 - kButtonCentreOffset, y);
    postponeButton.setTopLeftPosition(getWidth() * 3 / 4 - kButtonCentreOffset, y);
    yesButton.setVisible(true);
    postponeButton.setVisible(true);
}

// The checks run in this order: a usable image, an image that fits the device, a device already in
// its boot loader, then a request to enter it. After that request the EnteredBootLoader event must
// come within kBootLoaderWaitMs, or timerCallback opens the power-cycle page.
void FirmwareUpdateComponent::NextDevice()
{
    stopTimer();
    messageLabel.setVisible(false);
    waitingBootLoader = false;
    waitingPowerCycle = false;
    ZVBLM::IRemoteDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++index;
        // index stops at the list size, so calls past the end keep reporting completion instead of
        // reading past the list.
        if (index >= int(pending.size()))
            index = int(pending.size());
        else
            device = pending[size_t(index)].Get();
    }
    if (!device) {
        current = nullptr;
        postCommandMessage(kCommandCompleted);
        return;
    }
    currentKey = KeyOf(device->GetVendorID(), device->GetModelID());
    current = device;
    const Row* row = FindRow(currentKey);
    const juce::String name = kUpgradingText + (row ? TextOf(row->row.displayName) : juce::String());
    questionLabel.setText(name, juce::dontSendNotification);
    AppendLog(name);

    // An image that cannot be used is refused before the device hears anything.
    if (!row || !row->firmware) {
        ReportFailure(kDamagedImageText);
        return;
    }
    ZVBLM::SBootLoaderIdentity identity;
    identity.protocolVersion = device->GetProtocolVersion();
    identity.vendorID = device->GetVendorID();
    identity.modelID = device->GetModelID();
    identity.revision = device->GetRevision();
    identity.imageMask = device->GetImageMask();
    if (!ZVBLM::FirmwareFits(*row->firmware, identity)) {
        ReportFailure(kImageDoesNotFitText);
        return;
    }
    if (device->GetState() == ZVBLM::kDeviceStateBootLoaderReady) {
        if (!device->StartUpgrade(row->firmware.Get()))
            ReportFailure(kFailedToStart);
        return;
    }
    if (device->EnterBootLoader()) {
        waitingBootLoader = true;
        startTimer(kBootLoaderWaitMs);
    } else {
        ReportFailure(kFailedToEnterBootLoader);
    }
}

void FirmwareUpdateComponent::ShowCompleted()
{
    // Every pending device has had its turn: none is offered again until it is announced again.
    DropPending();
    // The window was closed while the upgrades went on: nobody is shown the page, and new devices
    // may be offered again.
    if (!modalRunning) {
        page = kPageNone;
        return;
    }
    page = kPageCompleted;
    titleLabel.setText(kCompletedTitle, juce::dontSendNotification);
    viewport.setVisible(true);
    SetTextLabel(GetLogText());
    progressBar.setVisible(false);
    questionLabel.setVisible(false);
    messageLabel.setVisible(false);
    continueButton.setVisible(false);
    postponeButton.setButtonText("Close");
    postponeButton.setTopLeftPosition(getWidth() * 3 / 4 - kButtonCentreOffset,
                                      GetContentBounds().getBottom() - kButtonBottomGap - kButtonHeight);
    postponeButton.setVisible(true);
}

void FirmwareUpdateComponent::ShowPowerCycle()
{
    // The page is set first so that a window reopened by the trigger shows the power-cycle page.
    page = kPagePowerCycle;
    // The question needs the window: shown again when it was closed meanwhile.
    if (!modalRunning)
        triggerAsyncUpdate();
    const Row* row = FindRow(currentKey);
    messageLabel.setText(kPowerCycleText + (row ? TextOf(row->row.displayName) : juce::String()),
                         juce::dontSendNotification);
    messageLabel.setBounds(questionLabel.getBounds());
    messageLabel.setVisible(true);
    messageLabel.toFront(false);
    // Continue takes the Yes button's place, which is hidden during an upgrade.
    continueButton.setTopLeftPosition(yesButton.getPosition());
    continueButton.setVisible(true);
}

// exitModalState ends the ShowModal call in handleAsyncUpdate. The page is set to none so that new
// devices may be offered again.
void FirmwareUpdateComponent::Close()
{
    page = kPageNone;
    if (auto* dialog = FindParentDialogWindow(this))
        dialog->exitModalState(kResultCancel);
}

void FirmwareUpdateComponent::buttonClicked(juce::Button* button)
{
    if (button == &yesButton) {
        if (page != kPageOffer)
            return;
        messageLabel.setText(kInProgressText, juce::dontSendNotification);
        messageLabel.setVisible(true);
        yesButton.setVisible(false);
        postponeButton.setVisible(false);
        viewport.setVisible(false);
        progress = 0.0;
        progressShown = 0.0;
        {
            std::lock_guard<std::mutex> guard(logLock);
            logText.clear(); // the completed page tells of this run only
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            // Each device gets an equal share of the bar; 4 devices give 0.25 each, and an empty
            // list gets the whole bar.
            share = pending.empty() ? 1.0 : 1.0 / double(pending.size());
            index = -1;
        }
        const juce::Rectangle<int> area = viewport.getBounds();
        progressBar.setBounds(area.getX(), area.getCentreY() - kProgressHeight / 2,
                              area.getWidth() - kProgressWidthCut, kProgressHeight);
        progressBar.setVisible(true);
        page = kPageUpgrading;
        postCommandMessage(kCommandNextDevice);
    } else if (button == &postponeButton) {
        postCommandMessage(kCommandClose);
    } else if (button == &continueButton) {
        // After the user has power-cycled the device, the EnteredBootLoader event must arrive
        // within kPowerCycleWaitMs, or timerCallback reports a failure to enter the boot loader.
        if (page != kPagePowerCycle)
            return;
        messageLabel.setVisible(false);
        continueButton.setVisible(false);
        page = kPageUpgrading;
        waitingPowerCycle = true;
        startTimer(kPowerCycleWaitMs);
    }
}

void FirmwareUpdateComponent::resized()
{
    BaseDialogWindow::resized();
    const juce::Rectangle<int> content = GetContentBounds();
    auto area = content;
    titleLabel.setBounds(area.removeFromTop(kTitleHeight));
    area.removeFromBottom(kButtonBottomGap + kButtonHeight);
    questionLabel.setBounds(area.removeFromBottom(kQuestionHeight));
    viewport.setBounds(area.reduced(4));
    // A message label already shown keeps the place ShowPowerCycle gave it, and only a hidden one
    // follows the question label.
    if (!messageLabel.isVisible())
        messageLabel.setBounds(questionLabel.getBounds());
    // Resizes the text label to the new viewport, keeping its text.
    SetTextLabel(textLabel.getText());
    const int y = content.getBottom() - kButtonBottomGap - kButtonHeight;
    yesButton.setTopLeftPosition(getWidth() / 4 - kButtonCentreOffset, y);
    postponeButton.setTopLeftPosition(getWidth() * 3 / 4 - kButtonCentreOffset, y);
    continueButton.setTopLeftPosition(yesButton.getPosition());
}
