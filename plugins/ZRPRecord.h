#pragma once
// What every plug-in does the same way with its interface record: fill the texts and answer
// ZRP_GetInterface's two-step size negotiation.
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
