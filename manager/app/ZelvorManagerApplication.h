#pragma once
// The manager program: opens the user settings, creates the main window, and tears both down at
// the end. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainWindow;
class ManagerTestHook;

class ZelvorManagerApplication : public juce::JUCEApplication {
public:
    static constexpr const char* kName = "Zelvor Manager";
    static constexpr const char* kVersion = "1.2(7)";

    ZelvorManagerApplication();
    ~ZelvorManagerApplication() override;

    const juce::String getApplicationName() override { return kName; }
    const juce::String getApplicationVersion() override { return kVersion; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;

    MainWindow* GetMainWindow() const { return mainWindow.get(); }

private:
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<ManagerTestHook> testHook;
};
