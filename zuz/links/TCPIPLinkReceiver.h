#pragma once
// The one thread that reads every TCP/IP message link of a node. It waits on all their sockets at
// once (ZPlatform::CReadinessPoller), with no time-out, and reads a socket only when the wait
// reports it readable: one wake target for every program, however many are connected. A link
// whose connection ends (the peer closed it, or the link's Close shut it down) is let go on this
// thread: it stops being watched, is withdrawn from its collection, and only then may be deleted.
//
// Each link holds a reference to its receiver, so the receiver (and its thread) ends after the
// last link it served.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sockets/ReadinessPoller.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/Thread.h"
#include "protocol/runtime/ZVList.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/TCPIPLinkFraming.h"

namespace ZVG {
class CRefCountedBuffer;
class CThreadManager;
class ITCPIPSocket;
} // namespace ZVG

namespace ZUZ {

class CTCPIPMessageLinkZUZ;

constexpr char kTCPIPReceiveThreadName[] = "TCP/IP Message Link ZUZ";
// The thread runs its wait loop at once and again only after a failed wait.
constexpr uint32_t kTCPIPReceiveThreadPeriodMs = 0;
// Bytes per socket read: room for many frames, so that a stream of small frames costs one read
// (and one hold of the core lock) per many frames.
constexpr uint32_t kTCPIPLinkChunkSize = 16384;
// Readable sockets taken from one wait.
constexpr int kTCPIPReceiverReadyPerWait = 64;
// Frame buffers the receiver keeps for the next frames once no one else holds them: by size,
// rounded up to the granule, up to a bound in bytes that holds every frame of one full read
// (a read of the smallest frames needs about 1,300 buffers), so a steady stream allocates nothing.
constexpr uint32_t kTCPIPReceiverBufferGranule = 64;
constexpr uint32_t kTCPIPReceiverSpareBytes = 256u * 1024;
constexpr uint32_t kTCPIPReceiverBufferSizes =
    (kTCPIPLinkMaxReceivePayload + kTCPIPReceiverBufferGranule - 1) / kTCPIPReceiverBufferGranule;

class CTCPIPLinkReceiver : private ZVG::IThreadNotificationHandler {
public:
    // A receiver with its thread running; null when the system refuses the wait set or the thread.
    static std::shared_ptr<CTCPIPLinkReceiver> Create(ZVG::CThreadManager* threadManager);
    // Stops the thread (every link it served has let go of it by then).
    ~CTCPIPLinkReceiver() override;
    CTCPIPLinkReceiver(const CTCPIPLinkReceiver&) = delete;
    CTCPIPLinkReceiver& operator=(const CTCPIPLinkReceiver&) = delete;

    // Serves the link from now on, reading its socket; false when the socket cannot be watched.
    bool Add(CTCPIPMessageLinkZUZ& link, ZVG::ITCPIPSocket& socket);
    // Waits until the link's connection has ended and the receiver let go of it (Close the link
    // first). Never on the receiver's own thread.
    void WaitUntilReleased(const CTCPIPMessageLinkZUZ& link);
    // Links being served.
    uint32_t GetServedCount() const { return servedCount.load(); }
    // Kernel id of the receiver's thread (0 before it runs).
    int32_t GetThreadId() const { return thread.GetThreadId(); }

    // The receiver's thread only. A buffer of exactly `size` bytes for a frame being read: one
    // kept from an earlier frame, else a new one; null when memory runs out.
    ZVG::CRefCountedBuffer* TakeFrameBuffer(uint32_t size);
    // Gives up the reader's reference to a frame it handed on: kept for a later frame when no one
    // else holds the buffer, else released.
    void Recycle(ZVG::CRefCountedBuffer* frame);
    // The receiver's thread only: what the kept buffers take, counted against kTCPIPReceiverSpareBytes.
    uint32_t GetSpareBytes() const { return spareBytes; }

private:
    CTCPIPLinkReceiver() = default;
    bool Start(ZVG::CThreadManager* threadManager);
    void OnThreadTimeout() override; // the wait loop
    void OnThreadStopRequest() override { poller.Wake(); }
    // On the receiver's thread: the link's connection ended.
    void Release(CTCPIPMessageLinkZUZ& link);
    // Unlinks the last kept buffer of the size class and hands over the list's reference.
    ZVG::CRefPtr<ZVG::CRefCountedBuffer> TakeSpare(uint32_t sizeClass);

    ZPlatform::CReadinessPoller poller;
    ZVG::CWin32Thread thread;
    std::mutex releaseMutex;
    std::condition_variable released;
    std::atomic<uint32_t> servedCount{0};
    // The receiver's thread only (and its destructor).
    // Kept buffers by size class, each holding its one reference (the list links through the
    // buffers themselves, so it holds them by pointer); spareBytes counts their
    // allocations (bytes and buffer object) against kTCPIPReceiverSpareBytes.
    ZVG::ZVList<ZVG::CRefCountedBuffer, &ZVG::CRefCountedBuffer::links> spare[kTCPIPReceiverBufferSizes];
    uint32_t spareBytes = 0;
    // The receiver's thread only: every link's reads land here, and no read keeps bytes past its
    // own handling (each link's parser keeps the part of a frame that a read cut).
    uint8_t chunk[kTCPIPLinkChunkSize];
};

} // namespace ZUZ
