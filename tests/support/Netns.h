#pragma once
// Two network namespaces joined by a veth pair, for tests that need real Ethernet between two
// hosts without touching the machine's own network. Needs root; removed again on destruction,
// whatever the test did. Namespace names carry the process id and a tag of the run, so runs side
// by side (in other containers too) never share one, and ones left behind by a test process that
// died are found and removed by the next test.
#include <functional>
#include <string>
#include <vector>

#include "support/LossyRelay.h"

namespace ZTest {

// Runs a shell command (output hidden when quiet); answers its exit status, -1 when it did not end
// normally.
int RunCommand(const std::string& command, bool quiet = false);

class CNetnsPair {
public:
    // prefix: a few letters that tell which test made the namespaces.
    explicit CNetnsPair(const std::string& prefix);
    ~CNetnsPair();
    CNetnsPair(const CNetnsPair&) = delete;
    CNetnsPair& operator=(const CNetnsPair&) = delete;

    // Empty when both namespaces, the veth pair and the links are up; otherwise why not.
    std::string Create();

    // Empty when the test can go on; otherwise why it must be skipped (not root, no namespaces).
    // With ZELVOR_NETNS_TEST_REQUIRE=1, namespaces that root cannot make also fail the test.
    std::string SkipReason();

    // Runs fn on a thread of its own inside the namespace; threads it starts stay there. False when
    // the namespace could not be entered.
    static bool RunIn(const std::string& ns, const std::function<void()>& fn);

    // `tc qdisc add dev <if> root netem <options>` inside the namespace; false when netem is not
    // available.
    static bool AddNetem(const std::string& ns, const std::string& ifname, const std::string& options);

    std::string nsA, nsB, ifA, ifB;

private:
    std::string m_prefix;
    bool m_madeA = false;
    bool m_madeB = false;
};

// Namespaces joined through a hub: node i's interface nodeIf[i] (in nodeNs[i]) is one end of a veth
// pair whose other end hubIf[i] lies in the hub namespace, where `relay` forwards frames between
// the legs (relay port i = leg i) and impairs them as told. With two nodes this is a line
// A <-> relay <-> B; with more, a switch with a bad cable on every leg. Same naming, clean-up and
// root needs as CNetnsPair; the relay runs once Create has succeeded and stops before the
// namespaces go.
class CNetnsHub {
public:
    static constexpr size_t kMaxNodes = 16;

    // prefix: a few letters that tell which test made the namespaces; seed: the relay's.
    CNetnsHub(const std::string& prefix, size_t nodes, uint64_t seed = 1);
    ~CNetnsHub();
    CNetnsHub(const CNetnsHub&) = delete;
    CNetnsHub& operator=(const CNetnsHub&) = delete;

    // Empty when every namespace, leg and link is up and the relay runs; otherwise why not.
    std::string Create();
    // Empty when the test can go on; otherwise why it must be skipped.
    std::string SkipReason();
    // Removes the namespaces (the relay first); the destructor does it too.
    void Remove();

    std::string hubNs;
    std::vector<std::string> nodeNs, nodeIf, hubIf;
    CLossyRelay relay;

private:
    std::string m_prefix;
    std::vector<std::string> m_made;
};

} // namespace ZTest
