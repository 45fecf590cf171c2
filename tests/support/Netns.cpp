#include "support/Netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ZTest {

namespace {

constexpr const char* kNetnsFolder = "/var/run/netns/";

// This process's process-id namespace, in hex: a process id names a process only within it.
std::string PidNamespaceTag()
{
    struct stat st {};
    char text[16];
    std::snprintf(text, sizeof text, "%lx", stat("/proc/self/ns/pid", &st) == 0 ? (unsigned long)st.st_ino : 0ul);
    return text;
}

// The part of every name after the prefix: the process id, then "-" and a tag of the process-id
// namespace and a random number, so that runs in other containers (where the same process id can
// be alive at once) never meet ours.
std::string RunName()
{
    static const std::string name = [] {
        std::random_device random;
        char text[16];
        std::snprintf(text, sizeof text, "%04x", unsigned(random() & 0xFFFF));
        return std::to_string(getpid()) + "-" + PidNamespaceTag() + "." + text;
    }();
    return name;
}

// A namespace of a test process that is gone: its process id is free in our process-id namespace.
// Names of another process-id namespace are left to their own runs.
void RemoveStaleNamespaces(const std::string& prefix)
{
    DIR* dir = opendir(kNetnsFolder);
    if (!dir)
        return;
    const std::string ownTag = PidNamespaceTag();
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || !end)
            continue;
        // "-<pid namespace>.<random>-..." after the process id; a name without it is judged by the
        // process id alone.
        const std::string rest = end;
        const size_t dot = rest.find('.');
        if (dot != std::string::npos && rest.size() > 1 && rest[0] == '-' && rest.substr(1, dot - 1) != ownTag)
            continue;
        if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        RunCommand("ip netns del " + name, true);
}

} // namespace

int RunCommand(const std::string& command, bool quiet)
{
    const std::string line = quiet ? command + " >/dev/null 2>&1" : command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CNetnsPair::CNetnsPair(const std::string& prefix) : m_prefix(prefix)
{
    const std::string pid = std::to_string(getpid());
    nsA = prefix + RunName() + "-a";
    nsB = prefix + RunName() + "-b";
    // Interface names stay within 15 characters; they need only be unique within the namespaces.
    const std::string shortPrefix = prefix.substr(0, 4);
    ifA = shortPrefix + pid + "a";
    ifB = shortPrefix + pid + "b";
}

CNetnsPair::~CNetnsPair()
{
    if (m_madeA)
        RunCommand("ip netns del " + nsA, true);
    if (m_madeB)
        RunCommand("ip netns del " + nsB, true);
}

std::string CNetnsPair::Create()
{
    RemoveStaleNamespaces(m_prefix);
    RunCommand("ip netns del " + nsA, true);
    RunCommand("ip netns del " + nsB, true);
    if (RunCommand("ip netns add " + nsA, true) != 0)
        return "'ip netns add' failed";
    m_madeA = true;
    if (RunCommand("ip netns add " + nsB, true) != 0)
        return "'ip netns add' failed";
    m_madeB = true;
    if (RunCommand("ip -n " + nsA + " link add " + ifA + " type veth peer name " + ifB + " netns " + nsB, true) != 0)
        return "cannot create a veth pair";
    if (RunCommand("ip -n " + nsA + " link set lo up", true) || RunCommand("ip -n " + nsA + " link set " + ifA + " up", true) ||
        RunCommand("ip -n " + nsB + " link set lo up", true) || RunCommand("ip -n " + nsB + " link set " + ifB + " up", true))
        return "cannot bring the links up";
    return {};
}

namespace {

// As root the namespaces are expected: with ZELVOR_NETNS_TEST_REQUIRE=1 (the test command) a root
// that cannot make them fails the test instead of skipping it, so a broken machine cannot pass CI
// with the end-to-end cases quietly left out.
std::string Unavailable(const std::string& why)
{
    if (why.empty())
        return why;
    const char* required = std::getenv("ZELVOR_NETNS_TEST_REQUIRE");
    if (required && std::strcmp(required, "1") == 0)
        ADD_FAILURE() << "network namespaces are required here (ZELVOR_NETNS_TEST_REQUIRE=1): " << why;
    return "network namespaces unavailable: " + why;
}

} // namespace

std::string CNetnsPair::SkipReason()
{
    if (geteuid() != 0)
        return "needs root: network namespaces and raw sockets";
    return Unavailable(Create());
}

bool CNetnsPair::RunIn(const std::string& ns, const std::function<void()>& fn)
{
    bool entered = false;
    std::thread t([&] {
        const int fd = open((kNetnsFolder + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

CNetnsHub::CNetnsHub(const std::string& prefix, size_t nodes, uint64_t seed) : relay(seed), m_prefix(prefix)
{
    const std::string pid = std::to_string(getpid());
    hubNs = prefix + RunName() + "-hub";
    // Interface names stay within 15 characters: 4 + up to 7 digits of pid + 1 + 2.
    const std::string shortPrefix = prefix.substr(0, 4);
    nodes = std::min(nodes, kMaxNodes);
    for (size_t i = 0; i < nodes; ++i) {
        const std::string n = std::to_string(i);
        nodeNs.push_back(prefix + RunName() + "-" + n);
        nodeIf.push_back(shortPrefix + pid + "n" + n);
        hubIf.push_back(shortPrefix + pid + "h" + n);
    }
}

CNetnsHub::~CNetnsHub() { Remove(); }

void CNetnsHub::Remove()
{
    // The relay's sockets would keep the hub namespace alive.
    relay.Stop();
    for (const std::string& ns : m_made)
        RunCommand("ip netns del " + ns, true);
    m_made.clear();
}

std::string CNetnsHub::Create()
{
    Remove();
    RemoveStaleNamespaces(m_prefix);
    std::vector<std::string> all = nodeNs;
    all.push_back(hubNs);
    for (const std::string& ns : all) {
        RunCommand("ip netns del " + ns, true);
        if (RunCommand("ip netns add " + ns, true) != 0)
            return "'ip netns add' failed";
        m_made.push_back(ns);
        if (RunCommand("ip -n " + ns + " link set lo up", true) != 0)
            return "cannot bring lo up in " + ns;
    }
    for (size_t i = 0; i < nodeNs.size(); ++i) {
        if (RunCommand("ip -n " + hubNs + " link add " + hubIf[i] + " type veth peer name " + nodeIf[i] + " netns " + nodeNs[i], true) != 0)
            return "cannot create a veth pair";
        if (RunCommand("ip -n " + hubNs + " link set " + hubIf[i] + " up", true) ||
            RunCommand("ip -n " + nodeNs[i] + " link set " + nodeIf[i] + " up", true))
            return "cannot bring the links up";
    }
    std::string why = relay.Open(hubNs, hubIf);
    if (why.empty())
        why = relay.Start();
    return why;
}

std::string CNetnsHub::SkipReason()
{
    if (geteuid() != 0)
        return "needs root: network namespaces and raw sockets";
    if (nodeNs.empty())
        return "no nodes";
    return Unavailable(Create());
}

bool CNetnsPair::AddNetem(const std::string& ns, const std::string& ifname, const std::string& options)
{
    return RunCommand("ip netns exec " + ns + " tc qdisc add dev " + ifname + " root netem " + options, true) == 0;
}

} // namespace ZTest
