/*
 * Turns SIGINT and SIGTERM into events that can be read. Open blocks the two signals for the
 * calling thread and opens a signalfd on them. Wait polls that descriptor together with standard
 * input. Close closes the descriptor and restores the signal mask saved by Open. Wait reports
 * Failed unless Open has succeeded.
 */
#include "platform/service/ServiceConsole.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ZPlatform {

// m_previousMask holds a sigset_t copied byte for byte; this stops the build if the platform's
// sigset_t is larger than that 128-byte array.
static_assert(sizeof(sigset_t) <= 128, "signal mask does not fit");

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

CConsoleInput::~CConsoleInput() { Close(); }

bool CConsoleInput::Open()
{
    // Reopening first restores the mask saved by an earlier Open, so the mask saved below is the
    // one from before this class changed it.
    Close();
    const sigset_t set = StopSignals();
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0)
        return false;
    std::memcpy(m_previousMask, &previous, sizeof previous);
    m_masked = true;
    // The signals must already be blocked; otherwise they would take their default action and end
    // the process instead of queuing on the descriptor.
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signalFd < 0) {
        Close();
        return false;
    }
    m_inputEnded = false;
    return true;
}

void CConsoleInput::Close()
{
    if (m_signalFd >= 0) {
        ::close(m_signalFd);
        m_signalFd = -1;
    }
    if (m_masked) {
        sigset_t previous;
        std::memcpy(&previous, m_previousMask, sizeof previous);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        m_masked = false;
    }
}

EConsoleEvent CConsoleInput::Wait(std::string& bytes, int& signal)
{
    bytes.clear();
    signal = 0;
    if (m_signalFd < 0)
        return EConsoleEvent::Failed;
    for (;;) {
        struct pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Once standard input has ended, only the signal descriptor is polled. An ended input
        // would otherwise keep reporting ready and make the loop spin.
        const nfds_t count = m_inputEnded ? 1 : 2;
        const int rc = ::poll(fds, count, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return EConsoleEvent::Failed;
        }
        // A signal wins over pending input: the user asked to stop.
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            const ssize_t n = ::read(m_signalFd, &info, sizeof info);
            if (n == ssize_t(sizeof info)) {
                signal = int(info.ssi_signo);
                return EConsoleEvent::Signal;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return EConsoleEvent::Failed;
        }
        // Any event on standard input, hangup or error included, leads to a read. A read that
        // returns zero or fails ends the input.
        if (count == 2 && fds[1].revents) {
            char buffer[kConsoleReadBytes];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                // End of input, or input that can no longer be read: both end the commands.
                m_inputEnded = true;
                return EConsoleEvent::EndOfInput;
            }
            bytes.assign(buffer, size_t(n));
            return EConsoleEvent::Input;
        }
    }
}

} // namespace ZPlatform
