/*
 * Keeps at most one Ethernet transport and reads the driver's adapter list. SAdapterSnapshot::Take
 * copies names, descriptions and link states in one pass, and the GetInterfaces and AddAdapter
 * callers can reuse that copy. AddAdapter keeps an open transport already bound to the same name
 * and otherwise tears the old one down before opening a new one. Each time a transport is bound or
 * kept, the boot-loader relay is pointed at it; DestroyTransport clears that pointer before the
 * transport goes away. The forwarding calls answer false or do nothing while there is no
 * transport.
 */
#include "zuz/transport/TransportManager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <string_view>

#include "drivers/ethapi/ZVoEthAPI.h"
#include "zuz/transport/BootLoaderManager.h"
#include "zuz/transport/TransportEthernet.h"

namespace ZUZ {

namespace {

// Case-sensitive, unit by unit; null equals nothing.
bool SameName(const char16_t* a, const char16_t* b)
{
    // Null matches nothing, not even another null, so an unnamed transport never counts as bound
    // to any name.
    if (!a || !b)
        return false;
    return std::u16string_view(a) == std::u16string_view(b);
}

size_t UnitCount(const char16_t* text) { return text ? std::u16string_view(text).size() : 0; }

// The driver's adapter list, freed when it goes out of scope.
class CAdapterList {
public:
    // m_info may be null; Count then answers 0, so callers loop zero times. Name and Description
    // expect i below Count.
    CAdapterList() : m_info(ZVEth_GetInterfacesInfo()) {}
    ~CAdapterList() { ZVEth_FreeInterfacesInfo(m_info); }
    CAdapterList(const CAdapterList&) = delete;
    CAdapterList& operator=(const CAdapterList&) = delete;

