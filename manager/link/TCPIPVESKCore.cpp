/*
 * Implements the engine's message link as a TCP socket to the local service, plus the engine core
 * that owns that link. Send frames each buffer into a local array and pushes it onto the socket
 * without waiting. The receive thread reads chunks, feeds the frame parser and appends each
 * finished frame to an intrusive queue under the named queue mutex. It then signals the owner
 * event, and the engine pulls the frames with Receive. The socket pointer is shared under
 * socketLock, so Send, the stop request and the thread's end each hold their own reference; the
 * thread's end drops the socket and reports the link lost. Init must succeed before Open; Create
 * attaches the link only when Init succeeds and then starts the core.
 */
#include "manager/link/TCPIPVESKCore.h"

#include "engine/devices/EngineSectionsMaker.h"

#include "protocol/os/Registry.h"

// A missing value and a stored 0 both give the default port, so this never answers 0.
uint16_t ReadServiceTCPIPPort()
{
    WORD port = 0;
    if (!ZVG::RegReadWord(ZVG::kServiceRegistryKey, kServiceTCPIPPortValue, port) || port == 0)
        return kDefaultServiceTCPIPPort;
    return port;
}

// ---- link --------------------------------------------------------------------------------------

CTCPIPMessageLinkVESK::CTCPIPMessageLinkVESK() = default;

// Disconnect does nothing on a link that was never initialised, so the thread is stopped here
// again before the queue is drained; no append can then race the release.
CTCPIPMessageLinkVESK::~CTCPIPMessageLinkVESK()
{
    Disconnect();
    thread.Stop();
    ZVG::CNamedMutexLock lock(queueLock);
    while (PopQueued()) {
    }
}

// Only records the settings and points the thread at this object. No socket or thread exists until
// Open, which is refused with kTCPIPLinkNotInitialised until this has succeeded.
uint16_t CTCPIPMessageLinkVESK::Init(ZVG::CNamedEvent* event, uint16_t servicePort,
                                     ZVG::CThreadManager* threadManager)
{
    if (!event)
        return kTCPIPLinkNoOwner;
    ownerEvent = event;
    port = servicePort;
    thread.handler.store(this);
    thread.event = nullptr;
    thread.name = kTCPIPLinkThreadName;
    thread.period = kTCPIPLinkThreadPeriodMs;
    thread.priority = ZVG::kThreadPriorityTimeCritical;
    thread.manager = threadManager;
    initialised = true;
    return kTCPIPLinkOK;
}

// The copy keeps the socket object alive for the caller even when OnThreadStop drops the member
// meanwhile.
std::shared_ptr<ZVG::CWin32TCPIPSocket> CTCPIPMessageLinkVESK::TakeSocketRef()
{
    std::lock_guard<std::mutex> lock(socketLock);
    return socket;
}

// True while a socket is held; that says nothing about whether the service is still reading.
bool CTCPIPMessageLinkVESK::IsConnected() { return TakeSocketRef() != nullptr; }

uint16_t CTCPIPMessageLinkVESK::Open()
{
    if (!initialised)
        return kTCPIPLinkNotInitialised;
    if (IsConnected())
        return kTCPIPLinkAlreadyOpen;
    // A receive thread that ended on a lost connection may still be finishing its stop.
    if (thread.IsThreadAlive())
        thread.Stop();
    std::shared_ptr<ZVG::CWin32TCPIPSocket> fresh;
    try {
        fresh = std::make_shared<ZVG::CWin32TCPIPSocket>();
    } catch (const std::bad_alloc&) {
        return kTCPIPLinkNoSocketMemory;
    }
    if (!fresh->ConnectTo(kTCPIPLinkAddress, port, kTCPIPLinkConnectTimeoutMs))
        return kTCPIPLinkConnectFailed;
    // Reset before the thread starts, so the unfinished frame of an earlier connection is not
    // joined to the new stream.
    parser.Reset();
    {
        std::lock_guard<std::mutex> lock(socketLock);
        // Published only once connected, so a sender never sees a socket that is still connecting.
        socket = fresh;
    }
    // Without a receive thread nothing would ever read or report loss, so the link is left
    // unconnected.
    if (!thread.Start()) {
        std::lock_guard<std::mutex> lock(socketLock);
        socket.reset();
        return kTCPIPLinkConnectFailed;
    }
    // Counts only opens that connected and started the thread.
    connections.fetch_add(1, std::memory_order_relaxed);
    return kTCPIPLinkOK;
}

uint16_t CTCPIPMessageLinkVESK::Disconnect()
{
    if (!initialised)
        return kTCPIPLinkOK;
    if (IsConnected() || thread.IsThreadAlive()) {
        // The stop request closes the socket; the thread's end deletes it and tells the receiver.
        // The queue lock is not held here, so the thread can finish a queue append.
        thread.Stop();
    }
    // Frames of the closed connection are released here, so a later connection does not hand stale
    // frames to the engine.
    ZVG::CNamedMutexLock lock(queueLock);
    while (PopQueued()) {
    }
    return kTCPIPLinkOK;
}

