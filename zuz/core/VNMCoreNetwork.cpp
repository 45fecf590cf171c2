// The core's part in the network of nodes: the ping and global-clock step, the pings of the other
// nodes, and the service frames (enumeration, machine information, the devices other nodes
// announce).
#include <memory>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/MessagesSMMachine.h"
#include "zuz/core/VNMCore.h"

namespace ZUZ {

namespace {

// Numbers of the device announcements other nodes broadcast. The enumeration and machine numbers
// used below are defined elsewhere.
constexpr uint8_t kSMDeclared = 0xF0;
constexpr uint8_t kSMDiscarded = 0xF2;
constexpr uint8_t kSMIdentityChanged = 0xF3;
constexpr uint8_t kSMRefreshed = 0xF4;

// A message of the enumeration family made by its number (null for any other number).
std::unique_ptr<ZVG::CZVMessage_SM_DeviceEnumerationRequest> MakeEnumerationRequest(uint8_t number)
{
    // A null result for a number outside the four makes ReadOrCount count the message as
    // malformed.
    switch (number) {
    case kSMFindFirst:
        return std::make_unique<ZVG::CZVMessage_SM_DeviceEnumerationFindFirstRequest>();
    case kSMFindLast:
        return std::make_unique<ZVG::CZVMessage_SM_DeviceEnumerationFindLastRequest>();
    case kSMFindNext:
        return std::make_unique<ZVG::CZVMessage_SM_DeviceEnumerationFindNextRequest>();
    case kSMFindPrevious:
        return std::make_unique<ZVG::CZVMessage_SM_DeviceEnumerationFindPreviousRequest>();
    default:
        return nullptr;
    }
}

// Reads the message the iterator stands on into m; a message that does not read (or was not
// made) counts as malformed.
template <class M>
bool ReadOrCount(ZVG::CPacketIterator& it, M* m, uint32_t& badFormat)
{
    // The null test comes first, so a message that was never made is not read.
    if (m && it.ReadMessage(*m))
        return true;
    ++badFormat;
    return false;
}

} // namespace

// Returns 0 when the table holds no manager entry; the ping step sends this value to the other
// nodes.
uint32_t CVNMCore::GetManagerSerial() const
{
    const CDeviceEntry* e = FindManagerEntry(deviceTable);
    return e ? e->identifier.serial : 0;
}

// Returns a copy taken under the core lock, so the caller never holds a reference into state the
// ping code rewrites.
ZVG::CTransportAddress CVNMCore::GetClockMaster()
{
    ZVG::CNamedMutexLock hold(lock);
    return clockMaster;
}

bool CVNMCore::IsSettling()
{
    ZVG::CNamedMutexLock hold(lock);
    return settling != 0;
}

// ---------------------------------------------------------------------------------------------
// Pings and the global clock

void CVNMCore::PingAndClockStep(uint32_t now)
{
    // Each call broadcasts one ping. Announcing to the links happens in one of two cases: when
    // settling ends with the alone time passed and both neighbour lists empty, or on every step
    // while this node is clock master and not settling. Only master pings carry flags; with
    // clockSet 0 they carry kPingFlagMaster|kPingFlagClockNotSet.
    bool announce = false;
    uint8_t flags = 0;
    if (settling) {
        // Alone on the network once the settling time has passed without hearing anybody.
        if (ZVG::ElapsedMs32(now, settleStart) >= kClockSettleAloneMs &&
            networkControl.GetPreviousList().GetCount() == 0 && networkControl.GetNextList().GetCount() == 0) {
            settling = 0;
            announce = true;
        }
    } else if (networkControl.IsClockMaster()) {
        announce = true;
        flags = clockSet ? kPingFlagMaster : uint8_t(kPingFlagMaster | kPingFlagClockNotSet);
    }
    // The global time is the local microsecond clock shifted by a signed offset, which HandlePing
    // sets when this node takes over the network's time.
    const uint64_t global = ZVG::GetMicroseconds() + uint64_t(globalClockOffset);
    {
        ZVG::CPacket ping;
        if (ping.BuildNCM_Ping(flags, global, GetManagerSerial(), networkControl.GetOwnAddress()))
            SendBroadcast(ping);
    }
    // The links receive clockSet's value before it is cleared. The following master pings then
    // carry kPingFlagClockNotSet until clockSet is set again.
    if (announce) {
        ZVG::CPacket clock;
        if (clock.BuildLM_GlobalSynchronizedClock(global, 0, true, clockSet != 0))
            SendToLinks(clock);
        clockSet = 0;
        clockMaster = networkControl.GetOwnAddress();
    }
    // Age runs after the ping is sent. If it makes this node master when it was not, settling
    // restarts at now with masterHeard cleared, so the new master listens before it announces.
    const bool wasMaster = networkControl.IsClockMaster();
    networkControl.Age();
    if (networkControl.IsClockMaster() && !wasMaster) {
        settling = 1;
        settleStart = now;
        masterHeard = 0;
    }
}

void CVNMCore::HandlePing(const ZVG::CZVMessage_NCM_Ping& ping, const ZVG::CTransportAddress& sender)
{
    // The address in the message names the node; it must be the one the frame came from.
    if (sender.type != ping.address.type || ZVG::CTransportAddress::CompareMAC(sender, ping.address) != 0) {
        // A ping whose address does not match its frame's sender is dropped whole: the neighbour
        // lists are not touched.
        ++counters.badFormat;
        return;
    }
    // A true result from OnPing makes this node broadcast NetworkModified with both bits, which
    // other nodes read in HandleNetworkControlFrame.
    if (networkControl.OnPing(ping.address))
        BroadcastNetworkModified(true, true);
    const bool fromMaster = (ping.flags & kPingFlagMaster) != 0;
    // While settling, the listen window first records any master heard. After the window there are
    // three outcomes. With no master heard, settling ends. A later master ping also ends it. Once
    // the alone time has also passed, a non-master ping forgets the master heard. No clock goes to
    // the links while settling.
    if (settling) {
        const uint32_t elapsed = ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), settleStart);
        if (elapsed < kClockSettleListenMs) {
            if (fromMaster) {
                clockMaster = ping.address;
                masterHeard = 1;
            }
        } else if (!masterHeard) {
            settling = 0;
        } else if (fromMaster) {
            settling = 0;
            // This node takes over from the master it heard: the network's time goes on.
            if (networkControl.IsClockMaster())
                globalClockOffset = int64_t(ping.time - ZVG::GetMicroseconds());
        } else if (elapsed >= kClockSettleAloneMs) {
            masterHeard = 0;
        }
        return;
    }
    // Only a node that is not master forwards time, and only from master pings.
    if (networkControl.IsClockMaster() || !fromMaster)
        return;
    // Flag2 is set when the ping carries both master and clock-not-set, or when the master differs
    // from the one recorded; in that case clockMaster is replaced first.
    bool flag2 = (ping.flags & (kPingFlagMaster | kPingFlagClockNotSet)) == (kPingFlagMaster | kPingFlagClockNotSet);
    if (ZVG::CTransportAddress::CompareMAC(ping.address, clockMaster) != 0 || clockMaster.type != ping.address.type) {
        clockMaster = ping.address;
        flag2 = true;
    }
    ZVG::CPacket clock;
    if (clock.BuildLM_GlobalSynchronizedClock(ping.time, ping.value, false, flag2))
        SendToLinks(clock);
}

