#pragma once
// A message link over one accepted TCP connection to a program on this computer. Its socket is
// read by the node's one TCP/IP receive thread (CTCPIPLinkReceiver), which serves every link;
// frames from it are checked (TCPIPLinkFraming.h) and handed to the core, routed at once on that
// thread when the core is free (CBaseMessageLinkZUZ::Deliver), else queued. Frames for the peer
// are written at once with a non-blocking send when nothing waits before them; what the socket
// does not take goes into a bounded output queue that the link's own writer thread empties, so a
// caller (the core, with its lock held) never waits for the peer. The writer thread is started the
// first time output is left for it: a program that keeps up with its frames, or sends and reads
// nothing, costs the node no thread of its own. A link whose output queue overflows, or whose
// socket write fails, is closed and reported; the node goes on.
//
// Life: construct, Init, register in the link collection, SetLinkCollection, SetReceiver (else the
// link makes a receiver of its own), AttachSocket (has the receiver serve the socket). When the connection ends the receive thread withdraws the link from the
// collection; the collection's purge deletes it once IsReadyForDeletion answers true.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/links/MessageLink.h"
#include "zuz/links/TCPIPLinkFraming.h"
#include "zuz/links/TCPIPLinkReceiver.h"

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

constexpr char kTCPIPMessageLinkName[] = "TCP/IP message link";
constexpr char kTCPIPWriterThreadName[] = "TCP/IP Link Writer ZUZ";
// The writer wakes on its event only: everything that leaves output for it (a cut write, a
// frame queued behind a write in progress, Close, Stop) sets the event, and an idle link's writer
// then costs no wake at all, however many programs are connected.
constexpr uint32_t kTCPIPWriterThreadPeriodMs = ZVG::kInfinite;
// Frames the output queue holds at first; it grows (doubling) up to the limit below, so a burst
// toward every link (thousands of device notices) fits while the peer reads it.
constexpr uint32_t kTCPIPLinkOutputQueueInitialFrames = 2048;
// Frames waiting for the writer; one more closes the link.
constexpr uint32_t kTCPIPLinkOutputQueueFrames = 65536;
// Bytes of frames waiting for the writer; beyond them the link closes as well.
constexpr uint32_t kTCPIPLinkOutputQueueBytes = 8u * 1024 * 1024;
// Event-log source of the node's reports.
constexpr char16_t kTCPIPLinkEventSource[] = u"ZVVNM";
// The writer hands whole frames to the socket in batches of at most this many bytes.
constexpr uint32_t kTCPIPLinkWriteBatchBytes = 16384;
// Frames one routing batch keeps back for a link; a full stage is written before the batch ends.
constexpr uint32_t kTCPIPLinkStagedFrames = 256;

class CTCPIPMessageLinkZUZ : public CBaseMessageLinkZUZ, private ITCPIPLinkFrameSink {
public:
    // What the receive side has seen on the stream (copied after each socket read).
    struct SReceiveCounters {
        uint32_t framesAccepted = 0;
        uint32_t checkMismatches = 0;
        uint32_t lengthsTooLarge = 0;
        uint32_t zeroLengths = 0;
        uint32_t allocationFailures = 0;
    };

    CTCPIPMessageLinkZUZ();
    // Closes the connection and waits for both threads. Must not run on one of the link's own
    // threads, and not while its receive thread may be waiting for the core lock that the caller
    // holds (see IsReadyForDeletion).
    ~CTCPIPMessageLinkZUZ() override;

    // Stores the core's wake event and lock and the error handler, and prepares the threads.
    // 0, or 0x1703 without an event.
    ELinkResult Init(ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock, ILinkErrorNotificationHandler* handler,
                     ZVG::CThreadManager* threadManager);
    // The receive thread to serve this link (shared by the node's links); only before AttachSocket.
    void SetReceiver(std::shared_ptr<CTCPIPLinkReceiver> shared);
    // Takes over the connected socket and has the receiver serve it: 0;
    // 0x1701 before Init; 0x1704 for no socket or a second socket (it stays in the caller's
    // pointer), and for a socket the receiver cannot watch (the link is then closed).
    ELinkResult AttachSocket(std::unique_ptr<ZVG::ITCPIPSocket>&& socket);
    // The collection the link is registered in (null: none).
    void SetLinkCollection(ILinkRegistry* collection) { linkCollection.store(collection); }
    // Output queue limit in frames; only before AttachSocket. False when memory runs out (the old
    // queue stays).
    bool SetOutputQueueCapacity(uint32_t frames);

