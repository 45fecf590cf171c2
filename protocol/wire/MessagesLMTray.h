#pragma once
// Manager-application messages (family 0x42, numbers 0xF0 to 0xF7 except 0xF6): a managing
// application lists the Ethernet interfaces, binds or unbinds the Ethernet transport, fetches and
// resets statistics, reads the fitness and changes the TCP/IP port of the network manager.
// The reply to the remove-interface request is a CZVMessage_Generic_Reply (protocol/Message.h).
#include <cstdint>
#include <memory>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"

namespace ZVG {

constexpr uint32_t kCodeLM_ZUZTray_GetInterfacesRequest = 0x100442F0;
constexpr uint32_t kCodeLM_ZUZTray_GetInterfacesReply = 0x100242F0;
constexpr uint32_t kCodeLM_ZUZTray_AddEthernetInterfaceRequest = 0x100442F1;
constexpr uint32_t kCodeLM_ZUZTray_AddEthernetInterfaceReply = 0x100242F1;
constexpr uint32_t kCodeLM_ZUZTray_RemEthernetInterfaceRequest = 0x100442F2;
constexpr uint32_t kCodeLM_ZUZTray_RemEthernetInterfaceReply = 0x100242F2;
constexpr uint32_t kCodeLM_ZUZTray_ResetStatistics = 0x100042F3;
constexpr uint32_t kCodeLM_ZUZTray_GetStatisticsRequest = 0x100442F4;
constexpr uint32_t kCodeLM_ZUZTray_GetStatisticsReply = 0x100242F4;
constexpr uint32_t kCodeLM_ZUZTray_GetFitnessRequest = 0x100442F5;
constexpr uint32_t kCodeLM_ZUZTray_GetFitnessReply = 0x100242F5;
constexpr uint32_t kCodeLM_ZUZTray_SetTCPIPPort = 0x100042F7;

// Get-interfaces option bit: return the list of interfaces.
constexpr uint8_t kGetInterfacesOptionList = 0x01;
// Add-interface option: leave an adapter that is already in use as it is (answer "not added").
constexpr uint8_t kAddInterfaceOptionKeepCurrent = 1;

// The statistics text that this network manager answers with (name;value pairs).
constexpr char kZUZTrayStatisticsText[] = "stats0;5;stats1;4;stats2;3;stats3;2;stats4;1;stats5;0";

// One entry of the interface list.
class CTransportInterface {
public:
    static constexpr uint8_t kKindEthernet = 1; // the only kind a reader accepts
    static constexpr uint16_t kMaxTextUnits = 128;
    static constexpr uint32_t kMACSize = 6;
    static constexpr uint32_t kFixedWireSize = 12; // kind, inUse, MAC, two length words

    CTransportInterface() = default;
    CTransportInterface(const CTransportInterface&) = default;
    CTransportInterface& operator=(const CTransportInterface&) = default;
    virtual ~CTransportInterface() = default;

    // Copy up to count units (stopping at a zero unit), cut to kMaxTextUnits.
    void SetName(const char16_t* units, size_t count);
    void SetDescription(const char16_t* units, size_t count);

    // Wire bytes of this entry; lengths above kMaxTextUnits are written as kMaxTextUnits.
    uint32_t GetWireSize() const;
    void Write(uint8_t*& cursor) const;
    // False on a shortfall, a kind other than Ethernet or a length above kMaxTextUnits.
    bool Read(CWireReader& in);

    uint8_t kind = kKindEthernet;
    bool inUse = false; // the Ethernet transport is bound to this adapter
    uint8_t mac[kMACSize] = {};
    uint16_t nameLength = 0;
    char16_t name[kMaxTextUnits] = {};
    uint16_t descriptionLength = 0;
    char16_t description[kMaxTextUnits] = {};
};

class CZVMessage_LM_ZUZTray_GetInterfacesRequest : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kWireSize = 19;

    CZVMessage_LM_ZUZTray_GetInterfacesRequest()
        : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_GetInterfacesRequest)
    {
    }

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t options = 0;
};

