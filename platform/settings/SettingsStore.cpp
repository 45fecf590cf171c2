/*
 * Keeps settings as a tree of folders under one root: each segment of a backslash-separated key
 * becomes an encoded folder name, and each key folder holds its values in one binary ".values"
 * file. Reads load and parse that whole file. Every change takes the lock file at the root, loads
 * the values, edits the list in memory and writes the whole file back through WriteFileAtomic.
 * Value names compare case-insensitively for ASCII letters only, and key segments are lowered
 * before encoding, so keys match the same way. A values file that fails to parse is renamed aside
 * to a ".damaged" name, not deleted.
 */
#include "platform/settings/SettingsStore.h"

#include "platform/base/FileAccess.h"
#include "platform/base/ZelvorRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace ZPlatform {

namespace {

constexpr char kKeySeparator = '\\';
constexpr char kValuesFileName[] = ".values";
constexpr char kLockFileName[] = ".lock";
// A damaged values file is moved to this name (then ".2", ".3", ...) so that nothing in it is lost.
constexpr char kDamagedFileSuffix[] = ".damaged";
// With the unnumbered name plus ".2" to ".16", at most 16 damaged copies are kept per key.
constexpr int kMaxDamagedCopies = 16;
// Values file: "ZVR1", u32 count, then per value: u16 name length, name, u32 type, u32 data
// length, data. Little-endian throughout.
constexpr uint8_t kValuesMagic[4] = {'Z', 'V', 'R', '1'};

// Folds only A to Z; bytes from 0x80 up compare exactly, so non-ASCII names stay case-sensitive.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Appends "/" and the encoded segment to out, e.g. "My Key" becomes "/my%20key": letters are
// lowered, letters, digits, '_' and '-' stay, and every other byte becomes %HH. Because '.' is
// written as %2E, no segment folder starts with a dot, which keeps them apart from ".values" and
// ".lock".
bool EncodeSegment(std::string_view segment, std::string& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    // An empty segment, as from two backslashes in a row or a trailing backslash, makes the whole
    // key invalid.
    if (segment.empty() || segment.size() > kMaxSettingKeySegment)
        return false;
    std::string encoded;
    for (char raw : segment) {
        char c = FoldAscii(raw);
        if (c == '\0')
            return false;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            encoded += c;
        } else {
            uint8_t b = uint8_t(c);
            encoded += '%';
            encoded += kHex[b >> 4];
            encoded += kHex[b & 0x0F];
        }
    }
    // Encoding can triple the length, so a segment that passed the first check can still fail
    // here, e.g. one made only of spaces and longer than a third of the limit.
    if (encoded.size() > kMaxSettingKeySegment) // the file system's name limit
        return false;
    out += '/';
    out += encoded;
    return true;
}

bool ValidName(std::string_view name)
{
    if (name.size() > kMaxSettingNameSize)
        return false;
    for (char c : name)
        if (c == '\0')
            return false;
    return true;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t LoadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void AppendU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

bool SameSettingName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// Every length in the file is checked against what is left before it is used.
bool ParseSettingsFile(const std::vector<uint8_t>& file, std::vector<SSettingsFileValue>& values)
{
    size_t pos = 0;
    // pos only advances after a need check, so it never exceeds file.size() and the subtraction
    // cannot wrap; need(n) is true when n more bytes remain.
    auto need = [&](size_t n) { return n <= file.size() - pos; };
    if (!need(8) || file[0] != kValuesMagic[0] || file[1] != kValuesMagic[1] || file[2] != kValuesMagic[2]
        || file[3] != kValuesMagic[3])
        return false;
    uint32_t count = LoadU32(&file[4]);
    pos = 8;
    values.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (!need(2))
            return false;
        size_t nameSize = size_t(file[pos]) | (size_t(file[pos + 1]) << 8);
        pos += 2;
        // The 8 extra bytes are the type and data length that follow the name, checked together
        // with it.
        if (nameSize > kMaxSettingNameSize || !need(nameSize + 8))
            return false;
        SSettingsFileValue v;
        v.name.assign(reinterpret_cast<const char*>(&file[pos]), nameSize);
        pos += nameSize;
        v.value.type = LoadU32(&file[pos]);
        uint32_t dataSize = LoadU32(&file[pos + 4]);
        pos += 8;
        if (dataSize > kMaxSettingValueSize || !need(dataSize))
            return false;
        v.value.data.assign(file.begin() + std::ptrdiff_t(pos), file.begin() + std::ptrdiff_t(pos + dataSize));
        pos += dataSize;
        values.push_back(std::move(v));
    }
    // Bytes left after the last value count as damage, so only an exactly sized file is accepted;
    // the smallest valid file is the 8 bytes of "ZVR1" and a count of 0.
    return pos == file.size();
}

