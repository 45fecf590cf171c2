/*
 * Implements the shared-display dialog and its text grid. Engine notifications arrive through the
 * handler overrides, which forward to OnShareRequest and OnShareEnded and to the grid's
 * ClearScreen, WriteText and SetCursor. These only change state under a lock and then post an
 * asynchronous update, a command message or a timer restart, so components are changed on the
 * message thread. handleAsyncUpdate runs the modal request for a pending share. Accept turns the
 * dialog into the grid, sized from the host, and tells the device the grid's size; keyPressed then
 * sends keys back.
 */
#include "manager/app/PopupSharedDisplay.h"

#include "manager/app/BaseMainWindow.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/widgets/CHelpEngine.h"
#include "manager/widgets/Palette.h"

namespace {

// A function-local static shared by every dialog; while it holds no function, handleAsyncUpdate
// uses the real modal run.
PopupSharedDisplay::ModalRunner& Runner()
{
    static PopupSharedDisplay::ModalRunner runner;
    return runner;
}

} // namespace

// ---- the grid -------------------------------------------------------------------------------------

PopupSharedDisplay::Display::Display()
    : font(kFontName, kFontHeight, juce::Font::plain),
      cellWidth(std::max(1, juce::roundToInt(font.getStringWidthFloat("W"))))
{
    // Mouse clicks pass through the grid, so it never takes them from the dialog.
    setInterceptsMouseClicks(false, false);
}

PopupSharedDisplay::Display::~Display()
{
    // The blink timer and any queued repaint are dropped before the component goes away.
    stopTimer();
    cancelPendingUpdate();
}

// Negative sizes clamp to zero. The text becomes columns*rows spaces, so row r starts at
// r*columns; for example, 40x5 gives 200 spaces. Because this runs on the message thread, the
// blink timer is stopped directly rather than through blinkChanged.
void PopupSharedDisplay::Display::SetGrid(int c, int r)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        columns = std::max(0, c);
        rows = std::max(0, r);
        text = juce::String::repeatedString(" ", columns * rows);
        cursorMode = kCursorNone;
    }
    stopTimer();
    repaint();
}

int PopupSharedDisplay::Display::GetColumns()
{
    std::lock_guard<std::mutex> guard(lock);
    return columns;
}

int PopupSharedDisplay::Display::GetRows()
{
    std::lock_guard<std::mutex> guard(lock);
    return rows;
}

void PopupSharedDisplay::Display::ClearScreen()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        text = juce::String::repeatedString(" ", columns * rows);
        cursorMode = kCursorNone;
    }
    // Makes handleAsyncUpdate look at the blink timer again; with the mode now none, it stops the
    // timer.
    blinkChanged = true;
    triggerAsyncUpdate();
}

// Writes a run of characters starting at cell row*columns+column, flowing into the following rows
// and cut at the grid's end. For example, with a 10x2 grid, column 8, row 0 and "abcdef": p=8 and
// n=min(6,12)=6, so "ab" ends row 0 and "cdef" starts row 1. A negative coordinate or a start past
// the last cell drops the write.
void PopupSharedDisplay::Display::WriteText(int column, int row, const juce::String& written)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        const int cells = columns * rows;
        const int p = row * columns + column;
        if (column < 0 || row < 0 || p >= cells)
            return;
        const int n = std::min(written.length(), cells - p);
        // Pads with spaces when the text is too short, so the splice below keeps every cell at its
        // position.
        if (text.length() < p + n)
            text = text.paddedRight(' ', p + n);
        text = text.substring(0, p) + written.substring(0, n) + text.substring(p + n);
    }
    triggerAsyncUpdate();
}

// The coordinates are stored unchecked, and paint draws the bar wherever they point. The blink
// timer for the new mode is started or stopped later, in handleAsyncUpdate.
void PopupSharedDisplay::Display::SetCursor(int column, int row, int mode)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        cursorColumn = column;
        cursorRow = row;
        cursorMode = mode;
    }
    blinkChanged = true;
    triggerAsyncUpdate();
}

