#pragma once
// The Ethernet transport: protocol frames to other network managers and devices over raw Ethernet
// (EtherType 0x8927, through the Ethernet driver library). Directed messages are queued per
// destination, packed into sequenced frames, sent within a window of frames in flight and repeated
// until acknowledged; received frames are checked, sequenced per source and their messages queued
// by priority for the core.
//
// Threads: the driver's receive thread runs OnFrameReceived (and through it the owner's delivery,
// OnAck/OnNak with the frames an acknowledgement lets out, and the relief step) and OnReceiveIdle
// (the held acknowledgements that are due); the background
// thread "ZUZ Eth Bckg" drives transmissions, retries and cleanup;
// SendTo, Broadcast and Receive come from the core's threads. Lock order: the window table
// ("TransEthToSendMsgListMtx"), then "TransEth_Send"; "TransEth_Src", then "TransEth_Send". The
// owner is notified with no transport lock held.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "drivers/ethapi/ZVoEthAPI.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RTAATree.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "protocol/wire/UTF8String.h"
#include "zuz/transport/BootLoaderManager.h"
#include "zuz/transport/Transport.h"
#include "zuz/transport/TransportFrame.h"
#include "zuz/transport/TransportNotificationHandler.h"

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

// Receive side.
constexpr uint32_t kEthReceiveQueueStopLimit = 2048;   // waiting messages that make senders stop
constexpr uint32_t kEthReceiveQueueResumeLimit = 256;  // ... and that let them resume
// Unsequenced (broadcast) messages have no sender to stop: beyond this many waiting, more are dropped.
constexpr uint32_t kEthReceiveUnsequencedLimit = 2048;
constexpr uint32_t kEthDuplicateRange = 2048;          // numbers this far behind count as repeats
constexpr uint32_t kEthMaxSources = 1024;
constexpr uint32_t kEthSourceTimeoutMs = 10000;
// A restart frame carrying the number of the last accepted restart from that source within this
// time is a repetition of it (lost acknowledgement, or a copy made by the network), not a new
// window: a new window never starts within the time a sender needs to give one up.
constexpr uint32_t kEthRestartRepeatMs = 2000;
// Acknowledgements of a source's frames are held for this long and then sent as one for the newest
// (an acknowledgement covers every frame before it), so a burst costs one answer and a lone frame's
// answer stays off its delivery's path; far inside the sender's repeat time (kEthRepeatMs). A
// source's first frame, a restart and every refusal are answered at once: the receiver's parameters
// and a refusal count only for the sender's first unacknowledged frame.
constexpr uint64_t kEthAckHoldUs = 1500;
// ... and at once when this many of a source's frames wait for one: half the 32-frame window an
// acknowledged sender uses, so it never stalls on a full window.
constexpr uint32_t kEthAckAtOnceFrames = 16;
// A held acknowledgement that falls due while a message is on its way out waits for that message's
// frame, at most this much longer.
constexpr uint64_t kEthAckGiveWayUs = 1000;
constexpr uint8_t kEthPriorityMask = 0xC0;
constexpr uint8_t kEthPriorityHigh = 0xC0;
constexpr uint8_t kEthPriorityMedium = 0x80;
constexpr uint8_t kEthPriorityLow = 0x40;

// The event log's source for the transport's warnings.
constexpr char16_t kTransportEventSource[] = u"ZVVNM";

// Send side.
constexpr uint16_t kEthInitialWindow = 1;
constexpr uint32_t kEthInitialQueueLimit = 128;
constexpr uint32_t kEthInitialResumeThreshold = 16;
constexpr uint32_t kEthQueueLimitUnit = 128;
constexpr uint32_t kEthResumeThresholdUnit = 16;
constexpr uint32_t kEthMaxQueueLimit = 2048;
constexpr uint32_t kEthMaxResumeThreshold = 256;
constexpr uint32_t kEthRepeatMs = 500;
constexpr uint8_t kEthMaxTransmissions = 4;
constexpr uint8_t kEthMaxFailedTransmissions = 10;
constexpr uint32_t kEthStopPauseMs = 1000;
// A receiver that answers a frame with refusals (stop, resume, cannot take it now) is alive: its
// frame is repeated without counting towards kEthMaxTransmissions, for this long from the frame's
// first transmission; then it is given up like an unanswered one.
constexpr uint32_t kEthRefusedLimitMs = 10000;
constexpr uint32_t kEthWindowIdleMs = 10000;
// Send windows at most (one per destination, as the sources are one per sender): a new destination
// beyond it takes the place of the least recently active window, one with nothing waiting first.
constexpr uint32_t kEthMaxWindows = 1024;
// Each new window starts this far from the previous one, so no receiver can take its numbers for
// those of an earlier window.
constexpr uint32_t kEthWindowStartStep = 0x00100000;

