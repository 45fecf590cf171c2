#pragma once
// Owns the service's single network transport: at most one Ethernet transport, bound to one
// adapter of the Ethernet driver library. Tells the boot-loader relay which transport carries its
// pass-through frames.
//
// Thread safety: none of its own. The core calls it on its work loop with the core lock held;
// the transport it owns guards its own state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/wire/MessagesLMTray.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"
#include "zuz/transport/TransportNotificationHandler.h"

namespace ZVG {
class CThreadManager;
}

namespace ZUZ {

class IBootLoaderManager;
class CTransportEthernet;

// Adapter names and descriptions handed out are cut to this many UTF-16 units.
constexpr size_t kMaxAdapterNameUnits = 128;

// The adapters the Ethernet driver library lists, copied at one moment. Taking one asks the
// driver (tens of milliseconds): callers take it without the core lock and hand it in.
struct SAdapterSnapshot {
    bool valid = false; // false: the driver gave no list
    std::vector<std::u16string> names;
    std::vector<std::u16string> descriptions;
    // Per name: the adapter's link is down (unplugged or switched off). Missing entries: up.
    std::vector<bool> linkDown;

    // The link state of a named adapter: 1 up, 0 down, -1 unknown (taken as up).
    using LinkStateProbe = int (*)(const char16_t* name);
    // Replaces the probe Take uses (null: the system's interface flags); for tests.
    static void SetLinkStateProbe(LinkStateProbe probe);

    static SAdapterSnapshot Take();
    // Index of the adapter with this name, or -1.
    int64_t Find(const char16_t* name) const;
};

class CTransportManager {
public:
    // None of the pointers is owned; any may be null.
    CTransportManager(ZVG::CNamedEvent* wakeEvent, ZVG::CThreadManager* threadManager,
                      ITransportNotificationHandler* handler, IBootLoaderManager* bootLoaderManager);
    virtual ~CTransportManager();
    CTransportManager(const CTransportManager&) = delete;
    CTransportManager& operator=(const CTransportManager&) = delete;

    // Binds the adapter: an open transport on the same adapter stays as it is; one on another
    // adapter is closed first. ownAddress and description (either may be null) describe the bound
    // adapter. False, with no transport left, when it cannot be opened.
    // The description comes from adapters, or from a list taken now when that is null.
    bool AddAdapter(const char16_t* name, ZVG::CTransportAddress* ownAddress, ZVNS::UTF8String* description,
                    const SAdapterSnapshot* adapters = nullptr);
    // False when there is no transport or it is bound to another adapter.
    bool RemoveAdapter(const char16_t* name);
    // Copies the bound adapter's name, NUL-terminated, at most kMaxAdapterNameUnits units and never
    // more than capacity - 1; false when there is no transport.
    bool GetAdapterName(char16_t* buffer, size_t capacity) const;
    bool GetInfo(int32_t* type, std::u16string* name, uint32_t* received, uint32_t* sent, uint32_t* queued,
                 uint32_t* maxQueued, uint32_t* sendQueued, uint32_t* maxSendQueued);
    // Option bit 0 (kGetInterfacesOptionList): one entry per adapter of the driver, inUse for the
    // one named adapterName while its link is up, and the two findings below; without it nothing
    // is read or written.
    // boundButMissing: the transport is bound to adapterName, which the driver no longer lists.
    // listedButUnbound: the driver lists adapterName while there is no transport.
    // The list is adapters, or one taken now when that is null.
    bool GetInterfaces(ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply* reply, uint8_t options,
                       const char16_t* adapterName, bool* boundButMissing, bool* listedButUnbound,
                       const SAdapterSnapshot* adapters = nullptr);
    virtual bool Receive(ZVG::CRefCountedBuffer** message, ZVG::CTransportAddress* sender,
                         ZVG::CTransportAddress* frameSource, ZVG::CTransportAddress* frameDestination);
    void PrintStatistics();
    // Only Ethernet addresses are valid destinations.
    bool SendTo(ZVG::CRefCountedBuffer* message, const ZVG::CTransportAddress& address);
    bool Broadcast(ZVG::CRefCountedBuffer* message);
    void SetAddressQualifier(uint8_t qualifier);
    bool CloseTransport();

    // The active transport, null when none (reports and tests).
    CTransportEthernet* GetTransport() const { return m_transport.get(); }

private:
    void DestroyTransport();

    ZVG::CNamedEvent* m_wakeEvent;
    std::unique_ptr<CTransportEthernet> m_transport;
    ZVG::CThreadManager* m_threadManager;
    ITransportNotificationHandler* m_handler;
    IBootLoaderManager* m_bootLoaderManager;
};

} // namespace ZUZ
