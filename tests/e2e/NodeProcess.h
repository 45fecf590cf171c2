#pragma once
// A ZVVNM program started as a console program in a network namespace of its own, with its own
// ZELVOR_ROOT and host name; its output goes to a log file, and its console input can be a pipe
// that the test writes commands to. Killed and reaped when the object goes, so no test leaves a
// process behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "E2ETestSupport.h"
#include "support/PipeWrite.h"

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
    // to logPath. withInput: its console input is a pipe (SendInput) rather than an input that
    // ends at once. extraEnv: more NAME=value settings for the program. Empty on success, else
    // why not.
    std::string Start(const std::string& ns, const std::string& hostName, const std::string& root,
                      const std::string& logPath, bool withInput = false,
                      const std::vector<std::string>& extraEnv = {})
    {
        return StartProgram(ns, hostName, root, logPath, ZELVOR_ZVVNM_PATH, {"-console"}, withInput, extraEnv);
    }

    // The same for another program of the system (a driver stand-in, a tool) with its arguments.
    std::string StartProgram(const std::string& ns, const std::string& hostName, const std::string& root,
                             const std::string& logPath, const std::string& program,
                             const std::vector<std::string>& programArgs, bool withInput = false,
                             const std::vector<std::string>& extraEnv = {})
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
        std::vector<std::string> args = {
            "ip", "netns", "exec", ns, "unshare", "--uts", "sh", "-c",
            "hostname \"$1\" && root=\"$2\" && shift 2 && exec env ZELVOR_ROOT=\"$root\" \"$@\"",
            "sh", hostName, root};
        args.insert(args.end(), extraEnv.begin(), extraEnv.end());
        args.push_back(program);
        args.insert(args.end(), programArgs.begin(), programArgs.end());
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        int pipeFds[2] = {-1, -1};
        int in = -1;
        if (withInput) {
            if (::pipe2(pipeFds, O_CLOEXEC) != 0)
                return "cannot make the program's input pipe";
            in = pipeFds[0];
        } else {
            // Input ends at once: a console program keeps running until it is told to stop.
            in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) {
            for (int fd : {in, out, pipeFds[1]})
                if (fd >= 0)
                    ::close(fd);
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
        if (pid < 0) {
            if (pipeFds[1] >= 0)
                ::close(pipeFds[1]);
            return "fork failed";
        }
        m_input = pipeFds[1];
        m_pid = pid;
        return {};
    }

    // Writes console input (commands end with a new line); false without an input pipe.
    bool SendInput(const std::string& text)
    {
        if (m_input < 0)
            return false;
        // A node that has ended fails the call rather than ending the test program with SIGPIPE.
        return ZTest::WriteAllWithoutSigpipe(m_input, text.data(), text.size());
    }

    bool Running()
    {
        Reap(false);
        return m_pid > 0;
    }

    // The process id while it runs, else -1.
    pid_t Pid() const { return m_pid; }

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
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        Reap(true);
    }

    // The wait status of the ended program (-1 while it runs or when it never ran).
    int Status() const { return m_status; }
    const std::string& LogPath() const { return m_log; }

    std::string Log() const
    {
        std::ifstream in(m_log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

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
    int m_input = -1;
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
