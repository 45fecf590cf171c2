// Decoded frames from the network as the engine and the node take them after parsing: the engine's
// incoming-frame dispatch, and the node's routing, service, management and network-control
// handlers. The first input byte picks the handler; the rest is one frame as a link or the
// transport hands it over. The counts, indexes and lists inside come from the peer and must be
// checked before use. Every input meets a fresh engine and a fresh node, so a failure replays from
// its input alone. The engine also takes the frame's bytes through its direct dispatch first,
// which must deliver exactly what the general dispatch delivers, or leave the frame to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "fuzz/FuzzCheck.h"
#include "support/TempRoot.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/MessagesAPP.h"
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

using ZFuzz::Check;

// A core that notes every delivery to inputs, with the records delivered, before making it: the
// direct dispatch of a frame's bytes and the general dispatch of the parsed frame must note the
// same.
class CNotingCore : public CVESKCore {
public:
    explicit CNotingCore(ZVG::CThreadManager* threads) : CVESKCore(kEngineMode, threads, kEngineSectionsMaker) {}

    std::string notes;

    void DeliverParameterMessage(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port) override
    {
        Note(device, port, false);
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            NoteRecord(m);
        CVESKCore::DeliverParameterMessage(device, frame, port);
    }
    void DeliverToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port) override
    {
        Note(device, port, true);
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            NoteRecord(m);
        CVESKCore::DeliverToInputs(device, frame, port);
    }
    void DeliverEventFrame(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                           bool recording) override
    {
        Note(device, port, recording);
        ZVG::CEventFrameReader records = frame;
        for (ZVG::SEventRecord r; records.Next(r);)
            NoteRecord(r.code, r.payload, r.payloadLength);
        CVESKCore::DeliverEventFrame(device, frame, port, recording);
    }

private:
    void Note(CLocalDevice* device, uint16_t port, bool recording)
    {
        notes += std::to_string(reinterpret_cast<uintptr_t>(device)) + ":" + std::to_string(port) +
                 (recording ? "r" : "d") + ";";
    }
    void NoteRecord(ZVG::CZVMessage_Generic* m)
    {
        if (m->GetFamily() != ZVG::kFamilyAPP) {
            notes += "other;";
            return;
        }
        const auto* event = static_cast<const ZVG::CZVMessage_APP_Generic*>(m);
        NoteRecord(event->code, event->GetPayload(), event->GetPayloadLength());
    }
    void NoteRecord(uint32_t code, const uint8_t* payload, uint16_t n)
    {
        notes += std::to_string(code) + "=";
        notes.append(reinterpret_cast<const char*>(payload), n);
        notes += ";";
    }
};

// Device identities on the wire that stand for the engine's root device, whose identity is made
// afresh by each engine: a seed can then address it.
constexpr uint8_t kRootStandIn[ZVNS::DeviceID::kWireSize] = {0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};

// The frame's bytes through the direct dispatch, then the parsed frame through the general one.
void ToEngine(const uint8_t* data, uint32_t size)
{
    ZVG::CThreadManager threads; // outlives the core
    CNotingCore* core = new CNotingCore(&threads);
    core->ResetLocalDevices(true); // the root device answers what is addressed to it
    ZVG::CRefCountedBuffer* bytes = ZVG::CRefCountedBuffer::Create(size);
    ZVG::CRefCountedBuffer* copy = ZVG::CRefCountedBuffer::Create(size);
    if (bytes && copy) {
        if (size)
            std::memcpy(bytes->GetData(), data, size);
        uint8_t root[ZVNS::DeviceID::kWireSize];
        uint8_t* w = root;
        core->GetRootDeviceID().Write(w);
        for (uint32_t i = 0; i + sizeof(root) <= size; ++i)
            if (std::memcmp(bytes->GetData() + i, kRootStandIn, sizeof(root)) == 0)
                std::memcpy(bytes->GetData() + i, root, sizeof(root));
        if (size)
            std::memcpy(copy->GetData(), bytes->GetData(), size);
        ZVG::CPacket frame;
        const bool parsed = frame.ParseHeader(bytes); // takes the buffer's reference
        bytes = nullptr;
        CVESKCoreLock lock(*core);
        const bool direct = core->DispatchEventFrame(*copy);
        const std::string directNotes = core->notes;
        Check(direct || directNotes.empty());
        // A frame whose header does not parse is never taken directly.
        Check(parsed || !direct);
        core->notes.clear();
        if (parsed)
            core->DispatchFrame(frame);
        if (direct)
            Check(core->notes == directNotes);
    }
    if (bytes)
        bytes->Release();
    if (copy)
        copy->Release();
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
    // Settings that a management request writes go to a folder of the run's own.
    static const ZTest::TempRoot root;
    const Handler handler = Handler(data[0] % kHandlerCount);
    // Exactly sized, so that the sanitizers see a read past the frame.
    ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(size - 1));
    if (!buffer)
        return 0;
    if (size > 1)
        std::memcpy(buffer->GetData(), data + 1, size - 1);
    if (handler == kEngineDispatch) {
        buffer->Release();
        ToEngine(data + 1, uint32_t(size - 1));
        return 0;
    }
    ZVG::CPacket frame;
    if (!frame.ParseHeader(buffer)) // takes the buffer's reference
        return 0;
    ToNode(handler, frame);
    return 0;
}