    bool IsValid() const { return m_info != nullptr; }
    uint32_t Count() const { return m_info ? m_info->count : 0; }
    const char16_t* Name(uint32_t i) const { return m_info->names ? m_info->names[i] : nullptr; }
    const char16_t* Description(uint32_t i) const { return m_info->descriptions ? m_info->descriptions[i] : nullptr; }

private:
    ZVETH_INTERFACES_INFO* m_info;
};

std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// Clears the description first, so a name the list lacks leaves it empty rather than stale.
void LookUpDescription(const char16_t* name, ZVNS::UTF8String* description, const SAdapterSnapshot* adapters)
{
    if (!description)
        return;
    *description = ZVNS::UTF8String();
    SAdapterSnapshot taken;
    // Only without a caller's snapshot is the driver asked, which is the slow path.
    if (!adapters) {
        taken = SAdapterSnapshot::Take();
        adapters = &taken;
    }
    const int64_t i = adapters->Find(name);
    if (i >= 0) {
        const std::u16string& text = adapters->descriptions[size_t(i)];
        // A 200-unit description is handed out as its first 128 units.
        description->AssignUTF16(text.c_str(), std::min(text.size(), kMaxAdapterNameUnits));
    }
}

} // namespace

namespace {

// Atomic so a test can swap the probe while Take reads it.
std::atomic<SAdapterSnapshot::LinkStateProbe> g_linkStateProbe{nullptr};

} // namespace

void SAdapterSnapshot::SetLinkStateProbe(LinkStateProbe probe) { g_linkStateProbe = probe; }

SAdapterSnapshot SAdapterSnapshot::Take()
{
    SAdapterSnapshot snapshot;
    CAdapterList list;
    snapshot.valid = list.IsValid();
    // Loaded once, so every adapter of one snapshot is probed the same way.
    const LinkStateProbe probe = g_linkStateProbe.load();
    for (uint32_t i = 0; i < list.Count(); ++i) {
        snapshot.names.push_back(Text(list.Name(i)));
        snapshot.descriptions.push_back(Text(list.Description(i)));
        const char16_t* name = snapshot.names.back().c_str();
        // Only 0 counts as down; 1 and -1 (unknown) both count as up. One entry per name keeps
        // linkDown indexed like names.
        snapshot.linkDown.push_back((probe ? probe(name) : ZVEth_GetLinkState(name)) == 0);
    }
    return snapshot;
}

int64_t SAdapterSnapshot::Find(const char16_t* name) const
{
    if (!name)
        return -1;
    // Exact comparison; with duplicate names the first index wins.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return int64_t(i);
    return -1;
}

CTransportManager::CTransportManager(ZVG::CNamedEvent* wakeEvent, ZVG::CThreadManager* threadManager,
                                     ITransportNotificationHandler* handler, IBootLoaderManager* bootLoaderManager)
    : m_wakeEvent(wakeEvent), m_threadManager(threadManager), m_handler(handler), m_bootLoaderManager(bootLoaderManager)
{
}

CTransportManager::~CTransportManager() { DestroyTransport(); }

void CTransportManager::DestroyTransport()
{
    if (!m_transport)
        return;
    // The relay stops using it before it goes away: a client frame could otherwise reach a
    // deleted transport.
    if (m_bootLoaderManager)
        m_bootLoaderManager->ClearEthernetTransport();
    // Close runs before Term and both run before deletion.
    m_transport->Close();
    m_transport->Term();
    m_transport.reset();
}

bool CTransportManager::AddAdapter(const char16_t* name, ZVG::CTransportAddress* ownAddress,
                                   ZVNS::UTF8String* description, const SAdapterSnapshot* adapters)
{
    if (!name)
        return false;
    if (m_transport) {
        // A transport on the same name that is not open is rebuilt, not kept.
        if (m_transport->IsOpen() && SameName(m_transport->GetAdapterName(), name)) {
            // Kept as it is: its windows and sources survive.
            if (ownAddress)
                m_transport->GetOwnAddress(ownAddress);
            LookUpDescription(name, description, adapters);
            // The relay is set again even when it already held this transport.
            if (m_bootLoaderManager)
                m_bootLoaderManager->SetEthernetTransport(m_transport.get());
            return true;
        }
        DestroyTransport();
    }

    // nothrow turns an allocation failure into a false answer instead of an exception.
    std::unique_ptr<CTransportEthernet> transport(
        new (std::nothrow) CTransportEthernet(m_wakeEvent, m_handler, m_threadManager, m_bootLoaderManager));
    if (!transport)
        return false;
    // The old transport is already gone, so a failure leaves none; the half-built one is closed
    // and termed before the unique_ptr deletes it.
    if (!transport->Init() || !transport->Open(name)) {
        transport->Close();
        transport->Term();
        return false;
    }
    // Owned only once it opened, so m_transport never holds an unopened transport.
    m_transport = std::move(transport);
    if (ownAddress)
        m_transport->GetOwnAddress(ownAddress);
    LookUpDescription(name, description, adapters);
    if (m_bootLoaderManager)
        m_bootLoaderManager->SetEthernetTransport(m_transport.get());
    return true;
}

bool CTransportManager::RemoveAdapter(const char16_t* name)
{
    if (!m_transport)
        return false;
    const char16_t* bound = m_transport->GetAdapterName();
    // A transport that is not open has no name and goes whatever name says.
    if (m_transport->IsOpen() && bound && !SameName(bound, name))
        return false;
    DestroyTransport();
    return true;
}

bool CTransportManager::GetAdapterName(char16_t* buffer, size_t capacity) const
{
    if (!m_transport)
        return false;
    // No room: answers true without writing, and this also keeps capacity - 1 from wrapping below
    // zero.
    if (!buffer || capacity == 0)
        return true;
    const char16_t* name = m_transport->GetAdapterName();
    // A 200-unit name with capacity 64 copies 63 units and writes the terminator at index 63.
    const size_t n = std::min({UnitCount(name), kMaxAdapterNameUnits, capacity - 1});
    for (size_t i = 0; i < n; ++i)
        buffer[i] = name[i];
    buffer[n] = 0;
    return true;
}

bool CTransportManager::GetInfo(int32_t* type, std::u16string* name, uint32_t* received, uint32_t* sent,
                                uint32_t* queued, uint32_t* maxQueued, uint32_t* sendQueued, uint32_t* maxSendQueued)
{
    if (!m_transport)
        return false;
    if (type)
        *type = m_transport->GetType();
    return m_transport->GetInfo(name, received, sent, queued, maxQueued, sendQueued, maxSendQueued);
}

bool CTransportManager::GetInterfaces(ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply* reply, uint8_t options,
                                      const char16_t* adapterName, bool* boundButMissing, bool* listedButUnbound,
                                      const SAdapterSnapshot* adapters)
{
    if (boundButMissing)
        *boundButMissing = false;
    if (listedButUnbound)
        *listedButUnbound = false;
    // Without the list option both findings stay false and the reply is untouched.
    if (!(options & ZVG::kGetInterfacesOptionList))
        return true;
    SAdapterSnapshot taken;
    if (!adapters) {
        taken = SAdapterSnapshot::Take();
        adapters = &taken;
    }
    const SAdapterSnapshot& list = *adapters;
    // An unreadable list says nothing about the adapters: no findings, so nothing gets unbound.
    if (!list.valid)
        return true;

    if (reply) {
        // Capped at 65535 entries; the loop follows GetEntryCount, which may grant fewer, and a
        // null entries pointer writes none.
        const size_t count = std::min<size_t>(list.names.size(), UINT16_MAX);
        ZVG::CTransportInterface* entries = reply->SetInterfaceCount(uint16_t(count));
        for (uint32_t i = 0; entries && i < reply->GetEntryCount(); ++i) {
            ZVG::CTransportInterface& e = entries[i];
            e.kind = ZVG::CTransportInterface::kKindEthernet;
            // An adapter whose link is down carries nothing: it is not in use while it stays so.
            const bool down = i < list.linkDown.size() && list.linkDown[i];
            // inUse compares with adapterName, not with the bound transport's name.
            e.inUse = adapterName && list.names[i] == adapterName && !down;
            e.SetName(list.names[i].c_str(), list.names[i].size());
            e.SetDescription(list.descriptions[i].c_str(), list.descriptions[i].size());
        }
    }
    if (adapterName) {
        const bool listed = list.Find(adapterName) >= 0;
        // Needs an open transport bound to adapterName that the fresh list lacks; the caller can
        // then unbind it.
        if (boundButMissing && m_transport && m_transport->IsOpen() &&
            SameName(m_transport->GetAdapterName(), adapterName) && !listed)
            *boundButMissing = true;
        // Only when no transport exists at all; a transport bound elsewhere does not count.
        if (listedButUnbound && !m_transport && listed)
            *listedButUnbound = true;
    }
    return true;
}

bool CTransportManager::Receive(ZVG::CRefCountedBuffer** message, ZVG::CTransportAddress* sender,
                                ZVG::CTransportAddress* frameSource, ZVG::CTransportAddress* frameDestination)
{
    return m_transport && m_transport->Receive(message, sender, frameSource, frameDestination);
}

void CTransportManager::PrintStatistics()
{
    if (m_transport)
        m_transport->PrintStatistics();
    else
        std::printf("No transport interfaces\n");
}

bool CTransportManager::SendTo(ZVG::CRefCountedBuffer* message, const ZVG::CTransportAddress& address)
{
    // A destination of another type is refused here, so the transport only ever sees its own type.
    if (!message || !m_transport || address.type != m_transport->GetType())
        return false;
    return m_transport->SendTo(message, address);
}

bool CTransportManager::Broadcast(ZVG::CRefCountedBuffer* message)
{
    return message && m_transport && m_transport->Broadcast(message);
}

void CTransportManager::SetAddressQualifier(uint8_t qualifier)
{
    if (m_transport)
        m_transport->SetAddressQualifier(qualifier);
}

bool CTransportManager::CloseTransport()
{
    // True whether or not a transport existed.
    DestroyTransport();
    return true;
}

} // namespace ZUZ
