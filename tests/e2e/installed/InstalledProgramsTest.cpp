// The installed programs, run from a temporary prefix as a user runs them: the layout of the
// install, the settings tool, the node's first run (its application link, a refused setting, a
// TCP port another node holds, the interface list without CAP_NET_RAW) and the service's output
// file. The node runs in network namespaces of its own, so the fixed ports are its own; those
// tests need root and skip with the reason otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "E2ETestSupport.h"
#include "InstalledTree.h"
#include "NodeProcess.h"
#include "platform/settings/SettingsStore.h"
#include "plugins/AppLinkClient.h"
#include "protocol/os/Registry.h"
#include "support/Netns.h"
#include "zuz/core/VNMCore.h"

namespace {

namespace fs = std::filesystem;
using namespace ZInstalledTest;

constexpr uint16_t kPluginPort = 40988;
// The EtherType of the nodes' frames.
constexpr uint16_t kNodeEtherType = 0x8927;
constexpr int kStartWaitMs = 20000;
constexpr int kExitWaitMs = 20000;

int ExitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

class InstalledProgramsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.Error().empty()) << tree.Error();
        char pattern[] = "/tmp/zvin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // A program of the prefix with its state under `root`, as a shell line.
    std::string Line(const std::string& root, const std::string& program, const std::string& args) const
    {
        return "env ZELVOR_ROOT=" + Quote(root) + " ZELVOR_SERVICE_MANAGER=database " + Quote(tree.Program(program)) +
               " " + args;
    }
    SRun Settings(const std::string& root, const std::string& args) const
    {
        return Shell(Line(root, "zelvor-settings", args));
    }

    CInstalledTree& tree = CInstalledTree::Get();
    fs::path folder;
};

TEST_F(InstalledProgramsTest, EveryDeliverableIsInstalledInOneLayout)
{
    const fs::path prefix = tree.Prefix();
    const fs::path lib = prefix / "lib" / "zelvor";
    // Programs by name in bin/, each a link to the program beside its libraries.
    for (const char* program : {"ZVVNM", "zvvmidid", "DriverSetupHelper", "zelvor-settings"}) {
        const fs::path link = prefix / "bin" / program;
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(fs::canonical(link), fs::canonical(lib / program)) << link;
        EXPECT_EQ(::access(link.c_str(), X_OK), 0) << link;
    }
    for (const char* file : {"libZVoEthAPI.so", "libZVVMidi.so", "ZRP/ZRoNet.zrp", "ZRP/ZRoUSB.zrp"})
        EXPECT_TRUE(fs::is_regular_file(lib / file)) << file;
    const fs::path package = prefix / "share" / "zelvor" / "driver-package";
    for (const char* file : {"ZVoEthProt.inf", "ZVoEthProt.sys", "ZVVirtualMidi.inf", "ZVVMIDI.sys",
                             "VESKLinkOverUSB.inf", "VESKLinkOverUSB.sys"})
        EXPECT_TRUE(fs::is_regular_file(package / file)) << file;

    // ZVVNM uses both driver libraries as shared libraries, found beside it, and holds no copy of
    // the virtual MIDI library's functions itself.
    const std::string zvvnm = (lib / "ZVVNM").string();
    const SRun needed = Shell("readelf -d " + Quote(zvvnm));
    ASSERT_EQ(needed.status, 0) << needed.output;
    EXPECT_NE(needed.output.find("Shared library: [libZVVMidi.so]"), std::string::npos) << needed.output;
    EXPECT_NE(needed.output.find("Shared library: [libZVoEthAPI.so]"), std::string::npos) << needed.output;
    const SRun symbols = Shell("readelf --dyn-syms -W " + Quote(zvvnm) + " | grep ' ZVVMidi_Open'");
    ASSERT_EQ(symbols.status, 0) << "ZVVNM does not call ZVVMidi_Open through the library";
    EXPECT_NE(symbols.output.find(" UND "), std::string::npos) << symbols.output;
    const SRun resolved = Shell("ldd " + Quote(zvvnm));
    EXPECT_NE(resolved.output.find((lib / "libZVVMidi.so").string()), std::string::npos) << resolved.output;
    EXPECT_NE(resolved.output.find((lib / "libZVoEthAPI.so").string()), std::string::npos) << resolved.output;
    EXPECT_EQ(resolved.output.find("not found"), std::string::npos) << resolved.output;
}

