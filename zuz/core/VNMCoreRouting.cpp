// Routing of the network manager core: frames from the links and from the transport, the sending
// operations its tables use, the delayed-message queue and the transport's flow control.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesLM.h"
#include "zuz/links/InternalMessageLink.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/core/VNMCore.h"

namespace ZUZ {

namespace {
// Pause between attempts on the core lock while the transport reports flow control.
constexpr int kFlowControlLockRetryUs = 100;
} // namespace

ZVG::CRefPtr<ZVG::CRefCountedBuffer> CVNMCore::ObtainBuffer(ZVG::CPacket& frame)
{
    // A received frame travels on in the bytes it arrived with.
    if (ZVG::CRefCountedBuffer* attached = frame.GetAttachedBuffer())
        return ZVG::CRefPtr<ZVG::CRefCountedBuffer>(attached);
    return ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(frame.GetBuffer());
}

// ---------------------------------------------------------------------------------------------
// Sending operations

bool CVNMCore::SendToLink(ZVG::CPacket& frame, CBaseMessageLinkZUZ* link)
{
    ++counters.dispatchDirected;
    if (!link || link->IsDeleted())
        return false;
    const auto buffer = ObtainBuffer(frame);
    if (!buffer)
        return false;
    return link->Send(buffer.Get()) == kLinkResultOK;
}

void CVNMCore::SelectLink(CBaseMessageLinkZUZ* link)
{
    if (link->sendMark)
        return;
    link->sendMark = 1;
    selectedLinks.push_back(link);
}

void CVNMCore::SelectDestinationLinks(ZVG::CPacket& frame)
{
    const uint32_t mask = frame.GetTag();
    const ZVG::CEndpointList* lists[2] = {&frame.GetDestinations(), &frame.GetRecordingDestinations()};
    for (const ZVG::CEndpointList* list : lists) {
        const uint32_t n = list->GetCount();
        for (uint32_t i = 0; i < n; ++i) {
            CDeviceEntry* entry = deviceTable.Find(list->GetAt(i).device);
            if (entry && entry->link && GroupsMatch(mask, entry->GetGroup()) && !entry->link->IsDeleted())
                SelectLink(entry->link);
        }
    }
}

ELinkResult CVNMCore::SendToSelectedLinks(ZVG::CRefCountedBuffer* buffer, bool& anySelected)
{
    anySelected = !selectedLinks.empty();
    ELinkResult last = kLinkResultOK;
    if (selectedLinks.size() > 1)
        std::sort(selectedLinks.begin(), selectedLinks.end(),
                  [](const CBaseMessageLinkZUZ* a, const CBaseMessageLinkZUZ* b) { return a->GetLinkID() < b->GetLinkID(); });
    for (CBaseMessageLinkZUZ* link : selectedLinks) {
        link->sendMark = 0;
        last = buffer ? link->Send(buffer) : kLinkResultOK;
    }
    selectedLinks.clear();
    return last;
}

bool CVNMCore::SendToLinks(ZVG::CPacket& frame)
{
    CLinkCollection& links = linkManager.GetLinkCollection();
    bool any = false;
    if (frame.GetFlags() & kFrameFlagAnnouncement) {
        ++counters.dispatchBroadcast;
        links.ForEach([&](CBaseMessageLinkZUZ* link) {
            if (!link->IsDeleted()) {
                SelectLink(link);
                any = true;
            }
        });
    } else {
        ++counters.dispatchDirected;
        SelectDestinationLinks(frame);
        any = true; // the sweep finds out
    }
    if (!any)
        return true;
    const auto buffer = ObtainBuffer(frame);
    bool anySelected = false;
    // Without a buffer the marks are still cleared.
    const ELinkResult last = SendToSelectedLinks(buffer.Get(), anySelected);
    if (!buffer)
        return !anySelected;
    return last == kLinkResultOK;
}

bool CVNMCore::SendToAddress(ZVG::CPacket& frame, const ZVG::CTransportAddress& address)
{
    ++counters.transportDirected;
    CTransportEthernet* transport = transportManager.GetTransport();
    if (!transport || address.type != transport->GetType())
        return false;
    const auto buffer = ObtainBuffer(frame);
    if (!buffer)
        return false;
    return transportManager.SendTo(buffer.Get(), address);
}

bool CVNMCore::SendBroadcast(ZVG::CPacket& frame)
{
    ++counters.transportBroadcast;
    if (!transportManager.GetTransport())
        return false;
    const auto buffer = ObtainBuffer(frame);
    if (!buffer)
        return false;
    return transportManager.Broadcast(buffer.Get());
}

bool CVNMCore::SendToDevice(ZVG::CPacket& frame, const ZVNS::Endpoint& endpoint)
{
    if (CDeviceEntry* entry = deviceTable.Find(endpoint.device))
        return SendToLink(frame, entry->link);
    CDestinationEntry* remote = destinationCache.Resolve(endpoint);
    if (remote && remote->transport)
        return SendToAddress(frame, remote->transport->address);
    return DelayMessage(frame, endpoint);
}

// ---------------------------------------------------------------------------------------------
// Frames from the links

bool CVNMCore::ProcessLinkFrame()
{
    ZVG::CPacket frame;
    CBaseMessageLinkZUZ* source = nullptr;
    const ELinkResult result = linkManager.GetMerger().GetNextFrame(frame, source);
    if (result == kMergerFrameDropped)
        return true; // frames may wait behind the dropped one
    if (result != kLinkResultOK)
        return false;
    RouteLinkFrame(frame, source);
    return true;
}

void CVNMCore::RouteLinkFrames(ZVG::CRefCountedBuffer* const* frames, uint32_t count, CBaseMessageLinkZUZ* source)
{
    ForEachLinkFrameStep(frames, count, [&](const SLinkFrame* step, uint32_t n) { RouteReadFrames(step, n, source); });
}

void CVNMCore::RouteReadFrames(const SLinkFrame* frames, uint32_t count, CBaseMessageLinkZUZ* source)
{
    CLinkOutputBatch batch;
    // Two clock reads per batch, none per frame: each routed frame is counted with an equal share
    // of the batch's time.
    const uint64_t start = ZVG::GetMicroseconds();
    uint32_t routed = 0;
    // One frame object for the batch: each parse lets go of the previous frame's bytes.
    ZVG::CPacket frame;
    for (uint32_t i = 0; i < count; ++i) {
        const SLinkFrame& f = frames[i];
        if (ForwardToLocalDevice(f, source)) {
            ++routed;
            continue;
        }
        // The frame takes over a reference of its own; the caller keeps the batch's.
        ZVG::CRefCountedBuffer* b =
            f.buffer ? ZVG::CRefPtr<ZVG::CRefCountedBuffer>(f.buffer).Detach() : source->MakeFrameBuffer(f.bytes, f.size);
        if (!b)
            continue; // lost for want of memory, reported by the link
        if (!frame.ParseHeader(b)) {
            linkManager.GetMerger().CountDroppedFrame();
            continue;
        }
        DispatchLinkFrame(frame, source);
        ++routed;
    }
    if (routed == 0)
        return;
    const uint64_t end = ZVG::GetMicroseconds();
    const uint64_t share = end > start ? (end - start) / routed : 0;
    uint64_t lap = start;
    for (uint32_t i = 0; i < routed; ++i, lap += share)
        downStreamCounter.Record(lap, lap + share);
}

bool CVNMCore::ForwardToLocalDevice(const SLinkFrame& f, CBaseMessageLinkZUZ* source)
{
    // A directed frame to one device of this node goes where DispatchDirectedFrame would send it,
    // found through the table's route cache, without a parse; anything else takes the full way.
    uint32_t mask = 0;
    ZVNS::Endpoint destination;
    if (!ZVG::CPacket::PeekSingleDestination(f.bytes, f.size, mask, destination))
        return false;
    CDeviceEntry* entry = deviceTable.FindForRoute(destination.device);
    if (!entry || !entry->link || !GroupsMatch(mask, entry->GetGroup()) || entry->link->IsDeleted())
        return false;
    ++counters.msgDown;
    ++counters.dispatchDirected;
    CBaseMessageLinkZUZ* link = entry->link;
    // A frame whose check value was verified on receive goes on in the stream form without a
    // second sum: as it lies in the read, or (cut across reads) written around its buffer's bytes,
    // which keeps the way open for the frames behind it.
    if (f.streamFrame ? link->SendStreamFrame(f.streamFrame, f.size)
                      : f.checked && link->SendCheckedFrame(f.bytes, f.size, f.check))
        return true;
    if (f.buffer) {
        (void)link->Send(f.buffer);
    } else {
        // A frame that must outlive the read (or a link that takes buffers only): its own copy.
        if (ZVG::CRefCountedBuffer* copy = source->MakeFrameBuffer(f.bytes, f.size)) {
            (void)link->Send(copy);
            source->ReleaseFrameBuffer(copy);
        }
    }
    return true;
}

void CVNMCore::RouteLinkFrame(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source)
{
    downStreamCounter.Start();
    DispatchLinkFrame(frame, source);
    downStreamCounter.Stop();
}

void CVNMCore::DispatchLinkFrame(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source)
{
    ++counters.msgDown;
    const uint16_t flags = frame.GetFlags();
    if (flags & kFrameFlagAnnouncement) {
        DispatchForwardedFrame(frame);
    } else {
        switch (flags & ZVG::kPacketAddressingModeMask) {
        case kFrameModeService:
            DispatchServiceRequest(frame, source);
            break;
        case kFrameModeDirected:
            DispatchDirectedFrame(frame, source);
            break;
        case kFrameModeManagement:
            DispatchManagementRequest(frame, source);
            break;
        default:
            break;
        }
    }
}

void CVNMCore::DispatchForwardedFrame(ZVG::CPacket& frame)
{
    switch (frame.GetFlags() & ZVG::kPacketAddressingModeMask) {
    case kFrameModeService:
        SendBroadcast(frame);
        break;
    case kFrameModeManagement:
        SendToLinks(frame);
        break;
    case kFrameModeDirected:
        SendBroadcast(frame);
        SendToLinks(frame);
        break;
    default:
        break;
    }
}

void CVNMCore::DispatchDirectedFrame(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source)
{
    const uint32_t mask = frame.GetTag();
    bool linkSelected = false;
    bool transportSelected = false;
    bool throttle = false;
    const ZVG::CEndpointList* lists[2] = {&frame.GetDestinations(), &frame.GetRecordingDestinations()};
    for (const ZVG::CEndpointList* list : lists) {
        const uint32_t n = list->GetCount();
        for (uint32_t i = 0; i < n; ++i) {
            const ZVNS::Endpoint endpoint = list->GetAt(i);
            if (CDeviceEntry* entry = deviceTable.FindForRoute(endpoint.device)) {
                if (entry->link && GroupsMatch(mask, entry->GetGroup()) && !entry->link->IsDeleted()) {
                    SelectLink(entry->link);
                    linkSelected = true;
                }
                continue;
            }
            CDestinationEntry* remote = destinationCache.Resolve(endpoint);
            if (remote && remote->transport) {
                if (remote->transport->status & kTransportEntryFlowControlled)
                    throttle = true;
                remote->transport->status |= kTransportEntryMark;
                transportSelected = true;
            } else {
                DelayMessage(frame, endpoint);
            }
        }
    }

    if (linkSelected) {
        ++counters.dispatchDirected;
        const auto buffer = ObtainBuffer(frame);
        bool anySelected = false;
        // A directed frame has no sender waiting for an answer: one that a link refuses is lost
        // there, as on any link that cannot take a frame.
        (void)SendToSelectedLinks(buffer.Get(), anySelected);
    }
    if (transportSelected)
        destinationCache.SendToMarked(frame);
    // The sender's application pauses until the congested address drains.
    if (throttle && source)
        source->SetFlowControl(kFlowControlReasonTransport);
}

// ---------------------------------------------------------------------------------------------
// Frames from the transport

bool CVNMCore::ProcessTransportFrame()
{
    if (!transportManager.GetTransport())
        return false;
    ZVG::CRefCountedBuffer* buffer = nullptr;
    ZVG::CTransportAddress sender;
    ZVG::CTransportAddress frameSource;
    ZVG::CTransportAddress frameDestination;
    if (!transportManager.Receive(&buffer, &sender, &frameSource, &frameDestination) || !buffer)
        return false;
    upStreamCounter.Start();
    ZVG::CPacket frame;
    frame.ParseHeader(buffer); // a header that does not parse leaves family 0: dropped below
    ++counters.msgUp;
    switch (frame.GetFamily()) {
    case ZVG::kFamilyNCM:
        HandleNetworkControlFrame(frame, sender);
        break;
    case ZVG::kFamilySM:
        HandleServiceFrame(frame, sender);
        break;
    case ZVG::kFamilyAPP:
    case ZVG::kFamilyDiag:
    case ZVG::kFamilyHM: {
        // A device that is sending is there, whether or not the answer to a where-is has come yet.
        const ZVNS::DeviceID& from = frame.GetSource().device;
        if (!from.IsNull() && destinationCache.OnFrameFromDevice(sender, from))
            FlushDelayedMessages(from, sender);
        SendToLinks(frame);
        break;
    }
    default:
        break;
    }
    upStreamCounter.Stop();
    return true;
}

bool CVNMCore::OnMessagesQueued()
{
    // Never waits: a close of the transport under the core lock waits for this very thread.
    if (transportClosing.load() != 0 || !lock.TryLock())
        return false;
    // Declared before the lock's holder: its engines are claimed under the core lock and run
    // their passes after it is released (an engine's lock comes first in the process's order).
    CEngineDeliveryScope delivery;
    bool all = false;
    {
        std::unique_lock<ZVG::CNamedMutex> hold(lock, std::adopt_lock);
        if (!upLinkEnabled)
            return false;
        {
            CLinkOutputBatch batch;
            for (uint32_t handled = 0; handled <= kVNMCoreFramesPerWake && !all; ++handled)
                all = !ProcessTransportFrame();
        }
        delivery.Claim();
    }
    delivery.Deliver();
    return all; // false: more than one wake's worth, the core's thread takes the rest
}

// ---------------------------------------------------------------------------------------------
// Delayed messages

bool CVNMCore::DelayMessage(ZVG::CPacket& frame, const ZVNS::Endpoint& endpoint)
{
    auto buffer = ObtainBuffer(frame);
    if (!buffer) {
        ++counters.delayedOutOfMemory;
        return false;
    }
    auto* node = new (std::nothrow) CDelayedMessage();
    if (!node) {
        ++counters.delayedOutOfMemory;
        return false;
    }
    node->device = endpoint.device;
    node->buffer = std::move(buffer);
    node->older = delayedNewest;
    if (delayedNewest)
        delayedNewest->newer = node;
    else
        delayedOldest = node;
    delayedNewest = node;
    ++delayedCount;
    if (delayedCount > counters.delayedMaximum)
        counters.delayedMaximum = delayedCount;
    return true;
}

void CVNMCore::UnlinkDelayed(CDelayedMessage* node)
{
    if (node->older)
        node->older->newer = node->newer;
    else
        delayedOldest = node->newer;
    if (node->newer)
        node->newer->older = node->older;
    else
        delayedNewest = node->older;
    --delayedCount;
    delete node; // with its reference on the buffer
}

uint32_t CVNMCore::FlushDelayedMessages(const ZVNS::DeviceID& device, const ZVG::CTransportAddress& address)
{
    CTransportEthernet* transport = transportManager.GetTransport();
    const bool canSend = transport && address.type == transport->GetType();
    uint32_t n = 0;
    CDelayedMessage* node = delayedOldest;
    while (node) {
        CDelayedMessage* newer = node->newer;
        if (node->device == device) {
            if (canSend)
                transportManager.SendTo(node->buffer.Get(), address);
            UnlinkDelayed(node);
            ++n;
        }
        node = newer;
    }
    return n;
}

uint32_t CVNMCore::DropDelayedMessages(const ZVNS::DeviceID& device)
{
    uint32_t n = 0;
    CDelayedMessage* node = delayedOldest;
    while (node) {
        CDelayedMessage* newer = node->newer;
        if (node->device == device) {
            UnlinkDelayed(node);
            ++n;
        }
        node = newer;
    }
    return n;
}

void CVNMCore::FreeDelayedMessages()
{
    while (delayedOldest)
        UnlinkDelayed(delayedOldest);
}

void CVNMCore::OnDestinationUnresolved(const ZVNS::DeviceID& device, uint16_t reason)
{
    DropDelayedMessages(device);
    if (deviceTable.Find(device))
        return;
    ZVG::CPacket frame;
    if (frame.BuildLM_DeviceLostOrNotFoundSourceOnly(device, reason))
        SendToLinks(frame);
}

// ---------------------------------------------------------------------------------------------
// Flow control between the transport and the links

void CVNMCore::ClearTransportFlowControl()
{
    linkManager.GetLinkCollection().ForEach([](CBaseMessageLinkZUZ* link) {
        if (!link->IsDeleted())
            link->ClearFlowControl(kFlowControlReasonTransport);
    });
}

bool CVNMCore::OnFlowControl(bool on, const ZVG::CTransportAddress& address, bool last)
{
    // The transport's thread calls this; a close of the transport under the core lock waits for
    // that thread, so wait for the lock only while no close is running.
    while (!lock.TryLock()) {
        if (transportClosing.load() != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(kFlowControlLockRetryUs));
    }
    std::unique_lock<ZVG::CNamedMutex> hold(lock, std::adopt_lock);
    CTransportEntry* entry = destinationCache.FindTransport(address);
    if (!entry) {
        // The entry may have aged out or been cleared while the address was congested; the links
        // it paused must still resume when the batch ends.
        if (!on && last)
            ClearTransportFlowControl();
        return false;
    }
    if (on) {
        entry->status |= kTransportEntryFlowControlled;
    } else {
        entry->status &= ~kTransportEntryFlowControlled;
        if (last)
            ClearTransportFlowControl();
    }
    return true;
}

} // namespace ZUZ
