#pragma once
// The shared-display dialog: a device on the network asks to use the manager as its text display.
// The dialog asks the user to accept or reject, then shows the text grid that the device writes to
// and sends the user's keys back to it, through the manager's shared-display engine device.
//
// Thread safety: the engine's notifications arrive on engine threads with the core lock held; they
// change the sharing state (under the dialog's lock) and the grid's text and cursor (under the
// grid's lock) and hand every change of the components to the message thread (asynchronous
// updates, command messages, timers). Everything else runs on the message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/devices/SharedDisplayLocalDevice.h"
#include "manager/widgets/BaseDialogWindow.h"

class BaseMainWindow;

class PopupSharedDisplay : public BaseDialogWindow,
                           public juce::Timer,
                           public juce::AsyncUpdater,
                           public ZVNS::ISharedDisplayLocalDevice_NotificationHandler {
public:
    // The text grid.
    class Display : public juce::Component, public juce::AsyncUpdater, public juce::Timer {
    public:
        static constexpr const char* kFontName = "Lucida Console";
        static constexpr float kFontHeight = 16.0f;
        static constexpr int kLineHeight = 18;
        static constexpr int kBlinkMs = 200;
        static constexpr float kBackgroundAlpha = 0.4f;
        static constexpr int kCursorOffset = 2;

        static constexpr int kCursorNone = 0;
        static constexpr int kCursorSteady = 1;
        static constexpr int kCursorBlinking = 2;

        Display();
        ~Display() override;

        int GetCellWidth() const { return cellWidth; }
        // Message thread: a new size in cells; the text becomes that many spaces.
        void SetGrid(int columns, int rows);
        int GetColumns();
        int GetRows();

        // Engine threads (or any): each repaints through the asynchronous update.
        void ClearScreen();
        void WriteText(int column, int row, const juce::String& text);
        void SetCursor(int column, int row, int mode);

        juce::String GetText();
        juce::String GetRowText(int row);
        int GetCursorMode();
        bool GetBlinkPhase() const { return blinkPhase; }

        void paint(juce::Graphics& g) override;
        void handleAsyncUpdate() override;
        void timerCallback() override;

    private:
        juce::Font font;
        int cellWidth;
        std::mutex lock; // the grid's size, text and cursor
        int columns = 0;
        int rows = 0;
        juce::String text;
        int cursorColumn = 0;
        int cursorRow = 0;
        int cursorMode = kCursorNone;
        std::atomic<bool> blinkChanged{false};
        bool blinkPhase = false;
    };

    static constexpr int kRequestWidth = 300;
    static constexpr int kRequestHeight = 200;
    static constexpr int kButtonWidth = 100;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonBottom = 30;
    static constexpr int kButtonCentreGap = 20;
    static constexpr int kLabelBottomMargin = 40;
    static constexpr int kRequestTimeoutMs = 1000;
    static constexpr int kGridTop = 40;
    static constexpr int kGridSideMargins = 40;
    static constexpr int kGridVerticalMargins = 80;
    static constexpr float kSharedLeft = 0.2f;
    static constexpr float kSharedTop = 0.3f;
    static constexpr float kSharedWidth = 0.6f;
    static constexpr float kSharedHeight = 0.4f;
    // The host's size when there is neither a main window nor a display to measure.
    static constexpr int kFallbackHostWidth = 1000;
    static constexpr int kFallbackHostHeight = 800;
    // The first display value the client is given.
    static constexpr uint16_t kDisplayKind = 3;

    // Sharing states.
    static constexpr int kStateIdle = 0;
    static constexpr int kStatePending = 1;
    static constexpr int kStateAccepted = 2;

    // Key codes sent to the client.
    static constexpr uint16_t kKeyText = 1;
    static constexpr uint16_t kKeyReturn = 2;
    static constexpr uint16_t kKeyUp = 3;
    static constexpr uint16_t kKeyDown = 4;
    static constexpr uint16_t kKeyLeft = 5;
    static constexpr uint16_t kKeyRight = 6;
    static constexpr uint16_t kKeyEscape = 7;
    static constexpr uint16_t kKeyBackspace = 8;

    static constexpr const char* kTitle = "Display sharing";
    static constexpr const char* kQuestion = "A share display query is pending.\n\nDo you accept to share this display?";

    // window: the main window, whose overlay shows the dialog and whose size sets the grid's; may
    // be null (the dialog then runs in a window of its own).
    explicit PopupSharedDisplay(BaseMainWindow* window);
    ~PopupSharedDisplay() override;

    // The engine device the main component made for the dialog; not owned.
    void SetDevice(CSharedDisplayLocalDevice* device);
    CSharedDisplayLocalDevice* GetDevice() const { return device; }

    // Replaces the modal run, for tests: the runner is given the dialog once it is laid out and
    // shown, and returns when the test has done with it. An empty runner restores the real run.
    using ModalRunner = std::function<int(PopupSharedDisplay&)>;
    static void SetModalRunner(ModalRunner runner);
    // Whether the dialog asked for its run to end since the run began (for runners).
    bool IsEndRequested() const { return endRequested; }

    // Whether a request is taken up (the user setting by default).
    std::function<bool()> isSharingEnabled;

    // The key's code and text for the client, false for a key that is not sent.
    static bool TranslateKey(const juce::KeyPress& key, uint16_t& code, juce::String& text);

    int GetState();
    ZVNS::DeviceID GetClient();
    // The dialog's bounds once accepted, in a main window of this size.
    static juce::Rectangle<int> SharedBounds(int windowWidth, int windowHeight);

    juce::Label& GetLabel() { return label; }
    PushButton& GetAcceptButton() { return acceptButton; }
    PushButton& GetRejectButton() { return rejectButton; }
    PushButton& GetCloseButton() { return closeButton; }
    Display& GetDisplay() { return display; }

    // The requests and the display traffic, in the engine's terms.
    void OnShareRequest(const ZVNS::DeviceID& client);
    void OnShareEnded();
    void OnClearScreen();
    void OnWriteText(uint16_t column, uint16_t row, const juce::String& text);
    void OnSetCursor(uint16_t column, uint16_t row, int mode);

    // ZVNS::ISharedDisplayLocalDevice_NotificationHandler (engine threads).
    void OnClientAnnounced(CLocalDevice* device, const ZVNS::DeviceID& client) override;
    void OnClientRemoved(CLocalDevice* device) override;
    void OnRequest(CLocalDevice* device) override;
    void OnTextEvent(CLocalDevice* device, uint16_t column, uint16_t row, const ZVNS::UTF8String& text) override;
    void OnEvent(CLocalDevice* device, uint16_t column, uint16_t row, uint8_t mode) override;

    void timerCallback() override;
    void handleAsyncUpdate() override;
    void handleCommandMessage(int command) override;
    void buttonClicked(juce::Button* button) override;
    bool keyPressed(const juce::KeyPress& key) override;
    void resized() override;

private:
    static constexpr int kCommandEndRun = 1;
    static constexpr int kCommandRestartTimer = 2;

    void Accept();
    void EndRun();
    juce::Point<int> HostSize() const;

    BaseMainWindow* window;
    CSharedDisplayLocalDevice* device = nullptr;
    std::mutex lock; // the state and the client
    int state = kStateIdle;
    ZVNS::DeviceID client;
    bool running = false;
    bool endRequested = false;

    juce::Label label;
    PushButton acceptButton;
    PushButton rejectButton;
    PushButton closeButton;
    Display display;

    JUCE_DECLARE_NON_COPYABLE(PopupSharedDisplay)
};
