#pragma once
// The manager's only top-level window. It owns what lives as long as the program: the
// look-and-feel, the help provider, the status bar, the engine core with its link to the service,
// the main component and, in developer mode, the debug panel. Message thread only.
#include <cstdio>
#include <memory>

#include "manager/app/BaseMainWindow.h"
#include "manager/app/XEventWaker.h"
#include "manager/shell/HelpProvider.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/widgets/CustLookAndFeel.h"

class CTCPIPVESKCore;
class DebugPanelComponent;
class FocusKeeper;
class MainComponent;
class StatusBar;

class MainWindow : public BaseMainWindow {
public:
    static constexpr const char* kTitle = "Zelvor Manager";
    static constexpr int kMinimumWidth = 800;
    static constexpr int kMinimumHeight = 700;

    // The switches come from the command line. servicePort 0 reads the service's port from its
    // settings store.
    explicit MainWindow(const ManagerSwitches& switches, uint16_t servicePort = 0);
    ~MainWindow() override;

    // Null when the engine could not be made; the window then holds no main component.
    CTCPIPVESKCore* GetEngine() const { return engine; }
    MainComponent* GetMainComponent() const { return mainComponent.get(); }
    StatusBar* GetStatusBar() const { return statusBar.get(); }
    DebugPanelComponent* GetDebugPanel() const { return debugPanel.get(); }
    CustLookAndFeel& GetLookAndFeel() { return lookAndFeel; }

    // F1 shows the help page of what lies under the pointer (the component there or its nearest
    // parent that has one); nothing when there is none.
    bool keyPressed(const juce::KeyPress& key) override;

    void OnHeaderButtonToggled(int, bool) override {}
    void OnHeaderButtonClicked(int) override {}
    void closeButtonPressed() override;
    void paintOverChildren(juce::Graphics& g) override;

    // When it names a file, every repaint of the window appends a line to it (milliseconds since
    // start, then the area drawn), for the tools that measure how quiet the program is at rest.
    static constexpr const char* kPaintLogVariable = "ZELVOR_MANAGER_PAINT_LOG";

private:
    CustLookAndFeel lookAndFeel;
    CHelpProvider helpProvider;
    std::unique_ptr<StatusBar> statusBar;
    CTCPIPVESKCore* engine = nullptr;
    std::unique_ptr<MainComponent> mainComponent;
    std::unique_ptr<DebugPanelComponent> debugPanel;
    // Input Xlib has queued but not handed on reaches the window (see XEventWaker).
    std::unique_ptr<XEventWaker> eventWaker;
    // The keyboard focus stays where the user put it, whatever order X reports focus in (see FocusKeeper).
    std::unique_ptr<FocusKeeper> focusKeeper;
    std::FILE* paintLog = nullptr;
};
