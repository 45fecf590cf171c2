// Decoded frames from the network as the engine and the node take them after parsing: the engine's
// incoming-frame dispatch, and the node's routing, service, management and network-control
// handlers. The first input byte picks the handler; the rest is one frame as a link or the
// transport hands it over. The counts, indexes and lists inside come from the peer and must be
// checked before use. Every input meets a fresh engine and a fresh node, so a failure replays from
// its input alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/Packet.h"
#include "zuz/core/VNMCore.h"
#include "zuz/links/InternalMessageLink.h"

namespace {

// Frames travel in Ethernet-sized pieces; larger inputs only slow the search down.
constexpr size_t kMaxInput = 4096;
// The engine's mode of an application engine, as the service's own application runs it.
constexpr uint32_t kEngineMode = 3;
constexpr uint16_t kNodePort = 40987;
const uint8_t kSenderMAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

enum Handler : uint8_t {
    kEngineDispatch = 0,
    kNodeDirected,
    kNodeForwarded,
    kNodeServiceRequest,
    kNodeManagementRequest,
    kNodeNetworkControl,
    kNodeServiceFromNetwork,
    kHandlerCount
};

// Settings that a management request writes go to a folder of the run's own.
void UseOwnRoot()
{
    static const bool done = [] {
        char folder[] = "/tmp/zelvor-fuzz-dispatch-XXXXXX";
        if (::mkdtemp(folder))
            ::setenv("ZELVOR_ROOT", folder, 1);
        return true;
    }();
    (void)done;
}

void ToEngine(ZVG::CPacket& frame)
{
    ZVG::CThreadManager threads; // outlives the core
    CVESKCore* core = new CVESKCore(kEngineMode, &threads, kEngineSectionsMaker);
    core->ResetLocalDevices(true); // the root device answers what is addressed to it
    {
        CVESKCoreLock lock(*core);
        core->DispatchFrame(frame);
    }
    core->Destroy();
}

void ToNode(Handler handler, ZVG::CPacket& frame)
{
    ZUZ::CVNMCore node(kNodePort);
    // The link a frame came in on: an in-process link whose engine is gone, so whatever the node
    // sends back to it is refused.
    ZUZ::CInternalMessageLinkZUZ source;
    source.SetLinkID(1);
    ZVG::CTransportAddress sender;
    sender.SetMAC(kSenderMAC, 0);
    ZVG::CNamedMutexLock lock(node.GetLock());
    switch (handler) {
    case kNodeDirected:
        node.DispatchDirectedFrame(frame, &source);
        break;
    case kNodeForwarded:
        node.DispatchForwardedFrame(frame);
        break;
    case kNodeServiceRequest:
        node.DispatchServiceRequest(frame, &source);
        break;
    case kNodeManagementRequest:
        node.DispatchManagementRequest(frame, &source);
        break;
    case kNodeNetworkControl:
        node.HandleNetworkControlFrame(frame, sender);
        break;
    case kNodeServiceFromNetwork:
        node.HandleServiceFrame(frame, sender);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxInput)
        return 0;
    UseOwnRoot();
    const Handler handler = Handler(data[0] % kHandlerCount);
    // Exactly sized, so that the sanitizers see a read past the frame.
    ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(size - 1));
    if (!buffer)
        return 0;
    if (size > 1)
        std::memcpy(buffer->GetData(), data + 1, size - 1);
    ZVG::CPacket frame;
    if (!frame.ParseHeader(buffer)) // takes the buffer's reference
        return 0;
    if (handler == kEngineDispatch)
        ToEngine(frame);
    else
        ToNode(handler, frame);
    return 0;
}