juce::String PopupSharedDisplay::Display::GetText()
{
    std::lock_guard<std::mutex> guard(lock);
    return text;
}

// An out-of-range row gives an empty string; otherwise the row's cells are returned, for example
// characters 10 to 19 for row 1 of a 10-column grid.
juce::String PopupSharedDisplay::Display::GetRowText(int row)
{
    std::lock_guard<std::mutex> guard(lock);
    if (row < 0 || row >= rows)
        return {};
    return text.substring(row * columns, (row + 1) * columns);
}

int PopupSharedDisplay::Display::GetCursorMode()
{
    std::lock_guard<std::mutex> guard(lock);
    return cursorMode;
}

void PopupSharedDisplay::Display::handleAsyncUpdate()
{
    // The blink timer belongs to the message thread: the cursor's mode starts or stops it here.
    if (blinkChanged.exchange(false)) {
        if (GetCursorMode() == kCursorBlinking) {
            // Starting in the on phase shows the cursor at once after a mode change.
            blinkPhase = true;
            startTimer(kBlinkMs);
        } else {
            stopTimer();
        }
    }
    repaint();
}

void PopupSharedDisplay::Display::timerCallback()
{
    // Toggles every kBlinkMs, so the cursor is shown 200 ms and hidden 200 ms.
    blinkPhase = !blinkPhase;
    repaint();
}

// The grid is copied under the lock and drawn outside it, so engine writes wait only for the copy.
// Each non-blank cell is centred in a cellWidth by kLineHeight box. The cursor is a vertical line
// kCursorOffset pixels into its cell, shown when steady or in the on phase of a blink.
void PopupSharedDisplay::Display::paint(juce::Graphics& g)
{
    g.fillAll(Palette::kLightText.withAlpha(kBackgroundAlpha));
    juce::String shown;
    int c, r, cc, cr, mode;
    {
        std::lock_guard<std::mutex> guard(lock);
        shown = text;
        c = columns;
        r = rows;
        cc = cursorColumn;
        cr = cursorRow;
        mode = cursorMode;
    }
    g.setFont(font);
    g.setColour(Palette::kLightText);
    for (int row = 0; row < r; ++row)
        for (int column = 0; column < c; ++column) {
            const juce::juce_wchar ch = shown[row * c + column];
            if (ch == ' ' || ch == 0)
                continue;
            g.drawText(juce::String::charToString(ch), column * cellWidth, row * kLineHeight, cellWidth, kLineHeight,
                       juce::Justification::centred, false);
        }
    if (mode == kCursorSteady || (mode == kCursorBlinking && blinkPhase)) {
        const float x = float(cc * cellWidth + kCursorOffset);
        g.drawLine(x, float(cr * kLineHeight), x, float((cr + 1) * kLineHeight - 1));
    }
}

// ---- the dialog -----------------------------------------------------------------------------------

PopupSharedDisplay::PopupSharedDisplay(BaseMainWindow* mainWindow)
    : BaseDialogWindow(false, {}, {}),
      isSharingEnabled([] { return GetDisplayEnableSharedDisplay(); }),
      window(mainWindow),
      acceptButton("Accept", "Accept sharing this display", 0, kButtonWidth, kButtonHeight),
      rejectButton("Reject", "Reject sharing this display", 0, kButtonWidth, kButtonHeight),
      closeButton("Close", "Close the sharing", 0, kButtonWidth, kButtonHeight)
{
    label.setText(kQuestion, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, Palette::kLightText);
    label.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(label);
    // All three buttons start hidden. handleAsyncUpdate shows Accept and Reject for a request, and
    // Accept swaps them for Close.
    for (PushButton* b : {&acceptButton, &rejectButton, &closeButton}) {
        b->addListener(this);
        addChildComponent(b);
    }
    addChildComponent(display);
    // Focus lets keyPressed receive keys once the grid shows.
    setWantsKeyboardFocus(true);
    setSize(kRequestWidth, kRequestHeight);
}