// Background thread.
constexpr const char* kEthBackgroundThreadName = "ZUZ Eth Bckg";
constexpr uint32_t kEthBackgroundPeriodMs = 50;
constexpr uint16_t kEthCleanupTicks = 32;

enum EEthCounter : uint32_t {
    kEthTxFlowControlActivations,
    kEthFlowControlRequestsReceived,
    kEthFlowControlRequestsSent,
    kEthReceived,
    kEthReceivedAck,
    kEthReceivedLoopback,
    kEthReceivedBadVersion,
    kEthReceivedTooSmall,
    kEthReceivedTooLarge,
    kEthReceivedUnknownClass,
    kEthReceivedCheckFailed,
    kEthReceivedMoreThanOnce,
    kEthReceivedInvalidSize,
    kEthReceivedInvalidAck,
    kEthReceivedLost,
    kEthReceivedNak,
    kEthSent,
    kEthSentTooManyRetries,
    kEthSentRemoved,
    kEthSentBroadcast,
    kEthSentDirected,
    kEthSentAck,
    kEthSentTooLarge,
    kEthSentFailedApi,
    kEthSentNak,
    kEthReceivedUnsequencedDropped, // unsequenced messages dropped at kEthReceiveUnsequencedLimit
    kEthSentWindowEvicted,          // windows given up to make room at kEthMaxWindows
    kEthCounterCount
};

// A destination window as reports show it.
struct CEthWindowInfo {
    ZVG::CTransportAddress destination;
    uint16_t windowSize = 0;
    uint32_t queueLimit = 0;
    uint32_t resumeThreshold = 0;
    uint32_t nextSequence = 0;
    uint32_t messagesWaiting = 0;
    uint32_t framesWaiting = 0;
    bool stopped = false;
    bool inFlowControl = false;
    bool restartPending = false;
};

class CTransportEthernet : public CTransport, public ZVG::IThreadNotificationHandler {
public:
    // None of the pointers is owned; any may be null.
    CTransportEthernet(ZVG::CNamedEvent* wakeEvent, ITransportNotificationHandler* handler,
                       ZVG::CThreadManager* threadManager, IBootLoaderManager* bootLoaderManager);
    ~CTransportEthernet() override;

    bool Init() override;
    bool Term() override { return true; }
    bool SendTo(ZVG::CRefCountedBuffer* message, const ZVG::CTransportAddress& address) override;
    bool Broadcast(ZVG::CRefCountedBuffer* message) override;
    bool Receive(ZVG::CRefCountedBuffer** message, ZVG::CTransportAddress* sender,
                 ZVG::CTransportAddress* frameSource, ZVG::CTransportAddress* frameDestination) override;
    bool GetInfo(std::u16string* name, uint32_t* received, uint32_t* sent, uint32_t* queued, uint32_t* maxQueued,
                 uint32_t* sendQueued, uint32_t* maxSendQueued) override;
    void PrintStatistics() override;
    virtual bool FormatStatistics(ZVNS::UTF8String* text);
    virtual bool ResetStatistics();

    // Opens the driver on the adapter, reads its MAC, starts receiving and (unless told not to,
    // for tests that drive the background work themselves) the background thread. On failure
    // everything is closed again.
    bool Open(const char16_t* adapterName, bool startBackgroundThread = true);
    bool Close();
    bool IsOpen() const;

    bool GetOwnAddress(ZVG::CTransportAddress* address) const;
    // Null when no adapter is open.
    const char16_t* GetAdapterName() const;

    // `frame` holds `length` bytes of flags, payload length and payload; padded, sealed and sent.
    bool SendPassThrough(uint32_t length, const uint8_t* frame, const uint8_t* destinationMac);

