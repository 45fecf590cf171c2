// The README's "two machines" section, done with the installed programs: two network namespaces
// joined by a cable (a veth pair) stand in for two fresh machines on one Ethernet segment. On each,
// the adapter is chosen with zelvor-settings and ZVVNM started; each node's neighbour list then
// shows the other machine's adapter. Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "E2ETestSupport.h"
#include "InstalledTree.h"
#include "NodeProcess.h"
#include "support/Netns.h"

namespace {

namespace fs = std::filesystem;
using namespace ZInstalledTest;

constexpr int kSeeWaitMs = 30000;
constexpr int kExitWaitMs = 20000;

TEST(TwoMachinesNetnsTest, EachNodeSeesTheOtherAfterTheReadmeSteps)
{
    CInstalledTree& tree = CInstalledTree::Get();
    ASSERT_TRUE(tree.Error().empty()) << tree.Error();
    ZTest::CNetnsPair net("zv2m");
    const std::string why = net.SkipReason();
    if (!why.empty())
        GTEST_SKIP() << "needs network namespaces: " << why;
    ASSERT_EQ(net.Create(), "");
    char pattern[] = "/tmp/zv2m-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;

    struct Machine {
        std::string ns, adapter, mac, root;
        ZE2E::CNodeProcess node;
    } machines[2];
    machines[0].ns = net.nsA;
    machines[0].adapter = net.ifA;
    machines[0].mac = "02:00:00:00:2A:01";
    machines[1].ns = net.nsB;
    machines[1].adapter = net.ifB;
    machines[1].mac = "02:00:00:00:2A:02";
    for (size_t i = 0; i < 2; ++i) {
        Machine& m = machines[i];
        m.root = (folder / ("machine" + std::to_string(i + 1))).string();
        // The machines' network cards (fixed addresses, so the test knows what to look for).
        ASSERT_EQ(ZTest::RunCommand("ip -n " + m.ns + " link set dev " + m.adapter + " address " + m.mac, true), 0);
        // Choose the adapter.
        const SRun chosen = Shell("ZELVOR_ROOT=" + Quote(m.root) + " " + Quote(tree.Program("zelvor-settings")) +
                                  " set ActiveEthernet " + m.adapter);
        ASSERT_EQ(chosen.status, 0) << chosen.output;
        // Start the node.
        ASSERT_EQ(m.node.StartProgram(m.ns, "machine" + std::to_string(i + 1), m.root,
                                      (folder / ("machine" + std::to_string(i + 1) + ".log")).string(),
                                      tree.Program("ZVVNM"), {"-console"}, true),
                  "");
    }

    // "N" on each console until the other machine's adapter is in its neighbour list.
    auto sees = [&](size_t i) {
        const std::string other = "MAC[" + machines[1 - i].mac + "]";
        const std::string log = machines[i].node.Log();
        const size_t neighbours = log.rfind("Neighbour list:");
        return neighbours != std::string::npos && log.find(other, neighbours) != std::string::npos;
    };
    const bool both = ZE2E::WaitUntil(
        [&] {
            for (Machine& m : machines)
                if (m.node.Running())
                    m.node.SendInput("N\n");
            return sees(0) && sees(1);
        },
        kSeeWaitMs, 500);
    EXPECT_TRUE(both) << "machine 1:\n" << machines[0].node.LogTail(40) << "machine 2:\n" << machines[1].node.LogTail(40);

    for (Machine& m : machines) {
        m.node.SendInput("x\n");
        EXPECT_TRUE(ZE2E::WaitUntil([&] { return !m.node.Running(); }, kExitWaitMs, 50)) << m.node.LogTail(20);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace
