/*
 * Sends and receives framed messages over one TCP/IP socket for the message core. Outgoing frames
 * go into a ring queue guarded by outputLock, or into a stage while a CLinkOutputBatch defers
 * output. Whichever thread wins sendLock with TryLock writes them; otherwise a writer thread,
 * started on first need, takes them. Incoming bytes arrive through the shared CTCPIPLinkReceiver
 * thread: ReadOnce feeds its chunk to the parser, whose callbacks collect frames that
 * DeliverReadFrames hands to the core. Close shuts the socket, so the receiver releases the link
 * and OnReceiveEnded withdraws it from its collection; the destructor waits for that release
 * before it tears down output.
 */
#include "zuz/links/TCPIPMessageLink.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/os/EventLog.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/WireCodec.h"
#include "protocol/runtime/ThreadManager.h"

namespace ZUZ {

// Runs before any attach, so the capacity call is accepted. Its result is not checked: if the ring
// cannot be allocated, output stays null and Send answers kTCPIPLinkTooLargeOrNoMemory.
CTCPIPMessageLinkZUZ::CTCPIPMessageLinkZUZ() : CBaseMessageLinkZUZ(kTCPIPMessageLinkName, kLinkKindTCPIP)
{
    SetOutputQueueCapacity(kTCPIPLinkOutputQueueFrames);
}

CTCPIPMessageLinkZUZ::~CTCPIPMessageLinkZUZ()
{
    // A link being destroyed must not withdraw itself any more.
    linkCollection.store(nullptr);
    Close();
    // Until Release runs, the receiver thread may still call ReadOnce or OnReceiveEnded on this
    // object. A link that was never served has served false, so the wait returns at once.
    if (receiver)
        receiver->WaitUntilReleased(*this);
    // The writer is stopped before staged and queued frames are dropped, so that no other thread
    // is still walking the queue.
    writerThread.Stop();
    DropStaged();
    DropOutput();
    // Logs a queue overflow that the writer did not get to report; overflowReported keeps it to a
    // single report.
    ReportOverflow();
}

ELinkResult CTCPIPMessageLinkZUZ::Init(ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock,
                                       ILinkErrorNotificationHandler* handler, ZVG::CThreadManager* threadManager)
{
    // The writer thread is only configured here; WakeWriter starts it the first time output has to
    // wait.
    if (!event)
        return kTCPIPLinkNoEvent;
    SetCore(lock, event, handler);

    threads = threadManager;
    writerThread.handler.store(&writer);
    writerThread.event = &writerEvent;
    writerThread.name = kTCPIPWriterThreadName;
    writerThread.period = kTCPIPWriterThreadPeriodMs;
    writerThread.priority = ZVG::kThreadPriorityTimeCritical;
    writerThread.manager = threadManager;

    // Send, Receive, AttachSocket and StageRoomFor all refuse to work until this is set.
    initialised = true;
    return kLinkResultOK;
}

bool CTCPIPMessageLinkZUZ::SetOutputQueueCapacity(uint32_t frames)
{
    // Only before attach, since afterwards the sending and writer threads use the ring. The ring
    // starts at the smaller of frames and kTCPIPLinkOutputQueueInitialFrames, and GrowOutput
    // enlarges it up to frames.
    if (attached.load() || frames == 0)
        return false;
    const uint32_t initial = frames < kTCPIPLinkOutputQueueInitialFrames ? frames : kTCPIPLinkOutputQueueInitialFrames;
    std::unique_ptr<SQueuedFrame[]> ring(new (std::nothrow) SQueuedFrame[initial]);
    if (!ring)
        return false;
    // The ring is allocated outside the lock and only swapped in under it; the counts restart at
    // an empty queue.
    ZVG::CNamedMutexLock hold(outputLock);
    output = std::move(ring);
    outputCapacity = initial;
    outputLimit = frames;
    outputHead = 0;
    outputCount = 0;
    outputBytes = 0;
    return true;
}

// Called under outputLock. It returns true while a slot is free, and false at the limit or when
// allocation fails. Capacity doubles until doubling would pass the limit, then jumps to the limit:
// with a limit of 1000, 300 becomes 600 and 600 becomes 1000. Live frames are unrolled from the
// head into slots 0 onward, so the head restarts at 0.
bool CTCPIPMessageLinkZUZ::GrowOutput()
{
    if (outputCount < outputCapacity)
        return true;
    if (outputCapacity >= outputLimit)
        return false;
    const uint32_t grown = outputCapacity > outputLimit / 2 ? outputLimit : outputCapacity * 2;
    std::unique_ptr<SQueuedFrame[]> ring(new (std::nothrow) SQueuedFrame[grown]);
    if (!ring)
        return false;
    for (uint32_t i = 0; i < outputCount; ++i)
        ring[i] = std::move(output[(outputHead + i) % outputCapacity]);
    output = std::move(ring);
    outputCapacity = grown;
    outputHead = 0;
    return true;
}

void CTCPIPMessageLinkZUZ::SetReceiver(std::shared_ptr<CTCPIPLinkReceiver> shared)
{
    // Once attached, the link keeps the receiver that serves it.
    if (!attached.load())
        receiver = std::move(shared);
}

ELinkResult CTCPIPMessageLinkZUZ::AttachSocket(std::unique_ptr<ZVG::ITCPIPSocket>&& newSocket)
{
    if (!initialised)
        return kTCPIPLinkNotInitialised;
    if (!newSocket || attached.load())
        return kTCPIPLinkNullSocket;
    // With no shared receiver given, the link makes its own; Create returns null when the thread
    // or the wait set cannot be made.
    if (!receiver)
        receiver = CTCPIPLinkReceiver::Create(threads);
    socket = std::move(newSocket);
    // Set before Add, because the receiver may read and Close may run the moment the socket is
    // watched, and Close only shuts a socket it sees attached.
    attached.store(true, std::memory_order_release);
    if (!receiver || !receiver->Add(*this, *socket)) {
        // attached stays true, so a second AttachSocket is refused. A failed receiver and a failed
        // watch both report kTCPIPLinkNullSocket.
        Close();
        return kTCPIPLinkNullSocket;
    }
    // Closed before the socket was here: the shut-down connection lets the receiver go of it.
    if (closing.load(std::memory_order_acquire))
        socket->Close();
    return kLinkResultOK;
}

void CTCPIPMessageLinkZUZ::Close()
{
    // The exchange lets only the first call act. Shutting the socket makes the receiver's next
    // read fail, which leads to Release.
    if (closing.exchange(true))
        return;
    if (attached.load(std::memory_order_acquire))
        socket->Close();
    writerEvent.Set(); // lets the writer drop what is left
}

bool CTCPIPMessageLinkZUZ::IsReadyForDeletion()
{
    // Deletable only after the receiver has let go. Otherwise it starts the close, so that a later
    // call can return true.
    if (!served.load(std::memory_order_acquire))
        return true;
    Close();
    return false;
}

// ---- Output ----------------------------------------------------------------------------------

ELinkResult CTCPIPMessageLinkZUZ::Send(ZVG::CRefCountedBuffer* frame)
{
    // The checks run in this order, and a frame is refused before anything is queued or staged.
    if (!initialised)
        return kTCPIPLinkNotInitialised;
    if (!attached.load(std::memory_order_acquire))
        return kTCPIPLinkNoSocket;
    if (!frame || frame->GetSize() == 0)
        return kTCPIPLinkNullFrame;
    if (frame->GetSize() > kTCPIPLinkMaxSendPayload)
        return kTCPIPLinkTooLargeOrNoMemory;
    if (closing.load(std::memory_order_acquire))
        return kTCPIPLinkSendFailed;

    // Inside a batch only the batch's thread stages frames for this link.
    if (CLinkOutputBatch::Defer(this)) {
        // Kept back until the batch ends, without a lock per frame: only the batch's thread
        // touches the staged frames. The queue's limits are applied when they move on.
        if (stagedCount == kTCPIPLinkStagedFrames) {
            // The stage is full: it is written or queued first, and that may close the link, hence
            // the recheck.
            WriteStaged();
            if (closing.load(std::memory_order_acquire))
                return kTCPIPLinkSendFailed;
        }
        staged[stagedCount++].Reset(frame);
        return kLinkResultOK;
    }
    bool overflow = false;
    {
        ZVG::CNamedMutexLock hold(outputLock);
        if (!output)
            return kTCPIPLinkTooLargeOrNoMemory;
        // False when the byte limit or the ring limit is reached, or when the ring cannot grow.
        overflow = !QueueOutput(frame);
    }
    if (overflow) {
        // The peer is not reading: drop it rather than hold the node back or grow without bound.
        FailOutput();
        return kTCPIPLinkSendFailed;
    }
    WriteNow();
    return kLinkResultOK;
}

bool CTCPIPMessageLinkZUZ::QueueOutput(ZVG::CRefCountedBuffer* frame, uint32_t check, bool checked)
{
    // checked frames carry a check value that WriteOutput writes with them; the others are framed
    // by WriteTCPIPLinkFrame. maxOutputCount keeps the high-water mark for GetMaxOutputQueueCount.
    if (outputBytes + frame->GetSize() > kTCPIPLinkOutputQueueBytes || !GrowOutput())
        return false;
    SQueuedFrame& slot = output[(outputHead + outputCount) % outputCapacity];
    slot.buffer.Reset(frame);
    slot.check = check;
    slot.checked = checked;
    ++outputCount;
    outputBytes += frame->GetSize();
    if (outputCount > maxOutputCount)
        maxOutputCount = outputCount;
    return true;
}

// Queues everything staged, stream records first, then staged buffers. StageRoomFor refuses stream
// frames once a buffer is staged, so this order is the send order. Copies are made in steps of 64
// outside the lock, and the lock is taken once per step. A record whose copy fails is skipped.
// After the first refusal the rest are released, and the link fails.
bool CTCPIPMessageLinkZUZ::MoveStagedToOutput()
{
    bool overflow = false;
    // The stream frames become buffers of their own first, outside the queue's lock.
    constexpr uint32_t kStep = 64;
    for (uint32_t offset = 0; offset < stagedStreamBytes;) {
        ZVG::CRefPtr<ZVG::CRefCountedBuffer> copies[kStep];
        uint32_t checks[kStep];
        uint32_t n = 0;
        while (n < kStep && offset < stagedStreamBytes) {
            // Written by SendCheckedFrame: a checked length and that many bytes. A plain buffer,
            // not one of the receiver's spares: this runs on the sending thread.
            const uint32_t size = ZVG::LoadU32(stagedStream + offset + kTCPIPLinkStartPatternSize);
            // A record is start pattern, 32-bit length, payload and check, kTCPIPLinkFrameOverhead
            // bytes beyond the payload.
            if (ZVG::CRefCountedBuffer* copy =
                    CBaseMessageLinkZUZ::MakeFrameBuffer(stagedStream + offset + kTCPIPLinkHeaderSize, size)) {
                checks[n] = ZVG::LoadU32(stagedStream + offset + kTCPIPLinkHeaderSize + size);
                copies[n++] = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(copy);
            }
            offset += size + kTCPIPLinkFrameOverhead;
        }
        ZVG::CNamedMutexLock hold(outputLock);
        for (uint32_t i = 0; i < n; ++i)
            if (!overflow && !(output && QueueOutput(copies[i].Get(), checks[i], true)))
                overflow = true;
    }
    stagedStreamBytes = 0;
    stagedStreamFrames = 0;
    if (stagedCount > 0) {
        ZVG::CNamedMutexLock hold(outputLock);
        for (uint32_t i = 0; i < stagedCount; ++i) {
            if (!overflow && !(output && QueueOutput(staged[i].Get())))
                overflow = true;
            staged[i].Reset();
        }
    }
    stagedCount = 0;
    if (overflow)
        FailOutput();
    return !overflow;
}

// Releases staged references unsent; used when closing and in the destructor.
void CTCPIPMessageLinkZUZ::DropStaged()
{
    for (uint32_t i = 0; i < stagedCount; ++i)
        staged[i].Reset();
    stagedCount = 0;
    stagedStreamBytes = 0;
    stagedStreamFrames = 0;
}

// Copies an already framed record verbatim: size payload bytes plus kTCPIPLinkFrameOverhead, laid
// out as MoveStagedToOutput reads it.
bool CTCPIPMessageLinkZUZ::SendStreamFrame(const uint8_t* streamFrame, uint32_t size)
{
    if (!streamFrame || !StageRoomFor(size))
        return false;
    std::memcpy(stagedStream + stagedStreamBytes, streamFrame, size + kTCPIPLinkFrameOverhead);
    stagedStreamBytes += size + kTCPIPLinkFrameOverhead;
    ++stagedStreamFrames;
    return true;
}

// Encodes the payload with the given check straight into the stage.
bool CTCPIPMessageLinkZUZ::SendCheckedFrame(const uint8_t* payload, uint32_t size, uint32_t check)
{
    if (!payload || !StageRoomFor(size))
        return false;
    stagedStreamBytes += WriteTCPIPLinkFrameChecked(payload, size, check, stagedStream + stagedStreamBytes,
                                                    kTCPIPLinkWriteBatchBytes - stagedStreamBytes);
    ++stagedStreamFrames;
    return true;
}

// Staging is allowed only while output is deferred. A record that would overrun
// kTCPIPLinkWriteBatchBytes makes the current stage go out first.
bool CTCPIPMessageLinkZUZ::StageRoomFor(uint32_t size)
{
    // Behind a staged frame it would overtake it; what Send refuses goes through Send.
    if (!initialised || size == 0 || size > kTCPIPLinkMaxSendPayload || stagedCount != 0 ||
        !attached.load(std::memory_order_acquire) || closing.load(std::memory_order_acquire))
        return false;
    if (!CLinkOutputBatch::Defer(this))
        return false;
    if (stagedStreamBytes + size + kTCPIPLinkFrameOverhead > kTCPIPLinkWriteBatchBytes) {
        WriteStaged();
        if (closing.load(std::memory_order_acquire))
            return false;
    }
    return true;
}

// Runs at the end of a batch. With nothing staged it still writes whatever the queue holds.
void CTCPIPMessageLinkZUZ::FlushBatchedOutput()
{
    if (stagedCount == 0 && stagedStreamBytes == 0)
        WriteNow();
    else
        WriteStaged();
}

// A closed link drops its stage instead of sending it.
void CTCPIPMessageLinkZUZ::WriteStaged()
{
    if (closing.load(std::memory_order_acquire)) {
        DropStaged();
        return;
    }
    // Another thread holds sendLock, so the frames are queued and the writer is woken to send
    // them.
    if (!sendLock.TryLock()) {
        // A write in progress takes the staged frames with its next batch.
        MoveStagedToOutput();
        WakeWriter();
        return;
    }
    // With nothing written or queued before them, the staged frames go straight into the write
    // buffer (no trip through the queue); what does not fit there is queued behind them.
    bool queueEmpty;
    {
        ZVG::CNamedMutexLock hold(outputLock);
        queueEmpty = outputCount == 0;
    }
    uint32_t taken = 0;
    // Fast path: stream bytes are copied whole, then staged buffers are encoded until one no
    // longer fits, which WriteTCPIPLinkFrame reports as 0.
    if (queueEmpty && pendingOffset == pendingEnd) {
        // The stage and the write buffer have the same size: the stream frames always fit.
        uint32_t length = stagedStreamBytes;
        const uint32_t streamFrames = stagedStreamFrames;
        std::memcpy(writeBuffer, stagedStream, length);
        stagedStreamBytes = 0;
        stagedStreamFrames = 0;
        while (taken < stagedCount) {
            ZVG::CRefCountedBuffer* frame = staged[taken].Get();
            const uint32_t written = WriteTCPIPLinkFrame(frame->GetData(), frame->GetSize(), writeBuffer + length,
                                                         kTCPIPLinkWriteBatchBytes - length);
            if (written == 0)
                break;
            length += written;
            staged[taken].Reset();
            ++taken;
        }
        pendingOffset = 0;
        pendingEnd = length;
        pendingFrames = streamFrames + taken;
    }
    // Shifts the buffers left unwritten to the front, in order, so MoveStagedToOutput queues them
    // behind what was written.
    if (taken > 0) {
        for (uint32_t i = taken; i < stagedCount; ++i)
            staged[i - taken] = std::move(staged[i]);
        stagedCount -= taken;
    }
    MoveStagedToOutput();
    // Sends the pending buffer first, then queued frames; true means the socket filled up and the
    // writer must continue.
    const bool more = WriteOutput(false);
    sendLock.Unlock();
    if (more)
        WakeWriter();
}

void CTCPIPMessageLinkZUZ::WriteNow()
{
    // A write in progress (the writer waiting for the peer, or another sender) takes this frame
    // with its next batch; waiting for it here could stall the core.
    if (!sendLock.TryLock()) {
        WakeWriter();
        return;
    }
    const bool more = WriteOutput(false);
    sendLock.Unlock();
    if (more)
        WakeWriter();
}

// Checked twice, the second time under writerStartGuard, so only one caller starts the thread.
void CTCPIPMessageLinkZUZ::WakeWriter()
{
    if (!writerStarted.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(writerStartGuard);
        if (!writerStarted.load(std::memory_order_relaxed)) {
            if (!writerThread.Start()) {
                // Output left for a writer that cannot run would wait for ever: the link ends
                // (its receive side withdraws it) and its output is dropped.
                Close();
                return;
            }
            writerStarted.store(true, std::memory_order_release);
        }
    }
    writerEvent.Set();
}

// Only the first failure reports, and not on a link already closing. The writer is woken even then
// so it drops the queue.
void CTCPIPMessageLinkZUZ::FailOutput()
{
    if (!outputFailed.exchange(true)) {
        if (closing.load())
            overflowReported.store(true); // closed already: not an overflow of a live link
        else
            ReportLinkError(kLinkErrorSendQueueOverflow);
    }
    Close();
    WakeWriter(); // the writer reports it, holding no lock
}

// Runs once per failed link: outputFailed must be set, and the exchange on overflowReported admits
// one caller.
void CTCPIPMessageLinkZUZ::ReportOverflow()
{
    if (!outputFailed.load() || overflowReported.exchange(true))
        return;
    const int id = int(GetLinkID());
    ZVG::ReportEventLog(kTCPIPLinkEventSource, ZVG::kEventLogWarning,
                        u"TCP/IP link %d closed: the program did not read its frames (output queue full)", id);
    std::printf("TCP/IP link %d closed: the program did not read its frames (output queue full)\n", id);
    std::fflush(stdout);
}

// Releases every queued reference under outputLock; maxOutputCount is kept.
void CTCPIPMessageLinkZUZ::DropOutput()
{
    ZVG::CNamedMutexLock hold(outputLock);
    while (outputCount > 0) {
        output[outputHead].buffer.Reset();
        outputHead = (outputHead + 1) % outputCapacity;
        --outputCount;
    }
    outputHead = 0;
    outputBytes = 0;
}

// Unlike WriteNow, this waits for sendLock and writes in blocking mode until the queue is empty,
// the link closes or the socket fails.
void CTCPIPMessageLinkZUZ::FlushOutput()
{
    ReportOverflow();
    ZVG::CNamedMutexLock writing(sendLock);
    WriteOutput(true);
}

bool CTCPIPMessageLinkZUZ::WriteOutput(bool blocking)
{
    // Each frame takes at least one payload byte plus the overhead, so a batch that fits
    // kTCPIPLinkWriteBatchBytes holds at most this many frames.
    constexpr uint32_t kMaxBatchFrames = kTCPIPLinkWriteBatchBytes / (kTCPIPLinkFrameOverhead + 1);
    ZVG::CRefCountedBuffer* batch[kMaxBatchFrames]; // references taken off the queue, let go once copied
    uint32_t checks[kMaxBatchFrames];
    bool checked[kMaxBatchFrames];
    // Refills the write buffer from the queue whenever it is fully sent. It returns true only when
    // the socket took part of a batch, and false when the queue is empty, the link closed or a
    // send failed.
    for (;;) {
        if (closing.load(std::memory_order_acquire)) {
            pendingOffset = pendingEnd = pendingFrames = 0;
            DropOutput();
            return false;
        }
        if (pendingOffset == pendingEnd) {
            uint32_t frames = 0;
            uint32_t bytes = 0;
            {
                ZVG::CNamedMutexLock hold(outputLock);
                while (outputCount > 0 && frames < kMaxBatchFrames) {
                    SQueuedFrame& slot = output[outputHead];
                    ZVG::CRefCountedBuffer* next = slot.buffer.Get();
                    const uint32_t size = next->GetSize() + kTCPIPLinkFrameOverhead;
                    if (bytes + size > kTCPIPLinkWriteBatchBytes)
                        break;
                    checks[frames] = slot.check;
                    checked[frames] = slot.checked;
                    batch[frames++] = slot.buffer.Detach();
                    bytes += size;
                    outputBytes -= next->GetSize();
                    outputHead = (outputHead + 1) % outputCapacity;
                    --outputCount;
                }
            }
            if (frames == 0)
                return false;
            uint32_t length = 0;
            for (uint32_t i = 0; i < frames; ++i) {
                // Each reference is adopted and released as soon as its bytes are copied into the
                // write buffer.
                const auto frame = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(batch[i]);
                uint8_t* at = writeBuffer + length;
                const uint32_t room = kTCPIPLinkWriteBatchBytes - length;
                length += checked[i] ? WriteTCPIPLinkFrameChecked(frame->GetData(), frame->GetSize(), checks[i], at, room)
                                     : WriteTCPIPLinkFrame(frame->GetData(), frame->GetSize(), at, room);
            }
            pendingOffset = 0;
            pendingEnd = length;
            pendingFrames = frames;
        }

        const uint32_t rest = pendingEnd - pendingOffset;
        uint32_t written = 0;
        int result;
        if (blocking) {
            // The socket's Send loops until every byte is written or the peer stalls past its limit.
            result = socket->Send(writeBuffer + pendingOffset, rest);
            // On success the blocking Send has written every byte.
            written = rest;
        } else {
            result = socket->TrySend(writeBuffer + pendingOffset, rest, written);
        }
        if (result != ZVG::kSocketOk) {
            // The peer is gone or took nothing for the socket's stall limit, and part of a frame
            // may have gone out: the stream is closed (its receive side then withdraws the link).
            pendingOffset = pendingEnd = pendingFrames = 0;
            Close();
            DropOutput();
            return false;
        }
        pendingOffset += written;
        if (pendingOffset < pendingEnd)
            return true; // the socket is full: the writer goes on
        // framesSent counts whole batches only, once every byte of the batch is out.
        framesSent.fetch_add(pendingFrames);
        pendingOffset = pendingEnd = pendingFrames = 0;
    }
}

uint32_t CTCPIPMessageLinkZUZ::GetOutputQueueCount()
{
    ZVG::CNamedMutexLock hold(outputLock);
    return outputCount;
}

uint32_t CTCPIPMessageLinkZUZ::GetMaxOutputQueueCount()
{
    ZVG::CNamedMutexLock hold(outputLock);
    return maxOutputCount;
}

// ---- Input -----------------------------------------------------------------------------------

ELinkResult CTCPIPMessageLinkZUZ::Receive(ZVG::CRefCountedBuffer*& frame)
{
    // Hands over a frame from the core's receive queue, or null with kTCPIPLinkQueueEmpty.
    frame = nullptr;
    if (!initialised)
        return kTCPIPLinkNotInitialised;
    frame = Dequeue();
    return frame ? kLinkResultOK : kTCPIPLinkQueueEmpty;
}

void CTCPIPMessageLinkZUZ::OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame)
{
    // A full list is delivered early, so a read may hand frames to the core in more than one call.
    if (readFrameCount == kMaxFramesPerRead)
        DeliverReadFrames();
    // The parser filled a buffer from TakeTCPIPLinkFrameBuffer, for a frame cut by a read. Keeping
    // it lets DeliverReadFrames recycle it.
    readFrames[readFrameCount++] = SLinkFrame{frame->GetData(), frame->GetSize(), frame, nullptr, parser.GetFrameCheck(), true};
}

