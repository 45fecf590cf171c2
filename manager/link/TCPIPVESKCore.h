#pragma once
// The manager's engine core and its one message link: a TCP connection to the network manager
// service on this computer ("127.0.0.1", the service's "TCPIPPort"), carrying whole protocol
// frames in the service's stream framing (zuz/links/TCPIPLinkFraming.h, shared by both ends).
//
// Thread safety: the link operations are called by the engine with its core lock held (that lock
// serialises senders, and none of them waits for the service to read); the receive thread "VESK TCPIPLink" only reads the socket, appends to the
// receive queue under "TCPIPLinkFIFOMtx" and wakes the engine. The socket object is shared between
// the engine's senders and the receive thread, so a sender never writes to a deleted socket.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/core/MessageLinkVESK.h"
#include "engine/core/VESKCore.h"
#include "protocol/os/Win32Sockets.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/runtime/ZVList.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/TCPIPLinkFraming.h"

// Result codes of the link.
constexpr uint16_t kTCPIPLinkOK = 0;
constexpr uint16_t kTCPIPLinkNotInitialised = 513;
constexpr uint16_t kTCPIPLinkNotOpen = 514;
constexpr uint16_t kTCPIPLinkNoOwner = 515;
constexpr uint16_t kTCPIPLinkAlreadyOpen = 516;
constexpr uint16_t kTCPIPLinkNoSocketMemory = 517;
constexpr uint16_t kTCPIPLinkConnectFailed = 518;
constexpr uint16_t kTCPIPLinkNoBuffer = 519;
constexpr uint16_t kTCPIPLinkPayloadTooLong = 521;
constexpr uint16_t kTCPIPLinkWriteFailed = 525;
constexpr uint16_t kTCPIPLinkQueueEmpty = 526;

constexpr char kTCPIPLinkAddress[] = "127.0.0.1";
constexpr char kTCPIPLinkFIFOMutexName[] = "TCPIPLinkFIFOMtx";
constexpr char kTCPIPLinkThreadName[] = "VESK TCPIPLink";
constexpr uint32_t kTCPIPLinkThreadPeriodMs = 0;
// The engine connects with its core lock held, which the window's thread waits for: a listener on
// the service's port that never accepts must not hold it longer than this. The service on this
// computer answers a connect at once.
constexpr int kTCPIPLinkConnectTimeoutMs = 100;
// Frames waiting for the engine; a frame that finds the queue this full is dropped.
constexpr uint32_t kTCPIPLinkReceiveQueueLimit = 2048;
// The service's port when its settings store has none.
constexpr uint16_t kDefaultServiceTCPIPPort = 40987;
constexpr char kServiceTCPIPPortValue[] = "TCPIPPort";

// The service's link port from its settings store (ZELVOR_ROOT), or the default.
uint16_t ReadServiceTCPIPPort();

