/*
 * Gives each SM control message its byte form: Serialize writes the generic header through the
 * base class and then the fields in a fixed order, advancing the caller's cursor, and Deserialize
 * reads the same fields in the same order from a CWireReader. A reader returns false when the base
 * header fails or when in.ok() reports a short read; several reads are usually checked together
 * once, so a shortfall anywhere in the run fails the message. Fixed messages report kWireSize from
 * GetSize, and those carrying text add the text's wire size to kFixedSize.
 */
#include "protocol/wire/MessagesSMControl.h"

#include "protocol/wire/MessagesSMWire.h"

namespace ZVG {

// ---- CZVMessage_SM_Remote_Destination

CZVMessage_SM_Remote_Destination::CZVMessage_SM_Remote_Destination() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_Remote_Destination::GetSize() const { return kWireSize; }

void CZVMessage_SM_Remote_Destination::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, operation);
    PutU16(cursor, index);
    endpoint.Write(cursor);
    endpoint2.Write(cursor);
    // The disabled states travel here, not in the endpoints' wire form.
    uint8_t flags = 0;
    // Example: endpoint disabled and endpoint2 enabled gives 0x01; both disabled gives 0x03.
    if (endpoint.disabled)
        flags |= kEndpointDisabled;
    if (endpoint2.disabled)
        flags |= kEndpoint2Disabled;
    PutU8(cursor, flags);
}

bool CZVMessage_SM_Remote_Destination::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    operation = in.U16();
    index = in.U16();
    endpoint.Read(in);
    endpoint2.Read(in);
    uint8_t flags = in.U8();
    // Checked before the flags are applied, so a byte past the end is never taken as the disabled
    // bits.
    if (!in.ok())
        return false;
    // Only the two defined bits are looked at; any other bits in the byte are ignored.
    endpoint.disabled = (flags & kEndpointDisabled) ? 1 : 0;
    endpoint2.disabled = (flags & kEndpoint2Disabled) ? 1 : 0;
    return true;
}

// ---- CZVMessage_SM_Remote_GenericChange

CZVMessage_SM_Remote_GenericChange::CZVMessage_SM_Remote_GenericChange() : CZVMessage_Generic(kCode) {}

// The trailing 1 is the kind byte, which follows the text, so its offset moves with the text's
// length.
uint32_t CZVMessage_SM_Remote_GenericChange::GetSize() const { return kFixedSize + TextWireSize(text) + 1; }

void CZVMessage_SM_Remote_GenericChange::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, 0); // reserved
    PutU32(cursor, value1);
    PutU32(cursor, value2);
    PutText(cursor, text);
    PutU8(cursor, kind);
}

bool CZVMessage_SM_Remote_GenericChange::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    // Whatever the sender put in the reserved word is accepted without a check.
    in.Skip(2); // reserved, not read
    value1 = in.U32();
    value2 = in.U32();
    // The values are checked before the text so that ReadText never starts after a short read.
    if (!in.ok() || !ReadText(in, text))
        return false;
    kind = in.U8();
    return in.ok();
}

// ---- CZVMessage_SM_B_RecordingControl

CZVMessage_SM_B_RecordingControl::CZVMessage_SM_B_RecordingControl() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_B_RecordingControl::GetSize() const { return kWireSize; }

void CZVMessage_SM_B_RecordingControl::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // operation is written as given; neither side limits it to kOperationSetAll or
    // kOperationClearAll.
    PutU16(cursor, operation);
}

bool CZVMessage_SM_B_RecordingControl::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    operation = in.U16();
    return in.ok();
}

// ---- CZVMessage_SM_D_RecordingControl

CZVMessage_SM_D_RecordingControl::CZVMessage_SM_D_RecordingControl() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_D_RecordingControl::GetSize() const { return kWireSize; }

void CZVMessage_SM_D_RecordingControl::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    PutU16(cursor, operation);
    // outputIndex always travels, even for the whole-device operations.
    PutU16(cursor, outputIndex);
}

bool CZVMessage_SM_D_RecordingControl::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    operation = in.U16();
    outputIndex = in.U16();
    return in.ok();
}

// ---- CZVMessage_SM_Signal

CZVMessage_SM_Signal::CZVMessage_SM_Signal(uint32_t code_) : CZVMessage_Generic(code_) {}

// Unlike the generic change, nothing follows the text, so no byte is added.
uint32_t CZVMessage_SM_Signal::GetSize() const { return kFixedSize + TextWireSize(text); }

void CZVMessage_SM_Signal::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    SMWire::PutWords(cursor, words);
    endpoint.Write(cursor);
    PutText(cursor, text);
}

bool CZVMessage_SM_Signal::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    SMWire::ReadWords(in, words);
    endpoint.Read(in);
    // The text is read only if the words and endpoint came through whole.
    return in.ok() && ReadText(in, text);
}

// ---- CZVMessage_SM_AssignController

CZVMessage_SM_AssignController::CZVMessage_SM_AssignController() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_AssignController::GetSize() const { return kFixedSize + TextWireSize(name); }

void CZVMessage_SM_AssignController::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    // With a 6-byte header (8 for B_RecordingControl less its 2-byte operation) and 12 bytes of
    // words, kFixedSize 24 leaves 6 bytes for the controller; Learn's 14 (6 + 6 + 2) agrees.
    controller.Write(cursor);
    SMWire::PutWords(cursor, parameter);
    PutText(cursor, name);
}

bool CZVMessage_SM_AssignController::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    controller.Read(in);
    SMWire::ReadWords(in, parameter);
    return in.ok() && ReadText(in, name);
}

// ---- CZVMessage_SM_Learn

CZVMessage_SM_Learn::CZVMessage_SM_Learn() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_Learn::GetSize() const { return kWireSize; }

void CZVMessage_SM_Learn::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    controller.Write(cursor);
    // The wire order is controller then learn, whatever the field order in the class.
    PutU16(cursor, learn);
}

bool CZVMessage_SM_Learn::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    controller.Read(in);
    learn = in.U16();
    return in.ok();
}

// ---- CZVMessage_SM_SmartConnectWire

CZVMessage_SM_SmartConnectWire::CZVMessage_SM_SmartConnectWire() : CZVMessage_Generic(kCode) {}

uint32_t CZVMessage_SM_SmartConnectWire::GetSize() const { return kWireSize; }

void CZVMessage_SM_SmartConnectWire::Serialize(uint8_t*& cursor) const
{
    CZVMessage_Generic::Serialize(cursor);
    peer.Write(cursor);
}

bool CZVMessage_SM_SmartConnectWire::Deserialize(CWireReader& in)
{
    if (!CZVMessage_Generic::Deserialize(in))
        return false;
    peer.Read(in);
    return in.ok();
}

} // namespace ZVG