// The Debian package holds the same files under /usr and no maintainer script: installing it
// registers, enables and starts nothing.
TEST_F(InstalledProgramsTest, TheDebianPackageHoldsTheSameLayoutAndNoMaintainerScripts)
{
    const SRun packed = Shell(Quote(ZELVOR_CPACK_COMMAND) + " -G DEB --config " +
                              Quote(std::string(ZELVOR_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                              Quote(folder.string()));
    ASSERT_EQ(packed.status, 0) << packed.output;
    std::string deb;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".deb")
            deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << packed.output;
    const SRun contents = Shell("dpkg-deb -c " + Quote(deb));
    ASSERT_EQ(contents.status, 0) << contents.output;
    for (const char* path : {"./usr/lib/zelvor/ZVVNM", "./usr/lib/zelvor/libZVVMidi.so",
                             "./usr/lib/zelvor/libZVoEthAPI.so", "./usr/lib/zelvor/ZRP/ZRoNet.zrp",
                             "./usr/lib/zelvor/ZRP/ZRoUSB.zrp", "./usr/lib/zelvor/zvvmidid",
                             "./usr/lib/zelvor/DriverSetupHelper", "./usr/lib/zelvor/zelvor-settings",
                             "./usr/share/zelvor/driver-package/ZVVMIDI.sys",
                             "./usr/bin/ZVVNM -> ../lib/zelvor/ZVVNM",
                             "./usr/bin/zelvor-settings -> ../lib/zelvor/zelvor-settings"})
        EXPECT_NE(contents.output.find(path), std::string::npos) << path << "\n" << contents.output;
    EXPECT_EQ(contents.output.find("systemd"), std::string::npos) << contents.output;
    const fs::path control = folder / "control";
    ASSERT_EQ(Shell("dpkg-deb -e " + Quote(deb) + " " + Quote(control.string())).status, 0);
    // The only maintainer scripts are the loader cache's refresh that the packaging adds for the
    // libraries under /usr/lib: nothing registers, enables or starts a service.
    for (const char* script : {"preinst", "postinst", "prerm", "postrm", "config", "triggers"}) {
        std::istringstream lines(Slurp(control / script));
        for (std::string line; std::getline(lines, line);) {
            const bool allowed = line.empty() || line == "#!/bin/sh" || line == "set -e" || line == "fi" ||
                                 line.rfind("if [ \"$1\" = ", 0) == 0 || line == "\tldconfig";
            EXPECT_TRUE(allowed) << script << ": " << line;
        }
    }
    EXPECT_NE(Slurp(control / "control").find("Depends: "), std::string::npos) << Slurp(control / "control");
}

// The settings tool on a store of its own: every value of the service, its refusals (with the
// text the service prints for such a value) and exit codes, and a damaged store.
TEST_F(InstalledProgramsTest, TheSettingsToolReadsWritesAndRefusesWithClearTexts)
{
    const std::string root = (folder / "root").string();
    struct Case {
        std::string args;
        int status;
        std::string output; // must appear in what it printed
    };
    const std::vector<Case> cases = {
        {"get TCPIPPort", 3, "No key Software\\Zelvor\\ZVVNM in the settings store"},
        {"list", 3, "No key Software\\Zelvor\\ZVVNM"},
        {"set TCPIPPort 41000", 0, ""},
        {"get tcpipport", 0, "41000\n"},
        {"set TCPIPPort 70000", 1, "Setting TCPIPPort = 70000 is out of range (1-65535)\n"},
        {"set TCPIPPort 0", 1, "Setting TCPIPPort = 0 is out of range (1-65535)\n"},
        {"set TCPIPPort -5", 1, "TCPIPPort: \"-5\" is not a number from 0 to 4294967295\n"},
        {"set TCPIPPort 4x", 1, "is not a number"},
        {"set TCPIPPort 99999999999", 1, "is not a number"},
        {"get TCPIPPort", 0, "41000\n"},
        {"set MaxTCPIPLinks 4097", 1, "Setting MaxTCPIPLinks = 4097 is out of range (1-4096)\n"},
        {"set MaxTCPIPLinks 64", 0, ""},
        {"set MachineID 0x00C0FFEE", 0, ""},
        {"get MachineID", 0, "12648430\n"},
        {"set ActiveEthernet eth1", 0, ""},
        {"get ActiveEthernet", 0, "eth1\n"},
        {"set --string TCPIPPort 40990", 1, "TCPIPPort is a dword value\n"},
        {"set Colour blue", 1, "Colour is not a value of the service: give its type"},
        {"set --string Colour blue", 0, ""},
        {"list", 0, "TCPIPPort = 41000 (dword)\nMaxTCPIPLinks = 64 (dword)\nMachineID = 12648430 (dword)\n"
                    "ActiveEthernet = eth1 (string)\nColour = blue (string)\n"},
        {"get Nothing", 3, "No value Nothing under Software\\Zelvor\\ZVVNM\n"},
        {"delete Colour", 0, ""},
        {"delete Colour", 3, "No value Colour under"},
        {"get Colour", 3, "No value Colour"},
        {"--key 'Software\\Zelvor\\ZVVNM\\MIDI2ZV\\Keys' set TCPIPPort 70000", 1, "give its type"},
        {"--key 'Software\\Zelvor\\ZVVNM\\MIDI2ZV\\Keys' set --dword Active 1", 0, ""},
        {"--key 'Software\\Zelvor\\ZVVNM\\MIDI2ZV\\Keys' get Active", 0, "1\n"},
        {"list", 0, "midi2zv\\ (key)\n"},
        {"", 2, "Usage:\n"},
        {"frobnicate", 2, "Usage:\n"},
        {"get", 2, "Usage:\n"},
        {"set --float TCPIPPort 1", 2, "Usage:\n"},
        {"--help", 0, "zelvor-settings [--key KEY] set [--dword|--string|--binary] NAME VALUE\n"},
    };
    for (const Case& c : cases) {
        const SRun run = Settings(root, c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << c.args << "\n" << run.output;
    }

    // A damaged values file: reading says so and keeps it; writing keeps it aside, as the service
    // does at start, and starts afresh.
    ZPlatform::CSettingsStore store((fs::path(root) / "registry").string());
    const fs::path values = fs::path(store.KeyFolder(ZVG::kServiceRegistryKey)) / ".values";
    std::ofstream(values, std::ios::binary | std::ios::trunc) << "ZVR1 not a values file";
    for (const char* args : {"get TCPIPPort", "list", "delete TCPIPPort"}) {
        const SRun run = Settings(root, args);
        EXPECT_EQ(run.status, 4) << args << "\n" << run.output;
        EXPECT_NE(run.output.find("Settings file damaged: " + values.string() + " cannot be read"), std::string::npos)
            << run.output;
    }
    const SRun repaired = Settings(root, "set TCPIPPort 40990");
    EXPECT_EQ(repaired.status, 0) << repaired.output;
    EXPECT_NE(repaired.output.find("Settings file damaged: kept as " + values.string() + ".damaged"),
              std::string::npos)
        << repaired.output;
    EXPECT_EQ(Slurp(values.string() + ".damaged"), "ZVR1 not a values file");
    EXPECT_EQ(Settings(root, "list").output, "TCPIPPort = 40990 (dword)\nmidi2zv\\ (key)\n");
}

// The node's first run, in a namespace of its own: a refused setting said as the tool says it,
// the application link on 40988, a second node on the same TCP port refused and gone, and the
// interface list with and without CAP_NET_RAW.
TEST_F(InstalledProgramsTest, TheInstalledNodeRunsAndRefusesWhatItCannotDo)
{
    ZTest::CNetnsPair net("zvin");
    const std::string why = net.SkipReason();
    if (!why.empty())
        GTEST_SKIP() << "needs network namespaces: " << why;
    ASSERT_EQ(net.Create(), "");
    const std::string rootA = (folder / "a").string();
    const std::string rootB = (folder / "b").string();

    // A store written by an older program may hold a value the tool refuses; the node says the same.
    const SRun refused = Settings(rootA, "set TCPIPPort 70000");
    ASSERT_EQ(refused.status, 1) << refused.output;
    {
        ZE2E::CScopedRoot scoped(rootA);
        ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 70000));
    }
    ZE2E::CNodeProcess node;
    ASSERT_EQ(node.StartProgram(net.nsA, "first", rootA, (folder / "first.log").string(), tree.Program("ZVVNM"),
                                {"-console"}, true),
              "");
    auto answers = [&] {
        bool opened = false;
        ZTest::CNetnsPair::RunIn(net.nsA, [&] {
            ZTestPlugins::AppLinkClient app;
            opened = app.Connect(kPluginPort) && app.Open(1533, 1528, 0) == ZRS::CStreamFraming::kOpenAccepted &&
                     app.Call(ZLinkTest::Message(3, 0x8500, {1, 0, 0, 0})) == ZLinkTest::Message(3, 0x8500, {}, 0);
        });
        return opened;
    };
    ASSERT_TRUE(ZE2E::WaitUntil([&] { return answers() || !node.Running(); }, kStartWaitMs, 100) && node.Running())
        << node.LogTail(30);
    std::string log = Slurp(folder / "first.log");
    const std::string refusal = refused.output.substr(0, refused.output.find('\n'));
    EXPECT_NE(log.find(refusal + ": default 40987 used\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TCPIP Port: 40987\n"), std::string::npos) << log;

    // A second node on the same TCP port says why it cannot run, in its event log too, and ends
    // with an error before it opens its adapter.
    {
        ZE2E::CScopedRoot scoped(rootB);
        const std::u16string adapter = ZE2E::Wide(net.ifA);
        ASSERT_TRUE(ZVG::RegWriteString(adapter.c_str(), ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet));
    }
    // Whatever the second node sends on its adapter arrives at the cable's other end.
    int sniffer = -1;
    ZTest::CNetnsPair::RunIn(net.nsB, [&] {
        sniffer = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(kNodeEtherType));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(kNodeEtherType);
        address.sll_ifindex = int(::if_nametoindex(net.ifB.c_str()));
        if (sniffer >= 0 && ::bind(sniffer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(sniffer);
            sniffer = -1;
        }
    });
    ASSERT_GE(sniffer, 0);
    ZE2E::CNodeProcess second;
    ASSERT_EQ(second.StartProgram(net.nsA, "second", rootB, (folder / "second.log").string(), tree.Program("ZVVNM"),
                                  {"-console"}, true),
              "");
    ASSERT_TRUE(ZE2E::WaitUntil([&] { return !second.Running(); }, kExitWaitMs, 50)) << second.LogTail(30);
    EXPECT_EQ(ExitCode(second.Status()), 1);
    log = Slurp(folder / "second.log");
    const std::string taken = "Cannot listen on TCP port 40987: Address already in use\n";
    EXPECT_NE(log.find(taken), std::string::npos) << log;
    EXPECT_EQ(log.find("Available commands:"), std::string::npos) << log;
    EXPECT_NE(Slurp(fs::path(rootB) / "log" / "events.log").find("Cannot listen on TCP port 40987"),
              std::string::npos);
    uint8_t frame[2048];
    EXPECT_LT(::recv(sniffer, frame, sizeof frame, 0), 0) << "the refused node sent on its adapter";
    ::close(sniffer);
    // The first node still serves.
    EXPECT_TRUE(answers());
    node.SendInput("x\n");
    EXPECT_TRUE(ZE2E::WaitUntil([&] { return !node.Running(); }, kExitWaitMs, 50)) << node.LogTail(30);
    EXPECT_EQ(ExitCode(node.Status()), 0);

    // The interface list: with the capability it lists the namespace's adapter; without it, it
    // says what is missing and how to grant it.
    const std::string list = "printf 'E\\nx\\n' | ip netns exec " + net.nsB + " ";
    const SRun with = Shell(list + Line(rootB, "ZVVNM", "-console"));
    EXPECT_EQ(with.status, 0) << with.output;
    EXPECT_NE(with.output.find(" " + net.ifB + " | "), std::string::npos) << with.output;
    const SRun without =
        Shell(list + "setpriv --inh-caps=-net_raw --bounding-set=-net_raw " + Line(rootB, "ZVVNM", "-console"));
    EXPECT_EQ(without.status, 0) << without.output;
    EXPECT_NE(without.output.find("Listing the network interfaces needs CAP_NET_RAW: run ZVVNM as root, or grant it "
                                  "with\n  sudo setcap cap_net_raw+ep " +
                                  fs::canonical(tree.Program("ZVVNM")).string() + "\n"),
              std::string::npos)
        << without.output;
    EXPECT_EQ(without.output.find("No network interfaces!!"), std::string::npos) << without.output;
}