    // The driver's receive callback: one Ethernet payload from the sender's MAC.
    void OnFrameReceived(const uint8_t* payload, uint32_t length, const uint8_t* senderMac);

    // From the receive path: false when the source has no window.
    bool OnAck(const ZVG::CTransportAddress& source, uint32_t sequence, uint32_t flags);
    void OnNak(const ZVG::CTransportAddress& source, uint32_t sequence, uint32_t flags);

    // The driver's idle callback: sends the held acknowledgements whose hold has passed and answers
    // how many milliseconds the receive thread may wait before the next one is due.
    uint32_t OnReceiveIdle();
    // Sends every held acknowledgement now, due or not.
    void SendHeldAcknowledgements();
    uint32_t GetHeldAcknowledgementCount();

    // Background work; public so tests can drive it without the thread.
    void OnThreadTimeout() override;
    void OnThreadEvent() override;
    void ProcessAllWindows();
    void ReliefStep();

    // Reports.
    uint32_t GetCounter(EEthCounter counter) const { return m_counters[counter].load(std::memory_order_relaxed); }
    bool GetWindowInfo(const ZVG::CTransportAddress& destination, CEthWindowInfo* info);
    uint32_t GetWindowCount();
    uint32_t GetSendQueued() const { return m_messagesWaiting.load(); }
    uint32_t GetFlowControlCount() const { return m_flowControlCount.load(); }
    uint32_t GetSourceCount();
    uint32_t GetStoppedSourceCount();
    uint32_t GetReceiveQueueTotal();

private:
    struct CSource {
        ZVG::CRTAANode<CSource> node;
        ZVG::CTransportAddress address;
        uint32_t lastSequence = 0;
        uint32_t time = 0;
        bool stopped = false;
        bool hasRestart = false;
        uint32_t restartSequence = 0;
        uint32_t restartTime = 0;
        // The acknowledgement held for this source: the newest accepted number, where it goes,
        // how many frames it answers and since when it is held.
        uint32_t heldFrames = 0;
        uint32_t heldSequence = 0;
        ZVG::CTransportAddress heldTo;
        uint64_t heldSinceUs = 0;
    };
    struct CSourceTraits {
        using Key = ZVG::CTransportAddress;
        static ZVG::CRTAANode<CSource>& Node(CSource& s) { return s.node; }
        static const Key& KeyOf(const CSource& s) { return s.address; }
        static int Compare(const Key& a, const Key& b) { return ZVG::CTransportAddress::Compare(a, b); }
    };

    // Moved, never copied: a copy would take a reference per message.
    struct CSendFrame {
        CSendFrame() = default;
        CSendFrame(CSendFrame&&) noexcept = default;
        CSendFrame& operator=(CSendFrame&&) noexcept = default;

        std::array<ZVG::CRefPtr<ZVG::CRefCountedBuffer>, kEthMaxMessagesPerFrame> messages{};
        uint8_t count = 0;
        uint32_t sequence = 0;
        uint32_t messageArea = 0; // exact bytes of the message area
        bool sendFailed = false;
        uint8_t transmissions = 0;
        uint32_t lastTransmission = 0;
        // Transmissions since the receiver last answered this frame with a refusal (it is alive
        // and asks us to wait or repeat), and when it was first transmitted.
        uint8_t unanswered = 0;
        uint32_t firstTransmission = 0;
    };
    struct CWindow {
        ZVG::CRTAANode<CWindow> node;
        ZVG::CTransportAddress destination;
        uint32_t nextSequence = 0;
        std::deque<CSendFrame> frames;
        uint32_t submitted = 0;
        uint32_t framesSent = 0;
        uint32_t messagesWaiting = 0;
        uint32_t lastActivity = 0;
        uint32_t stopTime = 0;
        uint16_t windowSize = kEthInitialWindow;
        bool stopped = false;
        bool restartPending = true;
        uint32_t queueLimit = kEthInitialQueueLimit;
        uint32_t resumeThreshold = kEthInitialResumeThreshold;
        bool inFlowControl = false;
        // Messages that were still waiting when the window was given up (noted in the event log).
        uint32_t messagesGivenUp = 0;
    };
    // Windows are found by MAC alone: acknowledgements name their sender by MAC, and one peer has
    // one sequence record for us whatever qualifier the core used to reach it.
    struct CWindowTraits {
        using Key = ZVG::CTransportAddress;
        static ZVG::CRTAANode<CWindow>& Node(CWindow& w) { return w.node; }
        static const Key& KeyOf(const CWindow& w) { return w.destination; }
        static int Compare(const Key& a, const Key& b) { return ZVG::CTransportAddress::CompareMAC(a, b); }
    };

