#pragma once
// SM messages with which network managers announce devices to each other: declaration (and its
// modification and periodic refresh), discard, identity change, and the device-level service value.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesSMRegistration.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

// Number of u32 property words a device carries in declarations and enumeration replies.
inline constexpr int kDevicePropertyWordCount = 8;

class CZVMessage_SM_DeviceDeclarationXXX : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCodeDeclared = 0x100023F0;
    static constexpr uint32_t kCodeModified = 0x100023F1;
    static constexpr uint32_t kCodeRefreshed = 0x100023F4;
    // Header, two DeviceIDs, pad to 4, eight property words.
    static constexpr uint32_t kFixedSize = 60;

    explicit CZVMessage_SM_DeviceDeclarationXXX(uint32_t code = kCodeDeclared);

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    ZVNS::DeviceID owner;
    uint32_t properties[kDevicePropertyWordCount] = {};
    ZVNS::UTF8String name;
    ZVNS::UTF8String machineName;
};

class CZVMessage_SM_DeviceDiscarded : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x100023F2;
    static constexpr uint32_t kWireSize = 18;

    CZVMessage_SM_DeviceDiscarded();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID device;
    uint16_t reason = 0; // a network-manager result code
};

class CZVMessage_SM_DeviceIdentityChanged : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x100023F3;
    static constexpr uint32_t kWireSize = 26;

    CZVMessage_SM_DeviceIdentityChanged();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID previousDevice;
    ZVNS::DeviceID device; // the new identity
};

class CZVMessage_SM_ServiceDevice : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002390;
    static constexpr uint32_t kWireSize = 8;

    CZVMessage_SM_ServiceDevice();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint32_t service = 0; // held as u32, cut to 16 bits on the wire
};

} // namespace ZVG