std::vector<uint8_t> SerializeSettingsFile(const std::vector<SSettingsFileValue>& values)
{
    std::vector<uint8_t> out(kValuesMagic, kValuesMagic + 4);
    AppendU32(out, uint32_t(values.size()));
    for (const SSettingsFileValue& v : values) {
        AppendU16(out, uint16_t(v.name.size()));
        out.insert(out.end(), v.name.begin(), v.name.end());
        AppendU32(out, v.value.type);
        AppendU32(out, uint32_t(v.value.data.size()));
        out.insert(out.end(), v.value.data.begin(), v.value.data.end());
    }
    return out;
}

namespace {

// kSettingsOk with the values, kSettingsNoValue when the file is missing, or an error.
ESettingsResult LoadValues(const std::string& keyFolder, std::vector<SSettingsFileValue>& values)
{
    values.clear();
    CReadOnlyFile file;
    if (!file.Open(keyFolder + "/" + kValuesFileName))
        return errno == ENOENT ? kSettingsNoValue : kSettingsIoError;
    uint64_t size = 0;
    if (!file.Size(size))
        return kSettingsIoError;
    // Checked before allocating, so an oversized file is reported as damaged and never read into
    // memory.
    if (size > kMaxSettingsFileSize)
        return kSettingsCorrupt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!file.ReadExact(bytes.data(), bytes.size()))
        return kSettingsIoError;
    return ParseSettingsFile(bytes, values) ? kSettingsOk : kSettingsCorrupt;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Moves the key's damaged values file aside: ".values.damaged", or the first free numbered name;
// once kMaxDamagedCopies are kept the last one is replaced. The kept path in keptAs.
bool KeepDamagedValues(const std::string& keyFolder, std::string& keptAs)
{
    const std::string file = keyFolder + "/" + kValuesFileName;
    const std::string base = file + kDamagedFileSuffix;
    keptAs = base;
    // Trace: with ".damaged" free, keptAs stays ".values.damaged"; with it and ".2" taken, the
    // loop stops at ".3"; with every name up to ".16" taken, the loop ends at n = 17 leaving
    // ".16", which the rename replaces.
    for (int n = 2; PathExists(keptAs) && n <= kMaxDamagedCopies; ++n)
        keptAs = base + "." + std::to_string(n);
    return ::rename(file.c_str(), keptAs.c_str()) == 0;
}

SSettingsFileValue* FindValue(std::vector<SSettingsFileValue>& values, std::string_view name)
{
    for (SSettingsFileValue& v : values)
        if (SameSettingName(v.name, name))
            return &v;
    return nullptr;
}

} // namespace

CSettingsStore::CSettingsStore(std::string folder) : m_folder(std::move(folder)) {}