PopupSharedDisplay::~PopupSharedDisplay()
{
    // Unregistering first means no engine notification reaches the dialog while it is being
    // destroyed.
    SetDevice(nullptr);
    stopTimer();
    cancelPendingUpdate();
}

void PopupSharedDisplay::SetModalRunner(ModalRunner runner) { Runner() = std::move(runner); }

// Moves the notification handler from the old device to the new one; null only detaches it.
void PopupSharedDisplay::SetDevice(CSharedDisplayLocalDevice* d)
{
    if (device)
        device->RemoveNotificationHandler(static_cast<ZVNS::ISharedDisplayLocalDevice_NotificationHandler*>(this));
    device = d;
    if (device)
        device->AddNotificationHandler(static_cast<ZVNS::ISharedDisplayLocalDevice_NotificationHandler*>(this));
}

int PopupSharedDisplay::GetState()
{
    std::lock_guard<std::mutex> guard(lock);
    return state;
}

ZVNS::DeviceID PopupSharedDisplay::GetClient()
{
    std::lock_guard<std::mutex> guard(lock);
    return client;
}

// For example, a 1000x800 window gives x=200, y=240, w=600, h=320.
juce::Rectangle<int> PopupSharedDisplay::SharedBounds(int w, int h)
{
    return {juce::roundToInt(kSharedLeft * float(w)), juce::roundToInt(kSharedTop * float(h)),
            juce::roundToInt(kSharedWidth * float(w)), juce::roundToInt(kSharedHeight * float(h))};
}

// Named keys are looked up first and sent with their code and an empty text. Any other key is sent
// as kKeyText with its typed character, or with empty text when it has none. The result is true in
// every case.
bool PopupSharedDisplay::TranslateKey(const juce::KeyPress& key, uint16_t& code, juce::String& text)
{
    struct Named {
        int keyCode;
        uint16_t code;
    };
    static const Named kNamed[] = {
        {juce::KeyPress::backspaceKey, kKeyBackspace}, {juce::KeyPress::returnKey, kKeyReturn},
        {juce::KeyPress::escapeKey, kKeyEscape},       {juce::KeyPress::leftKey, kKeyLeft},
        {juce::KeyPress::upKey, kKeyUp},               {juce::KeyPress::rightKey, kKeyRight},
        {juce::KeyPress::downKey, kKeyDown},
    };
    text.clear();
    for (const Named& n : kNamed)
        if (key.getKeyCode() == n.keyCode) {
            code = n.code;
            return true;
        }
    const juce::juce_wchar ch = key.getTextCharacter();
    code = kKeyText;
    if (ch != 0)
        text = juce::String::charToString(ch);
    return true;
}

// ---- engine threads -------------------------------------------------------------------------------

void PopupSharedDisplay::OnClientAnnounced(CLocalDevice*, const ZVNS::DeviceID& c) { OnShareRequest(c); }
void PopupSharedDisplay::OnClientRemoved(CLocalDevice*) { OnShareEnded(); }
void PopupSharedDisplay::OnRequest(CLocalDevice*) { OnClearScreen(); }
void PopupSharedDisplay::OnTextEvent(CLocalDevice*, uint16_t column, uint16_t row, const ZVNS::UTF8String& text)
{
    // The engine's text carries its own length, and the conversion uses that length.
    OnWriteText(column, row, juce::String::fromUTF8(text.GetData(), int(text.GetLength())));
}
void PopupSharedDisplay::OnEvent(CLocalDevice*, uint16_t column, uint16_t row, uint8_t mode)
{
    OnSetCursor(column, row, mode);
}