    // Writes the frame at once when nothing waits before it and the socket takes it without
    // waiting, else queues it for the writer; returns at once (any thread). Within a
    // CLinkOutputBatch the write waits for the batch's end (or for kTCPIPLinkStagedFrames frames),
    // so one send carries all of it; the output queue's limits then apply as the batch's frames
    // join the queue (an overflow closes the link as below). 0x1701, 0x1702 no socket, 0x1705 null
    // or empty frame, 0x170B payload above 1488 bytes or no output queue, 0x170C the link is closed
    // or its output queue just overflowed (the link closes, reported in the event log and on the
    // console).
    ELinkResult Send(ZVG::CRefCountedBuffer* frame) override;
    void FlushBatchedOutput() override;
    // Within a CLinkOutputBatch, with no frame of Send kept back before it: copies the stream
    // frame into the batch's output as it stands (its check value is not computed again). False
    // otherwise, and for what Send refuses (no socket, closed, payload above 1488 bytes).
    bool SendStreamFrame(const uint8_t* streamFrame, uint32_t size) override;
    // The same, the stream form written around the payload with the check value given.
    bool SendCheckedFrame(const uint8_t* payload, uint32_t size, uint32_t check) override;
    // Receive thread only: a buffer from the receiver's kept ones, and back to them.
    ZVG::CRefCountedBuffer* MakeFrameBuffer(const uint8_t* bytes, uint32_t size) override;
    void ReleaseFrameBuffer(ZVG::CRefCountedBuffer* buffer) override { receiver->Recycle(buffer); }
    ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) override;
    // Frames queued from the peer, frames written to the socket, receive-queue length and its
    // largest value, 0, 0.
    void GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1, uint32_t& maxQueued1,
                       uint32_t& queued2, uint32_t& maxQueued2) override;
    void Print() override;
    // False while the receive thread serves the link (it may still withdraw the link under the
    // core lock); closes the connection so that it ends soon.
    bool IsReadyForDeletion() override;

    // Ends the connection from any thread; the receive thread then withdraws the link.
    void Close();

    bool IsClosed() const { return closing.load(std::memory_order_acquire); }
    uint32_t GetFramesReceived() const { return framesReceived.load(); }
    uint32_t GetFramesSent() const { return framesSent.load(); }
    // Reads of the socket by the receive thread, those that found nothing included.
    uint32_t GetSocketReads() const { return socketReads.load(std::memory_order_relaxed); }
    // Whether the writer thread runs (it starts once output is first left for it).
    bool HasWriterThread() const { return writerThread.IsThreadAlive(); }
    uint32_t GetOutputQueueCount();
    uint32_t GetMaxOutputQueueCount();
    SReceiveCounters GetReceiveCounters() const;

