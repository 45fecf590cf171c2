#pragma once
// Thin IPv4 socket classes for the TCP/IP message link, its link controller and discovery
// responder, and the boot-loader manager server.
//
// Thread safety: a socket object is used by one worker at a time; Close may be called from any
// other thread and makes a waiting Accept, Receive or ReceiveFrom return with a failure.
#include "platform/sockets/PosixSocket.h"
#include "platform/base/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace ZVG {

// Socket call results.
constexpr int kSocketOk = 0;
constexpr int kSocketNoSocket = 1;
constexpr int kSocketFailed = 2;

constexpr uint32_t kSocketDefaultTimeoutSeconds = 1;
constexpr uint32_t kMicrosecondsPerSecond = 1000000;
constexpr int kConnectedSendBufferSize = 1500;
// A Send gives up when the peer has taken nothing for this long.
constexpr int kSendStallTimeoutMs = 5000;

constexpr char kLoopbackAddressText[] = "127.0.0.1";
constexpr uint32_t kBroadcastAddress = 0xFFFFFFFFu;

struct SSocketTimeout {
    uint32_t seconds = kSocketDefaultTimeoutSeconds;
    uint32_t microseconds = 0;
};

// Keeps the process-wide count of socket users. POSIX sockets need no start-up, so the count is
// only kept for the record.
class CWin32Winsocks {
public:
    CWin32Winsocks();
    virtual ~CWin32Winsocks();
    CWin32Winsocks(const CWin32Winsocks&) = delete;
    CWin32Winsocks& operator=(const CWin32Winsocks&) = delete;

    static int32_t UserCount();

private:
    static std::atomic<int32_t> s_users;
};

class ITCPIPSocket {
public:
    virtual ~ITCPIPSocket() = default;
    virtual bool Bind(uint16_t port) = 0;
    virtual bool Listen() = 0;
    // Blocks until a connection arrives; null on failure or once the socket is closed.
    virtual std::unique_ptr<ITCPIPSocket> Accept() = 0;
    // address in network byte order.
    virtual bool Connect(uint32_t address, uint16_t port) = 0;
    virtual bool ConnectTo(const char* address, uint16_t port) = 0;
    // kSocketOk when every byte was sent, kSocketFailed otherwise.
    virtual int Send(const void* bytes, uint32_t length) = 0;
    // Sends what the socket takes without waiting: kSocketOk with `sent` bytes (0 when it is
    // full), kSocketFailed on errors and once closed. A socket that cannot send without waiting
    // sends nothing here (the caller's blocking path then writes).
    virtual int TrySend(const void* bytes, uint32_t length, uint32_t& sent)
    {
        (void)bytes;
        (void)length;
        sent = 0;
        return kSocketOk;
    }
    // kSocketOk with received = 0 when nothing arrived within the time-out; kSocketFailed when the
    // peer closed the connection, on errors and once the socket is closed.
    virtual int Receive(void* buffer, uint32_t size, uint32_t& received) = 0;
    // Waits without a time-out until something can be read, then reads once: the same results as
    // Receive, with received = 0 only when a signal cut the wait short. Close ends the wait. A
    // socket without such a wait receives as Receive does.
    virtual int ReceiveWhenReady(void* buffer, uint32_t size, uint32_t& received)
    {
        return Receive(buffer, size, received);
    }
    // A descriptor of the caller's own for the connection, to wait on it with others
    // (ZPlatform::CReadinessPoller); -1 when the socket is closed or has none.
    virtual int DuplicateHandle() { return -1; }
    virtual void SetTimeout(uint32_t microseconds) = 0;
    virtual void Close() = 0;
};

class CWin32TCPIPSocket : public ITCPIPSocket, public CWin32Winsocks {
public:
    CWin32TCPIPSocket();
    ~CWin32TCPIPSocket() override;

    bool Bind(uint16_t port) override;
    bool Listen() override;
    std::unique_ptr<ITCPIPSocket> Accept() override;
    bool Connect(uint32_t address, uint16_t port) override;
    bool ConnectTo(const char* address, uint16_t port) override;
    // As ConnectTo, giving up after timeoutMs without a connection.
    bool ConnectTo(const char* address, uint16_t port, int timeoutMs);
    int Send(const void* bytes, uint32_t length) override;
    int TrySend(const void* bytes, uint32_t length, uint32_t& sent) override;
    int Receive(void* buffer, uint32_t size, uint32_t& received) override;
    int ReceiveWhenReady(void* buffer, uint32_t size, uint32_t& received) override;
    int DuplicateHandle() override { return socketHandle.Duplicate(); }
    void SetTimeout(uint32_t microseconds) override;
    void Close() override;

    bool IsOpen() const { return socketHandle.IsOpen(); }
    // Whether an Accept (on a listening socket) or a Receive would return at once.
    bool HasPending();
    uint16_t LocalPort() const { return socketHandle.LocalPort(); }
    // Network byte order; filled for sockets made by Accept.
    uint32_t PeerAddress() const { return peerAddress; }
    uint16_t PeerPort() const { return peerPort; }
    SSocketTimeout Timeout() const { return timeout; }

private:
    struct SAccepted {};
    explicit CWin32TCPIPSocket(SAccepted);

    ZPlatform::CPosixSocket socketHandle;
    uint32_t localAddress = 0; // any local address
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    SSocketTimeout timeout;
};

class CWin32UDPSocket : public CWin32Winsocks {
public:
    CWin32UDPSocket();
    ~CWin32UDPSocket() override;

    virtual void Close();
    virtual bool OpenLoopback();
    // Dotted text; null or empty means any local address. False for text that is no address.
    virtual bool Open(const char* address, bool nonBlocking);
    virtual bool OpenBroadcast();
    virtual bool Bind(uint16_t port);
    // Sends one datagram to the opened address and the port: kSocketOk, kSocketNoSocket or
    // kSocketFailed.
    virtual int SendTo(const void* bytes, uint32_t length, uint16_t port);
    // kSocketOk with the outputs set; kSocketOk with nothing set when a non-blocking socket has no
    // datagram; kSocketFailed on errors, for a datagram larger than the buffer (it is dropped) and
    // when closed while waiting; kSocketNoSocket without a socket.
    virtual int ReceiveFrom(void* buffer, uint32_t size, uint32_t& length, uint32_t& senderAddress,
                            uint16_t& senderPort);
    // Kept for the record: no UDP operation waits with a time-out.
    virtual void SetTimeout(uint32_t microseconds);

    // Same as Open with a network-order address.
    bool OpenAddress(uint32_t address, bool nonBlocking);
    bool IsOpen() const { return socketHandle.IsOpen(); }
    // Whether a datagram waits, so that ReceiveFrom returns at once.
    bool HasPending();
    // Room for datagrams that wait to be read; false when the socket refused it.
    bool SetReceiveBufferSize(int bytes) { return socketHandle.SetReceiveBufferSize(bytes); }
    uint16_t LocalPort() const { return socketHandle.LocalPort(); }
    uint32_t Address() const { return address; }
    uint16_t Port() const { return port; }
    SSocketTimeout Timeout() const { return timeout; }

private:
    ZPlatform::CPosixSocket socketHandle;
    uint32_t address = 0; // network byte order
    uint16_t port = 0;
    SSocketTimeout timeout;
};

} // namespace ZVG
