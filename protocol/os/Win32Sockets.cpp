/*
 * Implements TCP and UDP sockets over one socket handle per object. The handle's I/O codes are
 * mapped to kSocketOk, kSocketFailed or kSocketNoSocket. Reads that time out or would block return
 * kSocketOk with nothing received, so callers must check the count rather than the code. Each
 * object keeps a timeout split into seconds and microseconds, which TCP Receive uses for its wait.
 * CWin32Winsocks keeps a process-wide count of live instances.
 */
#include "protocol/os/Win32Sockets.h"

namespace ZVG {

namespace {
// Send buffer for connections made by ConnectTo; the reason is given there.
constexpr int kConnectedSendQueueBytes = 256 * 1024;
} // namespace

using ZPlatform::ESocketType;

// Shared by all threads. It is raised by each constructor and lowered by each destructor.
std::atomic<int32_t> CWin32Winsocks::s_users{0};

CWin32Winsocks::CWin32Winsocks() { s_users.fetch_add(1); }
CWin32Winsocks::~CWin32Winsocks() { s_users.fetch_sub(1); }
int32_t CWin32Winsocks::UserCount() { return s_users.load(); }

namespace {

// Splits on whole seconds: 2500000 µs gives 2 s and 500000 µs.
SSocketTimeout SplitTimeout(uint32_t microseconds)
{
    SSocketTimeout t;
    t.seconds = microseconds / kMicrosecondsPerSecond;
    t.microseconds = microseconds % kMicrosecondsPerSecond;
    return t;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TCP

CWin32TCPIPSocket::CWin32TCPIPSocket() { socketHandle.Create(ESocketType::Stream); }

// Leaves the handle unopened, so Accept can fill it in without creating a socket first.
CWin32TCPIPSocket::CWin32TCPIPSocket(SAccepted) {}

CWin32TCPIPSocket::~CWin32TCPIPSocket() { Close(); }

bool CWin32TCPIPSocket::Bind(uint16_t port)
{
    if (!socketHandle.IsOpen())
        return false;
    // Lets a restarted service take its port back while old connections linger in TIME_WAIT.
    socketHandle.SetReuseAddress();
    return socketHandle.Bind(localAddress, port);
}

bool CWin32TCPIPSocket::Listen() { return socketHandle.IsOpen() && socketHandle.Listen(); }

// On a failed accept, the unique_ptr deletes the unused object and null is returned.
std::unique_ptr<ITCPIPSocket> CWin32TCPIPSocket::Accept()
{
    if (!socketHandle.IsOpen())
        return nullptr;
    std::unique_ptr<CWin32TCPIPSocket> accepted(new CWin32TCPIPSocket(SAccepted{}));
    if (!socketHandle.Accept(accepted->socketHandle, accepted->peerAddress, accepted->peerPort))
        return nullptr;
    return accepted;
}

// A zero wait only polls for readable data.
bool CWin32TCPIPSocket::HasPending() { return socketHandle.WaitReadable(0) == ZPlatform::kSocketIoOk; }

// Blocking connect. Unlike ConnectTo, it sets neither the send buffer size nor non-blocking mode.
bool CWin32TCPIPSocket::Connect(uint32_t address, uint16_t port)
{
    if (!socketHandle.IsOpen() || !socketHandle.Connect(address, port))
        return false;
    socketHandle.SetNoDelay();
    return true;
}

// A negative timeout selects the connect with no time limit.
bool CWin32TCPIPSocket::ConnectTo(const char* address, uint16_t port) { return ConnectTo(address, port, -1); }

bool CWin32TCPIPSocket::ConnectTo(const char* address, uint16_t port, int timeoutMs)
{
    uint32_t a = 0;
    if (!socketHandle.IsOpen() || !ZPlatform::CPosixSocket::ParseIPv4(address, a))
        return false;
    if (!(timeoutMs < 0 ? socketHandle.Connect(a, port) : socketHandle.Connect(a, port, timeoutMs)))
        return false;
    // A send on Windows goes into the stack whole whatever this size; on Linux the size bounds
    // what may be in flight, and the 1500 bytes asked for there (4.5 KB at least here) would make
    // a non-blocking send fail whenever two frames wait for their acknowledgement. The senders
    // give the connection up when a send is not taken whole, which must mean the peer stopped
    // reading, so the buffer holds a burst.
    socketHandle.SetSendBufferSize(kConnectedSendQueueBytes);
    socketHandle.SetNoDelay();
    // From here on, sends and reads do not block, so Send must use SendAll with its stall limit.
    socketHandle.SetNonBlocking(true);
    return true;
}

int CWin32TCPIPSocket::Send(const void* bytes, uint32_t length)
{
    if (!socketHandle.IsOpen() || (length > 0 && !bytes))
        return kSocketFailed;
    // A send not taken in full within kSendStallTimeoutMs counts as a failure.
    return socketHandle.SendAll(bytes, length, kSendStallTimeoutMs) == ZPlatform::kSocketIoOk ? kSocketOk
                                                                                              : kSocketFailed;
}

// May store fewer than length bytes and still return kSocketOk; sent tells how many were stored.
int CWin32TCPIPSocket::TrySend(const void* bytes, uint32_t length, uint32_t& sent)
{
    sent = 0;
    if (!socketHandle.IsOpen() || (length > 0 && !bytes))
        return kSocketFailed;
    size_t n = 0;
    if (socketHandle.SendSome(bytes, length, n) != ZPlatform::kSocketIoOk)
        return kSocketFailed;
    sent = uint32_t(n);
    return kSocketOk;
}

int CWin32TCPIPSocket::Receive(void* buffer, uint32_t size, uint32_t& received)
{
    received = 0;
    if (!socketHandle.IsOpen() || !buffer || size == 0)
        return kSocketFailed;
    // Bytes already there are taken without a wait first: one system call per read under load.
    size_t ready = 0;
    const int first = socketHandle.ReceiveSome(buffer, size, ready);
    if (first == ZPlatform::kSocketIoOk) {
        received = uint32_t(ready);
        return kSocketOk;
    }
    if (first != ZPlatform::kSocketIoWouldBlock)
        return kSocketFailed;
    // The wait comes from the stored timeout, recombined into microseconds.
    int64_t waitUs = int64_t(timeout.seconds) * kMicrosecondsPerSecond + timeout.microseconds;
    int rc = socketHandle.WaitReadable(waitUs);
    if (rc == ZPlatform::kSocketIoTimedOut)
        return kSocketOk;
    if (rc != ZPlatform::kSocketIoOk)
        return kSocketFailed;
    size_t got = 0;
    rc = socketHandle.ReceiveSome(buffer, size, got);
    if (rc == ZPlatform::kSocketIoOk) {
        received = uint32_t(got);
        return kSocketOk;
    }
    // Readable yet nothing to read still counts as success with 0 bytes.
    return rc == ZPlatform::kSocketIoWouldBlock ? kSocketOk : kSocketFailed;
}

int CWin32TCPIPSocket::ReceiveWhenReady(void* buffer, uint32_t size, uint32_t& received)
{
    received = 0;
    if (!socketHandle.IsOpen() || !buffer || size == 0)
        return kSocketFailed;
    // Waits without an explicit limit, unlike Receive, which waits for the stored timeout.
    const int rc = socketHandle.WaitReadable();
    if (rc == ZPlatform::kSocketIoTimedOut)
        return kSocketOk;
    if (rc != ZPlatform::kSocketIoOk)
        return kSocketFailed;
    size_t got = 0;
    const int read = socketHandle.ReceiveSome(buffer, size, got);
    if (read == ZPlatform::kSocketIoOk) {
        received = uint32_t(got);
        return kSocketOk;
    }
    return read == ZPlatform::kSocketIoWouldBlock ? kSocketOk : kSocketFailed;
}

void CWin32TCPIPSocket::SetTimeout(uint32_t microseconds) { timeout = SplitTimeout(microseconds); }

void CWin32TCPIPSocket::Close() { socketHandle.Close(); }

// ---------------------------------------------------------------------------------------------
// UDP

CWin32UDPSocket::CWin32UDPSocket() = default;

CWin32UDPSocket::~CWin32UDPSocket() { socketHandle.Close(); }

void CWin32UDPSocket::Close() { socketHandle.Close(); }

bool CWin32UDPSocket::OpenLoopback() { return Open(kLoopbackAddressText, true); }

bool CWin32UDPSocket::Open(const char* text, bool nonBlocking)
{
    uint32_t a = 0;
    // A null or empty text opens with address 0. An address that cannot be parsed closes any open
    // socket and fails.
    if (text && *text && !ZPlatform::CPosixSocket::ParseIPv4(text, a)) {
        socketHandle.Close();
        return false;
    }
    return OpenAddress(a, nonBlocking);
}

bool CWin32UDPSocket::OpenAddress(uint32_t a, bool nonBlocking)
{
    // The address is stored even when the socket cannot be created; Bind and SendTo use it.
    address = a;
    if (!socketHandle.Create(ESocketType::Datagram))
        return false;
    if (nonBlocking && !socketHandle.SetNonBlocking(true)) {
        socketHandle.Close();
        return false;
    }
    return true;
}

bool CWin32UDPSocket::OpenBroadcast()
{
    // Every SendTo goes to the broadcast address once broadcast permission is set.
    address = kBroadcastAddress;
    if (!socketHandle.Create(ESocketType::Datagram))
        return false;
    if (!socketHandle.SetBroadcast()) {
        socketHandle.Close();
        return false;
    }
    return true;
}

bool CWin32UDPSocket::Bind(uint16_t p)
{
    // The port is recorded before binding, even when the bind fails.
    port = p;
    return socketHandle.IsOpen() && socketHandle.Bind(address, p);
}

int CWin32UDPSocket::SendTo(const void* bytes, uint32_t length, uint16_t toPort)
{
    if (!socketHandle.IsOpen())
        return kSocketNoSocket;
    if (length > 0 && !bytes)
        return kSocketFailed;
    return socketHandle.SendDatagram(bytes, length, address, toPort) == ZPlatform::kSocketIoOk ? kSocketOk
                                                                                               : kSocketFailed;
}

int CWin32UDPSocket::ReceiveFrom(void* buffer, uint32_t size, uint32_t& length, uint32_t& senderAddress,
                                 uint16_t& senderPort)
{
    if (!socketHandle.IsOpen())
        return kSocketNoSocket;
    if (!buffer && size > 0)
        return kSocketFailed;
    size_t got = 0;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int rc = socketHandle.ReceiveDatagram(buffer, size, got, from, fromPort);
    // With nothing waiting, length and the sender fields keep the values they had on entry.
    if (rc == ZPlatform::kSocketIoWouldBlock)
        return kSocketOk;
    if (rc != ZPlatform::kSocketIoOk)
        return kSocketFailed;
    length = uint32_t(got);
    senderAddress = from;
    senderPort = fromPort;
    return kSocketOk;
}

void CWin32UDPSocket::SetTimeout(uint32_t microseconds) { timeout = SplitTimeout(microseconds); }

bool CWin32UDPSocket::HasPending() { return socketHandle.WaitReadable(0) == ZPlatform::kSocketIoOk; }

} // namespace ZVG
