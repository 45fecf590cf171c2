#pragma once
// What every plug-in does the same way with its interface record: build it from the plug-in's
// identity and operations, and answer ZRP_GetInterface's two-step size negotiation.
#include <cstring>

#include "plugins/ZRPInterface.h"

// Copies text into a fixed, zero-padded text field; the field always keeps a terminating zero.
template <size_t N> inline void ZRPSetText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// The answer of ZRP_GetInterface for the record: 5 for a null size (or a null buffer that is
// claimed large enough); 2 with the size set when it is too small; else the copy, the size set
// and 0.
inline uint32_t ZRPCopyInterface(const ZRP_INTERFACE& record, ZRP_INTERFACE* buffer, uint32_t* size)
{
    if (!size)
        return kZRPResultBadArgument;
    if (*size < kZRPInterfaceSize) {
        *size = kZRPInterfaceSize;
        return kZRPResultBufferTooSmall;
    }
    if (!buffer)
        return kZRPResultBadArgument;
    std::memcpy(buffer, &record, sizeof record);
    *size = kZRPInterfaceSize;
    return kZRPResultSuccess;
}

// What tells one plug-in from another in its record.
struct SZRPIdentity {
    const uint8_t (&version)[kZRPVersionSize];
    const uint8_t (&portTypeId)[kZRPPortTypeIdSize];
    const uint8_t (&properties)[kZRPPropertiesSize];
    uint16_t flags;
    const char* vendor;
    const char* description;
};

// The operations a plug-in exports through its record.
struct SZRPOperations {
    ZRP_InitFunction init;
    ZRP_TermFunction term;
    ZRP_GetMaxPacketSizeFunction getMaxPacketSize;
    ZRP_StartReceiveFunction startReceive;
    ZRP_ClosePortFunction closePort;
    ZRP_SendFunction send;
};

inline ZRP_INTERFACE ZRPMakeRecord(const SZRPIdentity& identity, const SZRPOperations& operations)
{
    ZRP_INTERFACE r{};
    r.Size = kZRPInterfaceSize;
    std::memcpy(r.Version, identity.version, sizeof r.Version);
    std::memcpy(r.PortTypeId, identity.portTypeId, sizeof r.PortTypeId);
    r.Init = operations.init;
    r.Term = operations.term;
    r.GetMaxPacketSize = operations.getMaxPacketSize;
    r.StartReceive = operations.startReceive;
    r.ClosePort = operations.closePort;
    r.Send = operations.send;
    std::memcpy(r.Properties, identity.properties, sizeof r.Properties);
    r.Flags = identity.flags;
    ZRPSetText(r.Vendor, identity.vendor);
    ZRPSetText(r.Description, identity.description);
    return r;
}
