#pragma once
// Writing to a child program's input (a pipe or a socket) when the child may have ended: the
// write fails with EPIPE, for the test to report with the child's output, instead of SIGPIPE
// ending the whole test program and every report with it. The signal is held back for the
// calling thread only and for the write only; the program's own handling of it is left as it is.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

namespace ZTest {

inline ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size)
{
    sigset_t pipeSignal, old, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    // A SIGPIPE already waiting is not this write's to take.
    const bool waiting = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !waiting) {
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// The whole text, or false (errno tells why) when the reader is gone or the write fails.
inline bool WriteAllWithoutSigpipe(int fd, const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = WriteWithoutSigpipe(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace ZTest
