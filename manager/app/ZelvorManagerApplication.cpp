#include "manager/app/ZelvorManagerApplication.h"

#include <cstdio>

#include "manager/app/MainWindow.h"
#include "manager/app/ManagerTestHook.h"
#include "manager/app/XEventWaker.h"
#include "manager/shell/ManagerSettings.h"

ZelvorManagerApplication::ZelvorManagerApplication() = default;
ZelvorManagerApplication::~ZelvorManagerApplication() = default;

void ZelvorManagerApplication::initialise(const juce::String& commandLine)
{
    ManagerSettings::Open();
    // The windows draw when there is something to draw (see XEventWaker), not at the display's rate.
    XEventWaker::SlowWindowRefresh();
    mainWindow = std::make_unique<MainWindow>(ManagerSwitches::FromCommandLine(commandLine));
    if (!mainWindow->GetEngine()) {
        // Nothing of the manager works without its engine.
        std::fprintf(stderr, "Zelvor Manager: the engine could not be started\n");
        setApplicationReturnValue(1);
        quit();
        return;
    }
    testHook = ManagerTestHook::CreateFromEnvironment(*mainWindow);
}

void ZelvorManagerApplication::shutdown()
{
    if (testHook)
        testHook->Stop();
    mainWindow.reset();
    ManagerSettings::Close();
    if (testHook)
        testHook->WriteExitReport();
    testHook.reset();
}