uint16_t CTCPIPMessageLinkVESK::Send(ZVG::CRefCountedBuffer* buffer)
{
    if (!initialised)
        return kTCPIPLinkNotInitialised;
    std::shared_ptr<ZVG::CWin32TCPIPSocket> s = TakeSocketRef();
    if (!s)
        return kTCPIPLinkNotOpen;
    if (!buffer)
        return kTCPIPLinkNoBuffer;
    const uint32_t n = buffer->GetSize();
    // The bound on the payload keeps the framed output within the local frame array;
    // WriteTCPIPLinkFrame answers 0 when it cannot write the frame.
    if (n > ZUZ::kTCPIPLinkMaxSendPayload)
        return kTCPIPLinkPayloadTooLong;
    uint8_t frame[ZUZ::kTCPIPLinkMaxFrameSize];
    const uint32_t length = ZUZ::WriteTCPIPLinkFrame(buffer->GetData(), n, frame, sizeof frame);
    if (length == 0)
        return kTCPIPLinkWriteFailed;
    // The engine sends with its core lock held, so nothing here waits for the service to read.
    // A frame the socket does not take whole means the service has stopped reading (or a part of
    // the frame is out and the stream is broken): the link is given up at once. Closing the socket
    // ends the receive thread's read, and its end reports the link lost.
    uint32_t sent = 0;
    if (s->TrySend(frame, length, sent) != ZVG::kSocketOk || sent != length) {
        sendStalls.fetch_add(1, std::memory_order_relaxed);
        s->Close();
        return kTCPIPLinkWriteFailed;
    }
    framesSent.fetch_add(1, std::memory_order_relaxed);
    bytesSent.fetch_add(length, std::memory_order_relaxed);
    return kTCPIPLinkOK;
}

// buffer is nulled first, so the caller sees null on every error path.
uint16_t CTCPIPMessageLinkVESK::Receive(ZVG::CRefCountedBuffer*& buffer)
{
    buffer = nullptr;
    if (!initialised)
        return kTCPIPLinkNotInitialised;
    ZVG::CNamedMutexLock lock(queueLock);
    // The engine's link interface hands the queue's reference on by pointer.
    buffer = PopQueued().Detach();
    return buffer ? kTCPIPLinkOK : kTCPIPLinkQueueEmpty;
}

ZVG::CRefPtr<ZVG::CRefCountedBuffer> CTCPIPMessageLinkVESK::PopQueued()
{
    // Adopt takes over the reference the queue held without adding one, so the returned holder is
    // now the only owner of that reference.
    ZVG::CRefCountedBuffer* frame = queue.GetFirst();
    if (frame)
        queue.Unlink(frame);
    return ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(frame);
}

uint16_t CTCPIPMessageLinkVESK::Post(ZVG::CRefCountedBuffer* buffer)
{
    // A null buffer is accepted and ignored.
    if (!buffer)
        return kTCPIPLinkOK;
    {
        ZVG::CNamedMutexLock lock(queueLock);
        // The holder built from the raw pointer takes a reference of its own, and Detach moves it
        // into the queue. Posted frames are not counted as received.
        queue.AddTail(ZVG::CRefPtr<ZVG::CRefCountedBuffer>(buffer).Detach());
    }
    if (ownerEvent)
        ownerEvent->Set();
    return kTCPIPLinkOK;
}

bool CTCPIPMessageLinkVESK::HasPending() { return GetPendingCount() != 0; }

uint16_t CTCPIPMessageLinkVESK::GetPendingCount()
{
    ZVG::CNamedMutexLock lock(queueLock);
    const uint32_t count = queue.GetCount();
    // The count is clamped to the return type: for example, 70000 queued frames answer 0xFFFF.
    return count > 0xFFFF ? 0xFFFF : uint16_t(count);
}

namespace {
uint32_t ReadCounter(std::atomic<uint32_t>& counter, bool reset)
{
    // exchange reads and zeroes in one step, so an increment made between the read and the reset
    // is never lost.
    return reset ? counter.exchange(0, std::memory_order_relaxed) : counter.load(std::memory_order_relaxed);
}
} // namespace

uint32_t CTCPIPMessageLinkVESK::GetFramesReceived(bool reset) { return ReadCounter(framesReceived, reset); }
uint32_t CTCPIPMessageLinkVESK::GetFramesSent(bool reset) { return ReadCounter(framesSent, reset); }
uint32_t CTCPIPMessageLinkVESK::GetBytesReceived(bool reset) { return ReadCounter(bytesReceived, reset); }
uint32_t CTCPIPMessageLinkVESK::GetBytesSent(bool reset) { return ReadCounter(bytesSent, reset); }
uint32_t CTCPIPMessageLinkVESK::GetQueueOverflows() { return queueOverflows.load(std::memory_order_relaxed); }