// ---------------------------------------------------------------------------------------------
// Service frames

void CVNMCore::DispatchServiceRequest(ZVG::CPacket& frame, CBaseMessageLinkZUZ* source)
{
    // Local requests have no transport sender, so an empty address stands in, and true marks the
    // local side where HandleServiceFrame passes false.
    const ZVG::CTransportAddress none;
    for (ZVG::CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        const uint32_t code = it.GetCode();
        const uint8_t number = ZVG::MessageNumber(code);
        switch (number) {
        case kSMFindFirst:
        case kSMFindNext:
        case kSMFindPrevious: {
            std::unique_ptr<ZVG::CZVMessage_SM_DeviceEnumerationRequest> m = MakeEnumerationRequest(number);
            if (!ReadOrCount(it, m.get(), counters.badFormat))
                break;
            enumeration.OnRequest(number, *m, frame, true);
            break;
        }
        // From a local link, FindLast is dropped without counting, whereas a remote FindLast is
        // handled in HandleServiceFrame.
        case kSMFindLast:
            break;
        case kSMMachineInformation: {
            // Replies that arrive from a local link are dropped here and are not counted.
            if (!ZVG::IsRequestCode(code))
                break;
            ZVG::CZVMessage_SM_MachineInformationRequest m;
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            machineInformation.OnInformationRequest(m, frame, true, none);
            break;
        }
        case kSMMachineNeighbourhood: {
            if (!ZVG::IsRequestCode(code))
                break;
            ZVG::CZVMessage_SM_MachineNeighbourhoodRequest m;
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            machineInformation.OnNeighbourhoodRequest(m, frame, true, source, none);
            break;
        }
        // Unknown service messages from links are counted and are not forwarded.
        default:
            ++counters.unrecognised;
            break;
        }
    }
}

