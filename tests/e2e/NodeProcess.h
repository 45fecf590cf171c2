#pragma once
// A ZVVNM program started as a console program in a network namespace of its own, and the
// ZELVOR_ROOT switch used while its settings are written. Needs the test target to define
// ZELVOR_ZVVNM_PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "E2ETestSupport.h"

#ifndef ZELVOR_ZVVNM_PATH
#error "ZELVOR_ZVVNM_PATH must name the ZVVNM program"
#endif

namespace ZE2E {

class CNodeProcess {
public:
    CNodeProcess() = default;
    ~CNodeProcess() { Kill(); }
    CNodeProcess(const CNodeProcess&) = delete;
    CNodeProcess& operator=(const CNodeProcess&) = delete;

    // Starts the program in `ns` under its own host name, with ZELVOR_ROOT=root; its output goes
    // to logPath. Empty on success, else why not.
    std::string Start(const std::string& ns, const std::string& hostName, const std::string& root,
                      const std::string& logPath)
    {
        m_log = logPath;
        const char* ip = nullptr;
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(candidate, X_OK) == 0) {
                ip = candidate;
                break;
            }
        if (!ip)
            return "no 'ip' program";
        // The names travel as positional parameters: nothing in them is read by the shell.
        const std::vector<std::string> args = {
            "ip", "netns", "exec", ns, "unshare", "--uts", "sh", "-c",
            "hostname \"$1\" && exec env ZELVOR_ROOT=\"$2\" \"$3\" -console", "sh", hostName, root,
            ZELVOR_ZVVNM_PATH};
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        // Input ends at once: a console program keeps running until it is told to stop.
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) {
            if (in >= 0)
                ::close(in);
            if (out >= 0)
                ::close(out);
            return "cannot open the program's input or log";
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to the exec. The program dies with the test
            // process (the suite's thread that starts it lives as long as the process).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execv(ip, argv.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        if (pid < 0)
            return "fork failed";
        m_pid = pid;
        return {};
    }

    bool Running()
    {
        Reap(false);
        return m_pid > 0;
    }

    // SIGTERM, then waits; true when the program ended by itself within the time. Its status in
    // ExitStatus.
    bool Stop(int timeoutMs)
    {
        if (m_pid <= 0)
            return false;
        ::kill(m_pid, SIGTERM);
        const bool ended = WaitUntil([&] { return !Running(); }, timeoutMs, 20);
        if (!ended)
            Kill();
        return ended;
    }

    void Kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        Reap(true);
    }

    // The wait status of the ended program (-1 while it runs or when it never ran).
    int Status() const { return m_status; }
    const std::string& LogPath() const { return m_log; }

    std::string LogTail(size_t lines) const
    {
        std::ifstream in(m_log);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        std::string tail;
        for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
            tail += all[i] + "\n";
        return tail;
    }

private:
    void Reap(bool block)
    {
        if (m_pid <= 0)
            return;
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        if (r == m_pid || (r < 0 && errno == ECHILD)) {
            m_status = r == m_pid ? status : -1;
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_log;
};

// Points ZELVOR_ROOT at a node's folder while the node's settings are written.
class CScopedRoot {
public:
    explicit CScopedRoot(const std::string& root)
    {
        const char* was = std::getenv("ZELVOR_ROOT");
        m_had = was != nullptr;
        if (was)
            m_was = was;
        ::setenv("ZELVOR_ROOT", root.c_str(), 1);
    }
    ~CScopedRoot()
    {
        if (m_had)
            ::setenv("ZELVOR_ROOT", m_was.c_str(), 1);
        else
            ::unsetenv("ZELVOR_ROOT");
    }

private:
    bool m_had = false;
    std::string m_was;
};

} // namespace ZE2E