bool CTCPIPMessageLinkZUZ::OnTCPIPLinkFrameInPlace(const uint8_t* frame, uint32_t length)
{
    // The read stays put until its frames have been handed on (ReadOnce delivers them before it
    // returns); whatever keeps a frame longer takes a copy.
    if (readFrameCount == kMaxFramesPerRead)
        DeliverReadFrames();
    // Points into the shared chunk just past the header, and carries no buffer.
    readFrames[readFrameCount++] = SLinkFrame{frame + kTCPIPLinkHeaderSize, length, nullptr, frame};
    return true;
}

ZVG::CRefCountedBuffer* CTCPIPMessageLinkZUZ::MakeFrameBuffer(const uint8_t* bytes, uint32_t size)
{
    // Uses the receiver's spares, so it must run on the receiver thread. Failures are counted here
    // and added to the parser's allocation failures when the counters are published.
    ZVG::CRefCountedBuffer* copy = receiver ? receiver->TakeFrameBuffer(size) : nullptr;
    if (!copy) {
        copyFailures.fetch_add(1, std::memory_order_relaxed);
        ReportLinkError(kLinkErrorOutOfMemory);
        return nullptr;
    }
    std::memcpy(copy->GetData(), bytes, size);
    return copy;
}

void CTCPIPMessageLinkZUZ::DeliverReadFrames()
{
    if (readFrameCount == 0)
        return;
    framesReceived.fetch_add(readFrameCount);
    Deliver(readFrames, readFrameCount);
    // Frames the core routed at once and did not keep are used again for the next reads.
    for (uint32_t i = 0; i < readFrameCount; ++i)
        if (readFrames[i].buffer)
            receiver->Recycle(readFrames[i].buffer);
    readFrameCount = 0;
}