// Runs on an engine thread. An accepted share ignores requests. From idle, a request is taken only
// when isSharingEnabled is set and returns true; the asynchronous update then opens the dialog.
// While a request is pending, a repeat only replaces the client. The timer can only be started on
// the message thread, so the restart goes through a command message.
void PopupSharedDisplay::OnShareRequest(const ZVNS::DeviceID& c)
{
    std::lock_guard<std::mutex> guard(lock);
    if (state == kStateAccepted)
        return;
    if (state == kStateIdle) {
        if (!isSharingEnabled || !isSharingEnabled())
            return;
        client = c;
        state = kStatePending;
        triggerAsyncUpdate();
    } else {
        client = c;
    }
    // A pending request lapses unless it is repeated within the time-out.
    postCommandMessage(kCommandRestartTimer);
}

void PopupSharedDisplay::OnShareEnded()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Any state returns to idle, and the message thread then ends a run in progress.
        state = kStateIdle;
    }
    postCommandMessage(kCommandEndRun);
}

void PopupSharedDisplay::OnClearScreen() { display.ClearScreen(); }

void PopupSharedDisplay::OnWriteText(uint16_t column, uint16_t row, const juce::String& text)
{
    display.WriteText(column, row, text);
}

void PopupSharedDisplay::OnSetCursor(uint16_t column, uint16_t row, int mode) { display.SetCursor(column, row, mode); }

// ---- message thread -------------------------------------------------------------------------------

juce::Point<int> PopupSharedDisplay::HostSize() const
{
    // Uses the main window's size when there is one; otherwise it uses the primary display's user
    // area, or the fallback size when no display is known.
    if (window)
        return {window->getWidth(), window->getHeight()};
    const juce::Rectangle<int> area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr
                                          ? juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea
                                          : juce::Rectangle<int>(0, 0, kFallbackHostWidth, kFallbackHostHeight);
    return {area.getWidth(), area.getHeight()};
}

void PopupSharedDisplay::handleAsyncUpdate()
{
    // Messages keep being handled during the modal run below, so running keeps a second update
    // from starting another run. An overlay already in the main window turns the request back to
    // idle unseen.
    if (GetState() != kStatePending || running)
        return;
    if (window && !window->GetOverlays().empty()) {
        std::lock_guard<std::mutex> guard(lock);
        state = kStateIdle;
        return;
    }
    // Restores the request layout, since Accept resized any earlier run.
    setSize(kRequestWidth, kRequestHeight);
    label.setVisible(true);
    acceptButton.setVisible(true);
    rejectButton.setVisible(true);
    closeButton.setVisible(false);
    display.setVisible(false);
    running = true;
    endRequested = false;
    if (window) {
        // A help bubble lives above the overlays and would cover the dialog while the modal run
        // keeps the user from sending it away.
        for (juce::Component* child : window->getChildren())
            if (dynamic_cast<CHelpEngine::CHelpBubble*>(child)) {
                CHelpEngine::GetInstance().HideBubble();
                break;
            }
        window->ShowOverlay(this);
    }
    resized();
    // A test runner takes precedence. Otherwise the dialog runs modally in the main window's
    // overlay, or in a window of its own when there is no main window. The run returns once EndRun
    // leaves the modal state.
    if (Runner())
        Runner()(*this);
    else if (window)
        runModalLoop();
    else
        BaseDialogWindow::ShowModal(kTitle, *this);
    if (window)
        window->HideOverlay(this);
    running = false;
    std::lock_guard<std::mutex> guard(lock);
    // A pending state is kept; any other state, such as an accepted share whose run has ended,
    // becomes idle.
    if (state != kStatePending)
        state = kStateIdle;
}

void PopupSharedDisplay::handleCommandMessage(int command)
{
    // This is the message-thread side of the engine notifications. The request time-out is
    // restarted only while a request is still pending.
    if (command == kCommandEndRun)
        EndRun();
    else if (command == kCommandRestartTimer && GetState() == kStatePending)
        startTimer(kRequestTimeoutMs);
}

