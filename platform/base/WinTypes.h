#pragma once
// The fixed-width names the rest of the code uses for the Windows integer types it was designed
// around. DWORD stays 32-bit on this 64-bit platform; UTF-16 text is char16_t.
#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using WCHAR = char16_t;
