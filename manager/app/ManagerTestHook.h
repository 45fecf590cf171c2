#pragma once
// Lets a test see the running program without pixels: when ZELVOR_MANAGER_STATE_FILE names a file,
// the program writes its component tree there every few hundred milliseconds (replaced whole, so a
// reader never sees half a dump), with the status bar's states in the order they were set; at
// the very end of the program it appends the threads still running. Nothing happens without the
// variable. Message thread only, except WriteExitReport (after the window is gone).
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainWindow;

class ManagerTestHook : private juce::Timer {
public:
    static constexpr const char* kStateFileVariable = "ZELVOR_MANAGER_STATE_FILE";
    static constexpr int kDumpPeriodMs = 200;

    // Null when the variable is not set.
    static std::unique_ptr<ManagerTestHook> CreateFromEnvironment(MainWindow& window);
    ManagerTestHook(MainWindow& window, const juce::File& file);
    ~ManagerTestHook() override;

    // One line per component, indented by depth: kind, name, visibility, bounds, and where the
    // component has them its text, tooltip and toggle state; the engine spy adds its rows. The
    // state file holds the main window's tree, then that of a modal window of its own.
    static juce::String DumpTree(juce::Component& root);

    void Stop();
    // Appends "threads:" and the names of the process's threads other than this one.
    void WriteExitReport();

private:
    void timerCallback() override;
    void Write();

    MainWindow* window;
    juce::File file;
    juce::StringArray stateHistory;
};
