#pragma once
// SM device enumeration: the four page requests (find first/last/next/previous), the reply that
// returns one device and the reply that ends an enumeration step.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesSMRegistration.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

// Descriptor option bits that say which texts an enumeration reply carries.
inline constexpr uint8_t kDescriptorOptionMachineName = 0x01;
inline constexpr uint8_t kDescriptorOptionName = 0x02;

// The body shared by all four enumeration requests; no code makes this class itself.
class CZVMessage_SM_DeviceEnumerationRequest : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kWireSize = 94;

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // The answering manager returns at most this many devices; 0 is taken as 1.
    uint8_t GetEffectiveMaxResults() const { return maxResults ? maxResults : 1; }

    CDeviceDescriptor descriptor; // cursor, scope and filters
    uint8_t maxResults = 1;

protected:
    explicit CZVMessage_SM_DeviceEnumerationRequest(uint32_t code);
};

class CZVMessage_SM_DeviceEnumerationStartRequest : public CZVMessage_SM_DeviceEnumerationRequest {
protected:
    using CZVMessage_SM_DeviceEnumerationRequest::CZVMessage_SM_DeviceEnumerationRequest;
};

class CZVMessage_SM_DeviceEnumerationContinueRequest : public CZVMessage_SM_DeviceEnumerationRequest {
protected:
    using CZVMessage_SM_DeviceEnumerationRequest::CZVMessage_SM_DeviceEnumerationRequest;
};

class CZVMessage_SM_DeviceEnumerationFindFirstRequest : public CZVMessage_SM_DeviceEnumerationStartRequest {
public:
    static constexpr uint32_t kCode = 0x10042310;
    CZVMessage_SM_DeviceEnumerationFindFirstRequest() : CZVMessage_SM_DeviceEnumerationStartRequest(kCode) {}
};

class CZVMessage_SM_DeviceEnumerationFindLastRequest : public CZVMessage_SM_DeviceEnumerationStartRequest {
public:
    static constexpr uint32_t kCode = 0x10042311;
    CZVMessage_SM_DeviceEnumerationFindLastRequest() : CZVMessage_SM_DeviceEnumerationStartRequest(kCode) {}
};

class CZVMessage_SM_DeviceEnumerationFindNextRequest : public CZVMessage_SM_DeviceEnumerationContinueRequest {
public:
    static constexpr uint32_t kCode = 0x10042312;
    CZVMessage_SM_DeviceEnumerationFindNextRequest() : CZVMessage_SM_DeviceEnumerationContinueRequest(kCode) {}
};

class CZVMessage_SM_DeviceEnumerationFindPreviousRequest : public CZVMessage_SM_DeviceEnumerationContinueRequest {
public:
    static constexpr uint32_t kCode = 0x10042313;
    CZVMessage_SM_DeviceEnumerationFindPreviousRequest() : CZVMessage_SM_DeviceEnumerationContinueRequest(kCode) {}
};

class CZVMessage_SM_DeviceEnumerationReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10022314;
    // Everything before the optional texts.
    static constexpr uint32_t kFixedSize = 148;

    CZVMessage_SM_DeviceEnumerationReply();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    bool HasName() const { return (descriptor.options & kDescriptorOptionName) != 0; }
    bool HasMachineName() const { return (descriptor.options & kDescriptorOptionMachineName) != 0; }

    CDeviceDescriptor descriptor; // the request's, with its cursor on the device returned
    ZVNS::DeviceID foundDevice;
    ZVNS::DeviceID owner;
    uint32_t properties[kDevicePropertyWordCount] = {};
    ZVNS::UTF8String name;        // travels only with option bit 0x02
    ZVNS::UTF8String machineName; // travels only with option bit 0x01
};

// Ends an enumeration step when no (further) device matches; status at offset 18.
class CZVMessage_SM_DeviceEnumerationDoneReply : public CZVMessage_Generic_Reply {
public:
    static constexpr uint32_t kCode = 0x10022315;
    CZVMessage_SM_DeviceEnumerationDoneReply();
};

} // namespace ZVG