// Maps a key to its folder path, e.g. the key Software\Zelvor under root R gives
// "R/software/zelvor"; an empty result stands for any invalid key, and callers report it as
// kSettingsBadName.
std::string CSettingsStore::KeyFolder(std::string_view key) const
{
    if (m_folder.empty() || key.empty())
        return {};
    std::string path = m_folder;
    size_t depth = 0;
    size_t start = 0;
    while (true) {
        size_t end = key.find(kKeySeparator, start);
        size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
        std::string_view segment = key.substr(start, length);
        // Depth is counted before encoding, so a key of more than kMaxSettingKeyDepth segments
        // fails even when every segment is valid.
        if (++depth > kMaxSettingKeyDepth || !EncodeSegment(segment, path))
            return {};
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return path;
}

ESettingsResult CSettingsStore::OpenKey(std::string_view key) const
{
    std::string folder = KeyFolder(key);
    if (folder.empty())
        return kSettingsBadName;
    return IsFolder(folder) ? kSettingsOk : kSettingsNoKey;
}

ESettingsResult CSettingsStore::CreateKey(std::string_view key)
{
    std::string folder = KeyFolder(key);
    if (folder.empty())
        return kSettingsBadName;
    return MakeDirectories(folder) ? kSettingsOk : kSettingsIoError;
}

ESettingsResult CSettingsStore::ReadValue(std::string_view key, std::string_view name, SSettingValue& value) const
{
    std::string folder = KeyFolder(key);
    if (folder.empty() || !ValidName(name))
        return kSettingsBadName;
    if (!IsFolder(folder))
        return kSettingsNoKey;
    std::vector<SSettingsFileValue> values;
    ESettingsResult rc = LoadValues(folder, values);
    if (rc != kSettingsOk)
        return rc;
    SSettingsFileValue* found = FindValue(values, name);
    if (!found)
        return kSettingsNoValue;
    value = std::move(found->value);
    return kSettingsOk;
}

ESettingsResult CSettingsStore::WriteValue(std::string_view key, std::string_view name, uint32_t type, const void* data,
                               size_t size)
{
    return Write(key, name, type, data, size, false, nullptr);
}

ESettingsResult CSettingsStore::CreateValue(std::string_view key, std::string_view name, uint32_t type, const void* data,
                                size_t size, SSettingValue& existing)
{
    return Write(key, name, type, data, size, true, &existing);
}

ESettingsResult CSettingsStore::ListValues(std::string_view key, std::vector<SSettingsFileValue>& values) const
{
    values.clear();
    const std::string folder = KeyFolder(key);
    if (folder.empty())
        return kSettingsBadName;
    if (!IsFolder(folder))
        return kSettingsNoKey;
    const ESettingsResult rc = LoadValues(folder, values);
    // A key folder without a values file lists as empty and succeeds.
    return rc == kSettingsNoValue ? kSettingsOk : rc;
}

ESettingsResult CSettingsStore::ListSubKeys(std::string_view key, std::vector<std::string>& names) const
{
    names.clear();
    const std::string folder = KeyFolder(key);
    if (folder.empty())
        return kSettingsBadName;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR ? kSettingsNoKey : kSettingsIoError;
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    while (const dirent* entry = ::readdir(dir)) {
        const std::string encoded = entry->d_name;
        // Names starting with '.' are the store's own files (".values", ".lock", damaged copies),
        // since encoded segments never start with a dot; plain files are skipped as well.
        if (encoded.empty() || encoded[0] == '.' || !IsFolder(folder + "/" + encoded))
            continue;
        std::string name;
        for (size_t i = 0; i < encoded.size(); ++i) {
            // Only upper-case hex is decoded, matching EncodeSegment's output; because segments
            // were lowered when encoded, names come back in lower case, e.g. "my%20key" gives "my
            // key".
            if (encoded[i] == '%' && i + 2 < encoded.size() && hexValue(encoded[i + 1]) >= 0 &&
                hexValue(encoded[i + 2]) >= 0) {
                name += char(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
                i += 2;
            } else {
                name += encoded[i];
            }
        }
        names.push_back(name);
    }
    ::closedir(dir);
    // Sorted by byte value, so the result does not depend on the directory's order.
    std::sort(names.begin(), names.end());
    return kSettingsOk;
}

ESettingsResult CSettingsStore::DeleteValue(std::string_view key, std::string_view name)
{
    const std::string folder = KeyFolder(key);
    if (folder.empty() || !ValidName(name))
        return kSettingsBadName;
    if (!IsFolder(folder))
        return kSettingsNoKey;
    // The lock is taken before loading, so the load, the erase and the rewrite all happen while it
    // is held.
    CFileLock lock(m_folder + "/" + kLockFileName);
    if (!lock.Locked())
        return kSettingsIoError;
    std::vector<SSettingsFileValue> values;
    const ESettingsResult rc = LoadValues(folder, values);
    if (rc != kSettingsOk)
        return rc;
    const auto found = std::find_if(values.begin(), values.end(),
                                    [&](const SSettingsFileValue& v) { return SameSettingName(v.name, name); });
    if (found == values.end())
        return kSettingsNoValue;
    // Only the first matching value is removed.
    values.erase(found);
    const std::vector<uint8_t> file = SerializeSettingsFile(values);
    return WriteFileAtomic(folder + "/" + kValuesFileName, file.data(), file.size()) ? kSettingsOk
                                                                                      : kSettingsIoError;
}

ESettingsResult CSettingsStore::RecoverKey(std::string_view key, std::string& keptAs)
{
    keptAs.clear();
    std::string folder = KeyFolder(key);
    if (folder.empty())
        return kSettingsBadName;
    if (!IsFolder(folder))
        return kSettingsNoKey;
    CFileLock lock(m_folder + "/" + kLockFileName);
    if (!lock.Locked())
        return kSettingsIoError;
    std::vector<SSettingsFileValue> values;
    const ESettingsResult rc = LoadValues(folder, values);
    // A readable or missing file is left in place; only a file that fails to parse or exceeds
    // kMaxSettingsFileSize is moved aside.
    if (rc != kSettingsCorrupt)
        return rc == kSettingsNoValue ? kSettingsOk : rc;
    // kSettingsCorrupt here means the damaged file was moved aside and keptAs names it; the key
    // then reads as having no values.
    return KeepDamagedValues(folder, keptAs) ? kSettingsCorrupt : kSettingsIoError;
}

ESettingsResult CSettingsStore::Write(std::string_view key, std::string_view name, uint32_t type, const void* data, size_t size,
                          bool onlyIfMissing, SSettingValue* existing)
{
    std::string folder = KeyFolder(key);
    if (folder.empty() || !ValidName(name))
        return kSettingsBadName;
    if (size > kMaxSettingValueSize)
        return kSettingsTooLarge;
    // A null pointer with a size of zero is accepted and stores an empty value.
    if (size > 0 && !data)
        return kSettingsBadName;
    // The root must exist first because the lock file lives in it.
    if (!MakeDirectories(m_folder))
        return kSettingsIoError;
    CFileLock lock(m_folder + "/" + kLockFileName);
    if (!lock.Locked())
        return kSettingsIoError;
    // MakeDirectories creates any missing parent key folders as well, so a write can open a new
    // branch of keys.
    if (!MakeDirectories(folder))
        return kSettingsIoError;

    std::vector<SSettingsFileValue> values;
    ESettingsResult rc = LoadValues(folder, values);
    if (rc == kSettingsIoError)
        return rc;
    // A corrupt file is not readable anyway: it is kept aside and the write starts a fresh one
    // rather than leaving the key unusable for good.
    if (rc == kSettingsCorrupt) {
        std::string keptAs;
        if (!KeepDamagedValues(folder, keptAs))
            return kSettingsIoError;
    }
    // For kSettingsNoValue, or after a damaged file was moved aside, the write starts from an
    // empty list.
    if (rc != kSettingsOk)
        values.clear();

    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    SSettingsFileValue* found = FindValue(values, name);
    // CreateValue's case: the stored value is copied to existing and nothing is written; a stored
    // name that differs only in letter case also counts as present.
    if (found && onlyIfMissing) {
        *existing = found->value;
        return kSettingsExists;
    }
    if (!found) {
        // A new value keeps the caller's spelling of the name; a later write under a differently
        // cased name updates this entry and keeps the first spelling.
        values.push_back(SSettingsFileValue{std::string(name), {}});
        found = &values.back();
    }
    found->value.type = type;
    found->value.data.assign(bytes, bytes + size);

    std::vector<uint8_t> file = SerializeSettingsFile(values);
    // The same limit LoadValues applies, so every file written here can be loaded again.
    if (file.size() > kMaxSettingsFileSize)
        return kSettingsTooLarge;
    return WriteFileAtomic(folder + "/" + kValuesFileName, file.data(), file.size()) ? kSettingsOk
                                                                                      : kSettingsIoError;
}

} // namespace ZPlatform
