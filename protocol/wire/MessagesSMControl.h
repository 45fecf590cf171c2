#pragma once
// SM messages with which one engine acts on a device of another: remote destinations, generic
// changes, recording control, signals, controller assignment, learning and smart-connect wiring.
// None takes part in a request/reply exchange.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesSMRegistration.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

class CZVMessage_SM_Remote_Destination : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002351;
    static constexpr uint32_t kWireSize = 35;
    // Bits of the flags byte at offset 34.
    static constexpr uint8_t kEndpointDisabled = 0x01;
    static constexpr uint8_t kEndpoint2Disabled = 0x02;

    CZVMessage_SM_Remote_Destination();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t operation = 0; // destination operation code
    uint16_t index = 0;     // output (or other object) index on the target device
    ZVNS::Endpoint endpoint;
    ZVNS::Endpoint endpoint2;
};

class CZVMessage_SM_Remote_GenericChange : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002352;
    // Header, reserved word, two values; the text and the kind byte follow.
    static constexpr uint32_t kFixedSize = 16;
    static constexpr uint32_t kEmptySize = 19;

    CZVMessage_SM_Remote_GenericChange();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint32_t value1 = 0;
    uint32_t value2 = 0;
    ZVNS::UTF8String text;
    uint8_t kind = 0; // what the change is; text and values are its arguments
};

class CZVMessage_SM_B_RecordingControl : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002360;
    static constexpr uint32_t kWireSize = 8;
    static constexpr uint16_t kOperationSetAll = 1;
    static constexpr uint16_t kOperationClearAll = 2;

    CZVMessage_SM_B_RecordingControl();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t operation = 0;
};

class CZVMessage_SM_D_RecordingControl : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002361;
    static constexpr uint32_t kWireSize = 10;
    static constexpr uint16_t kOperationSetAll = 1;
    static constexpr uint16_t kOperationClearAll = 2;
    static constexpr uint16_t kOperationSetOutput = 5;
    static constexpr uint16_t kOperationClearOutput = 6;

    CZVMessage_SM_D_RecordingControl();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t operation = 0;
    uint16_t outputIndex = 0; // 0 for the whole-device operations
};

class CZVMessage_SM_Signal : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCodeToDestinations = 0x10002380;
    static constexpr uint32_t kCodeSourceOnly = 0x10002381;
    static constexpr int kWordCount = 5;
    // Header, words, endpoint; the text follows.
    static constexpr uint32_t kFixedSize = 28;

    explicit CZVMessage_SM_Signal(uint32_t code = kCodeToDestinations);

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t words[kWordCount] = {}; // the service code, then its values
    ZVNS::UTF8String text;
    ZVNS::Endpoint endpoint; // the endpoint the signal concerns (null when none)
};

class CZVMessage_SM_AssignController : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002391;
    static constexpr int kParameterWordCount = 6;
    // Header, controller, parameter words; the name follows.
    static constexpr uint32_t kFixedSize = 24;

    CZVMessage_SM_AssignController();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // Travels as given; the sending engine has already put it in the form its peer expects.
    ZVNS::ControllerID controller;
    // The assignment's six words as the sending engine packed them; this layer only carries them.
    uint16_t parameter[kParameterWordCount] = {};
    ZVNS::UTF8String name;
};

class CZVMessage_SM_Learn : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002392;
    static constexpr uint32_t kWireSize = 14;
    static constexpr uint16_t kLearnStop = 0;
    static constexpr uint16_t kLearnStart = 1;

    CZVMessage_SM_Learn();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t learn = kLearnStop;
    ZVNS::ControllerID controller; // on the wire before `learn`
};

class CZVMessage_SM_SmartConnectWire : public CZVMessage_Generic {
public:
    static constexpr uint32_t kCode = 0x10002393;
    static constexpr uint32_t kWireSize = 16;

    CZVMessage_SM_SmartConnectWire();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    ZVNS::DeviceID peer; // the device to wire to
};

} // namespace ZVG