class CTCPIPMessageLinkVESK : public ZVG::IMessageLinkVESK,
                              public ZVG::IThreadNotificationHandler,
                              private ZUZ::ITCPIPLinkFrameSink {
public:
    CTCPIPMessageLinkVESK();
    // Closes the connection (waiting for the receive thread) and releases every queued frame.
    ~CTCPIPMessageLinkVESK() override;
    CTCPIPMessageLinkVESK(const CTCPIPMessageLinkVESK&) = delete;
    CTCPIPMessageLinkVESK& operator=(const CTCPIPMessageLinkVESK&) = delete;

    // 515 without an owner event, else 0. The event is signalled whenever a frame is queued.
    uint16_t Init(ZVG::CNamedEvent* ownerEvent, uint16_t port, ZVG::CThreadManager* threadManager);

    // IMessageLinkVESK
    uint16_t Send(ZVG::CRefCountedBuffer* buffer) override;
    uint16_t Receive(ZVG::CRefCountedBuffer*& buffer) override;
    uint16_t Post(ZVG::CRefCountedBuffer* buffer) override;
    bool HasPending() override;
    uint16_t GetPendingCount() override;
    uint16_t Connect() override { return Open(); }
    uint16_t Disconnect() override;
    bool IsConnected() override;
    void SetReceiver(ZVG::ILinkStateHandler* handler) override { receiver.store(handler); }
    void Tick() override {}
    // Diagnostics: frames received and frames sent (argument 0 keeps them).
    uint32_t GetCounter1(uint32_t which) override { return GetFramesReceived(which != 0); }
    uint32_t GetCounter2(uint32_t which) override { return GetFramesSent(which != 0); }

    uint16_t Open();
    void Close() { Disconnect(); }

    // Each answers the counter; reset also sets it to 0.
    uint32_t GetFramesReceived(bool reset = false);
    uint32_t GetFramesSent(bool reset = false);
    uint32_t GetBytesReceived(bool reset = false);
    uint32_t GetBytesSent(bool reset = false);
    // What the receive side dropped (zero or oversized lengths, wrong check values, full queue).
    ZUZ::CTCPIPLinkFrameParser::SCounters GetParserCounters();
    uint32_t GetQueueOverflows();
    // Sends the socket did not take whole, each of which gave the link up.
    uint32_t GetSendStalls() const { return sendStalls.load(std::memory_order_relaxed); }
    // Connections made to the service so far (each successful Open).
    uint32_t GetConnectionCount() const { return connections.load(std::memory_order_relaxed); }
    uint16_t GetPort() const { return port; }

    // Receive thread.
    void OnThreadTimeout() override;
    void OnThreadStopRequest() override;
    void OnThreadStop() override;

    // Runs bytes read from the socket through the receive state machine and queues the frames
    // found. The receive thread's path; a test may call it while the link is closed.
    void ReceiveBytes(const uint8_t* bytes, size_t n);

private:
    // Links through the buffers themselves, so it holds each frame's reference by pointer: a
    // frame enters from a holder and leaves into one.
    using FrameQueue = ZVG::ZVList<ZVG::CRefCountedBuffer, &ZVG::CRefCountedBuffer::links>;

    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override;
    std::shared_ptr<ZVG::CWin32TCPIPSocket> TakeSocketRef();
    // Under queueLock: the first queued frame with the queue's reference, or none.
    ZVG::CRefPtr<ZVG::CRefCountedBuffer> PopQueued();

    bool initialised = false;
    // Counters are written by one side (receive thread or senders) and read by diagnostics.
    std::atomic<uint32_t> framesReceived{0};
    std::atomic<uint32_t> framesSent{0};
    std::atomic<uint32_t> bytesReceived{0};
    std::atomic<uint32_t> bytesSent{0};
    std::atomic<uint32_t> queueOverflows{0};
    std::atomic<uint32_t> sendStalls{0};
    std::atomic<uint32_t> connections{0};
    std::atomic<ZVG::ILinkStateHandler*> receiver{nullptr};
    FrameQueue queue;
    ZVG::CNamedMutex queueLock{kTCPIPLinkFIFOMutexName};
    ZUZ::CTCPIPLinkFrameParser parser; // receive thread only
    ZUZ::CTCPIPLinkFrameParser::SCounters parserCounters; // copied under queueLock
    uint8_t chunk[ZUZ::kTCPIPLinkMaxFrameSize];
    ZVG::CWin32Thread thread;
    std::mutex socketLock; // guards the pointer below, not the socket's I/O
    std::shared_ptr<ZVG::CWin32TCPIPSocket> socket;
    ZVG::CNamedEvent* ownerEvent = nullptr;
    uint16_t port = 0;
};

// The manager's engine core: the engine with the TCP link above attached (none when the link's
// Init failed). Create does not connect; the engine's own connection check reconnects.
class CTCPIPVESKCore : public CVESKCore {
public:
    // The started core, or null. port 0 reads the service's port from its settings store.
    static CTCPIPVESKCore* Create(uint16_t port = 0);
    ~CTCPIPVESKCore() override;

    CTCPIPMessageLinkVESK* GetTCPIPLink() { return link.get(); }

private:
    explicit CTCPIPVESKCore(std::unique_ptr<ZVG::CThreadManager> threads);

    std::unique_ptr<ZVG::CThreadManager> threadManager;
    std::unique_ptr<CTCPIPMessageLinkVESK> link;
};
