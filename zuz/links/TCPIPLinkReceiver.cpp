#include "zuz/links/TCPIPLinkReceiver.h"

#include <new>

#include "protocol/os/Win32Sockets.h"
#include "protocol/wire/Packet.h"
#include "zuz/links/TCPIPMessageLink.h"

namespace ZUZ {

std::shared_ptr<CTCPIPLinkReceiver> CTCPIPLinkReceiver::Create(ZVG::CThreadManager* threadManager)
{
    std::shared_ptr<CTCPIPLinkReceiver> receiver(new (std::nothrow) CTCPIPLinkReceiver());
    if (!receiver || !receiver->Start(threadManager))
        return nullptr;
    return receiver;
}

bool CTCPIPLinkReceiver::Start(ZVG::CThreadManager* threadManager)
{
    if (!poller.Open())
        return false;
    thread.handler.store(this);
    thread.event = nullptr;
    thread.name = kTCPIPReceiveThreadName;
    thread.period = kTCPIPReceiveThreadPeriodMs;
    thread.priority = ZVG::kThreadPriorityTimeCritical;
    thread.manager = threadManager;
    return thread.Start();
}

CTCPIPLinkReceiver::~CTCPIPLinkReceiver()
{
    thread.Stop(); // before the spare buffers go
    for (uint32_t c = 0; c < kTCPIPReceiverBufferSizes; ++c) {
        while (TakeSpare(c)) {
        }
    }
}

namespace {

uint32_t SizeClassOf(uint32_t size) { return (size - 1) / kTCPIPReceiverBufferGranule; }

uint32_t SpareCostOf(uint32_t sizeClass)
{
    return (sizeClass + 1) * kTCPIPReceiverBufferGranule + uint32_t(sizeof(ZVG::CRefCountedBuffer));
}

} // namespace

ZVG::CRefCountedBuffer* CTCPIPLinkReceiver::TakeFrameBuffer(uint32_t size)
{
    if (size == 0 || size > kTCPIPLinkMaxReceivePayload)
        return nullptr;
    const uint32_t c = SizeClassOf(size);
    while (ZVG::CRefPtr<ZVG::CRefCountedBuffer> kept = TakeSpare(c)) {
        if (kept->SetSize(size))
            return kept.Detach();
        // Otherwise made smaller than its size class (not by this receiver): let go.
    }
    ZVG::CRefCountedBuffer* made = ZVG::CRefCountedBuffer::Create((c + 1) * kTCPIPReceiverBufferGranule);
    if (made)
        made->SetSize(size);
    return made;
}

ZVG::CRefPtr<ZVG::CRefCountedBuffer> CTCPIPLinkReceiver::TakeSpare(uint32_t sizeClass)
{
    ZVG::CRefCountedBuffer* kept = spare[sizeClass].GetLast();
    if (!kept)
        return nullptr;
    spare[sizeClass].Unlink(kept);
    spareBytes -= SpareCostOf(sizeClass);
    return ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(kept);
}

void CTCPIPLinkReceiver::Recycle(ZVG::CRefCountedBuffer* frame)
{
    auto held = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(frame);
    // Not shared: no one else holds a reference, so no one can take a new one either (and the
    // buffer sits in no queue, so its list links are free).
    const uint32_t size = held->GetSize();
    if (held->IsShared() || size == 0 || size > kTCPIPLinkMaxReceivePayload)
        return;
    const uint32_t c = SizeClassOf(size);
    if (spareBytes + SpareCostOf(c) > kTCPIPReceiverSpareBytes)
        return;
    spare[c].AddTail(held.Detach());
    spareBytes += SpareCostOf(c);
}

bool CTCPIPLinkReceiver::Add(CTCPIPMessageLinkZUZ& link, ZVG::ITCPIPSocket& socket)
{
    const int handle = socket.DuplicateHandle();
    if (handle < 0)
        return false;
    // Everything this thread reads is in place before the watch: a socket with input waiting is
    // reported at once.
    link.receiveHandle.store(handle, std::memory_order_release);
    link.served.store(true, std::memory_order_release);
    servedCount.fetch_add(1);
    if (!poller.Watch(handle, &link)) {
        poller.Unwatch(link.receiveHandle.exchange(-1));
        servedCount.fetch_sub(1);
        link.served.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void CTCPIPLinkReceiver::WaitUntilReleased(const CTCPIPMessageLinkZUZ& link)
{
    std::unique_lock<std::mutex> hold(releaseMutex);
    released.wait(hold, [&] { return !link.served.load(std::memory_order_acquire); });
}

void CTCPIPLinkReceiver::OnThreadTimeout()
{
    void* ready[kTCPIPReceiverReadyPerWait];
    while (!thread.IsStopRequested()) {
        const int n = poller.Wait(ready, kTCPIPReceiverReadyPerWait);
        if (n < 0)
            return;
        for (int i = 0; i < n; ++i) {
            // A null entry is the wake; the loop's test sees a stop request.
            if (!ready[i])
                continue;
            // Each link is watched once, so it is in one wait's list at most once: a link
            // released here does not come up again in this list.
            CTCPIPMessageLinkZUZ& link = *static_cast<CTCPIPMessageLinkZUZ*>(ready[i]);
            if (!link.ReadOnce(chunk, kTCPIPLinkChunkSize))
                Release(link);
        }
    }
}

void CTCPIPLinkReceiver::Release(CTCPIPMessageLinkZUZ& link)
{
    poller.Unwatch(link.receiveHandle.exchange(-1));
    link.OnReceiveEnded();
    {
        std::lock_guard<std::mutex> hold(releaseMutex);
        link.served.store(false, std::memory_order_release);
    }
    servedCount.fetch_sub(1);
    // From here on the link may be deleted at any moment: it is not touched again.
    released.notify_all();
}

} // namespace ZUZ
