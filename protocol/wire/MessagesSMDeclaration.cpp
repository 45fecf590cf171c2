/*
 * Gives the device-announcement messages their byte form. One class serves the declared, modified
 * and refreshed codes with a single layout whose name and machine name vary in length; the
 * discard, identity-change and service messages have fixed sizes and read and write their fields
 * in one order, failing on a short read.
 */
#include "protocol/wire/MessagesSMDeclaration.h"

namespace ZVG {

// ---- CZVMessage_SM_DeviceDeclarationXXX

CZVMessage_SM_DeviceDeclarationXXX::CZVMessage_SM_DeviceDeclarationXXX(uint32_t code_) : CZVMessage_Generic(code_) {}

uint32_t CZVMessage_SM_DeviceDeclarationXXX::GetSize() const
{
    // Example: a 6-byte header plus two 10-byte DeviceIDs is 26, padded to 28, plus 32 property
    // bytes gives kFixedSize 60; since 60 is even, rounding the name's size up to 2 gives the same
    // gap as the pad written before machineName.
    return kFixedSize + RoundUp2(TextWireSize(name)) + TextWireSize(machineName);
}

void CZVMessage_SM_DeviceDeclarationXXX::Serialize(uint8_t*& cursor) const
{
    // Pads are measured from the message's first byte, so start is taken before the header is
    // written.
    const uint8_t* start = cursor;
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    owner.Write(cursor);
    PutPad(cursor, start, 4);
    for (uint32_t w : properties)
        PutU32(cursor, w);
    PutText(cursor, name);
    PutPad(cursor, start, 2);
    PutText(cursor, machineName);
}

bool CZVMessage_SM_DeviceDeclarationXXX::Deserialize(CWireReader& in)
{
    const uint8_t* start = in.cursor();
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    owner.Read(in);
    SkipPad(in, start, 4);
    for (uint32_t& w : properties)
        w = in.U32();
    if (!in.ok())
        return false;
    return ReadText(in, name) && SkipPad(in, start, 2) && ReadText(in, machineName);
}

// ---- CZVMessage_SM_DeviceDiscarded

CZVMessage_SM_DeviceDiscarded::CZVMessage_SM_DeviceDiscarded() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_DeviceDiscarded::GetSize() const { return kWireSize; }

void CZVMessage_SM_DeviceDiscarded::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    device.Write(cursor);
    PutU16(cursor, reason);
}

bool CZVMessage_SM_DeviceDiscarded::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    device.Read(in);
    reason = in.U16();
    return in.ok();
}

// ---- CZVMessage_SM_DeviceIdentityChanged

CZVMessage_SM_DeviceIdentityChanged::CZVMessage_SM_DeviceIdentityChanged() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_DeviceIdentityChanged::GetSize() const { return kWireSize; }

void CZVMessage_SM_DeviceIdentityChanged::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    previousDevice.Write(cursor);
    device.Write(cursor);
}

bool CZVMessage_SM_DeviceIdentityChanged::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    previousDevice.Read(in);
    device.Read(in);
    return in.ok();
}

// ---- CZVMessage_SM_ServiceDevice

CZVMessage_SM_ServiceDevice::CZVMessage_SM_ServiceDevice() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_ServiceDevice::GetSize() const { return kWireSize; }

void CZVMessage_SM_ServiceDevice::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // The cast keeps the low 16 bits: a service of 0x12345 goes out as 0x2345.
    PutU16(cursor, uint16_t(service));
}

bool CZVMessage_SM_ServiceDevice::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    // Only 16 bits come back, so the upper half of service is always zero after a read.
    service = in.U16();
    return in.ok();
}

} // namespace ZVG
