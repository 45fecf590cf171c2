// Requests that local programs send to their network manager: node information, the global clock
// time, the fitness, and the tray's interface management (list, bind and unbind the Ethernet
// adapter, statistics, TCP/IP port). Also the adapter operations these requests and the start-up
// share. Everything runs with the core lock held.
#include <cstring>
#include <sstream>
#include <string>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/os/Registry.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/core/VNMCore.h"

namespace ZUZ {

namespace {

// Message numbers handled here.
constexpr uint8_t kLMGetZUZInfo = 0x20;
constexpr uint8_t kLMSetGlobalClockTime = 0x40;
constexpr uint8_t kLMTrayGetInterfaces = 0xF0;
constexpr uint8_t kLMTrayAddEthernetInterface = 0xF1;
constexpr uint8_t kLMTrayRemEthernetInterface = 0xF2;
constexpr uint8_t kLMTrayResetStatistics = 0xF3;
constexpr uint8_t kLMTrayGetStatistics = 0xF4;
constexpr uint8_t kLMTrayGetFitness = 0xF5;
constexpr uint8_t kLMSetFitness = 0xF6;
constexpr uint8_t kLMTraySetTCPIPPort = 0xF7;

// The statistics text this node answers with.
constexpr char kNoStatisticsText[] = "No statistics available;\n";

// Ports the tray may choose: strictly between these.
constexpr uint32_t kTCPIPPortAbove = 10000;
constexpr uint32_t kTCPIPPortBelow = 50000;

// Fitness of a node on a wireless adapter (it sorts above the wired ones) and on a wired one.
constexpr uint8_t kWirelessFitness = 0xA0;
constexpr uint8_t kWiredFitness = 64;
// Lower case: the description is folded to match.
const char* const kWirelessWords[] = {"wireless", "wifi", "bluetooth", "802.11"};

// The message area of a frame must stay below this, counted with the frame's header.
constexpr uint32_t kMessageAlign = 4;

uint32_t AlignUp(uint32_t n) { return (n + kMessageAlign - 1) / kMessageAlign * kMessageAlign; }

// Whether an adapter is wireless, by its description. A description may name the adapter's
// interface as a word of its own; that word is left out, so a wired adapter named "wifi0" stays wired.
bool IsWireless(const ZVNS::UTF8String& description, const char16_t* name)
{
    const ZVNS::UTF8String ownName(name);
    const std::string own = ownName.GetText() ? ownName.GetText() : "";
    std::istringstream words(description.GetText() ? description.GetText() : "");
    std::string rest, word;
    while (words >> word)
        if (word != own)
            rest += word + ' ';
    const ZVNS::UTF8String kept(rest.c_str());
    for (const char* wireless : kWirelessWords)
        if (kept.ContainsNoCase(wireless))
            return true;
    return false;
}

// The first kMaxAdapterNameUnits UTF-16 units of a name from a request; false for a text that is
// not valid UTF-8.
bool AdapterNameUnits(const ZVNS::UTF8String& text, std::u16string& out)
{
    out.clear();
    if (text.IsEmpty())
        return true;
    // A UTF-8 text never has more units than bytes.
    std::u16string all(size_t(text.GetLength()) + 1, u'\0');
    const size_t n = text.ToUTF16(all.data(), all.size());
    if (n == 0)
        return false;
    all.resize(n < kMaxAdapterNameUnits ? n : kMaxAdapterNameUnits);
    out = std::move(all);
    return true;
}

// Keeps as many leading entries of the interface list as the frame can carry below its size
// limit; a driver with many adapters would otherwise make a frame no link may send.
void CutToFrameLimit(ZVG::CPacket& frame, ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply& reply)
{
    const uint16_t total = reply.GetEntryCount();
    const ZVG::CTransportInterface* entries = reply.GetInterfaces();
    reply.count = 0;
    const uint32_t withoutEntries = frame.GetSize();
    const uint32_t headerBytes = withoutEntries - AlignUp(reply.GetSize());
    uint32_t messageSize = reply.GetSize();
    uint16_t kept = 0;
    while (kept < total) {
        const uint32_t next = messageSize + entries[kept].GetWireSize();
        if (headerBytes + AlignUp(next) >= ZVG::kMaxPacketSize)
            break;
        messageSize = next;
        ++kept;
    }
    reply.count = kept;
}

} // namespace

bool CVNMCore::DispatchManagerMessage(const ZVG::CPacketIterator& it, CBaseMessageLinkZUZ* /*source*/)
{
    // Replies go to the asking device through its own link in the device table; a device that is
    // not declared here gets none.
    const uint32_t code = it.GetCode();
    const bool request = ZVG::IsRequestCode(code);
    switch (ZVG::MessageNumber(code)) {
    case kLMGetZUZInfo: {
        if (!request)
            return true;
        ZVG::CZVMessage_LM_GetZUZInfoRequest m;
        if (!it.ReadMessage(m)) {
            ++counters.badFormat;
            return true;
        }
        const ZVG::CTransportAddress& own = networkControl.GetOwnAddress();
        uint8_t mac[ZVG::CTransportAddress::kMACSize] = {};
        if (own.type == ZVG::CTransportAddress::kTypeEthernet)
            std::memcpy(mac, own.mac, sizeof mac);
        ZVG::CPacket reply;
        if (reply.BuildLM_GetZUZInfoReply(m.transactionId, m.device, networkControl.GetMachineName(), mac))
            SendToLinks(reply);
        return true;
    }
    case kLMSetGlobalClockTime: {
        ZVG::CZVMessage_LM_SetGlobalClockTime m;
        if (!it.ReadMessage(m)) {
            ++counters.badFormat;
            return true;
        }
        SetGlobalClock(m.time);
        return true;
    }
    case kLMTrayGetInterfaces:
    case kLMTrayAddEthernetInterface:
    case kLMTrayRemEthernetInterface: {
        if (!request)
            return true;
        SInterfaceRequest pending;
        pending.number = ZVG::MessageNumber(code);
        if (pending.number == kLMTrayGetInterfaces) {
            ZVG::CZVMessage_LM_ZUZTray_GetInterfacesRequest m;
            if (!it.ReadMessage(m)) {
                ++counters.badFormat;
                return true;
            }
            pending.transactionId = m.transactionId;
            pending.device = m.device;
            pending.option = m.options;
        } else {
            ZVG::CZVMessage_LM_ZUZTray_AdapterRequest m(code);
            if (!it.ReadMessage(m) || !AdapterNameUnits(m.adapterName, pending.name)) {
                ++counters.badFormat;
                return true;
            }
            pending.transactionId = m.transactionId;
            pending.device = m.device;
            pending.option = m.option;
        }
        // Answered by the background thread, in order; a flood of them is cut here.
        if (pendingInterfaceRequests.size() >= kMaxPendingInterfaceRequests) {
            ++counters.interfaceRequestsDropped;
            return true;
        }
        pendingInterfaceRequests.push_back(std::move(pending));
        return true;
    }
    case kLMTrayResetStatistics:
        ResetStatistics();
        return true;
    case kLMTrayGetStatistics: {
        if (!request)
            return true;
        ZVG::CZVMessage_LM_ZUZTray_GetStatisticsRequest m;
        if (!it.ReadMessage(m)) {
            ++counters.badFormat;
            return true;
        }
        ZVG::CPacket reply;
        ZVG::CZVMessage_LM_ZUZTray_GetStatisticsReply* r =
            reply.BuildLM_ZUZTray_GetStatisticsReply(m.transactionId, m.device);
        if (r && r->statistics.Assign(kNoStatisticsText, sizeof(kNoStatisticsText) - 1))
            SendToLinks(reply);
        return true;
    }
    case kLMTrayGetFitness: {
        if (!request)
            return true;
        ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest m;
        if (!it.ReadMessage(m)) {
            ++counters.badFormat;
            return true;
        }
        ZVG::CPacket reply;
        if (reply.BuildLM_ZUZTray_GetFitnessReply(m.transactionId, m.device, fitness))
            SendToLinks(reply);
        return true;
    }
    case kLMSetFitness: {
        ZVG::CZVMessage_LM_SetFitness m;
        if (!it.ReadMessage(m)) {
            ++counters.badFormat;
            return true;
        }
        SetFitness(m.fitness);
        return true;
    }
    case kLMTraySetTCPIPPort: {
        // Takes effect at the next start of the service; a malformed one is not counted.
        ZVG::CZVMessage_LM_ZUZTray_SetTCPIPPort m;
        if (it.ReadMessage(m) && m.port > kTCPIPPortAbove && m.port < kTCPIPPortBelow)
            ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kRegistryTCPIPPort, m.port);
        return true;
    }
    default:
        return false;
    }
}

