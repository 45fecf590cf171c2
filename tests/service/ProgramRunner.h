#pragma once
// Runs the built ZVVNM as a child process for black-box tests: arguments, standard input through a
// pipe, standard output and error collected, every wait bounded by a deadline. A runner that is
// destroyed with its child still running kills and reaps it, so no test leaves a process behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/service/ServiceControl.h"
#include "plugins/tcpip/ZRoNet.h"
#include "protocol/os/Registry.h"
#include "support/PipeWrite.h"
#include "support/TcpPorts.h"

extern char** environ;

namespace ZServiceTest {

constexpr char kProgramPath[] = ZVVNM_PROGRAM_PATH;
// The node's port variables (service/ServiceHost.h, which this header leaves out of the many tests
// that include it; ServiceMainTest checks that the names agree).
constexpr char kNodeBootLoaderManagerPortVariable[] = "ZELVOR_BLM_PORT";
constexpr char kNodeDiscoveryPortVariable[] = "ZELVOR_DISCOVERY_PORT";
// Generous for a sanitizer build on a busy machine; a passing test never waits this long.
constexpr int kDeadlineMs = 30000;

using Clock = std::chrono::steady_clock;

inline Clock::time_point DeadlineIn(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Polls cond every few ms until it holds or the deadline passes.
template <class Cond>
bool WaitFor(Cond cond, int ms = kDeadlineMs)
{
    const auto deadline = DeadlineIn(ms);
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Orphans of our children (the detached service) become our children, so that the tests can
// reap them and see that they are gone.
inline void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// True once the process has ended; reaps it when it is our child.
inline bool ProcessGone(pid_t pid)
{
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid)
        return true;
    uint64_t start = 0;
    return !ZPlatform::ReadProcessStartTime(int32_t(pid), start);
}

inline void KillAndReap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    WaitFor([&] { return ProcessGone(pid); }, 5000);
}

// A TCP port nobody listens on, for a program started here to listen on: no other test program
// gets it while this one runs, and the kernel never gives it to a connection (support/TcpPorts.h).
inline uint16_t FreeTcpPort() { return ZTest::ReserveTcpPort(); }

// Gives the service of the current ZELVOR_ROOT a port of its own.
inline uint16_t UseFreePort()
{
    const uint16_t port = FreeTcpPort();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, "TCPIPPort", port));
    return port;
}

class ProgramRunner {
public:
    ProgramRunner() = default;
    ~ProgramRunner()
    {
        CloseInput();
        if (m_pid > 0 && !m_exited)
            KillAndReap(m_pid);
        if (m_out >= 0)
            close(m_out);
    }
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    // Another copy of the program to run (the built one by default).
    void SetProgram(const std::string& path) { m_program = path; }

    // Starts the program with the arguments (argv[0] is the program path, or argv0 when given),
    // in workDir when given. False when it cannot be started.
    bool Start(const std::vector<std::string>& args, const std::string& workDir = "", const std::string& argv0 = "")
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> words;
        words.push_back(argv0.empty() ? m_program : argv0);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string path = m_program;
        std::vector<std::string> environment = NodeEnvironment();
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (!workDir.empty() && chdir(workDir.c_str()) != 0)
                _exit(126);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_exited = false;
        m_in = in[1];
        m_out = out[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        return true;
    }

    // A program that has ended (a failed start, say) fails the test with its output, and the
    // test program goes on to report it.
    void Write(const std::string& text)
    {
        ASSERT_GE(m_in, 0);
        if (!ZTest::WriteAllWithoutSigpipe(m_in, text.data(), text.size())) {
            const int error = errno;
            const auto deadline = DeadlineIn(1000); // what it wrote before it ended
            while (Pump(10) && Clock::now() < deadline) {
            }
            FAIL() << "could not write \"" << text << "\" to the program's input (" << std::strerror(error)
                   << "), its output:\n"
                   << m_output;
        }
    }
    void CloseInput()
    {
        if (m_in >= 0) {
            close(m_in);
            m_in = -1;
        }
    }
    void Signal(int signal) { kill(m_pid, signal); }

    // Collects output until it holds the text (from position from on); false at the deadline.
    bool WaitForOutput(const std::string& text, size_t from = 0, int ms = kDeadlineMs)
    {
        const auto deadline = DeadlineIn(ms);
        for (;;) {
            if (m_output.find(text, from) != std::string::npos)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !Pump(int(left)))
                return m_output.find(text, from) != std::string::npos;
        }
    }

    // Waits for the end of the program, collecting its output; its exit code, or -1 at the
    // deadline (the runner then kills it).
    int Wait(int ms = kDeadlineMs)
    {
        if (m_exited)
            return m_exitCode;
        const auto deadline = DeadlineIn(ms);
        while (Pump(10)) {
            if (Clock::now() >= deadline)
                break;
        }
        for (;;) {
            int status = 0;
            const pid_t rc = waitpid(m_pid, &status, WNOHANG);
            if (rc == m_pid) {
                m_exited = true;
                while (Pump(0)) {
                }
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_exitCode;
            }
            if (Clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // True while the program runs (it is not reaped here).
    bool Running()
    {
        siginfo_t info = {};
        return waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    const std::string& Output() const { return m_output; }
    pid_t Pid() const { return m_pid; }

private:
    // The environment of the child. A node run here shares the test's network namespace with
    // every other program on the machine, another run of the suite included: its application-link
    // plug-in, boot-loader manager and discovery responder take ports of their own instead of the
    // fixed ones (unless the test chose them). Nodes started in a namespace of their own (through
    // another program) keep the fixed ports.
    std::vector<std::string> NodeEnvironment() const
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        const size_t slash = m_program.find_last_of('/');
        if (m_program.substr(slash == std::string::npos ? 0 : slash + 1) != "ZVVNM")
            return environment;
        auto add = [&](const char* name, const std::string& value) {
            if (!std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        };
        add(ZRoNet::kPortVariable, std::to_string(FreeTcpPort()));
        add(kNodeBootLoaderManagerPortVariable, "0");
        add(kNodeDiscoveryPortVariable, "0");
        return environment;
    }

    // Reads what is there within ms; false once the output has ended.
    bool Pump(int ms)
    {
        if (m_out < 0)
            return false;
        pollfd p = {m_out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n > 0) {
            m_output.append(buffer, size_t(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        close(m_out);
        m_out = -1;
        return false;
    }

    std::string m_program = kProgramPath;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_exited = false;
    int m_exitCode = -1; // once m_exited
    std::string m_output;
};

// Runs the program to its end with the arguments and no input; its exit code and output.
inline int RunProgram(const std::vector<std::string>& args, std::string& output, const std::string& workDir = "",
                      const std::string& argv0 = "")
{
    ProgramRunner runner;
    if (!runner.Start(args, workDir, argv0))
        return -1;
    runner.CloseInput();
    const int rc = runner.Wait();
    output = runner.Output();
    return rc;
}

} // namespace ZServiceTest