void CTCPIPMessageLinkZUZ::OnTCPIPLinkCheckMismatch() { ReportLinkError(kLinkErrorInvalidCheck); }

void CTCPIPMessageLinkZUZ::OnTCPIPLinkOutOfMemory() { ReportLinkError(kLinkErrorOutOfMemory); }

// The parser's allocation callback; receiver thread only.
ZVG::CRefCountedBuffer* CTCPIPMessageLinkZUZ::TakeTCPIPLinkFrameBuffer(uint32_t size)
{
    return receiver->TakeFrameBuffer(size);
}

// The parser's counters are copied into atomics after each read, so other threads read
// GetReceiveCounters without touching the parser. Each field is stored separately, so one snapshot
// may mix two reads.
void CTCPIPMessageLinkZUZ::PublishReceiveCounters()
{
    const CTCPIPLinkFrameParser::SCounters& c = parser.GetCounters();
    acceptedCount.store(c.framesAccepted);
    checkMismatchCount.store(c.checkMismatches);
    lengthTooLargeCount.store(c.lengthsTooLarge);
    zeroLengthCount.store(c.zeroLengths);
    allocationFailureCount.store(c.allocationFailures + copyFailures.load(std::memory_order_relaxed));
}

CTCPIPMessageLinkZUZ::SReceiveCounters CTCPIPMessageLinkZUZ::GetReceiveCounters() const
{
    SReceiveCounters c;
    c.framesAccepted = acceptedCount.load();
    c.checkMismatches = checkMismatchCount.load();
    c.lengthsTooLarge = lengthTooLargeCount.load();
    c.zeroLengths = zeroLengthCount.load();
    c.allocationFailures = allocationFailureCount.load();
    return c;
}