void CVNMCore::ServeInterfaceRequests()
{
    std::vector<SInterfaceRequest> requests;
    {
        ZVG::CNamedMutexLock hold(lock);
        requests.swap(pendingInterfaceRequests);
    }
    if (requests.empty())
        return;
    const SAdapterSnapshot adapters = SAdapterSnapshot::Take();
    ZVG::CNamedMutexLock hold(lock);
    for (const SInterfaceRequest& request : requests)
        ServeInterfaceRequest(request, adapters);
}

void CVNMCore::ServeInterfaceRequest(const SInterfaceRequest& request, const SAdapterSnapshot& adapters)
{
    ZVG::CNamedMutexLock hold(lock);
    switch (request.number) {
    case kLMTrayGetInterfaces: {
        ZVG::CPacket reply;
        ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply* list =
            reply.BuildLM_ZUZTray_GetInterfacesReply(request.transactionId, request.device);
        bool vanished = false;
        bool reappeared = false;
        transportManager.GetInterfaces(list, request.option, activeAdapterPresent ? activeAdapterName : nullptr,
                                       &vanished, &reappeared, &adapters);
        // Polling the list also follows an adapter that was unplugged and plugged in again.
        if (vanished)
            CloseAdapter(false);
        else if (reappeared)
            OpenAdapter(activeAdapterName, nullptr, false, &adapters);
        if (list) {
            CutToFrameLimit(reply, *list);
            SendToLinks(reply);
        }
        return;
    }
    case kLMTrayAddEthernetInterface: {
        bool added = false;
        ZVG::CTransportAddress address;
        CTransportEthernet* open = transportManager.GetTransport();
        const bool keepCurrent = request.option != 0 && open && open->IsOpen() && open->GetAdapterName() &&
                                 request.name == std::u16string(open->GetAdapterName());
        if (!keepCurrent) {
            if (request.option != 0 && open && open->IsOpen())
                CloseAdapter(false);
            added = OpenAdapter(request.name.c_str(), &address, true, &adapters) &&
                    address.type == ZVG::CTransportAddress::kTypeEthernet;
        }
        ZVG::CPacket reply;
        if (reply.BuildLM_ZUZTray_AddEthernetInterfaceReply(request.transactionId, request.device, added,
                                                            added ? address.mac : nullptr))
            SendToLinks(reply);
        return;
    }
    case kLMTrayRemEthernetInterface: {
        uint8_t status = 1;
        if (request.option != 0)
            CloseAdapter(true);
        else
            status = RemoveAdapter(request.name.c_str()) ? 1 : 0;
        ZVG::CPacket reply;
        if (reply.BuildLM_ZUZTray_RemEthernetInterfaceReply(request.transactionId, request.device, status))
            SendToLinks(reply);
        return;
    }
    default:
        return;
    }
}

