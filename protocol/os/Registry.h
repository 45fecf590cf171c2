#pragma once
// Registry access for the service's settings. Every function works below HKEY_LOCAL_MACHINE of
// the machine's settings store (platform/settings/SettingsStore.h) and answers true on success. Writers
// create the sub-key when missing; readers fail when it is missing. There is a single settings
// view here, so nothing like the 64-bit view selection is needed.
//
// Thread safety: any thread, any process; each call is complete in itself.
#include "platform/base/WinTypes.h"

#include <cstdint>

namespace ZVG {

constexpr char kServiceRegistryKey[] = "Software\\Zelvor\\ZVVNM";
constexpr char kRegistryActiveValue[] = "Active";
constexpr char kRegistrySetupValue[] = "Setup";

// DWORD "Active" = the low byte of value.
bool RegWriteActive(const char* subKey, DWORD value);
// DWORD = the low 16 bits of value, zero-extended.
bool RegWriteWord(const char* subKey, const char* valueName, DWORD value);
bool RegWriteDword(const char* subKey, const char* valueName, DWORD value);
// REG_SZ: the UTF-16 text with its terminator ((length + 1) * 2 bytes). A null text is empty.
bool RegWriteString(const char16_t* text, const char* subKey, const char* valueName);
// REG_BINARY "Setup".
bool RegWriteSetup(const char* subKey, const void* bytes, DWORD size);

// Reads DWORD "Active"; value = its low byte, 0 when the key exists but the read fails. A missing
// key leaves value untouched.
bool RegReadActive(const char* subKey, BYTE& value);
// Reads a DWORD; value = its low 16 bits, 0 when the key exists but the read fails. A missing key
// leaves value untouched.
bool RegReadWord(const char* subKey, const char* valueName, WORD& value);
// value = 0, then the DWORD when it can be read.
bool RegReadDword(DWORD& value, const char* subKey, const char* valueName);
// Reads a REG_SZ into buffer; size is its room in bytes on entry and the bytes stored (terminator
// included) on success. The text in buffer is always terminated on success. When the room is too
// small: false, size = the bytes needed, buffer untouched.
bool RegReadString(const char* subKey, const char* valueName, char16_t* buffer, DWORD& size);
// Reads REG_BINARY "Setup"; size in/out as for RegReadString.
bool RegReadSetup(const char* subKey, void* buffer, DWORD& size);

} // namespace ZVG
