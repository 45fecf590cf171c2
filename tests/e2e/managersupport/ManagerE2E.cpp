/*
 * Helpers for the manager's end-to-end tests: text searches over the state dump the manager
 * writes, pointer moves and clicks made through xdotool, and programs started with their output
 * sent to a log file, optionally inside a network namespace through `ip netns exec`. Dump lines
 * are parsed for "bounds=x,y,w,h", and the rectangle they give is what the centre-finding and
 * clicking helpers use. ManagerTest::SetUp points HOME and the state-file variable into a
 * temporary folder before any StartManager call, so the manager reads and writes only there.
 */
#include "ManagerE2E.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "manager/shell/ManagerSettings.h"
#include "protocol/os/Registry.h"

namespace ZManagerE2E {

juce::String Read(const juce::File& f) { return f.loadFileAsString(); }

// Matching is by substring on each whole line, so every text must appear somewhere in the same
// line; with no texts at all, the first line of the dump is returned.
juce::String FindLine(const juce::String& dump, const juce::StringArray& texts)
{
    juce::StringArray lines;
    lines.addLines(dump);
    for (const juce::String& line : lines) {
        bool all = true;
        for (const juce::String& t : texts)
            all = all && line.contains(t);
        if (all)
            return line;
    }
    return {};
}

// A line holding the text several times still counts once.
int CountLines(const juce::String& dump, const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines(dump);
    int n = 0;
    for (const juce::String& line : lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

juce::String Subtree(const juce::String& dump, const juce::StringArray& texts)
{
    juce::StringArray lines;
    lines.addLines(dump);
    // Depth is the number of leading whitespace characters: "    button" gives 4.
    auto depthOf = [](const juce::String& line) { return line.length() - line.trimStart().length(); };
    for (int i = 0; i < lines.size(); ++i) {
        bool all = true;
        for (const juce::String& t : texts)
            all = all && lines[i].contains(t);
        if (!all)
            continue;
        const int depth = depthOf(lines[i]);
        juce::StringArray tree{lines[i]};
        // The subtree ends at the first line that is not indented deeper, so a sibling at the same
        // depth (for example 2 after children at 4) stops it.
        for (int j = i + 1; j < lines.size() && depthOf(lines[j]) > depth; ++j)
            tree.add(lines[j]);
        return tree.joinIntoString("\n");
    }
    return {};
}

juce::Rectangle<int> BoundsOf(const juce::String& line)
{
    // Takes the text after "bounds=" up to the next space: "bounds=10,20,30,40 showing=1" gives
    // (10, 20, 30, 40). Without "bounds=" there are no tokens, and the size check returns an empty
    // rectangle.
    const juce::String b = line.fromFirstOccurrenceOf("bounds=", false, false).upToFirstOccurrenceOf(" ", false, false);
    juce::StringArray v;
    v.addTokens(b, ",", "");
    if (v.size() != 4)
        return {};
    return {v[0].getIntValue(), v[1].getIntValue(), v[2].getIntValue(), v[3].getIntValue()};
}

int MoveTo(juce::Point<int> p)
{
    return ZTest::RunXTool("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y));
}

int ClickAt(juce::Point<int> p, bool settle)
{
    // A single xdotool call chains the move, the optional 0.2 s pause and the button-1 click, so
    // no other pointer motion can come between them.
    return ZTest::RunXTool("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) +
                           (settle ? " sleep 0.2" : "") + " click 1");
}

bool ClickUntil(const std::function<juce::Point<int>()>& where, const std::function<bool()>& effect, int waitMs,
                int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            std::string under;
            // On each retry, the pointer's position is logged to help tell a missed click from a
            // covered target.
            ZTest::RunXTool("xdotool getmouselocation", &under);
            std::fprintf(stderr, "click %d had no effect; pointer at %s", attempt, under.c_str());
        }
        // No target (the item is being laid out again): nothing to click this time.
        const juce::Point<int> p = where();
        // A point of (0, 0) skips the click but still waits for the effect; a non-zero xdotool
        // status ends the attempts at once with false.
        if (p != juce::Point<int>() && ClickAt(p, true) != 0)
            return false;
        if (ZServiceTest::WaitFor(effect, waitMs))
            return true;
    }
    return false;
}

juce::String LinesAt(const juce::String& dump, juce::Point<int> p)
{
    juce::StringArray lines;
    lines.addLines(dump);
    juce::String at;
    for (const juce::String& line : lines)
        if (line.contains("showing=1") && BoundsOf(line).contains(p))
            at << line.trim() << "\n";
    return at;
}

juce::Point<int> OnScreenCentre(const juce::String& line)
{
    // Clipping to the square from 0 to 65536 drops the parts left of or above the screen: bounds
    // -100,50,200,40 clip to 0,50,100,40, whose centre is (50, 70).
    const auto part = BoundsOf(line).getIntersection({0, 0, 1 << 16, 1 << 16});
    return part.isEmpty() ? juce::Point<int>() : part.getCentre();
}

int ClickOnScreenPart(const juce::String& line, bool settle)
{
    const juce::Point<int> centre = OnScreenCentre(line);
    // -1 tells "nothing on screen" apart from any status xdotool returns.
    if (centre == juce::Point<int>())
        return -1;
    return ClickAt(centre, settle);
}

void Screenshot(const std::string& name)
{
    EXPECT_TRUE(ZTest::HaveProgram("import")) << "ImageMagick's import takes the screenshot";
    // ZELVOR_SHOT_DIR is a compile-time path; the file's extension in `name` decides the image
    // format import writes.
    EXPECT_EQ(ZTest::RunXTool("import -window root " + std::string(ZELVOR_SHOT_DIR) + "/" + name), 0);
}

void ExpectNoSanitizerReport(const std::string& output)
{
    // Each check is a plain substring search of the combined output, and it prints the whole
    // output when it fails.
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
}

bool QuietHelp(const juce::File& home)
{
    // HOME is changed only while the default settings path is resolved, since that path depends on
    // it, and is then put back (or unset if it was unset) before anything is written.
    const char* previous = std::getenv("HOME");
    const std::string kept = previous ? previous : "";
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    const juce::File file = ManagerSettings::GetStorageOptions().getDefaultFile();
    if (previous)
        setenv("HOME", kept.c_str(), 1);
    else
        unsetenv("HOME");
    // The settings folder may not exist yet in a fresh home, and the save needs it.
    file.getParentDirectory().createDirectory();
    juce::PropertiesFile settings(file, ManagerSettings::GetStorageOptions());
    for (const auto* key : {&ManagerSettings::kHelpEnableBubbles, &ManagerSettings::kHelpEnableTips,
                            &ManagerSettings::kHelpEnabled, &ManagerSettings::kInfoShowNoEthernet})
        settings.setValue(key->name, false);
    return settings.saveIfNeeded();
}

std::string IpProgram()
{
    // The first candidate that is executable, in this fixed order, wins.
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

std::string NetnsSkipReason(ZTest::CNetnsPair& net)
{
    if (IpProgram().empty())
        return "needs the 'ip' program";
    return net.SkipReason();
}

std::unique_ptr<ZServiceTest::ProgramRunner> StartLogged(const juce::File& log, const std::vector<std::string>& command)
{
    auto runner = std::make_unique<ZServiceTest::ProgramRunner>();
    runner->SetProgram("/bin/sh");
    // Inside the script, $0 is "sh", $1 is the log path and the rest is the command; after the
    // shift, exec replaces the shell, so the runner controls the command itself, with stdout and
    // stderr in the log.
    std::vector<std::string> words = {"-c", "out=\"$1\"; shift; exec \"$@\" >\"$out\" 2>&1", "sh",
                                      log.getFullPathName().toStdString()};
    words.insert(words.end(), command.begin(), command.end());
    if (!runner->Start(words))
        return nullptr;
    return runner;
}

std::unique_ptr<ZServiceTest::ProgramRunner> StartIn(const std::string& ns, const juce::File& log,
                                                     const std::vector<std::string>& env,
                                                     const std::vector<std::string>& command)
{
    // env applies the NAME=value words before running the command inside the namespace.
    std::vector<std::string> words = {IpProgram(), "netns", "exec", ns, "env"};
    words.insert(words.end(), env.begin(), env.end());
    words.insert(words.end(), command.begin(), command.end());
    return StartLogged(log, words);
}

std::unique_ptr<ZServiceTest::ProgramRunner> StartNodeIn(const std::string& ns, const juce::File& root,
                                                         const juce::File& log, int ms)
{
    // "TCPIP Port: " in the log is taken as the sign that the node is listening; a start failure
    // already produces a test failure and returns the null runner.
    auto node = StartIn(ns, log, {"ZELVOR_ROOT=" + root.getFullPathName().toStdString()}, {ZVVNM_PROGRAM_PATH, "-console"});
    if (!node)
        ADD_FAILURE() << "node in " << ns << " could not be started";
    else if (!ZServiceTest::WaitFor([&] { return Read(log).contains("TCPIP Port: "); }, ms)) {
        ADD_FAILURE() << "node in " << ns << " did not start: " << Read(log);
        return nullptr;
    }
    return node;
}

StoreOf::StoreOf(const juce::File& root)
{
    // The old value is kept only when ZELVOR_ROOT was set; otherwise m_previous stays empty.
    if (const char* old = std::getenv("ZELVOR_ROOT"))
        m_previous = old;
    setenv("ZELVOR_ROOT", root.getFullPathName().toRawUTF8(), 1);
}

StoreOf::~StoreOf() { setenv("ZELVOR_ROOT", m_previous.c_str(), 1); }

bool SetActiveEthernet(const juce::File& root, const std::string& interfaceName)
{
    StoreOf store(root);
    // Each byte becomes one UTF-16 unit, which is how the registry write takes the name.
    const std::u16string name(interfaceName.begin(), interfaceName.end());
    return ZVG::RegWriteString(name.c_str(), ZVG::kServiceRegistryKey, "ActiveEthernet");
}

void ManagerTest::SetUp()
{
    ZELVOR_REQUIRE_DISPLAY();
    ZELVOR_REQUIRE_PROGRAM("xdotool");
    home = base.getChildFile("home");
    home.createDirectory();
    state = home.getChildFile("state.txt");
    output = home.getChildFile("manager-output.txt");
    // Saved before the override so TearDown can put it back.
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv("ZELVOR_MANAGER_STATE_FILE", state.getFullPathName().toRawUTF8(), 1);
}

void ManagerTest::TearDown()
{
    // The manager is stopped before the service it connects to.
    manager.reset();
    service.reset();
    unsetenv("ZELVOR_MANAGER_STATE_FILE");
    if (!oldHome.empty())
        setenv("HOME", oldHome.c_str(), 1);
}

void ManagerTest::StartService()
{
    service = std::make_unique<ZServiceTest::ProgramRunner>();
    ASSERT_TRUE(service->Start({"-console"}));
    // The port line shows the service is listening before a manager is started against it.
    ASSERT_TRUE(service->WaitForOutput("TCPIP Port: ")) << service->Output();
}

void ManagerTest::StartManager(const std::vector<std::string>& args)
{
    std::vector<std::string> command = {ZELVOR_MANAGER_PATH};
    command.insert(command.end(), args.begin(), args.end());
    // The manager's output goes to a file, so a stream nobody reads cannot stall it.
    manager = StartLogged(output, command);
    ASSERT_TRUE(manager);
}

bool ManagerTest::WaitState(const std::function<bool(const juce::String&)>& ok, int ms)
{
    // The state file is read again on every poll, so each check sees the manager's latest write.
    return ZServiceTest::WaitFor([&] { return ok(Dump()); }, ms);
}

bool ManagerTest::WaitLine(const juce::StringArray& texts, int ms)
{
    return WaitState([&](const juce::String& d) { return FindLine(d, texts).isNotEmpty(); }, ms);
}

bool ManagerTest::WaitNoLine(const juce::StringArray& texts, int ms)
{
    return WaitState([&](const juce::String& d) { return FindLine(d, texts).isEmpty(); }, ms);
}

void ManagerTest::Click(const juce::StringArray& texts)
{
    const juce::String line = FindLine(Dump(), texts);
    // The failure message carries both the texts searched for and the whole dump.
    ASSERT_TRUE(line.isNotEmpty()) << texts.joinIntoString(" ") << "\n" << Dump();
    ClickLine(line);
}

void ManagerTest::ClickLine(const juce::String& line) { EXPECT_EQ(ClickAt(CentreOf(line)), 0); }

void ManagerTest::CloseAndExpectCleanEnd()
{
    const juce::String close = FindLine(Dump(), {"name=\"close\""});
    ASSERT_TRUE(close.isNotEmpty()) << Dump();
    ClickLine(close);
    EXPECT_EQ(manager->Wait(waitMs), 0) << Output();
    ExpectNoSanitizerReport(Output());
    // At its very end the program lists the threads besides its own: the engine's are gone.
    const juce::String threads = Dump().fromLastOccurrenceOf("threads: ", false, false);
    // Confirms that the final thread list was written at all.
    EXPECT_TRUE(Dump().contains("threads: ")) << Dump();
    EXPECT_FALSE(threads.contains("VESK")) << threads;
}

} // namespace ZManagerE2E