// Started as a service, the program's output file has every line as soon as it is printed, while
// the service runs.
TEST_F(InstalledProgramsTest, TheServiceOutputFileIsWrittenLineByLine)
{
    ZTest::CNetnsPair net("zvio");
    const std::string why = net.SkipReason();
    if (!why.empty())
        GTEST_SKIP() << "needs network namespaces: " << why;
    ASSERT_EQ(net.Create(), "");
    const std::string root = (folder / "service").string();
    // A damaged store makes the service print a line at start.
    ZPlatform::CSettingsStore store((fs::path(root) / "registry").string());
    const fs::path key = store.KeyFolder(ZVG::kServiceRegistryKey);
    fs::create_directories(key);
    std::ofstream(key / ".values", std::ios::binary) << "damaged";

    const std::string inNs = "ip netns exec " + net.nsA + " ";
    const SRun installed = Shell(inNs + Line(root, "ZVVNM", "-i"));
    ASSERT_EQ(installed.status, 0) << installed.output;
    const SRun started = Shell(inNs + Line(root, "ZVVNM", "-s"));
    ASSERT_EQ(started.status, 0) << started.output;
    const fs::path output = fs::path(root) / "services" / "ZVVNM" / "output.log";
    const std::string line = "Settings file damaged: kept as " + (key / ".values.damaged").string() +
                             ", default settings used\n";
    EXPECT_TRUE(ZE2E::WaitUntil([&] { return Slurp(output).find(line) != std::string::npos; }, kStartWaitMs, 50))
        << Slurp(output);
    // Still running: the line did not wait for the program's end.
    const SRun again = Shell(inNs + Line(root, "ZVVNM", "-s"));
    EXPECT_NE(again.output.find("already running"), std::string::npos) << again.output;
    const SRun stopped = Shell(inNs + Line(root, "ZVVNM", "-t"));
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_EQ(Shell(Line(root, "ZVVNM", "-u")).status, 0);
}

} // namespace
