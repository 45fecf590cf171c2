/*
 * Stores and reads the service's settings through a settings store opened on the registry folder,
 * with a new store for every call. A DWORD is kept as the four bytes from StoreU32 and read back
 * with LoadU32. A string is kept as UTF-16 units via StoreU16, and "Setup" as raw bytes. Readers
 * check the stored type and size before copying. When the caller's buffer is too small, they
 * report the size needed.
 */
#include "protocol/os/Registry.h"

#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "protocol/wire/WireCodec.h"

#include <cstring>
#include <string>

namespace ZVG {

using namespace ZPlatform;

namespace {

// The "Active" value keeps only its low byte, and a word keeps only its low 16 bits.
constexpr DWORD kActiveMask = 0xFF;
constexpr DWORD kWordMask = 0xFFFF;
constexpr size_t kDwordSize = 4;

// No store outlives a call, so nothing is shared between calls.
CSettingsStore Store() { return CSettingsStore(GetRegistryFolder()); }

bool WriteDwordValue(const char* subKey, const char* valueName, DWORD value)
{
    if (!subKey || !valueName)
        return false;
    uint8_t bytes[kDwordSize];
    StoreU32(bytes, value);
    return Store().WriteValue(subKey, valueName, kSettingDword, bytes, sizeof bytes) == kSettingsOk;
}

// kSettingsOk with the DWORD; kSettingsNoKey for a missing key; anything else is a failed read
// of an existing key.
int ReadDwordValue(const char* subKey, const char* valueName, DWORD& value)
{
    if (!subKey || !valueName)
        return kSettingsBadName;
    SSettingValue v;
    int rc = Store().ReadValue(subKey, valueName, v);
    if (rc != kSettingsOk)
        return rc;
    // A value of the wrong type or length counts as an existing key whose read failed, not as a
    // missing key.
    if (v.type != kSettingDword || v.data.size() != kDwordSize)
        return kSettingsNoValue;
    value = LoadU32(v.data.data());
    return kSettingsOk;
}

} // namespace

bool RegWriteActive(const char* subKey, DWORD value)
{
    return WriteDwordValue(subKey, kRegistryActiveValue, value & kActiveMask);
}

bool RegWriteWord(const char* subKey, const char* valueName, DWORD value)
{
    return WriteDwordValue(subKey, valueName, value & kWordMask);
}

bool RegWriteDword(const char* subKey, const char* valueName, DWORD value)
{
    return WriteDwordValue(subKey, valueName, value);
}

bool RegWriteString(const char16_t* text, const char* subKey, const char* valueName)
{
    if (!subKey || !valueName)
        return false;
    static const char16_t kEmpty[] = u"";
    if (!text)
        text = kEmpty;
    // Includes the terminator: "ab" is 3 units, 6 bytes.
    size_t units = std::char_traits<char16_t>::length(text) + 1;
    std::string bytes(units * 2, '\0');
    for (size_t i = 0; i < units; ++i)
        StoreU16(reinterpret_cast<uint8_t*>(&bytes[2 * i]), uint16_t(text[i]));
    return Store().WriteValue(subKey, valueName, kSettingString, bytes.data(), bytes.size()) == kSettingsOk;
}

bool RegWriteSetup(const char* subKey, const void* bytes, DWORD size)
{
    if (!subKey || (size > 0 && !bytes))
        return false;
    return Store().WriteValue(subKey, kRegistrySetupValue, kSettingBinary, bytes, size) == kSettingsOk;
}

bool RegReadActive(const char* subKey, BYTE& value)
{
    DWORD v = 0;
    int rc = ReadDwordValue(subKey, kRegistryActiveValue, v);
    // A missing key or a null name returns false and leaves value untouched. Any other failure
    // sets value to 0.
    if (rc == kSettingsNoKey || rc == kSettingsBadName)
        return false;
    value = BYTE(rc == kSettingsOk ? (v & kActiveMask) : 0);
    return rc == kSettingsOk;
}

bool RegReadWord(const char* subKey, const char* valueName, WORD& value)
{
    DWORD v = 0;
    int rc = ReadDwordValue(subKey, valueName, v);
    if (rc == kSettingsNoKey || rc == kSettingsBadName)
        return false;
    value = WORD(rc == kSettingsOk ? (v & kWordMask) : 0);
    return rc == kSettingsOk;
}

bool RegReadDword(DWORD& value, const char* subKey, const char* valueName)
{
    // Zeroed first, so any failed read leaves 0.
    value = 0;
    DWORD v = 0;
    if (ReadDwordValue(subKey, valueName, v) != kSettingsOk)
        return false;
    value = v;
    return true;
}

bool RegReadString(const char* subKey, const char* valueName, char16_t* buffer, DWORD& size)
{
    if (!subKey || !valueName || !buffer)
        return false;
    SSettingValue v;
    if (Store().ReadValue(subKey, valueName, v) != kSettingsOk || v.type != kSettingString)
        return false;
    // The stored units, without a trailing odd byte, plus a terminator when the stored text lacks
    // one: a text read from the file is always terminated in the caller's buffer.
    size_t units = v.data.size() / 2;
    // Six stored bytes "ab\0" are terminated and need 6. Four bytes "ab" need 6, with a terminator
    // added in the buffer.
    bool terminated = units > 0 && LoadU16(&v.data[2 * (units - 1)]) == 0;
    size_t needed = (units + (terminated ? 0 : 1)) * 2;
    if (needed > size) {
        size = DWORD(needed);
        return false;
    }
    for (size_t i = 0; i < units; ++i)
        buffer[i] = char16_t(LoadU16(&v.data[2 * i]));
    if (!terminated)
        buffer[units] = 0;
    size = DWORD(needed);
    return true;
}

bool RegReadSetup(const char* subKey, void* buffer, DWORD& size)
{
    // A null buffer is allowed only with size 0. That asks for the needed size, or succeeds when
    // the stored value is empty.
    if (!subKey || (!buffer && size > 0))
        return false;
    SSettingValue v;
    if (Store().ReadValue(subKey, kRegistrySetupValue, v) != kSettingsOk || v.type != kSettingBinary)
        return false;
    if (v.data.size() > size) {
        size = DWORD(v.data.size());
        return false;
    }
    if (!v.data.empty())
        std::memcpy(buffer, v.data.data(), v.data.size());
    size = DWORD(v.data.size());
    return true;
}

} // namespace ZVG
