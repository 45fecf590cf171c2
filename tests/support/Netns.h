#pragma once
// Two network namespaces joined by a veth pair, for tests that need real Ethernet between two
// hosts without touching the machine's own network. Needs root; removed again on destruction,
// whatever the test did. Namespace names carry the process id, so ones left behind by a test
// process that died are found and removed by the next test.
#include <functional>
#include <string>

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

} // namespace ZTest