bool CVNMCore::OpenAdapter(const char16_t* name, ZVG::CTransportAddress* address, bool save,
                           const SAdapterSnapshot* adapters)
{
    ZVG::CNamedMutexLock hold(lock);
    if (!OpenAdapter(name, save))
        return false;
    // Asking again for the bound adapter keeps it and gives its address and description.
    ZVG::CTransportAddress own;
    ZVNS::UTF8String description;
    transportClosing.fetch_add(1);
    const bool kept = transportManager.AddAdapter(name, &own, &description, adapters);
    transportClosing.fetch_sub(1);
    if (!kept)
        return false;
    if (IsWireless(description, name))
        fitness = kWirelessFitness;
    else if (fitness == kWirelessFitness)
        fitness = kWiredFitness;
    own.qualifier = fitness;
    transportManager.SetAddressQualifier(fitness);
    SetOwnAddress(own);
    if (address)
        *address = own;
    return true;
}

void CVNMCore::CloseAdapter(bool clear)
{
    ZVG::CNamedMutexLock hold(lock);
    // Empties both caches, so no link stays paused for a window of this transport.
    CloseAdapter();
    ZVG::CTransportAddress none;
    none.Clear();
    SetOwnAddress(none);
    if (clear) {
        activeAdapterName[0] = 0;
        activeAdapterPresent = 0;
        SaveActiveAdapter();
    }
    deviceTable.RestartDuplicateChecks();
    ZVG::CPacket notice;
    if (notice.BuildLM_NetworkModified())
        SendToLinks(notice);
}

bool CVNMCore::RemoveAdapter(const char16_t* name)
{
    ZVG::CNamedMutexLock hold(lock);
    if (!name || !transportManager.RemoveAdapter(name))
        return false;
    // The windows of the removed transport are gone: forget them and release the links they paused.
    ClearDestinationCaches();
    if (!transportManager.GetTransport()) {
        // Type none, fitness 0, zero MAC, and not valid until an adapter is bound again.
        networkControl.InvalidateOwnAddress();
        networkControl.Reset();
    }
    activeAdapterName[0] = 0;
    activeAdapterPresent = 0;
    SaveActiveAdapter();
    ZVG::CPacket notice;
    if (notice.BuildLM_NetworkModified())
        SendToLinks(notice);
    return true;
}

void CVNMCore::SetOwnAddress(const ZVG::CTransportAddress& address)
{
    ZVG::CNamedMutexLock hold(lock);
    ZVG::CTransportAddress own;
    own.type = address.type;
    std::memcpy(own.mac, address.mac, sizeof own.mac);
    own.qualifier = fitness;
    networkControl.SetOwnAddress(own);
    networkControl.Reset();
}

void CVNMCore::SetFitness(uint8_t value)
{
    ZVG::CNamedMutexLock hold(lock);
    fitness = value;
    transportManager.SetAddressQualifier(value);
    // The next pings carry the new fitness and the ring rebuilds itself.
    SetOwnAddress(networkControl.GetOwnAddress());
}

void CVNMCore::SetGlobalClock(uint64_t time)
{
    ZVG::CNamedMutexLock hold(lock);
    if (networkControl.IsOwnValid() && !networkControl.IsClockMaster())
        return;
    globalClockOffset = int64_t(time - ZVG::GetMicroseconds());
    clockSet = 1;
}

uint64_t CVNMCore::GetGlobalClock()
{
    ZVG::CNamedMutexLock hold(lock);
    return ZVG::GetMicroseconds() + uint64_t(globalClockOffset);
}

} // namespace ZUZ