// Runs on the receiver thread, and a false result makes the receiver release the link. socketReads
// is only written by this thread, so a plain load and store are enough.
bool CTCPIPMessageLinkZUZ::ReadOnce(uint8_t* chunk, uint32_t size)
{
    if (closing.load(std::memory_order_acquire))
        return false;
    socketReads.store(socketReads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    size_t got = 0;
    const int rc = ZPlatform::CReadinessPoller::Receive(receiveHandle.load(std::memory_order_acquire), chunk, size, got);
    // Readiness without data: the socket stays watched.
    if (rc == ZPlatform::kSocketIoWouldBlock)
        return true;
    if (rc != ZPlatform::kSocketIoOk)
        return false;
    parser.Feed(chunk, got, *this);
    // The chunk is shared by every link, so frames that point into it are delivered before the
    // next read.
    DeliverReadFrames();
    PublishReceiveCounters();
    return true;
}

// Called by Release on the receiver thread. Close also makes the writer drop any output still
// queued.
void CTCPIPMessageLinkZUZ::OnReceiveEnded()
{
    Close();
    ILinkRegistry* collection = linkCollection.load();
    // A link of a collection has its identifier, so the collection takes it back.
    if (collection && !IsDeleted())
        (void)collection->Remove(this);
}

// ---- Reports ---------------------------------------------------------------------------------

void CTCPIPMessageLinkZUZ::GetStatistics(uint32_t& totalIn, uint32_t& totalOut, uint32_t& queued1,
                                         uint32_t& maxQueued1, uint32_t& queued2, uint32_t& maxQueued2)
{
    // The first pair reports the receive queue; the second pair is always 0.
    totalIn = framesReceived.load();
    totalOut = framesSent.load();
    queued1 = GetQueueCount();
    maxQueued1 = GetMaxQueueCount();
    queued2 = 0;
    maxQueued2 = 0;
}

void CTCPIPMessageLinkZUZ::Print()
{
    // ReadyToSend shows whether a socket was attached, even if it has since closed.
    std::printf("Link: Type = TCPIP  ID:%d  Deleted:%c  ReadyToSend:%c\n", GetLinkID(), IsDeleted() ? 'Y' : 'N',
                attached.load() ? 'Y' : 'N');
    std::printf("      Total In:   %8d Total Out:   %8d\n", int(framesReceived.load()), int(framesSent.load()));
    std::printf("      Current In: %8d Current Out: none\n", int(GetQueueCount()));
    std::printf("      Max In:     %8d Max Out: none\n", int(GetMaxQueueCount()));
    PrintReceiveQueueOverflows();
    std::printf("      Flow Control Status=0x%08x, Activation count=%u\n", GetFlowControlStatus(),
                GetActivationCount());
}

} // namespace ZUZ
