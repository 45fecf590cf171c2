#pragma once
// Link-manager messages (family 0x42, numbers below 0xF0) between an engine and its own network
// manager: device declarations and withdrawals, identity resolution, devices lost, network
// changes, the global clock, flow control and fitness. They travel on one link between two known
// parties, so their frames carry no source and (except the info reply) no destination.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/ProtocolVersion.h"

namespace ZVG {

constexpr uint32_t kCodeLM_RootDeviceDuplicateResolutionRequest = 0x10044201;
constexpr uint32_t kCodeLM_RootDeviceDuplicateResolutionReply = 0x10024202;
constexpr uint32_t kCodeLM_DeviceDeclared = 0x10004203;
constexpr uint32_t kCodeLM_DeviceModified = 0x10004204;
constexpr uint32_t kCodeLM_DeviceRemoved = 0x10004205;
constexpr uint32_t kCodeLM_DeviceIdentityChanged = 0x10004206;
constexpr uint32_t kCodeLM_DeviceLostOrNotFound = 0x10004207;
constexpr uint32_t kCodeLM_SubDeviceDeclared = 0x10004208;
constexpr uint32_t kCodeLM_GetZUZInfoRequest = 0x10044220;
constexpr uint32_t kCodeLM_GetZUZInfoReply = 0x10024220;
constexpr uint32_t kCodeLM_GlobalSynchronizedClock = 0x10004221;
constexpr uint32_t kCodeLM_NetworkModified = 0x10004222;
constexpr uint32_t kCodeLM_TransportFlowControl = 0x10004230;
constexpr uint32_t kCodeLM_SetGlobalClockTime = 0x10004240;
constexpr uint32_t kCodeLM_SetFitness = 0x100042F6;

// Frame flags of the link-manager builders.
constexpr uint16_t kFlagsLM_Notice = 0x42C8;           // declarations and device notices
constexpr uint16_t kFlagsLM_SourceOnly = 0x42D8;       // manager notices, clock, flow control
constexpr uint16_t kFlagsLM_Request = 0x4248;          // engine and tray requests, fitness
constexpr uint16_t kFlagsLM_Reply = 0x4244;            // replies, addressed to the asking device

// Flow-control notice values: the receiver stops sending on "on" and may send again on "off".
constexpr uint8_t kFlowControlOn = 0xFF;
constexpr uint8_t kFlowControlOff = 0;

// The eight property words of a declared device: accepted-changes mask, flags, own input and
// output class masks, aggregated flags, aggregated input and output class masks, engine tag.
constexpr uint32_t kLMPropertyCount = 8;

// A local device declared (code 0x10004203) or modified (0x10004204, flags 0).
class CZVMessage_LM_DeviceDeclaredOrModified : public CZVMessage_Generic {
public:
    static constexpr uint32_t kFixedSize = 64; // plus the name's bytes

    CZVMessage_LM_DeviceDeclaredOrModified() : CZVMessage_Generic(kCodeLM_DeviceDeclared) {}

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    ZVNS::DeviceID owner;
    uint32_t properties[kLMPropertyCount] = {};
    uint8_t flags = 0;
    ZVNS::UTF8String name;
};

// A sub-device of a local root device declared.
class CZVMessage_LM_SubDeviceDeclared : public CZVMessage_Generic {
public:
    static constexpr uint32_t kFixedSize = 72; // plus the name's bytes

    CZVMessage_LM_SubDeviceDeclared() : CZVMessage_Generic(kCodeLM_SubDeviceDeclared) {}

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    ZVNS::DeviceID owner;
    ZVNS::DeviceID parent; // the root device it belongs to
    uint32_t properties[kLMPropertyCount] = {};
    ZVNS::UTF8String name;
    uint8_t flags = 0;
};

class CZVMessage_LM_DeviceRemoved : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 16;

    CZVMessage_LM_DeviceRemoved() : CZVMessage_Generic(kCodeLM_DeviceRemoved) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
};

