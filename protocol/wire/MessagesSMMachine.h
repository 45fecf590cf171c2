#pragma once
// SM messages with which a network manager describes its computer (machine information) and its
// place among the other managers (neighbourhood).
#include <cstdint>
#include <memory>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesSMRegistration.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

// The `info` selector word of machine-information requests and replies.
inline constexpr uint16_t kMachineInfoAddressMask = 0x0007;      // address selector
inline constexpr uint16_t kMachineInfoAddressNext = 1;           // 1 and 2 ask for a second address
inline constexpr uint16_t kMachineInfoAddressPrevious = 2;
inline constexpr uint16_t kMachineInfoLayoutMask = 0x0FF8;       // layout of the reply's values
inline constexpr uint16_t kMachineInfoLayoutSummary = 0x008;
inline constexpr uint16_t kMachineInfoLayoutList10 = 0x010;
inline constexpr uint16_t kMachineInfoLayoutList18 = 0x018;
inline constexpr uint16_t kMachineInfoLayoutList20 = 0x020;
inline constexpr uint16_t kMachineInfoLast = 0x4000;             // summary, last item, or no such item
inline constexpr uint16_t kMachineInfoNoSecondAddress = 0x8000;

class CZVMessage_SM_MachineInformationRequest : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10042320;
    static constexpr uint32_t kWireSize = 30;

    CZVMessage_SM_MachineInformationRequest();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t info = 0;
    uint16_t index = 0; // item index for the list layouts
    CTransportAddress address;
};

class CZVMessage_SM_MachineInformationReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10022320;
    static constexpr int kValueWordCount = 8;
    // Sizes before the values: with one address, and with the second address too.
    static constexpr uint32_t kSizeOneAddress = 28;
    static constexpr uint32_t kSizeTwoAddresses = 36;
    // Bytes of the values by layout.
    static constexpr uint32_t kSummaryValuesSize = 16;
    static constexpr uint32_t kList10ValuesSize = 26;
    static constexpr uint32_t kList18ValuesSize = 28;

    CZVMessage_SM_MachineInformationReply();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    bool HasSecondAddress() const;
    // Bytes that the values take for the current layout (0 when the reply carries only the text).
    uint32_t GetValuesSize() const;

    uint16_t info = 0;
    CTransportAddress address;  // of the answering manager
    CTransportAddress address2; // travels only when the address selector is 1 or 2
    uint16_t index = 0;
    uint32_t values[kValueWordCount] = {};
    ZVNS::UTF8String text;
};

// The byte at offset 18 is not read by the answering side (0 in a new object).
class CZVMessage_SM_MachineNeighbourhoodRequest : public CZVMessage_Generic_Reply {
public:
    static constexpr uint32_t kCode = 0x10042331;
    CZVMessage_SM_MachineNeighbourhoodRequest();
};

class CZVMessage_SM_MachineNeighbourhoodReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10022331;
    // Header, address, and the two count bytes.
    static constexpr uint32_t kEmptySize = 28;
    static constexpr uint32_t kMaxAddresses = 255; // a count is one byte

    CZVMessage_SM_MachineNeighbourhoodReply();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // Replace a list by count empty (none) addresses; false when count passes 255 or memory runs
    // out (the list is then empty).
    bool SetFirstCount(uint32_t count);
    bool SetSecondCount(uint32_t count);

    CTransportAddress address; // of the answering manager
    uint8_t firstCount = 0;
    std::unique_ptr<CTransportAddress[]> firstAddresses;
    uint8_t secondCount = 0;
    std::unique_ptr<CTransportAddress[]> secondAddresses;
};

} // namespace ZVG