    struct CReceivedMessage {
        ZVG::CTransportAddress sender;
        ZVG::CTransportAddress frameSource;
        ZVG::CTransportAddress frameDestination;
        ZVG::CRefPtr<ZVG::CRefCountedBuffer> message;
        uint32_t sequence = 0;
        uint8_t firstOfSequenced = 0;
        uint8_t priority = 0;
        uint8_t unsequenced = 0;
    };

    enum ESourceCheck { kSourceAccepted = 0, kSourceDrop = 1, kSourceStop = 3, kSourceDuplicate = 4 };

    static void ReceiveCallback(void* context, uint32_t length, const uint8_t* senderMac);
    static uint32_t IdleCallback(void* context);
    void Count(EEthCounter counter) { m_counters[counter].fetch_add(1, std::memory_order_relaxed); }
    void CountFrameError(EEthFrameError error);

    // Builds and sends one frame under "TransEth_Send"; whether the driver took it.
    bool Transmit(uint32_t flags, uint32_t sequence, const ZVG::CTransportAddress& destination,
                  const CEthMessageView* messages, uint32_t count);
    bool TransmitWindowFrame(CWindow& window, CSendFrame& frame, uint32_t flags);
    // The two halves of Transmit, for a caller that holds m_sendMutex: the frame built into
    // m_sendBuffer (its size; 0, counted, when it does not fit or no adapter is open), then handed
    // to the driver (whether it took it, counted).
    uint32_t BuildFrame(uint32_t flags, uint32_t sequence, const ZVG::CTransportAddress& destination,
                        const CEthMessageView* messages, uint32_t count);
    bool SendBuiltFrame(uint32_t size, const ZVG::CTransportAddress& destination);
    void NoteTransmission(CWindow& window, CSendFrame& frame, bool ok);
    // The frame inside the window that never went out, when it is the only one; else null.
    CSendFrame* LoneNewFrame(CWindow& window);
    // A frame sent after the table lock was let go was refused by the driver: its repeat follows
    // the pauses of a failed send.
    void MarkSendFailed(const ZVG::CTransportAddress& destination, uint32_t sequence);

    // isNew: the source had no record (its first frame).
    int CheckSource(const ZVG::CTransportAddress& source, uint32_t sequence, bool restart, bool* isNew);
    // Answers a sequenced frame from `source` (through `sender`): `answer` at once, or an
    // acknowledgement held when `mayHold`. Sends the held acknowledgements that are due.
    void AnswerSequenced(const ZVG::CTransportAddress& source, const ZVG::CTransportAddress& sender,
                         uint32_t sequence, uint32_t answer, bool mayHold);
    // Under m_sourceMutex: the held acknowledgement sent (or dropped) and the record let go.
    void SendHeld(CSource& record);
    void DropHeld(CSource& record);
    // Under m_sourceMutex: sends those due at `nowUs`; the microseconds until the next is due.
    // While a caller's message is on its way to the wire, sends nothing: the caller sends what
    // fell due once its frame has left (AfterCallersFrame).
    uint64_t SendDueHeld(uint64_t nowUs);
    // Run by SendTo's caller after its frame left: the held acknowledgements that fell due
    // meanwhile.
    void AfterCallersFrame();
    void RemoveOldSources(bool all);
    void DiscardReceived();