class CZVMessage_LM_DeviceIdentityChanged : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 26;

    CZVMessage_LM_DeviceIdentityChanged() : CZVMessage_Generic(kCodeLM_DeviceIdentityChanged) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID previousDevice;
    ZVNS::DeviceID device; // the new identity
};

class CZVMessage_LM_DeviceLostOrNotFound : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 18;

    CZVMessage_LM_DeviceLostOrNotFound() : CZVMessage_Generic(kCodeLM_DeviceLostOrNotFound) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    uint16_t reason = 0; // the disappearance reason passed on to the application
};

// Carries the request flag but no transaction id: at most one resolution is outstanding per
// device.
class CZVMessage_LM_RootDeviceDuplicateResolutionRequest : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 18;

    CZVMessage_LM_RootDeviceDuplicateResolutionRequest()
        : CZVMessage_Generic(kCodeLM_RootDeviceDuplicateResolutionRequest)
    {
    }

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device; // the identity the engine wants for its root device
    uint16_t identityFlag = 0; // 0 or 1
};

class CZVMessage_LM_RootDeviceDuplicateResolutionReply : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 28;

    CZVMessage_LM_RootDeviceDuplicateResolutionReply()
        : CZVMessage_Generic(kCodeLM_RootDeviceDuplicateResolutionReply)
    {
    }

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;         // as asked
    ZVNS::DeviceID resolvedDevice; // the identity to use
    uint16_t result = 0;
};

// The request header alone.
class CZVMessage_LM_GetZUZInfoRequest : public CZVMessage_Generic_Reply_Request {
public:
    CZVMessage_LM_GetZUZInfoRequest() : CZVMessage_Generic_Reply_Request(kCodeLM_GetZUZInfoRequest) {}
};

class CZVMessage_LM_GetZUZInfoReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kFixedSize = 28; // plus the machine name's bytes
    static constexpr uint32_t kMACSize = 6;

    CZVMessage_LM_GetZUZInfoReply() : CZVMessage_Generic_Reply_Request(kCodeLM_GetZUZInfoReply) {}

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t protocolVersion = kProtocolVersion;
    ZVNS::UTF8String machineName;
    uint8_t mac[kMACSize] = {}; // zero when the manager has no Ethernet adapter
};

class CZVMessage_LM_GlobalSynchronizedClock : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 30;

    CZVMessage_LM_GlobalSynchronizedClock() : CZVMessage_Generic(kCodeLM_GlobalSynchronizedClock) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint64_t time = 0;  // global clock, microseconds
    uint64_t time2 = 0; // written 0
    uint32_t value = 0; // 0 when the manager announces its own clock
    bool flag1 = false; // time is the sending manager's own clock
    bool flag2 = false;
};

// Not made by the factory: the network manager decodes it in place.
class CZVMessage_LM_SetGlobalClockTime : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 16;

    CZVMessage_LM_SetGlobalClockTime() : CZVMessage_Generic(kCodeLM_SetGlobalClockTime) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint64_t time = 0; // microseconds
};

// The header alone.
class CZVMessage_LM_NetworkModified : public CZVMessage_Generic {
public:
    CZVMessage_LM_NetworkModified() : CZVMessage_Generic(kCodeLM_NetworkModified) {}
};

class CZVMessage_LM_TransportFlowControl : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 7;

    CZVMessage_LM_TransportFlowControl() : CZVMessage_Generic(kCodeLM_TransportFlowControl) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t state = kFlowControlOff; // kFlowControlOn or kFlowControlOff
};

class CZVMessage_LM_SetFitness : public CZVMessage_Generic {
public:
    static constexpr uint32_t kWireSize = 7;

    CZVMessage_LM_SetFitness() : CZVMessage_Generic(kCodeLM_SetFitness) {}

    uint32_t GetSize() const override { return kWireSize; }
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint8_t fitness = 0;
};

} // namespace ZVG

ZVG_USE_MESSAGE_FACTORY(LM)
