#include "manager/app/MainWindow.h"

#include <cstdlib>

#include "manager/app/DebugPanel.h"
#include "manager/app/FocusKeeper.h"
#include "manager/app/MainComponent.h"
#include "manager/app/StatusBar.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/widgets/CHelpEngine.h"

MainWindow::MainWindow(const ManagerSwitches& switches, uint16_t servicePort) : BaseMainWindow(kTitle)
{
    CHelpEngine::GetInstance().Init(this, &helpProvider);
    statusBar = std::make_unique<StatusBar>();
    engine = CTCPIPVESKCore::Create(servicePort);
    if (engine)
        mainComponent = std::make_unique<MainComponent>(statusBar.get(), this, engine, switches.forceFirmwareUpgrade);
    if (engine && switches.developer)
        debugPanel = std::make_unique<DebugPanelComponent>(engine);
    Setup(&lookAndFeel, mainComponent.get(), debugPanel.get(), statusBar.get(), {}, {kMinimumWidth, kMinimumHeight});
    if (switches.minimised && !isMinimised())
        setMinimised(true);
    setBufferedToImage(true);
    eventWaker = std::make_unique<XEventWaker>(*this);
    focusKeeper = std::make_unique<FocusKeeper>();
    if (const char* path = std::getenv(kPaintLogVariable); path && *path)
        paintLog = std::fopen(path, "w");
}

MainWindow::~MainWindow()
{
    // The main component goes before the status bar: until its global-timer subscription is
    // removed, an engine thread may still write the bar's time.
    eventWaker.reset();
    if (paintLog)
        std::fclose(paintLog);
    GetContent().Forget();
    mainComponent.reset();
    statusBar.reset();
    debugPanel.reset();
    CHelpEngine::DeleteInstance();
    if (engine) {
        engine->Destroy(); // closes the link to the service
        engine = nullptr;
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

bool MainWindow::keyPressed(const juce::KeyPress& key)
{
    if (key != juce::KeyPress(juce::KeyPress::F1Key))
        return BaseMainWindow::keyPressed(key);
    // The help engine places its bubbles on this window, so the pointer is taken in its terms.
    CHelpEngine::GetInstance().ShowBubbleAt(getLocalPoint(nullptr, juce::Desktop::getMousePosition()));
    return true;
}

void MainWindow::paintOverChildren(juce::Graphics& g)
{
    if (!paintLog)
        return;
    const auto area = g.getClipBounds();
    std::fprintf(paintLog, "%u %d %d %d %d\n", juce::Time::getMillisecondCounter(), area.getX(), area.getY(),
                 area.getWidth(), area.getHeight());
    std::fflush(paintLog);
}

void MainWindow::closeButtonPressed() { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
