#pragma once
// The machine-wide settings store that stands in for the registry below HKEY_LOCAL_MACHINE.
//
// Keys are backslash paths ("Software\Zelvor\ZVVNM"); each segment becomes one folder below the
// store's folder ($ZELVOR_ROOT/registry). Segments and value names compare without regard to
// ASCII case, as registry names do. A segment is written as a folder name made only of [a-z0-9_-]
// and %XX escapes, so no name can leave the store's folder ("..", "/", absolute paths are inert).
// The values of a key live in one file, ".values", in the key's folder; every write rewrites it
// through a temporary file and a rename while holding the store's advisory lock, which the service
// and the GUI share. Readers take no lock: they see the old file or the new one.
//
// Thread safety: every call may run on any thread and in any process at the same time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZPlatform {

// Value types, with the registry's numbers.
constexpr uint32_t kSettingString = 1; // REG_SZ: UTF-16 text with its terminator
constexpr uint32_t kSettingBinary = 3; // REG_BINARY
constexpr uint32_t kSettingDword = 4;  // REG_DWORD: 4 bytes, little-endian

constexpr size_t kMaxSettingKeySegment = 255;      // registry key-name limit
constexpr size_t kMaxSettingKeyDepth = 64;
constexpr size_t kMaxSettingNameSize = 16383;      // registry value-name limit
constexpr size_t kMaxSettingValueSize = 1u << 20;
constexpr uint64_t kMaxSettingsFileSize = 16u << 20;

enum [[nodiscard]] ESettingsResult : int {
    kSettingsOk = 0,
    kSettingsNoKey = 1,     // the key does not exist
    kSettingsNoValue = 2,   // the key exists, the value does not
    kSettingsBadName = 3,   // empty or unusable key segment or value name
    kSettingsTooLarge = 4,  // value bigger than kMaxSettingValueSize
    kSettingsIoError = 5,   // the file system refused
    kSettingsCorrupt = 6,   // the key's file is not a valid values file
    kSettingsExists = 7,    // CreateValue: the value was already there (returned, not replaced)
};

struct SSettingValue {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// One value of a key's values file.
struct SSettingsFileValue {
    std::string name;
    SSettingValue value;
};

// A key's values file: "ZVR1", u32 count, then per value u16 name length, name, u32 type, u32 data
// length, data; little-endian. False for anything but exactly one such file within the limits.
bool ParseSettingsFile(const std::vector<uint8_t>& file, std::vector<SSettingsFileValue>& values);
std::vector<uint8_t> SerializeSettingsFile(const std::vector<SSettingsFileValue>& values);

class CSettingsStore {
public:
    // folder: the store's root folder, usually GetRegistryFolder().
    explicit CSettingsStore(std::string folder);

    // kSettingsOk when the key exists (created when missing by CreateKey).
    ESettingsResult OpenKey(std::string_view key) const;
    ESettingsResult CreateKey(std::string_view key);

    ESettingsResult ReadValue(std::string_view key, std::string_view name, SSettingValue& value) const;
    // Creates the key when missing and stores (or replaces) the value.
    ESettingsResult WriteValue(std::string_view key, std::string_view name, uint32_t type, const void* data, size_t size);
    // Stores the value only when it does not exist yet; otherwise answers kSettingsExists with the
    // stored value in existing. The check and the write happen under one lock, so two creators
    // agree on one value.
    ESettingsResult CreateValue(std::string_view key, std::string_view name, uint32_t type, const void* data, size_t size,
                    SSettingValue& existing);

    // Every value of the key, in stored order: kSettingsOk (none for a key without a values file),
    // kSettingsNoKey, kSettingsBadName, kSettingsCorrupt or kSettingsIoError.
    ESettingsResult ListValues(std::string_view key, std::vector<SSettingsFileValue>& values) const;
    // The names of the key's sub-keys as stored (names fold to lower case), sorted.
    ESettingsResult ListSubKeys(std::string_view key, std::vector<std::string>& names) const;
    // Removes one value: kSettingsOk, kSettingsNoKey, kSettingsNoValue, kSettingsCorrupt (the
    // damaged file is left as it is), kSettingsBadName or kSettingsIoError.
    ESettingsResult DeleteValue(std::string_view key, std::string_view name);

    // Checks the key's values file. A damaged one is renamed beside itself (".values.damaged",
    // then numbered), so that the key starts from no values and nothing of the old file is lost:
    // kSettingsCorrupt with the kept path in keptAs. kSettingsOk for a sound or absent file,
    // kSettingsNoKey, kSettingsBadName, or kSettingsIoError when the rename fails.
    ESettingsResult RecoverKey(std::string_view key, std::string& keptAs);

    // The folder a key maps to, or an empty text when the key is not a valid name.
    std::string KeyFolder(std::string_view key) const;

private:
    ESettingsResult Write(std::string_view key, std::string_view name, uint32_t type, const void* data, size_t size,
              bool onlyIfMissing, SSettingValue* existing);

    std::string m_folder;
};

// Value and key names compare as the store keeps them: ASCII letters without case.
bool SameSettingName(std::string_view a, std::string_view b);

} // namespace ZPlatform