ZUZ::CTCPIPLinkFrameParser::SCounters CTCPIPMessageLinkVESK::GetParserCounters()
{
    // Copied under queueLock because ReceiveBytes writes it under the same lock.
    ZVG::CNamedMutexLock lock(queueLock);
    return parserCounters;
}

// ---- receive thread ------------------------------------------------------------------------------

void CTCPIPMessageLinkVESK::ReceiveBytes(const uint8_t* bytes, size_t n)
{
    // Feed calls OnTCPIPLinkFrame on this link for each complete frame. The parser itself is
    // unlocked and is touched only by the thread that reads the socket.
    parser.Feed(bytes, n, *this);
    ZVG::CNamedMutexLock lock(queueLock);
    parserCounters = parser.GetCounters();
}

void CTCPIPMessageLinkVESK::OnThreadTimeout()
{
    std::shared_ptr<ZVG::CWin32TCPIPSocket> s = TakeSocketRef();
    bool ended = !s;
    // Reads until a stop is requested or a read fails. A read that returns no bytes just loops.
    while (s && !thread.IsStopRequested()) {
        uint32_t got = 0;
        if (s->Receive(chunk, sizeof chunk, got) != ZVG::kSocketOk) {
            ended = true;
            break;
        }
        if (got == 0)
            continue;
        ReceiveBytes(chunk, got);
    }
    // A failed read or a missing socket ends the thread from inside. The state check keeps a stop
    // that is already under way from being requested a second time; the stop path then runs
    // OnThreadStop.
    if (ended && thread.state.load() == ZVG::kThreadStateStarted) {
        thread.state.store(ZVG::kThreadStateStopping);
        thread.RequestStop();
    }
}

void CTCPIPMessageLinkVESK::OnThreadStopRequest()
{
    // Ends a read that waits for data.
    if (std::shared_ptr<ZVG::CWin32TCPIPSocket> s = TakeSocketRef())
        s->Close();
}

// The socket is taken out under the lock and closed outside it. The receiver hears of the loss
// only after the member is null, so IsConnected already answers false inside OnLinkLost.
void CTCPIPMessageLinkVESK::OnThreadStop()
{
    std::shared_ptr<ZVG::CWin32TCPIPSocket> gone;
    {
        std::lock_guard<std::mutex> lock(socketLock);
        gone.swap(socket);
    }
    if (gone)
        gone->Close();
    gone.reset();
    if (ZVG::ILinkStateHandler* handler = receiver.load())
        handler->OnLinkLost();
}

void CTCPIPMessageLinkVESK::OnTCPIPLinkFrame(ZVG::CRefCountedBuffer* frame)
{
    // The size is read before the frame is queued, since once queued the engine may take and
    // release it.
    const uint32_t n = frame->GetSize();
    {
        ZVG::CNamedMutexLock lock(queueLock);
        // The parser hands over its reference: the queue takes it, or it goes with a full queue.
        auto held = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(frame);
        // On a full queue the early return lets held release the frame; only the overflow counter
        // records it.
        if (queue.GetCount() >= kTCPIPLinkReceiveQueueLimit) {
            queueOverflows.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue.AddTail(held.Detach());
        framesReceived.fetch_add(1, std::memory_order_relaxed);
        bytesReceived.fetch_add(n, std::memory_order_relaxed);
    }
    // The owner event is set outside the lock, so the woken engine does not wait on the queue
    // lock.
    if (ownerEvent)
        ownerEvent->Set();
}

// ---- core --------------------------------------------------------------------------------------

CTCPIPVESKCore::CTCPIPVESKCore(std::unique_ptr<ZVG::CThreadManager> threads)
    : CVESKCore(0, threads.get(), kEngineSectionsMaker), threadManager(std::move(threads))
{
}

CTCPIPVESKCore* CTCPIPVESKCore::Create(uint16_t port)
{
    if (port == 0)
        port = ReadServiceTCPIPPort();
    CTCPIPVESKCore* core = new CTCPIPVESKCore(std::make_unique<ZVG::CThreadManager>());
    auto link = std::make_unique<CTCPIPMessageLinkVESK>();
    // When Init fails, the core still starts, just without a message link.
    if (link->Init(&core->GetEvent(), port, core->threadManager.get()) == kTCPIPLinkOK) {
        core->link = std::move(link);
        core->SetMessageLink(core->link.get());
    }
    if (!core->Start()) {
        core->Destroy();
        return nullptr;
    }
    return core;
}

CTCPIPVESKCore::~CTCPIPVESKCore()
{
    // The link is detached under the core lock, and only if it is still the core's link, before
    // the worker is stopped.
    EnterLock();
    if (GetMessageLink() == link.get())
        SetMessageLink(nullptr);
    LeaveLock();
    // A core deleted without Destroy: the worker must stop before the link and the thread
    // manager go.
    if (!IsWorkerThread() && IsThreadRunning())
        Stop();
    // The link goes only after the worker has stopped, so the engine never calls into a deleted
    // link.
    link.reset();
}