private:
    friend class CTCPIPLinkReceiver;

    class CWriter : public ZVG::IThreadNotificationHandler {
    public:
        explicit CWriter(CTCPIPMessageLinkZUZ& owner) : link(owner) {}
        void OnThreadTimeout() override { link.FlushOutput(); }
        void OnThreadEvent() override { link.FlushOutput(); }

    private:
        CTCPIPMessageLinkZUZ& link;
    };

    void OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame) override;
    bool OnTCPIPLinkFrameInPlace(const uint8_t* frame, uint32_t length) override;
    void OnTCPIPLinkCheckMismatch() override;
    void OnTCPIPLinkOutOfMemory() override;
    ZVG::CRefCountedBuffer* TakeTCPIPLinkFrameBuffer(uint32_t size) override;

    // Writer thread: takes whole frames off the output queue and writes them until it is empty.
    void FlushOutput();
    // Any thread: writes what the socket takes without waiting, when no other write runs; the
    // writer is woken for the rest.
    void WriteNow();
    // Any thread: has the writer take what is left (starting its thread the first time); a writer
    // that cannot be started closes the link.
    void WakeWriter();
    // Under sendLock: writes the rest of a cut batch, then batches from the queue. blocking: as
    // the writer does (the socket's Send, up to its stall limit); otherwise one non-blocking send
    // each, and what is left of a batch stays in writeBuffer. True when output remains.
    bool WriteOutput(bool blocking);
    // Under outputLock: makes room for one more frame (the ring grows up to its limit).
    bool GrowOutput();
    // Under outputLock: appends the frame (a reference of its own) unless a limit is reached.
    bool QueueOutput(ZVG::CRefCountedBuffer* frame, uint32_t check = 0, bool checked = false);
    // Batch thread: the staged frames (stream frames first) join the output queue under one hold
    // of its lock; false (the link closes) when the queue overflowed.
    bool MoveStagedToOutput();
    // Batch thread: whether a stream frame of `size` payload bytes may join the stage now (within
    // a batch, nothing staged by Send before it, a frame Send would take), with room made for it.
    bool StageRoomFor(uint32_t size);
    void DropStaged();
    // Batch thread: writes the staged frames as WriteNow does, straight from the write buffer
    // when nothing waits before them.
    void WriteStaged();
    // The event-log and console report of a link closed for overflow (once, on no lock).
    void ReportOverflow();
    // Releases every frame still waiting for the writer.
    void DropOutput();
    // Closes the link after its output queue overflowed; reports once.
    void FailOutput();
    void PublishReceiveCounters();
    // Receive thread: one read of the socket, its frames handed on; false once the connection
    // has ended (or the link was closed).
    bool ReadOnce(uint8_t* chunk, uint32_t size);
    // Receive thread: the connection ended; closes the link and withdraws it.
    void OnReceiveEnded();

    std::shared_ptr<CTCPIPLinkReceiver> receiver;
    // True from AttachSocket until the receiver let go of the link; set and cleared by it.
    std::atomic<bool> served{false};
    // The receiver's handle of the socket (-1: not watched).
    std::atomic<int> receiveHandle{-1};
    ZVG::CThreadManager* threads = nullptr;
    std::unique_ptr<ZVG::ITCPIPSocket> socket;
    std::atomic<ILinkRegistry*> linkCollection{nullptr};
    std::atomic<uint32_t> framesReceived{0};
    std::atomic<uint32_t> framesSent{0};
    std::atomic<uint32_t> socketReads{0}; // written by the receive thread only
    CTCPIPLinkFrameParser parser; // receive thread only
    // Receive thread only: the frames of one read, handed to the core together; those lying whole
    // in the read are handed on in place.
    static constexpr uint32_t kMaxFramesPerRead = kTCPIPLinkChunkSize / (kTCPIPLinkFrameOverhead + 1) + 1;
    SLinkFrame readFrames[kMaxFramesPerRead];
    uint32_t readFrameCount = 0;
    void DeliverReadFrames();

    // Output side. The queue is a ring of frame references under outputLock; writes to the socket
    // happen one batch at a time under sendLock, each batch written in full or not at all. A frame
    // whose check value is known (it came from a stream frame) keeps it for the write.
    struct SQueuedFrame {
        ZVG::CRefPtr<ZVG::CRefCountedBuffer> buffer;
        uint32_t check = 0;
        bool checked = false;
    };
    ZVG::CNamedMutex outputLock{"TCPLnkOutMtx"};
    std::unique_ptr<SQueuedFrame[]> output;
    uint32_t outputCapacity = 0;
    uint32_t outputLimit = kTCPIPLinkOutputQueueFrames;
    uint32_t outputHead = 0;
    uint32_t outputCount = 0;
    uint32_t outputBytes = 0;
    uint32_t maxOutputCount = 0;
    // Frames sent within a CLinkOutputBatch, each with a reference of its own; touched only by
    // the batch's thread while the link is in the batch (batches run under the core lock).
    ZVG::CRefPtr<ZVG::CRefCountedBuffer> staged[kTCPIPLinkStagedFrames];
    uint32_t stagedCount = 0;
    // Stream frames taken by SendStreamFrame and SendCheckedFrame in the same batch, written
    // before the staged frames (none is taken once a frame is staged); touched only by the
    // batch's thread.
    uint8_t stagedStream[kTCPIPLinkWriteBatchBytes];
    uint32_t stagedStreamBytes = 0;
    uint32_t stagedStreamFrames = 0;
    // Receive thread: frames read in place whose copy could not be made.
    std::atomic<uint32_t> copyFailures{0};
    ZVG::CNamedMutex sendLock{"TCPLnkSendMtx"};
    // Under sendLock: a batch in the stream format; [pendingOffset, pendingEnd) is still to write,
    // and pendingFrames frames complete with it.
    uint8_t writeBuffer[kTCPIPLinkWriteBatchBytes];
    uint32_t pendingOffset = 0;
    uint32_t pendingEnd = 0;
    uint32_t pendingFrames = 0;
    ZVG::CNamedEvent writerEvent{"TCPLnkWriteEvt"};
    CWriter writer{*this};
    ZVG::CWin32Thread writerThread;
    std::mutex writerStartGuard;
    std::atomic<bool> writerStarted{false};

    std::atomic<uint32_t> acceptedCount{0};
    std::atomic<uint32_t> checkMismatchCount{0};
    std::atomic<uint32_t> lengthTooLargeCount{0};
    std::atomic<uint32_t> zeroLengthCount{0};
    std::atomic<uint32_t> allocationFailureCount{0};

    std::atomic<bool> attached{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> outputFailed{false};
    std::atomic<bool> overflowReported{false};
    bool initialised = false;
};

} // namespace ZUZ
