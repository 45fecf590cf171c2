/*
 * Stores each device record as one text file in the records folder, named from its instance
 * identifier by RecordFileName. FormatDeviceRecord and ParseDeviceRecord convert between a
 * CDeviceRecord and its key=value lines. WriteDeviceRecord creates the folder and writes the whole
 * file atomically, RemoveDeviceRecord unlinks it, and ListDeviceRecords reads and parses every
 * ".dev" file in sorted name order. Parsing fills a local record and copies it out only when the
 * whole text passes, so a failed parse leaves the caller's record untouched.
 */
#include "platform/driverstore/DeviceRecords.h"

#include "platform/base/FileAccess.h"
#include "platform/base/KeyValueFile.h"
#include "platform/base/ZelvorRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

constexpr char kRecordSuffix[] = ".dev";
constexpr char kInterfaceSeparator = '|';
// Leaves room for the 17-character hash tail and the 4-character suffix: 183 kept characters plus
// "~" and 16 hex digits plus ".dev" make 204 bytes.
constexpr size_t kMaxRecordNameChars = 200;

// Only ASCII letters are folded; bytes from 0x80 up compare exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsSafeFileChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Instance identifiers hold backslashes and other characters a file name must not: everything
// but letters, digits, '_' and '-' is written as %XX, which keeps names unique and inside the folder.
std::string RecordFileName(const std::string& instanceId)
{
    std::string name;
    for (char c : instanceId) {
        if (IsSafeFileChar(c)) {
            name += c;
        } else {
            char hex[4];
            // A backslash (0x5C) becomes "%5C"; '%' is not a safe character, so a literal percent
            // becomes "%25" and encoded names stay distinct. The unsigned char cast makes a high
            // byte such as 0xE9 print as the two digits "E9".
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(static_cast<unsigned char>(c)));
            name += hex;
        }
    }
    // File names are limited (255 bytes); a longer identifier keeps its start and a hash of all of it.
    if (name.size() > kMaxRecordNameChars) {
        // The hash covers the raw identifier, not the encoded name, so two long identifiers with
        // the same first 183 encoded characters still get different tails unless their hashes
        // collide.
        uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
        for (char c : instanceId)
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        char hex[20];
        std::snprintf(hex, sizeof hex, "~%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, kMaxRecordNameChars - 17) + hex;
    }
    return name + kRecordSuffix;
}

// Only the exact texts "0" and "1" are accepted; "true" or " 1" fail.
bool ParseFlag(const std::string& value, bool* flag)
{
    if (value != "0" && value != "1")
        return false;
    *flag = value == "1";
    return true;
}

// Splits at the first two '|' only, so the path may itself contain '|': "{g}|1|a|b" gives class
// "{g}", active true and path "a|b".
bool ParseInterface(const std::string& value, CDeviceInterfaceRecord* out)
{
    const size_t first = value.find(kInterfaceSeparator);
    if (first == std::string::npos)
        return false;
    const size_t second = value.find(kInterfaceSeparator, first + 1);
    if (second == std::string::npos)
        return false;
    out->classGuid = value.substr(0, first);
    out->path = value.substr(second + 1);
    return !out->classGuid.empty() && !out->path.empty() &&
           ParseFlag(value.substr(first + 1, second - first - 1), &out->active);
}

} // namespace

std::string GetDevicesFolder() { return GetZelvorRoot() + "/" + kDevicesFolderName; }

std::string GetDeviceRecordsFolder() { return GetDevicesFolder() + "/" + kDeviceRecordsFolderName; }

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool EndsWithNoCase(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() && EqualsNoCase(text.substr(text.size() - ending.size()), ending);
}

// Every key line is written, even for an empty field, in a fixed order, followed by one Interface
// line per entry.
std::string FormatDeviceRecord(const CDeviceRecord& record)
{
    std::string text;
    text += "InstanceId=" + record.instanceId + "\n";
    text += "ClassGuid=" + record.classGuid + "\n";
    text += "Enumerator=" + record.enumerator + "\n";
    text += "Service=" + record.service + "\n";
    text += "HardwareId=" + record.hardwareId + "\n";
    text += std::string("Present=") + (record.present ? "1" : "0") + "\n";
    for (const CDeviceInterfaceRecord& itf : record.interfaces)
        text += "Interface=" + itf.classGuid + kInterfaceSeparator + (itf.active ? "1" : "0") +
                kInterfaceSeparator + itf.path + "\n";
    return text;
}

bool ParseDeviceRecord(const std::string& text, CDeviceRecord* record)
{
    // The same limit ListDeviceRecords reads with, checked before any line is split.
    if (text.size() > kMaxDeviceRecordBytes)
        return false;
    CDeviceRecord parsed;
    std::vector<std::pair<std::string, std::string>> lines;
    if (!ParseKeyValueLines(text, lines))
        return false;
    // A repeated scalar key overwrites the earlier value, so the last line wins.
    for (const auto& [key, value] : lines) {
        if (key == "InstanceId") {
            parsed.instanceId = value;
        } else if (key == "ClassGuid") {
            parsed.classGuid = value;
        } else if (key == "Enumerator") {
            parsed.enumerator = value;
        } else if (key == "Service") {
            parsed.service = value;
        } else if (key == "HardwareId") {
            parsed.hardwareId = value;
        } else if (key == "Present") {
            if (!ParseFlag(value, &parsed.present))
                return false;
        } else if (key == "Interface") {
            // Checked before the next interface is added, so exactly 64 Interface lines pass and
            // the 65th fails.
            if (parsed.interfaces.size() >= kMaxDeviceInterfaces)
                return false;
            CDeviceInterfaceRecord itf;
            if (!ParseInterface(value, &itf))
                return false;
            parsed.interfaces.push_back(std::move(itf));
        } else {
            return false;
        }
    }
    // Enumerator, Service and HardwareId may stay empty; only these two are required.
    if (parsed.instanceId.empty() || parsed.classGuid.empty())
        return false;
    *record = std::move(parsed);
    return true;
}

bool WriteDeviceRecord(const CDeviceRecord& record)
{
    // An empty identifier would give the file name ".dev", which ListDeviceRecords never picks up
    // because it needs a name longer than the suffix.
    if (record.instanceId.empty() || !MakeDirectories(GetDeviceRecordsFolder()))
        return false;
    const std::string text = FormatDeviceRecord(record);
    return WriteFileAtomic(GetDeviceRecordsFolder() + "/" + RecordFileName(record.instanceId), text.data(),
                           text.size());
}

bool RemoveDeviceRecord(const std::string& instanceId)
{
    const std::string path = GetDeviceRecordsFolder() + "/" + RecordFileName(instanceId);
    // errno is read only when unlink failed; a record already absent counts as removed.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::vector<CDeviceRecord> ListDeviceRecords()
{
    std::vector<std::string> names;
    const std::string folder = GetDeviceRecordsFolder();
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The suffix match is case-sensitive and the name must be longer than ".dev" itself.
            if (name.size() > sizeof kRecordSuffix - 1 && name.compare(name.size() - (sizeof kRecordSuffix - 1),
                                                                      std::string::npos, kRecordSuffix) == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir gives no order, so sorting by encoded file name makes the list repeatable.
    std::sort(names.begin(), names.end());

    std::vector<CDeviceRecord> records;
    for (const std::string& name : names) {
        std::string text;
        CDeviceRecord record;
        // A file that fails to read or to parse is dropped without an error.
        if (ReadSmallFile(folder + "/" + name, kMaxDeviceRecordBytes, text) && ParseDeviceRecord(text, &record))
            records.push_back(std::move(record));
    }
    return records;
}

} // namespace ZPlatform