// After the loop, the whole frame goes to the links once if any announcement or unknown message
// asked for it. Machine-information answers are sent to the links at once from inside the loop.
void CVNMCore::HandleServiceFrame(ZVG::CPacket& frame, const ZVG::CTransportAddress& sender)
{
    bool passToLinks = false;
    for (ZVG::CPacketIterator it(frame); it.IsValid(); it.Advance()) {
        const uint32_t code = it.GetCode();
        const uint8_t number = ZVG::MessageNumber(code);
        switch (number) {
        case kSMFindFirst:
        case kSMFindLast:
        case kSMFindNext:
        case kSMFindPrevious: {
            std::unique_ptr<ZVG::CZVMessage_SM_DeviceEnumerationRequest> m = MakeEnumerationRequest(number);
            if (!ReadOrCount(it, m.get(), counters.badFormat))
                break;
            enumeration.OnRequest(number, *m, frame, false);
            break;
        }
        case kSMMachineInformation: {
            if (!ZVG::IsRequestCode(code)) {
                // An answer for an application of this node.
                SendToLinks(frame);
                break;
            }
            ZVG::CZVMessage_SM_MachineInformationRequest m;
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            machineInformation.OnInformationRequest(m, frame, false, sender);
            break;
        }
        case kSMMachineNeighbourhood: {
            if (!ZVG::IsRequestCode(code)) {
                SendToLinks(frame);
                break;
            }
            ZVG::CZVMessage_SM_MachineNeighbourhoodRequest m;
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            machineInformation.OnNeighbourhoodRequest(m, frame, false, nullptr, sender);
            break;
        }
        case kSMDeclared:
        case kSMRefreshed: {
            ZVG::CZVMessage_SM_DeviceDeclarationXXX m(code);
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            bool resolvedNow = false;
            // The number alone tells a refresh from a first declaration.
            destinationCache.OnDeviceDeclared(sender, m.device, number == kSMRefreshed, &resolvedNow);
            // Frames that waited for a device found this way go now, as after a where-is answer.
            if (resolvedNow)
                FlushDelayedMessages(m.device, sender);
            passToLinks = true;
            break;
        }
        case kSMDiscarded: {
            ZVG::CZVMessage_SM_DeviceDiscarded m;
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            // Frames held for the device are dropped before the cache forgets it, so none are left
            // waiting on an address that cannot be resolved.
            DropDelayedMessages(m.device);
            destinationCache.OnDeviceDiscarded(m.device);
            passToLinks = true;
            break;
        }
        case kSMIdentityChanged: {
            ZVG::CZVMessage_SM_DeviceIdentityChanged m;
            if (!ReadOrCount(it, &m, counters.badFormat))
                break;
            bool resolvedNow = false;
            destinationCache.OnIdentityChanged(sender, m.previousDevice, m.device, &resolvedNow);
            // Held frames were queued under the old identifier, so the flush is keyed by
            // previousDevice.
            if (resolvedNow)
                FlushDelayedMessages(m.previousDevice, sender);
            passToLinks = true;
            break;
        }
        // Service messages this core does not know are passed on to the local applications.
        default:
            passToLinks = true;
            break;
        }
    }
    if (passToLinks)
        SendToLinks(frame);
}

} // namespace ZUZ
