/*
 * Starts an Xvfb child that reports its display number through a pipe, and stops it by signal and
 * reap. Start calls Stop first, so one object runs at most one server; Name is set only after
 * digits and a newline arrive, and Stop clears it.
 */
#include "XvfbDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ZTest {

namespace {
// Applies to each poll separately, so a server that sends bytes slowly can take longer than this
// in total.
constexpr int kStartTimeoutMs = 15000;
}

XvfbDisplay::~XvfbDisplay() { Stop(); }

bool XvfbDisplay::Start(int width, int height, std::string* error)
{
    Stop();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The write end must survive the exec; everything is prepared before fork, since the child
    // may only make async-signal-safe calls.
    const std::string fdText = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fdText, "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child exits.
        if (getppid() != parent)
            _exit(127);
        // Clears close-on-exec on the write end only, so Xvfb inherits it while the read end still
        // closes at exec.
        fcntl(fds[1], F_SETFD, 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // The parent must close its copy of the write end, or read would never see end of file if Xvfb
    // exits early.
    close(fds[1]);
    m_pid = pid;

    // The server writes its display number and a newline once it accepts connections.
    std::string number;
    bool done = false;
    while (!done) {
        pollfd p{fds[0], POLLIN, 0};
        const int r = poll(&p, 1, kStartTimeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *error = "Xvfb did not report a display in time";
            break;
        }
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "Xvfb could not be started (is it installed?)";
            break;
        }
        // Skips non-digit bytes and keeps at most 8 digits; bytes after the newline are ignored.
        for (ssize_t i = 0; i < n && !done; ++i) {
            if (buf[i] == '\n')
                done = true;
            else if (buf[i] >= '0' && buf[i] <= '9' && number.size() < 8)
                number += buf[i];
        }
    }
    close(fds[0]);
    if (!done || number.empty()) {
        if (done)
            *error = "Xvfb reported no display number";
        // Kills and reaps a child that never reported, so a failed Start leaves no server running.
        Stop();
        return false;
    }
    m_name = ":" + number;
    return true;
}

void XvfbDisplay::Stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Retries only when interrupted; any other waitpid failure ends the wait.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
    m_name.clear();
}

} // namespace ZTest
