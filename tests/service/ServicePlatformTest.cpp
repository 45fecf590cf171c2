// The Linux layers under the service program: the service database, the uevent parser, the
// resume detector and the event-log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/settings/EventLog.h"
#include "platform/base/ResumeDetector.h"
#include "platform/service/ServiceControl.h"
#include "platform/base/UEventListener.h"
#include "protocol/os/EventLog.h"
#include "support/TempRoot.h"

namespace {

using namespace ZPlatform;

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

SServiceConfig Config(const std::string& path = "/bin/true")
{
    SServiceConfig c;
    c.displayName = "Test";
    c.binaryPath = path;
    return c;
}

TEST(ServiceDatabaseTest, NamesThatCouldLeaveTheDatabaseAreRefused)
{
    ZTest::TempRoot root;
    // Each name is refused for its own reason: empty, a dot or two dots, a slash that could reach
    // outside the folder, a space, 256 characters, and an embedded NUL that the three-argument
    // constructor keeps in the string.
    const std::vector<std::string> names = {"", ".", "..", "a/b", "../x", "a b", std::string(256, 'a'),
                                            std::string("a\0b", 3)};
    for (const std::string& name : names) {
        // A refused name must set kErrorInvalidName every time, and no entry may be found under it
        // afterwards.
        EXPECT_FALSE(CreateServiceEntry(name, Config())) << name;
        EXPECT_EQ(GetLastServiceError(), kErrorInvalidName) << name;
        SServiceStatus status;
        EXPECT_FALSE(QueryServiceStatusEntry(name, status));
    }
    // 255 characters is the longest name accepted, one below the 256 refused above.
    EXPECT_TRUE(CreateServiceEntry(std::string(255, 'a'), Config()));
    // Dots, dashes, underscores, digits and both letter cases are allowed, as long as the name is
    // not just dots.
    EXPECT_TRUE(CreateServiceEntry("Z.v-1_x", Config()));
}

TEST(ServiceDatabaseTest, ConfigurationsThatCannotBeStoredAreRefused)
{
    ZTest::TempRoot root;
    // An empty path, a relative path, and a path with a newline that would add a second line to
    // the stored configuration are all refused.
    for (const std::string& path : std::vector<std::string>{"", "relative/ZVVNM", "/bin/true\nBinaryPath=/tmp/evil"}) {
        EXPECT_FALSE(CreateServiceEntry("S", Config(path))) << path;
        EXPECT_EQ(GetLastServiceError(), kErrorInvalidParameter);
    }
    ASSERT_TRUE(CreateServiceEntry("S", Config()));
    // A description is stored on one line as well, so a newline in it is refused.
    EXPECT_FALSE(ChangeServiceDescription("S", "two\nlines"));
    EXPECT_TRUE(ChangeServiceDescription("S", "one line"));
    SServiceConfig c;
    ASSERT_TRUE(ReadServiceConfig("S", c));
    EXPECT_EQ(c.description, "one line");
    // Changing the description leaves the rest of the stored configuration as it was.
    EXPECT_EQ(c.binaryPath, "/bin/true");
}

// A status left by a process that is gone reads as stopped, whatever it says; one that cannot be
// read as a status reads as stopped too.
TEST(ServiceDatabaseTest, StatusOfAGoneOrUnreadableServiceIsStopped)
{
    ZTest::TempRoot root;
    ASSERT_TRUE(CreateServiceEntry("S", Config()));
    const std::string statusPath = GetServiceFolder("S") + "/status";
    struct Case {
        std::string text;
        uint32_t exitCode;
    };
    // The last four cases have an unknown state number, a number followed by junk, a number too
    // large for the field, and an empty file. None of these is a status, so each reads as stopped
    // with exit code 0.
    const Case cases[] = {
        // A process id that cannot exist.
        {"CurrentState=4\nControlsAccepted=1\nProcessId=4194305\nProcessStartTime=1\n", kErrorProcessAborted},
        // This process, but with another start time: the id was reused.
        {"CurrentState=4\nControlsAccepted=1\nProcessId=" + std::to_string(getpid()) + "\nProcessStartTime=1\n",
         kErrorProcessAborted},
        {"CurrentState=99\n", 0},
        {"CurrentState=4x\n", 0},
        {"CurrentState=99999999999999999999999\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        // std::ofstream truncates by default, so each case replaces the previous status text
        // instead of appending to it.
        WriteText(statusPath, c.text);
        SServiceStatus status;
        ASSERT_TRUE(QueryServiceStatusEntry("S", status)) << c.text;
        EXPECT_EQ(status.currentState, kServiceStopped) << c.text;
        EXPECT_EQ(status.win32ExitCode, c.exitCode) << c.text;
        // The recorded process id is cleared, so a caller cannot send a signal to a process that
        // is gone or whose id was reused.
        EXPECT_EQ(status.processId, 0u);
        // Nothing to stop, and no signal reaches the process whose id was recorded.
        EXPECT_FALSE(ControlServiceStop("S", status));
        EXPECT_EQ(GetLastServiceError(), kErrorServiceNotActive);
    }
}

TEST(ServiceDatabaseTest, AProcessNotLaunchedByTheManagerCannotDispatch)
{
    ZTest::TempRoot root;
    ASSERT_TRUE(CreateServiceEntry("S", Config()));
    // The first attempt has no launch variable at all.
    unsetenv(kServiceLaunchVariable);
    EXPECT_FALSE(StartServiceControlDispatcher("S", [] {}));
    EXPECT_EQ(GetLastServiceError(), kErrorFailedServiceControllerConnect);
    // A guessed token does not pass either, and is not left for a second try.
    WriteText(GetServiceFolder("S") + "/launch", "0123456789abcdef");
    setenv(kServiceLaunchVariable, "S:fedcba9876543210", 1);
    EXPECT_FALSE(StartServiceControlDispatcher("S", [] {}));
    EXPECT_EQ(GetLastServiceError(), kErrorFailedServiceControllerConnect);
    // The variable is removed even though the check failed.
    EXPECT_EQ(getenv(kServiceLaunchVariable), nullptr);
    // A handle of 0 means no handler was registered, and handle 1 was never given out, so setting
    // a status on it fails.
    EXPECT_EQ(RegisterServiceControlHandler("S", [](uint32_t) {}), 0u);
    EXPECT_EQ(GetLastServiceError(), kErrorServiceNotInExe);
    EXPECT_FALSE(SetServiceStatusEntry(1, SServiceStatus{}));
}

TEST(ServiceDatabaseTest, StartingAnExecutableThatCannotRunFails)
{
    ZTest::TempRoot root;
    // This path under the temporary root is never created.
    const std::string missing = (root.path() / "nothing-here").string();
    ASSERT_TRUE(CreateServiceEntry("S", Config(missing)));
    EXPECT_FALSE(StartServiceEntry("S"));
    // The start fails at once with kErrorFileNotFound, and the status is left stopped.
    EXPECT_EQ(GetLastServiceError(), kErrorFileNotFound);
    SServiceStatus status;
    ASSERT_TRUE(QueryServiceStatusEntry("S", status));
    EXPECT_EQ(status.currentState, kServiceStopped);
}

TEST(ProcessStartTimeTest, LiveProcessesHaveOneAndGoneOnesNone)
{
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(ReadProcessStartTime(getpid(), a));
    ASSERT_TRUE(ReadProcessStartTime(getpid(), b));
    // Two readings for the same live process must agree, because the start time is what tells a
    // reused process id apart.
    EXPECT_EQ(a, b);
    // Ids 0 and -5 name no process.
    EXPECT_FALSE(ReadProcessStartTime(0, a));
    EXPECT_FALSE(ReadProcessStartTime(-5, a));
    EXPECT_FALSE(ReadProcessStartTime(4194305, a));
    // The own path is absolute.
    EXPECT_FALSE(GetOwnExecutablePath().empty());
    EXPECT_EQ(GetOwnExecutablePath()[0], '/');
}

// The bytes are copied from the string's full size, so embedded NULs reach the parser.
std::vector<uint8_t> Datagram(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(UEventParserTest, KernelEventsAreParsedAndEverythingElseRefused)
{
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        bool ok;
        const char* subsystem;
    };
    // The s suffix makes each literal a std::string whose size counts the embedded NULs; a plain
    // char literal would stop at the first one.
    const Case cases[] = {
        {"add@/devices/usb1/1-1\0ACTION=add\0DEVPATH=/devices/usb1/1-1\0SUBSYSTEM=usb\0SEQNUM=7\0"s, true, "usb"},
        {"remove@/devices/x/sound/card1\0SUBSYSTEM=sound\0"s, true, "sound"},
        {"change@/devices/virtual/net/eth9\0SUBSYSTEM=net\0"s, true, "net"},
        {"add@/devices/x\0SUBSYSTEM=block\0"s, true, "block"},
        // Cut short: the last field has no terminator.
        {"add@/devices/usb1/1-1\0SUBSYSTEM=us"s, false, ""},
        {"add@/devices/usb1\0ACTION=add\0"s, false, ""},  // no subsystem
        {"no header\0SUBSYSTEM=usb\0"s, false, ""},
        {"@/devices\0SUBSYSTEM=usb\0"s, false, ""},
        {"add@\0SUBSYSTEM=usb\0"s, false, ""},
        {"libudev\0\xfe\xed\xca\xfe"s + std::string(40, '\0'), false, ""},
        {""s, false, ""},
        {"\0\0\0"s, false, ""},
    };
    for (const Case& c : cases) {
        const auto bytes = Datagram(c.bytes);
        SUEvent event;
        EXPECT_EQ(ParseUEvent(bytes.data(), bytes.size(), event), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(event.subsystem, c.subsystem);
        }
    }
    // A null buffer is refused even with a non-zero length. make_unique gives the reference
    // parameter a real object to bind to.
    EXPECT_FALSE(ParseUEvent(nullptr, 10, *std::make_unique<SUEvent>()));
    EXPECT_TRUE(IsWatchedSubsystem("sound"));
    EXPECT_TRUE(IsWatchedSubsystem("usb"));
    EXPECT_TRUE(IsWatchedSubsystem("net"));
    // Only some subsystems are watched, and the match is exact: "usbmisc" does not pass because it
    // starts with "usb".
    EXPECT_FALSE(IsWatchedSubsystem("block"));
    EXPECT_FALSE(IsWatchedSubsystem("usbmisc"));
}

TEST(UEventListenerTest, WaitEndsOnStopAndAnsweresTimeoutOtherwise)
{
    CUEventListener listener;
    if (!listener.Open())
        GTEST_SKIP() << "no uevent netlink socket here";
    // Nothing to say about the machine's devices in a test; the wait must end on time or on stop.
    const int rc = listener.Wait(1);
    // A device may really change during the one-millisecond wait, so either answer is accepted.
    EXPECT_TRUE(rc == kDeviceWaitTimeout || rc == kDeviceWaitChange);
    listener.RequestStop();
    // After RequestStop the wait ends with kDeviceWaitStop, well before the 10-second limit.
    EXPECT_EQ(listener.Wait(10000), kDeviceWaitStop);
    // Opening again clears the request.
    ASSERT_TRUE(listener.Open());
    const int again = listener.Wait(1);
    EXPECT_NE(again, kDeviceWaitStop);
    listener.Close();
    // After Close there is no socket to wait on, so the wait fails.
    EXPECT_EQ(listener.Wait(1), kDeviceWaitFailed);
}

TEST(ResumeDetectorTest, ReportsEachSleepOnce)
{
    // The two lambdas capture these variables by reference, so each change below is what the
    // detector reads on its next Check.
    uint64_t monotonic = 1000000000, boot = 5000000000;
    CResumeDetector detector(CResumeDetector::Sources{[&] { return boot; }, [&] { return monotonic; }});
    // Prime records the baseline gap between the clocks: 5e9 - 1e9 = 4e9 ns.
    detector.Prime();
    monotonic += 5000000000;
    boot += 5000000000; // awake: both run
    EXPECT_FALSE(detector.Check());
    boot += 3000000000; // asleep for 3 s
    // The gap grew by 3e9 ns, so a sleep is reported. The baseline then moves up, which is why the
    // next Check is false.
    EXPECT_TRUE(detector.Check());
    EXPECT_FALSE(detector.Check());
    boot += 999000000; // under the threshold
    EXPECT_FALSE(detector.Check());
    boot += 2000000; // the two small ones together pass it
    // 0.999e9 ns alone is under the threshold and does not move the baseline, so adding 0.002e9 ns
    // makes 1.001e9 ns in total, which passes. The threshold therefore lies between these two
    // values.
    EXPECT_TRUE(detector.Check());

    // The machine's own clocks: no sleep between two readings.
    CResumeDetector machine;
    machine.Prime();
    EXPECT_FALSE(machine.Check());
}

TEST(EventLogFileTest, EachEventIsOneLineInTheFile)
{
    ZTest::TempRoot root;
    SetEventLogFileEnabled(false);
    // With the file disabled the write still succeeds, but nothing is written.
    ASSERT_TRUE(WriteEventLog("ZVVNM", kEventInformation, "not kept"));
    EXPECT_FALSE(std::filesystem::exists(GetEventLogFilePath()));

    SetEventLogFileEnabled(true);
    // The UTF-16 reporting call goes to the same file.
    ASSERT_TRUE(ZVG::ReportEventLog(u"ZVVNM", ZVG::kEventLogInformation, u"STARTING"));
    ASSERT_TRUE(WriteEventLog("ZVVNM", kEventError, "two\nlines\\ and \x01"));
    SetEventLogFileEnabled(false);

    EXPECT_EQ(GetEventLogFilePath(), (root.path() / "log" / "events.log").string());
    const std::string text = Slurp(GetEventLogFilePath());
    const std::string pid = std::to_string(getpid());
    const size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    // "<time> <line>"
    EXPECT_NE(text.find(" ZVVNM[" + pid + "] Information: STARTING\n"), std::string::npos) << text;
    // The newline, the backslash and the control byte are each escaped, so the event stays on one
    // line. Searching from after the first newline checks that the two events are in order.
    EXPECT_NE(text.find(" ZVVNM[" + pid + "] Error: two\\nlines\\\\ and \\x01\n", first), std::string::npos) << text;
    // Exactly two lines are in the file; the event written while disabled is not one of them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Formatted alone, with process id 3, the line has no time prefix, and the tab in the source
    // name is escaped too.
    EXPECT_EQ(FormatEventLogLine(SEventRecord{"a\tb", kEventWarning, "m"}, 3), "a\\tb[3] Warning: m");
}

} // namespace