class CZVMessage_LM_ZUZTray_GetInterfacesReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kFixedSize = 20; // plus the entries

    CZVMessage_LM_ZUZTray_GetInterfacesReply()
        : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_GetInterfacesReply)
    {
    }

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // Frees the present entries and makes n zeroed ones (none for 0); count becomes n. Answers
    // the array, null when n is 0 or memory runs out (count 0 then).
    CTransportInterface* SetInterfaceCount(uint16_t n);
    CTransportInterface* GetInterfaces() const { return interfaces.get(); }
    // The entries that exist: count, but never more than were allocated.
    uint16_t GetEntryCount() const { return count < allocated ? count : allocated; }

    uint16_t count = 0;

private:
    std::unique_ptr<CTransportInterface[]> interfaces;
    uint16_t allocated = 0;
};

// Shared body of the add- and remove-interface requests: adapter name, option byte.
class CZVMessage_LM_ZUZTray_AdapterRequest : public CZVMessage_Generic_Reply_Request {
public:
    explicit CZVMessage_LM_ZUZTray_AdapterRequest(uint32_t code_) : CZVMessage_Generic_Reply_Request(code_) {}

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::UTF8String adapterName;
    uint8_t option = 0;
};

// option 1: answer "not added" and change nothing when the adapter is already in use.
class CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest : public CZVMessage_LM_ZUZTray_AdapterRequest {
public:
    CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest()
        : CZVMessage_LM_ZUZTray_AdapterRequest(kCodeLM_ZUZTray_AddEthernetInterfaceRequest)
    {
    }
};

// option non-zero: unbind the current adapter whatever the name; 0: unbind the named adapter.
class CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest : public CZVMessage_LM_ZUZTray_AdapterRequest {
public:
    CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest()
        : CZVMessage_LM_ZUZTray_AdapterRequest(kCodeLM_ZUZTray_RemEthernetInterfaceRequest)
    {
    }
};

class CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kWireSize = 25;
    static constexpr uint32_t kMACSize = 6;

    CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply()
        : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_AddEthernetInterfaceReply)
    {
    }

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    bool added = false;
    uint8_t mac[kMACSize] = {}; // the bound adapter's MAC when added, else zero
};

// The header alone (6 bytes).
class CZVMessage_LM_ZUZTray_ResetStatistics : public CZVMessage_Generic {
public:
    CZVMessage_LM_ZUZTray_ResetStatistics() : CZVMessage_Generic(kCodeLM_ZUZTray_ResetStatistics) {}
};

// The request header alone.
class CZVMessage_LM_ZUZTray_GetStatisticsRequest : public CZVMessage_Generic_Reply_Request {
public:
    CZVMessage_LM_ZUZTray_GetStatisticsRequest()
        : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_GetStatisticsRequest)
    {
    }
};

class CZVMessage_LM_ZUZTray_GetStatisticsReply : public CZVMessage_Generic_Reply_Request {
public:
    CZVMessage_LM_ZUZTray_GetStatisticsReply()
        : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_GetStatisticsReply)
    {
    }

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::UTF8String statistics;
};

// The request header alone.
class CZVMessage_LM_ZUZTray_GetFitnessRequest : public CZVMessage_Generic_Reply_Request {
public:
    CZVMessage_LM_ZUZTray_GetFitnessRequest() : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_GetFitnessRequest) {}
};

class CZVMessage_LM_ZUZTray_GetFitnessReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kWireSize = 19;

    CZVMessage_LM_ZUZTray_GetFitnessReply() : CZVMessage_Generic_Reply_Request(kCodeLM_ZUZTray_GetFitnessReply) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t fitness = 0;
};

class CZVMessage_LM_ZUZTray_SetTCPIPPort : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 8;

    CZVMessage_LM_ZUZTray_SetTCPIPPort() : CZVMessage_Generic(kCodeLM_ZUZTray_SetTCPIPPort) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t port = 0; // the manager's TCP/IP listening port
};

} // namespace ZVG

ZVG_USE_MESSAGE_FACTORY(LMTray)
