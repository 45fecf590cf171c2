#pragma once
// IPv4 sockets over POSIX, for the foundation's TCP and UDP socket classes.
//
// One worker uses a socket at a time, but another thread may Close it to wake that worker: Close
// shuts the socket down in both directions (which makes a blocked accept, poll or recv return)
// and releases the descriptor only once no call is using it any more, so a descriptor number is
// never reused under a running call. Sends never raise SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ZPlatform {

enum class ESocketType { Stream, Datagram };

enum ESocketIo : int {
    kSocketIoOk = 0,
    kSocketIoWouldBlock = 1,
    kSocketIoTimedOut = 2,
    kSocketIoClosed = 3,    // the peer ended the stream, or the socket was closed here
    kSocketIoFailed = 4,
    kSocketIoTruncated = 5, // the datagram did not fit the buffer (it is consumed all the same)
};

class CPosixSocket {
public:
    CPosixSocket() = default;
    ~CPosixSocket();
    CPosixSocket(const CPosixSocket&) = delete;
    CPosixSocket& operator=(const CPosixSocket&) = delete;

    // Makes a new IPv4 socket; false while a previous one is still in use by another thread.
    bool Create(ESocketType type);
    bool IsOpen() const;
    void Close();

    bool SetNonBlocking(bool nonBlocking);
    bool SetReuseAddress();
    bool SetNoDelay();
    bool SetSendBufferSize(int bytes);
    // Beyond the system's usual ceiling where the process may (root), else up to that ceiling.
    bool SetReceiveBufferSize(int bytes);
    bool SetBroadcast();

    // Addresses are in network byte order, ports in host order.
    bool Bind(uint32_t address, uint16_t port);
    bool Listen();
    // Blocks until a connection arrives (or the socket is closed). TCP_NODELAY is set on it.
    bool Accept(CPosixSocket& accepted, uint32_t& peerAddress, uint16_t& peerPort);
    bool Connect(uint32_t address, uint16_t port);
    // As Connect, but gives up when the connection is not made within timeoutMs (a listener whose
    // queue is full never answers); the socket is then left unusable and must be closed.
    bool Connect(uint32_t address, uint16_t port, int timeoutMs);
    // The bound local port, 0 when unknown.
    uint16_t LocalPort() const;

    // kSocketIoOk when something can be read (data, end of stream or an error), kSocketIoTimedOut
    // when nothing arrived (an interrupted wait counts as such), kSocketIoFailed when closed.
    int WaitReadable(int64_t timeoutMicroseconds);
    // The same without a time limit (no timer, no clock read): returns when something can be read
    // or the socket is closed (kSocketIoOk then, the read tells which); kSocketIoTimedOut only when
    // a signal interrupted the wait.
    int WaitReadable();
    // Sends every byte, waiting with poll while the socket is full. kSocketIoTimedOut when the
    // peer takes nothing for stallTimeoutMs; kSocketIoFailed on errors and when closed.
    int SendAll(const void* bytes, size_t size, int stallTimeoutMs);
    // One send without waiting: kSocketIoOk with the bytes the socket took (0 when it is full),
    // kSocketIoFailed on errors and when closed.
    int SendSome(const void* bytes, size_t size, size_t& sent);
    // One recv without waiting: kSocketIoOk with received > 0, kSocketIoClosed at end of stream,
    // kSocketIoWouldBlock, or kSocketIoFailed.
    int ReceiveSome(void* buffer, size_t size, size_t& received);
    int SendDatagram(const void* bytes, size_t size, uint32_t address, uint16_t port);
    // Receives one datagram (waits on a blocking socket). kSocketIoTruncated when it was larger
    // than the buffer; kSocketIoClosed when the socket was closed while waiting.
    int ReceiveDatagram(void* buffer, size_t size, size_t& received, uint32_t& address, uint16_t& port);

    // A descriptor of the caller's own for this socket (CReadinessPoller::Duplicate); -1 when closed.
    int Duplicate() const;

    // Dotted IPv4 text to a network-order address.
    static bool ParseIPv4(const char* text, uint32_t& address);

private:
    class CUse;
    int Acquire() const;
    void Release() const;
    bool Adopt(int fd);
    bool SetIntOption(int level, int option, int value);

    mutable std::mutex m_mutex;
    mutable int m_fd = -1;
    mutable unsigned m_users = 0;
    bool m_open = false;
};

} // namespace ZPlatform
