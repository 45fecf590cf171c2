#pragma once
// One set of stream sockets waited on together by one thread (epoll), with a wake of its own
// (eventfd) that ends a wait from any thread. Each socket is watched through a duplicate
// descriptor (Duplicate), held until Unwatch closes it: when the socket's owner closes the socket
// on another thread, the duplicate keeps the connection open to the poller, so the hang-up still
// reaches the waiting thread and no descriptor number is reused under it.
#include <cstddef>
#include <cstdint>

namespace ZPlatform {

class CReadinessPoller {
public:
    CReadinessPoller() = default;
    ~CReadinessPoller();
    CReadinessPoller(const CReadinessPoller&) = delete;
    CReadinessPoller& operator=(const CReadinessPoller&) = delete;

    // Makes the set and the wake; false when the system refuses either.
    bool Open();

    // A descriptor of the poller's own for the same open socket (the handle Watch, Receive and
    // Unwatch take); -1 on failure.
    static int Duplicate(int fd);
    // Watches the handle for input and hang-up; `tag` comes back from Wait while it is readable
    // (at once when input already waits). False when the set refuses it.
    bool Watch(int handle, void* tag);
    // Stops watching and closes the handle. Only on the waiting thread, or while none waits.
    void Unwatch(int handle);

    // Waits without a time limit; fills up to `max` tags of readable sockets and answers how many.
    // The wake counts as one entry with a null tag (and is cleared). 0 when a signal cut the wait
    // short, -1 when the set is not open.
    int Wait(void** tags, int max);
    // Ends the current (or the next) Wait; any thread.
    void Wake();

    // One read without waiting on a watched handle: kSocketIoOk with received > 0,
    // kSocketIoWouldBlock, kSocketIoClosed at end of stream, kSocketIoFailed (ESocketIo values).
    static int Receive(int handle, void* buffer, size_t size, size_t& received);

private:
    int m_epoll = -1;
    int m_wake = -1;
};

} // namespace ZPlatform