// No request was repeated within kRequestTimeoutMs. The state returns to idle, and the run is
// ended only if it was still waiting on the user.
void PopupSharedDisplay::timerCallback()
{
    stopTimer();
    bool end = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        end = state == kStatePending;
        state = kStateIdle;
    }
    if (end)
        EndRun();
}

void PopupSharedDisplay::EndRun()
{
    // endRequested is set for runners: under a test runner neither modal state below may hold, and
    // the flag is then the only sign.
    endRequested = true;
    if (isCurrentlyModal(false))
        exitModalState(kResultCancel);
    else if (auto* dialog = FindParentDialogWindow(this))
        dialog->exitModalState(kResultCancel);
}

void PopupSharedDisplay::Accept()
{
    // Only a pending request can be accepted; the client is copied under the lock so it can be
    // used after the lock is released.
    ZVNS::DeviceID c;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (state != kStatePending)
            return;
        state = kStateAccepted;
        c = client;
    }
    stopTimer();
    label.setVisible(false);
    acceptButton.setVisible(false);
    rejectButton.setVisible(false);
    closeButton.setVisible(true);
    // A fade-in still running would put the request's bounds back when it ends.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(this, false);
    setAlpha(1.0f);
    // Worked example: a 1000x800 host gives 600x320 bounds. With a 10-pixel cell, that is
    // (600-40)/10=56 columns and (320-80)/18=13 rows, and the grid is centred at x=(600-560)/2=20.
    const juce::Point<int> host = HostSize();
    const juce::Rectangle<int> bounds = SharedBounds(host.x, host.y);
    if (window)
        setBounds(bounds);
    else
        setSize(bounds.getWidth(), bounds.getHeight());
    const int columns = std::max(0, (getWidth() - kGridSideMargins) / display.GetCellWidth());
    const int rows = std::max(0, (getHeight() - kGridVerticalMargins) / Display::kLineHeight);
    display.SetGrid(columns, rows);
    display.setBounds((getWidth() - columns * display.GetCellWidth()) / 2, kGridTop, columns * display.GetCellWidth(),
                      rows * Display::kLineHeight);
    display.setVisible(true);
    resized();
    // Focus is taken only when showing, so keys then reach keyPressed.
    if (isShowing())
        grabKeyboardFocus();
    if (device)
        // Best effort: nothing here to report a failure to.
        (void)device->AttachClient(c, kDisplayKind, uint16_t(columns), uint16_t(rows));
}

void PopupSharedDisplay::buttonClicked(juce::Button* button)
{
    if (button == &acceptButton)
        Accept();
    else if (button == &rejectButton)
        EndRun();
    else if (button == &closeButton && device)
        device->Disconnect();
}

bool PopupSharedDisplay::keyPressed(const juce::KeyPress& key)
{
    // Before acceptance the grid is hidden, so keys go on to other handlers. Once it shows, every
    // key is consumed, and it is sent when a device is set.
    if (!display.isVisible())
        return false;
    uint16_t code = 0;
    juce::String text;
    if (TranslateKey(key, code, text) && device)
        // Best effort: nothing here to report a failure to.
        (void)device->SendText(code, ZVNS::UTF8String(text.toRawUTF8()));
    return true;
}

// Lays out both layouts. For example, with w=300 and h=200: the buttons sit at y=150, Accept at
// x=30, Reject at x=170 and Close at x=100.
void PopupSharedDisplay::resized()
{
    BaseDialogWindow::resized();
    const int w = getWidth();
    const int h = getHeight();
    label.setBounds(0, 0, w, std::max(0, h - kLabelBottomMargin));
    const int y = h - kButtonBottom - kButtonHeight;
    acceptButton.setBounds(w / 2 - kButtonCentreGap - kButtonWidth, y, kButtonWidth, kButtonHeight);
    rejectButton.setBounds(w / 2 + kButtonCentreGap, y, kButtonWidth, kButtonHeight);
    closeButton.setBounds((w - kButtonWidth) / 2, y, kButtonWidth, kButtonHeight);
}
