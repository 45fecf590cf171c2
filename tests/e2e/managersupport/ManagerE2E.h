#pragma once
// What the manager's end-to-end tests share: reading the program's state file (its component
// tree, written while it runs), the real pointer, programs started with their output in a file
// (in a network namespace where asked), and a fixture that runs ZelvorManager under the private
// Xvfb with a home and a state file of its own, beside the real ZVVNM on loopback.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/guisupport/GuiTest.h"
#include "service/ProgramRunner.h"
#include "support/Netns.h"
#include "support/TempRoot.h"

namespace ZManagerE2E {

juce::String Read(const juce::File& f);

// The first line of the dump that holds every one of the texts; empty when none does.
juce::String FindLine(const juce::String& dump, const juce::StringArray& texts);
int CountLines(const juce::String& dump, const juce::String& text);
// The first line that holds every one of the texts and the lines of the components inside it (the
// lines after it indented deeper): an item with its widgets. Empty when no line holds the texts.
juce::String Subtree(const juce::String& dump, const juce::StringArray& texts);
// The screen bounds a state-file line gives ("bounds=x,y,w,h"); empty when it gives none.
juce::Rectangle<int> BoundsOf(const juce::String& line);
inline juce::Point<int> CentreOf(const juce::String& line) { return BoundsOf(line).getCentre(); }

// Moves the real pointer to p and clicks; with settle it rests there a moment first, for widgets
// that take the click only once the pointer has entered them. Returns xdotool's status.
int ClickAt(juce::Point<int> p, bool settle = false);
int MoveTo(juce::Point<int> p);
// Clicks (resting a moment first) at the point `where` gives until `effect` holds, each click
// given `waitMs` to show it: a program busy mapping or laying out a window may not see a click
// that came too early, as a user would click again. `where` is asked again before each click, and
// a click made again is reported on the error output with what was under the pointer. Use it only
// where a second click cannot undo the first: `effect` is the click's own first sign (a toggle
// changed, a widget went away), not what follows from it later. A `where` of (0, 0) means no
// target this time: no click, the effect is waited for. False when the effect never came.
bool ClickUntil(const std::function<juce::Point<int>()>& where, const std::function<bool()>& effect, int waitMs,
                int attempts = 3);
// The lines of a state dump of what shows at p: what a click there may reach.
juce::String LinesAt(const juce::String& dump, juce::Point<int> p);
// The centre of the part of the line's component that lies on the screen; (0, 0) when none does.
juce::Point<int> OnScreenCentre(const juce::String& line);
// Clicks the centre of the part of the line's component that lies on the screen (a surface may
// leave an item partly to its left or above it); with settle as for ClickAt.
int ClickOnScreenPart(const juce::String& line, bool settle = true);
// A screenshot of the whole display, kept in the build folder under the name.
void Screenshot(const std::string& name);
void ExpectNoSanitizerReport(const std::string& output);
// Switches the automatic help pages, help bubbles, tips and the notice of no Ethernet interface
// chosen off in the settings of a manager whose HOME is `home`, as for a user who has seen them:
// they would cover what the pointer goes for (the notice slides in over the tabs' buttons from the
// top left, and a click on it opens the settings menu). False when the settings could not be saved.
bool QuietHelp(const juce::File& home);

// The 'ip' program's path; empty when the machine has none.
std::string IpProgram();
// Why a test of two network namespaces cannot run here; empty when it can.
std::string NetnsSkipReason(ZTest::CNetnsPair& net);
// Runs the command with its output going to the log: a debug build writes a line for every X
// error a server without a window manager returns, and a pipe nobody drains would stall it.
std::unique_ptr<ZServiceTest::ProgramRunner> StartLogged(const juce::File& log, const std::vector<std::string>& command);
// The same inside a network namespace, with the environment's words set ("NAME=value").
std::unique_ptr<ZServiceTest::ProgramRunner> StartIn(const std::string& ns, const juce::File& log,
                                                     const std::vector<std::string>& env,
                                                     const std::vector<std::string>& command);
// A ZVVNM inside the namespace with its settings store at root; returns once it listens (a test
// failure and null when it does not).
std::unique_ptr<ZServiceTest::ProgramRunner> StartNodeIn(const std::string& ns, const juce::File& root,
                                                         const juce::File& log, int ms);

// ZELVOR_ROOT pointed at a node's settings store for the object's life, to read or write it here.
class StoreOf {
public:
    explicit StoreOf(const juce::File& root);
    ~StoreOf();
    StoreOf(const StoreOf&) = delete;
    StoreOf& operator=(const StoreOf&) = delete;

private:
    std::string m_previous;
};
// Sets the node whose store is at root to open its Ethernet transport on the interface.
bool SetActiveEthernet(const juce::File& root, const std::string& interfaceName);

// ZelvorManager under the private Xvfb, with HOME and its state file in a temporary folder; the
// service and the manager go at the end of each case.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The service with its console output, listening on this test's port.
    void StartService();
    void StartManager(const std::vector<std::string>& args = {});
    std::string Output() const { return Read(output).toStdString(); }
    juce::String Dump() const { return Read(state); }

    bool WaitState(const std::function<bool(const juce::String&)>& ok, int ms);
    bool WaitState(const std::function<bool(const juce::String&)>& ok) { return WaitState(ok, waitMs); }
    bool WaitLine(const juce::StringArray& texts, int ms);
    bool WaitLine(const juce::StringArray& texts) { return WaitLine(texts, waitMs); }
    bool WaitNoLine(const juce::StringArray& texts, int ms);
    bool WaitNoLine(const juce::StringArray& texts) { return WaitNoLine(texts, waitMs); }
    // Clicks the centre of the first line holding every one of the texts (a failure when none).
    void Click(const juce::StringArray& texts);
    void ClickLine(const juce::String& line);
    // Clicks the window's close button and waits for a clean end: no sanitizer report and, in the
    // list the program writes at its very end, none of the engine's threads.
    void CloseAndExpectCleanEnd();

    int waitMs = 40000; // a sanitizer build on a loaded machine
    ZTest::TempRoot root;
    juce::File base{juce::String(root.path().string())};
    juce::File home, state, output;
    std::string oldHome;
    std::unique_ptr<ZServiceTest::ProgramRunner> service;
    std::unique_ptr<ZServiceTest::ProgramRunner> manager;
};

} // namespace ZManagerE2E
