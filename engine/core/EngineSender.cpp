// The core's outgoing path to its message link and the receive loop of the worker.
#include "engine/core/EngineSender.h"

#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"

namespace {

constexpr uint16_t kFlagsNotLocal = 0x0002;
constexpr uint16_t kAddressingLocalMode = 0x000C;

// Frames whose destination lists decide whether they stay inside this core.
bool AppliesLocalCheck(uint16_t flags)
{
    if (flags & kFlagsNotLocal)
        return false;
    if (flags & ZVG::kPacketFlagSourceOnly)
        return false;
    const uint16_t mode = flags & ZVG::kPacketAddressingModeMask;
    return mode == ZVG::kPacketAddressingMode4 || mode == kAddressingLocalMode;
}

// A frame whose lists are checked and empty goes nowhere: it counts as sent.
bool AddressedToNobody(const ZVG::CPacket& frame)
{
    return AppliesLocalCheck(frame.GetFlags()) && frame.GetDestinations().GetCount() == 0 &&
           frame.GetRecordingDestinations().GetCount() == 0;
}

} // namespace

void CVESKCore::SetMessageLink(ZVG::IMessageLinkVESK* link)
{
    CVESKCoreLock frame(*this);
    if (m_sender.link && m_sender.link != link)
        m_sender.link->SetReceiver(nullptr);
    m_sender.link = link;
    if (link)
        link->SetReceiver(this);
}

void CVESKCore::SetFlowControlWindow(uint32_t window)
{
    CVESKCoreLock frame(*this);
    m_flowControl.SetWindow(window);
}

bool CVESKCore::SendFrame(ZVG::CPacket& frame)
{
    if (AddressedToNobody(frame))
        return true;
    if (!m_sender.link)
        return false;
    // A frame without bytes (no memory) is a failed send, not a sent one.
    ZVG::CRefCountedBuffer* bytes =
        frame.GetAttachedBuffer() ? frame.GetBuffer() : frame.Serialize(m_sender.sendBuffer);
    return bytes && SendFrameBytes(frame, bytes);
}

bool CVESKCore::SendFrameBytes(const ZVG::CPacket& frame, ZVG::CRefCountedBuffer* bytes)
{
    // The caller's reference is ours from here on, whatever the outcome.
    const auto held = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(bytes);
    if (AddressedToNobody(frame))
        return true;
    bool postBack = false;
    if (AppliesLocalCheck(frame.GetFlags())) {
        const ZVG::CEndpointList& destinations = frame.GetDestinations();
        const ZVG::CEndpointList& recording = frame.GetRecordingDestinations();
        postBack = true;
        for (uint32_t i = 0; postBack && i < destinations.GetCount(); ++i)
            postBack = HasLocalDevice(destinations.GetAt(i).device);
        for (uint32_t i = 0; postBack && i < recording.GetCount(); ++i)
            postBack = HasLocalDevice(recording.GetAt(i).device);
    }

    ZVG::IMessageLinkVESK* link = m_sender.link;
    if (!link)
        return false;
    uint16_t result;
    if (postBack) {
        result = link->Post(held.Get());
    } else {
        CPerfScope timing(m_statistics.jobs[CEngineStatistics::kJobSend]);
        result = link->Send(held.Get());
    }
    if (result != 0)
        return false;
    ++m_sender.framesSent;
    return true;
}

uint16_t CVESKCore::ReceiveFrames()
{
    CVESKCoreLock frameLock(*this);
    uint16_t taken = 0;
    for (uint32_t pass = 0; pass < kFramesPerPass; ++pass) {
        CPerfScope timing(m_statistics.receive);
        ZVG::IMessageLinkVESK* link = m_sender.link;
        if (!link)
            break;
        // The link hands its buffer over through a raw out-parameter; the holder takes it at once.
        ZVG::CRefCountedBuffer* received = nullptr;
        const uint16_t result = link->Receive(received);
        auto buffer = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(received);
        if (result != 0 || !buffer)
            break;
        ++taken;
        if (DispatchEventFrame(*buffer)) {
            ++m_sender.framesReceived;
            continue;
        }
        ZVG::CPacket& frame = m_sender.receiveFrame;
        // The frame owns the buffer from here on, parsed or not.
        if (!frame.ParseHeader(buffer.Detach())) {
            // Dropped and counted; the frames behind it are still taken in this pass.
            ++m_sender.framesDropped;
            frame.Reset();
            continue;
        }
        DispatchFrame(frame);
        ++m_sender.framesReceived;
        frame.Reset();
    }
    return taken;
}