    // Window table; callers hold m_tableMutex.
    bool AppendToWindow(CWindow& window, ZVG::CRefCountedBuffer* message);
    bool ProcessWindow(CWindow& window, uint32_t now); // true: give it up
    // Under the table lock: transmits (with `flags`) the frames inside the window that never went
    // out, in order, until one fails. True when every frame of the window has gone out (nothing is
    // left for the background thread until an acknowledgement or a repeat is due).
    bool TransmitNewFrames(CWindow& window, uint32_t flags);
    void RemoveFirstFrame(CWindow& window);
    void AcknowledgeFirst(CWindow& window);
    void ApplyReceiverParameters(CWindow& window, uint32_t flags);
    void ClearWindow(CWindow& window);
    void ReleaseFrame(CSendFrame& frame);
    void DropIdleWindow(uint32_t now);
    // Takes the window out of the table and empties it; the owner is told later, without the lock.
    void DetachWindow(CWindow* window, bool lost);
    // Makes room for a new window at kEthMaxWindows.
    void EvictWindow(uint32_t now);
    // Tells the owner about detached windows and frees them; no transport lock held.
    void NotifyDetached(std::vector<std::pair<CWindow*, uint8_t>>& detached);
    void ReleaseFlowControl();
    void ClearWindows();
    void RaiseSendMaxima();

    ITransportNotificationHandler* m_handler;
    // Whether SendTo transmits on the caller's thread while the window has room: with the
    // background thread running (a transport opened without it is driven by its owner, who calls
    // ProcessAllWindows itself).
    std::atomic<bool> m_transmitOnCaller{false};
    ZVG::CThreadManager* m_threadManager;
    IBootLoaderManager* m_bootLoaderManager;
    ZVG::CTransportAddress m_broadcastAddress;

    ZVETH_HANDLE m_handle = nullptr;
    std::atomic<bool> m_open{false};
    uint8_t m_ownMac[ZVG::CTransportAddress::kMACSize] = {};
    std::u16string m_adapterName;

    ZVG::CRTAATree<CSource, CSourceTraits> m_sources;
    // Changed under m_sourceMutex; read without it by the relief step, which has nothing to do
    // while it is 0.
    std::atomic<uint32_t> m_stoppedSources{0};
    // Sources holding an acknowledgement, under m_sourceMutex; their number outside it.
    std::vector<CSource*> m_heldSources;
    std::atomic<uint32_t> m_heldCount{0};
    // Callers of SendTo whose message is on its way to the wire on their own thread.
    std::atomic<uint32_t> m_callersSending{0};

    std::deque<CReceivedMessage> m_receiveQueues[3]; // 0xC0, 0x80, 0x40
    std::vector<CReceivedMessage> m_receivedEntries; // a frame's messages on their way in (receive thread)
    uint32_t m_unsequencedQueued = 0;                // of those, under m_receiveMutex

    // Send-window table.
    ZVG::CRTAATree<CWindow, CWindowTraits> m_windows;
    std::atomic<uint32_t> m_messagesWaiting{0};
    std::atomic<uint32_t> m_framesWaiting{0};
    std::atomic<uint32_t> m_maxMessagesWaiting{0};
    std::atomic<uint32_t> m_maxFramesWaiting{0};
    std::atomic<uint32_t> m_flowControlCount{0};
    uint32_t m_nextWindowStart;
    // Windows taken out of the table whose owner has not been told yet, with their notices
    // (kDetachedFlowControl, kDetachedLost); under m_tableMutex.
    std::vector<std::pair<CWindow*, uint8_t>> m_detachedWindows;
    static constexpr uint8_t kDetachedFlowControl = 1;
    static constexpr uint8_t kDetachedLost = 2;

    ZVG::CNamedMutex m_tableMutex{"TransEthToSendMsgListMtx"};
    ZVG::CNamedMutex m_sendMutex{"TransEth_Send"};
    ZVG::CNamedMutex m_receiveMutex{"TransEth_RcvFIFO"};
    ZVG::CNamedMutex m_sourceMutex{"TransEth_Src"};

    std::atomic<uint32_t> m_maxReceiveQueued{0};
    // The driver copies a payload of at most 1500 bytes here; the frames we send are built in
    // the other buffer.
    uint8_t m_receiveBuffer[kEthFrameMaxSize] = {};
    uint8_t m_sendBuffer[kEthFrameMaxSize] = {};

    ZVG::CNamedEvent m_backgroundEvent{"TransEth_Bkg"};
    ZVG::CWin32Thread m_backgroundThread;
    uint16_t m_ticks = 0;

    std::atomic<uint32_t> m_counters[kEthCounterCount] = {};
};

} // namespace ZUZ
