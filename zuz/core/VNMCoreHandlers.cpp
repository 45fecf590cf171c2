// The core's own handlers: link-manager requests of the local applications (device declarations
// and duplicate resolution), network-control messages from other nodes, and service frames.
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesNCM.h"
#include "zuz/core/VNMCore.h"

namespace ZUZ {

namespace {

// Message numbers of the link-manager requests.
constexpr uint8_t kLMRootDuplicateRequest = 0x01;
// These numbers are shared by the request and reply codes, so DispatchManagementRequest and
// HandleNetworkControlFrame pick the case with ZVG::MessageNumber, and the request/reply bit is
// tested apart where it matters.
constexpr uint8_t kLMRootDuplicateReply = 0x02;
constexpr uint8_t kLMDeviceDeclared = 0x03;
constexpr uint8_t kLMDeviceModified = 0x04;
constexpr uint8_t kLMDeviceRemoved = 0x05;
constexpr uint8_t kLMDeviceIdentityChanged = 0x06;
constexpr uint8_t kLMDeviceLost = 0x07;
constexpr uint8_t kLMSubDeviceDeclared = 0x08;

// Message numbers of the network-control messages.
constexpr uint8_t kNCMWhereIs = 0x01;
constexpr uint8_t kNCMPing = 0x02;
constexpr uint8_t kNCMNetworkModified = 0x03;
constexpr uint8_t kNCMCheckDeviceExists = 0x12;
constexpr uint8_t kNCMDeviceExists = 0x13;
constexpr uint8_t kNCMDuplicateRestart = 0x14;
constexpr uint8_t kNCMFixedMismatch = 0x15;
constexpr uint8_t kNCMPresenceRequest = 0x20;
constexpr uint8_t kNCMPresenceReply = 0x21;

// Bits of CZVMessage_NCM_NetworkModified::flags, each passed to ScheduleNetworkModified as its own
// boolean: flags 0x06 sets both, 0x02 only the first, and 0x01 neither.
constexpr uint8_t kNCMNetworkModifiedRestartChecks = 0x02;
constexpr uint8_t kNCMNetworkModifiedNotifyLinks = 0x04;

} // namespace

// Walks every message of a management frame from a local link and hands each decoded request to
// the device table with the link it came from. A message that fails to decode raises badFormat and
// the loop goes on, so later messages in the same frame are still handled. A number not listed
// here is offered to DispatchManagerMessage, and is counted as unrecognised only when that returns
// false.
void CVNMCore::DispatchManagementRequest(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source)
{
    for (ZVG::CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        switch (ZVG::MessageNumber(it.GetCode())) {
        // Only bit 0 of identityFlag reaches the table: 0x03 gives true, 0x02 gives false.
        case kLMRootDuplicateRequest: {
            ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionRequest m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            // The table reports every refusal to the link itself: nothing is left to do here.
            (void)deviceTable.ResolveRootDuplicate(m.device, source, (m.identityFlag & 1) != 0);
            break;
        }
        // Declared and Modified share one layout, so the number is read again to choose the call.
        // Only a declaration passes flags, as "any nonzero", and a modification ignores them.
        case kLMDeviceDeclared:
        case kLMDeviceModified: {
            ZVG::CZVMessage_LM_DeviceDeclaredOrModified m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            // Reported to the link by the table.
            if (ZVG::MessageNumber(it.GetCode()) == kLMDeviceDeclared)
                (void)deviceTable.DeclareDevice(m.device, source, m.owner, m.properties, m.name, m.flags != 0);
            else
                (void)deviceTable.ModifyDevice(m.device, source, m.owner, m.properties, m.name);
            break;
        }
        case kLMDeviceRemoved: {
            ZVG::CZVMessage_LM_DeviceRemoved m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            (void)deviceTable.RemoveDevice(m.device, source); // reported to the link by the table
            break;
        }
        case kLMSubDeviceDeclared: {
            ZVG::CZVMessage_LM_SubDeviceDeclared m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            // Reported to the link by the table.
            (void)deviceTable.DeclareSubDevice(source, m.device, m.parent, m.owner, m.properties, m.name, m.flags != 0);
            break;
        }
        // Arriving from an application, these are skipped without touching the unrecognised
        // counter.
        case kLMRootDuplicateReply:
        case kLMDeviceIdentityChanged:
        case kLMDeviceLost:
            // These go from the manager to the applications.
            break;
        default:
            if (!DispatchManagerMessage(it, source))
                ++counters.unrecognised;
            break;
        }
    }
}

// Handles control messages from other nodes on the transport. Sender is the address the frame
// arrived from, and every reply goes back to it directly. Unknown numbers are ignored without any
// counter, unlike management requests.
void CVNMCore::HandleNetworkControlFrame(ZVG::CPacket& frame, const ZVG::CTransportAddress& sender)
{
    for (ZVG::CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        const uint32_t code = it.GetCode();
        switch (ZVG::MessageNumber(code)) {
        // Request and reply share this number and are told apart by the code's request/reply test;
        // a code that passes neither is skipped.
        case kNCMWhereIs:
            if (ZVG::IsRequestCode(code)) {
                ZVG::CZVMessage_NCM_WhereIsDeviceIDRequest m;
                if (!it.ReadMessage(m)) {
                    ++counters.badFormat;
                    break;
                }
                // Only a device in the local table gets an answer; otherwise this node stays
                // silent and leaves the question to others. A root device (no parent) is answered
                // with a default DeviceID as its parent.
                if (CDeviceEntry* entry = deviceTable.Find(m.device)) {
                    ZVG::CPacket reply;
                    const ZVNS::DeviceID parent = entry->parent ? entry->parent->identifier : ZVNS::DeviceID();
                    if (reply.BuildNCM_WhereIsDeviceIDReply(m.transactionId, m.device, parent))
                        SendToAddress(reply, sender);
                }
            } else if (ZVG::IsReplyCode(code)) {
                ZVG::CZVMessage_NCM_WhereIsDeviceIDReply m;
                if (!it.ReadMessage(m)) {
                    ++counters.badFormat;
                    break;
                }
                // When the cache reports the device newly resolved, the frames held for it are
                // sent to the replying node.
                if (destinationCache.OnWhereIsReply(m.device, m.location, sender))
                    FlushDelayedMessages(m.device, sender);
            }
            break;
        case kNCMNetworkModified: {
            ZVG::CZVMessage_NCM_NetworkModified m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            ScheduleNetworkModified((m.flags & kNCMNetworkModifiedRestartChecks) != 0,
                                    (m.flags & kNCMNetworkModifiedNotifyLinks) != 0);
            break;
        }
        case kNCMCheckDeviceExists: {
            ZVG::CZVMessage_NCM_Duplicate_CheckDeviceExists m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            deviceTable.OnCheckDeviceExists(m.device, m.flag != 0);
            break;
        }
        case kNCMDeviceExists: {
            ZVG::CZVMessage_NCM_Duplicate_DeviceExists m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            deviceTable.OnDeviceExists(m.device, m.value);
            break;
        }
        // Both use the device-only layout, built with the code so that it reads the right message.
        case kNCMDuplicateRestart:
        case kNCMFixedMismatch: {
            ZVG::CZVMessage_NCM_DeviceOnly m(code);
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            if (ZVG::MessageNumber(code) == kNCMDuplicateRestart)
                deviceTable.OnDuplicateRestart(m.device);
            else
                deviceTable.OnFixedMismatch(m.device);
            break;
        }
        // Unlike where-is, a presence request is always answered when the reply builds, with true
        // or false for the device being in the local table.
        case kNCMPresenceRequest: {
            ZVG::CZVMessage_NCM_DevicePresenceRequest m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            ZVG::CPacket reply;
            if (reply.BuildNCM_DevicePresenceReply(m.device, deviceTable.Find(m.device) != nullptr))
                SendToAddress(reply, sender);
            break;
        }
        case kNCMPresenceReply: {
            ZVG::CZVMessage_NCM_DevicePresenceReply m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            destinationCache.OnPresenceReply(m.device, m.present);
            break;
        }
        // The sender goes along so HandlePing can check it against the address carried in the
        // ping.
        case kNCMPing: {
            ZVG::CZVMessage_NCM_Ping m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                break;
            }
            HandlePing(m, sender);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace ZUZ
