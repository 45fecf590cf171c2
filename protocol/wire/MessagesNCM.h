#pragma once
// Network-control messages (family 0x10) that network managers exchange directly, transport
// address to transport address: locating and checking devices, resolving duplicate DeviceIDs,
// announcing network changes, and the periodic ping that carries the global clock. Every message
// has a fixed size and its reader needs exactly that many bytes.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"

namespace ZVG {

constexpr uint32_t kCodeNCM_WhereIsDeviceIDRequest = 0x10041001;
constexpr uint32_t kCodeNCM_WhereIsDeviceIDReply = 0x10021001;
constexpr uint32_t kCodeNCM_Ping = 0x10001002;
constexpr uint32_t kCodeNCM_NetworkModified = 0x10001003;
constexpr uint32_t kCodeNCM_Duplicate_CheckDeviceExists = 0x10001012;
constexpr uint32_t kCodeNCM_Duplicate_DeviceExists = 0x10001013;
constexpr uint32_t kCodeNCM_Duplicate_Restart = 0x10001014;
constexpr uint32_t kCodeNCM_Duplicate_Fixed_Mismatch = 0x10001015;
constexpr uint32_t kCodeNCM_DevicePresenceRequest = 0x10041020;
constexpr uint32_t kCodeNCM_DevicePresenceReply = 0x10021021;

// Frame flags: no tag and no addressing block.
constexpr uint16_t kFlagsNCM_Request = 0x10D0; // requests and announcements
constexpr uint16_t kFlagsNCM_Reply = 0x10C0;

// Bits of the network-modified flags byte, one per condition, in the order the sender gives them.
constexpr uint8_t kNCMNetworkModifiedBit0 = 0x01;
constexpr uint8_t kNCMNetworkModifiedBit1 = 0x02;
constexpr uint8_t kNCMNetworkModifiedBit2 = 0x04;

// The request header alone; device is the DeviceID sought.
class CZVMessage_NCM_WhereIsDeviceIDRequest : public CZVMessage_Generic_Reply_Request {
public:
    CZVMessage_NCM_WhereIsDeviceIDRequest() : CZVMessage_Generic_Reply_Request(kCodeNCM_WhereIsDeviceIDRequest) {}
};

class CZVMessage_NCM_WhereIsDeviceIDReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kWireSize = 28;

    CZVMessage_NCM_WhereIsDeviceIDReply() : CZVMessage_Generic_Reply_Request(kCodeNCM_WhereIsDeviceIDReply) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID location; // null when the answering manager's entry has none
};

class CZVMessage_NCM_Ping : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 28;

    CZVMessage_NCM_Ping() : CZVMessage_Generic(kCodeNCM_Ping) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t flags = 0;
    uint64_t time = 0; // global clock, microseconds
    uint32_t value = 0;
    CTransportAddress address; // the sending manager's
};

class CZVMessage_NCM_NetworkModified : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 15;

    CZVMessage_NCM_NetworkModified() : CZVMessage_Generic(kCodeNCM_NetworkModified) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t flags = 0;         // kNCMNetworkModifiedBit0..2
    CTransportAddress address; // the sender's; unaligned at offset 7
};

class CZVMessage_NCM_Duplicate_CheckDeviceExists : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 17;

    CZVMessage_NCM_Duplicate_CheckDeviceExists() : CZVMessage_Generic(kCodeNCM_Duplicate_CheckDeviceExists) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    uint8_t flag = 0; // carried unchanged from the sender's device entry
};

class CZVMessage_NCM_Duplicate_DeviceExists : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 20;

    CZVMessage_NCM_Duplicate_DeviceExists() : CZVMessage_Generic(kCodeNCM_Duplicate_DeviceExists) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    uint32_t value = 0;
};

// Base of the NCM messages that carry a DeviceID alone.
class CZVMessage_NCM_DeviceOnly : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 16;

    explicit CZVMessage_NCM_DeviceOnly(uint32_t code_) : CZVMessage_Generic(code_) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
};

class CZVMessage_NCM_Duplicate_Restart : public CZVMessage_NCM_DeviceOnly {
public:
    CZVMessage_NCM_Duplicate_Restart() : CZVMessage_NCM_DeviceOnly(kCodeNCM_Duplicate_Restart) {}
};

class CZVMessage_NCM_Duplicate_Fixed_Mismatch : public CZVMessage_NCM_DeviceOnly {
public:
    CZVMessage_NCM_Duplicate_Fixed_Mismatch() : CZVMessage_NCM_DeviceOnly(kCodeNCM_Duplicate_Fixed_Mismatch) {}
};

// Carries the request flag but no transaction id.
class CZVMessage_NCM_DevicePresenceRequest : public CZVMessage_NCM_DeviceOnly {
public:
    CZVMessage_NCM_DevicePresenceRequest() : CZVMessage_NCM_DeviceOnly(kCodeNCM_DevicePresenceRequest) {}
};

class CZVMessage_NCM_DevicePresenceReply : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 17;

    CZVMessage_NCM_DevicePresenceReply() : CZVMessage_Generic(kCodeNCM_DevicePresenceReply) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    bool present = false; // the answering manager's device table holds the device
};

} // namespace ZVG

ZVG_USE_MESSAGE_FACTORY(NCM)
