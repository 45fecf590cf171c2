/*
 * Keeps the driver store as plain files under the sysroot folder: stored INF copies, setup
 * classes, network components, driver version headers and the network configuration lock.
 * ListStoredInfs collects the oemN.inf copies sorted by N, and both CopyOemInf (reuse and lowest
 * free number) and SelectOemInfs depend on that order. Every path is rebuilt from ZELVOR_ROOT on
 * each call, and GUIDs and component identifiers pass IsSafeName before they become file names.
 * CNetworkConfigLock keeps an exclusive flock on the lock file for as long as it holds that file's
 * descriptor open, and writes the holder's name into the file.
 */
#include "platform/driverstore/DriverStore.h"

#include "platform/driverstore/DeviceRecords.h"
#include "platform/base/FileAccess.h"
#include "platform/base/KeyValueFile.h"
#include "platform/base/ZelvorRoot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace ZPlatform {

namespace {

constexpr char kOemPrefix[] = "oem";
constexpr char kInfExtension[] = ".inf";
constexpr char kNetworkLockFileName[] = "lock";
// Acquire polls the non-blocking flock at this interval until its deadline.
constexpr int kLockRetryMs = 20;
// Lock holders and component files are tiny; anything larger is not ours.
constexpr size_t kMaxSmallFileBytes = 4096;

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* text)
{
    return ReadSmallFile(path, maxBytes, *text);
}

bool WriteText(const std::string& path, const std::string& text)
{
    return WriteFileAtomic(path, text.data(), text.size());
}

// Lines are already split on '\n', so only spaces, tabs and the '\r' of CRLF files are trimmed.
std::string Trim(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

// The number N of a stored name "oemN.inf" (any case); false for other names.
bool OemNumber(const std::string& name, unsigned* number)
{
    // The prefix is 3 characters and the extension 4, so the name must be longer than 7:
    // "OEM12.INF" gives digits "12" and number 12, while "oem.inf" fails. The six-digit cap keeps
    // stoul within unsigned.
    const size_t prefix = sizeof(kOemPrefix) - 1, ext = sizeof(kInfExtension) - 1;
    if (name.size() <= prefix + ext || !EqualsNoCase(name.substr(0, prefix), kOemPrefix) ||
        !EndsWithNoCase(name, kInfExtension))
        return false;
    const std::string digits = name.substr(prefix, name.size() - prefix - ext);
    if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return false;
    *number = unsigned(std::stoul(digits));
    return true;
}

struct SStoredInf {
    unsigned number;
    std::string name;
};

// A missing store folder gives an empty list; entries come back in ascending number order.
std::vector<SStoredInf> ListStoredInfs()
{
    std::vector<SStoredInf> result;
    DIR* dir = opendir(GetInfStoreFolder().c_str());
    if (!dir)
        return result;
    while (dirent* entry = readdir(dir)) {
        unsigned number = 0;
        if (OemNumber(entry->d_name, &number))
            result.push_back({number, entry->d_name});
    }
    closedir(dir);
    std::sort(result.begin(), result.end(),
              [](const SStoredInf& a, const SStoredInf& b) { return a.number < b.number; });
    return result;
}

// A GUID or component identifier becomes a file name: nothing that can leave the folder.
bool IsSafeName(const std::string& name)
{
    // Only letters, digits and "{}-_." pass, so no '/' can appear; "." and ".." are refused
    // because they name folders.
    if (name.empty() || name.size() > 128 || name == "." || name == "..")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '{' || c == '}' || c == '-' || c == '_' ||
               c == '.';
    });
}

// Unlike ParseDeviceRecord, unknown keys are ignored and "Started" is true only for "1"; success
// needs only an identifier.
bool ParseComponent(const std::string& text, SNetworkComponent* component)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    ParseKeyValueLines(text, pairs);
    for (const auto& [key, value] : pairs) {
        if (key == "Id")
            component->id = value;
        else if (key == "ClassGuid")
            component->classGuid = value;
        else if (key == "Inf")
            component->inf = value;
        else if (key == "Started")
            component->started = value == "1";
    }
    return !component->id.empty();
}

// Looks for the exact line "Inf=<name>\n" that InstallNetworkComponent writes, case-sensitively,
// in every file of the components folder whose name does not start with '.'. Files that cannot be
// read or exceed 4096 bytes are skipped.
bool AnyUserOfInf(const std::string& storedName)
{
    for (const std::string& path : {GetNetworkComponentsFolder()}) {
        DIR* dir = opendir(path.c_str());
        if (!dir)
            continue;
        bool used = false;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string text;
            if (!ReadWholeFile(path + "/" + entry->d_name, kMaxSmallFileBytes, &text))
                continue;
            if (text.find("Inf=" + storedName + "\n") != std::string::npos) {
                used = true;
                break;
            }
        }
        closedir(dir);
        if (used)
            return true;
    }
    return false;
}

} // namespace

// ---- version header ----

int CompareDriverVersions(const SDriverVersion& a, const SDriverVersion& b)
{
    const uint16_t left[] = {a.major, a.minor, a.build, a.revision};
    const uint16_t right[] = {b.major, b.minor, b.build, b.revision};
    for (int i = 0; i < 4; ++i)
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    return 0;
}

void EncodeDriverVersionHeader(const SDriverVersion& version, uint8_t out[kDriverVersionHeaderSize])
{
    std::memcpy(out, kDriverVersionMagic, 4);
    const uint16_t parts[] = {version.major, version.minor, version.build, version.revision};
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a part 0x1234 is stored as 0x34 then 0x12, filling bytes 4 to 11 after
        // the magic.
        out[4 + 2 * i] = uint8_t(parts[i]);
        out[5 + 2 * i] = uint8_t(parts[i] >> 8);
    }
}

bool ParseDriverVersionHeader(const uint8_t* bytes, size_t size, SDriverVersion* version)
{
    if (!bytes || size < kDriverVersionHeaderSize || std::memcmp(bytes, kDriverVersionMagic, 4) != 0)
        return false;
    // Only the first 12 bytes are read; anything after the header is ignored.
    auto part = [&](int i) { return uint16_t(bytes[4 + 2 * i] | bytes[5 + 2 * i] << 8); };
    *version = {part(0), part(1), part(2), part(3)};
    return true;
}

bool ReadDriverFileVersion(const std::string& path, SDriverVersion* version)
{
    CReadOnlyFile file;
    uint8_t header[kDriverVersionHeaderSize];
    // ReadExact must deliver all 12 bytes, so a shorter file answers false.
    return file.Open(path) && file.ReadExact(header, sizeof header) &&
           ParseDriverVersionHeader(header, sizeof header, version);
}

// ---- driver information files ----

bool ParseInfVersion(const std::string& text, SInfVersion* version)
{
    // The result is reset, so a missing key leaves an empty string. "found" turns true on any
    // [Version] header, even an empty one, and keys outside that section are skipped.
    bool inVersion = false, found = false;
    size_t pos = 0;
    *version = {};
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // After the last line pos passes text.size(), which ends the loop.
        pos = end + 1;
        // A ';' outside quotes starts a comment.
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            // Quotes toggle a flag so a ';' inside them survives: Provider = "a;b" ; note keeps
            // "a;b".
            if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == ';' && !quoted) {
                line.resize(i);
                break;
            }
        }
        line = Trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // "[ Version ]" also matches after trimming; any other header, or a '[' line without
            // ']', ends the Version section until another [Version] header appears.
            inVersion = close != std::string::npos && EqualsNoCase(Trim(line.substr(1, close - 1)), "Version");
            found = found || inVersion;
            continue;
        }
        if (!inVersion)
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        // Only one matching pair of outer quotes is removed; quotes inside the value remain.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (EqualsNoCase(key, "Provider"))
            version->provider = value;
        else if (EqualsNoCase(key, "ClassGUID"))
            version->classGuid = value;
    }
    return found;
}

bool ReadInfVersion(const std::string& path, SInfVersion* version)
{
    std::string text;
    return ReadWholeFile(path, kMaxInfBytes, &text) && ParseInfVersion(text, version);
}

// ---- folders ----

std::string GetSysrootFolder() { return GetZelvorRoot() + "/" + kSysrootFolderName; }
std::string GetWindowsFolder() { return GetSysrootFolder() + "/Windows"; }
std::string GetInfStoreFolder() { return GetWindowsFolder() + "/INF"; }
std::string GetDriversFolder() { return GetWindowsFolder() + "/System32/Drivers"; }
std::string GetSetupClassesFolder() { return GetSysrootFolder() + "/classes"; }
std::string GetNetworkComponentsFolder() { return GetSysrootFolder() + "/network/components"; }

// ---- the INF store ----

std::string PrecompiledInfName(const std::string& infName)
{
    std::string name = infName;
    const size_t dot = name.rfind('.');
    // "oem3.inf" becomes "oem3.pnf" and "OEM3.INF" becomes "OEM3.PNF"; a name without a dot or
    // ending in one comes back unchanged.
    if (dot != std::string::npos && dot + 1 < name.size())
        name[dot + 1] = std::isupper(static_cast<unsigned char>(name[dot + 1])) ? 'P' : 'p';
    return name;
}

bool CopyOemInf(const std::string& sourcePath, std::string* storedName)
{
    std::string text;
    SInfVersion version;
    // A source without a Version section is not copied at all.
    if (!ReadWholeFile(sourcePath, kMaxInfBytes, &text) || !ParseInfVersion(text, &version))
        return false;
    if (!MakeDirectories(GetInfStoreFolder()))
        return false;
    // The store is listed once; a stored file is reused only when its full text equals the source
    // byte for byte.
    const std::vector<SStoredInf> stored = ListStoredInfs();
    for (const SStoredInf& inf : stored) {
        std::string existing;
        if (ReadWholeFile(GetInfStoreFolder() + "/" + inf.name, kMaxInfBytes, &existing) && existing == text) {
            *storedName = inf.name;
            return true;
        }
    }
    unsigned number = 0;
    // Counts up from 0 along the sorted numbers and stops at the first gap: with 0, 1 and 3
    // stored, the new copy is oem2.inf; an empty store gives oem0.inf.
    for (const SStoredInf& inf : stored) {
        if (inf.number != number)
            break;
        ++number;
    }
    const std::string name = kOemPrefix + std::to_string(number) + kInfExtension;
    // The precompiled companion holds the parsed identity, so a store reader need not parse again.
    const std::string precompiled = "Provider=" + version.provider + "\nClassGUID=" + version.classGuid + "\n";
    if (!WriteText(GetInfStoreFolder() + "/" + name, text) ||
        !WriteText(GetInfStoreFolder() + "/" + PrecompiledInfName(name), precompiled))
        return false;
    *storedName = name;
    return true;
}

bool UninstallOemInf(const std::string& storedName, bool force)
{
    unsigned number = 0;
    // Only an oemN.inf name passes, so storedName cannot point outside the store folder.
    if (!OemNumber(storedName, &number))
        return false;
    const std::string path = GetInfStoreFolder() + "/" + storedName;
    if (access(path.c_str(), F_OK) != 0)
        return false;
    if (!force && AnyUserOfInf(storedName))
        return false;
    if (unlink(path.c_str()) != 0)
        return false;
    // The companion's removal is not checked; the stored file is already gone.
    unlink((GetInfStoreFolder() + "/" + PrecompiledInfName(storedName)).c_str());
    return true;
}

std::vector<std::string> SelectOemInfs(const std::string& providerPart, const std::string& classGuid,
                                       size_t maxCount)
{
    std::vector<std::string> result;
    // maxCount 0 gives an empty list. providerPart is a case-sensitive substring, so an empty one
    // matches every provider, and each stored file is parsed again rather than read from its
    // companion.
    for (const SStoredInf& inf : ListStoredInfs()) {
        if (result.size() >= maxCount)
            break;
        SInfVersion version;
        if (ReadInfVersion(GetInfStoreFolder() + "/" + inf.name, &version) &&
            version.provider.find(providerPart) != std::string::npos && EqualsNoCase(version.classGuid, classGuid))
            result.push_back(inf.name);
    }
    return result;
}

// ---- setup classes ----

bool InstallSetupClass(const std::string& classGuid, const std::string& storedInf)
{
    // One file per class, named by the GUID and holding ClassGuid and Inf lines; installing again
    // overwrites it. storedInf is written as given.
    return IsSafeName(classGuid) && MakeDirectories(GetSetupClassesFolder()) &&
           WriteText(GetSetupClassesFolder() + "/" + classGuid, "ClassGuid=" + classGuid + "\nInf=" + storedInf + "\n");
}

bool IsSetupClassInstalled(const std::string& classGuid)
{
    return IsSafeName(classGuid) && access((GetSetupClassesFolder() + "/" + classGuid).c_str(), F_OK) == 0;
}

bool RemoveSetupClass(const std::string& classGuid)
{
    if (!IsSafeName(classGuid))
        return false;
    const std::string path = GetSetupClassesFolder() + "/" + classGuid;
    // A class that is not installed counts as removed.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// ---- network components ----

bool FindNetworkComponent(const std::string& id, SNetworkComponent* component)
{
    std::string text;
    SNetworkComponent parsed;
    // component may be null to test only that a readable component with an identifier exists.
    if (!IsSafeName(id) || !ReadWholeFile(GetNetworkComponentsFolder() + "/" + id, kMaxSmallFileBytes, &text) ||
        !ParseComponent(text, &parsed))
        return false;
    if (component)
        *component = parsed;
    return true;
}

bool InstallNetworkComponent(const SNetworkComponent& component)
{
    if (!IsSafeName(component.id) || !MakeDirectories(GetNetworkComponentsFolder()))
        return false;
    // Writes "Inf=" followed by a newline as a whole line, which is what AnyUserOfInf searches
    // for.
    const std::string text = "Id=" + component.id + "\nClassGuid=" + component.classGuid + "\nInf=" + component.inf +
                             "\nStarted=" + (component.started ? "1" : "0") + "\n";
    return WriteText(GetNetworkComponentsFolder() + "/" + component.id, text);
}

bool RemoveNetworkComponent(const std::string& id)
{
    // Unlike RemoveSetupClass, a component that is already absent answers false.
    return IsSafeName(id) && unlink((GetNetworkComponentsFolder() + "/" + id).c_str()) == 0;
}

// Reads the file, sets the flag and rewrites the whole file through InstallNetworkComponent; the
// other fields go back as read.
bool MarkNetworkComponentStarted(const std::string& id)
{
    SNetworkComponent component;
    if (!FindNetworkComponent(id, &component))
        return false;
    component.started = true;
    return InstallNetworkComponent(component);
}

// Destroying the object closes the descriptor, which frees the lock at the end of its scope.
CNetworkConfigLock::~CNetworkConfigLock() { Release(); }

CNetworkConfigLock::EResult CNetworkConfigLock::Acquire(const std::string& clientName, int timeoutMs,
                                                        std::string* holder)
{
    // Drops any lock this object already holds, so calling Acquire twice never leaks a descriptor.
    Release();
    const std::string folder = GetSysrootFolder() + "/network";
    if (!MakeDirectories(folder))
        return EResult::Failed;
    const std::string path = folder + "/" + kNetworkLockFileName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return EResult::Failed;
    // A negative timeout counts as 0, so the loop makes one attempt and then gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            const bool held = errno == EWOULDBLOCK;
            if (held && holder) {
                char name[256] = {};
                // Reads at most 255 bytes of the holder's name from the start of the file; a read
                // of 0 or an error gives an empty name.
                const ssize_t got = pread(fd, name, sizeof name - 1, 0);
                holder->assign(name, got > 0 ? size_t(got) : 0);
            }
            close(fd);
            return held ? EResult::HeldByOther : EResult::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    // The holder's name is written into the locked file for the next one who asks.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, clientName.data(), clientName.size(), 0) != ssize_t(clientName.size())) {
        // Closing the descriptor also gives up the lock that was just taken, so a failed name
        // write leaves no holder.
        close(fd);
        return EResult::Failed;
    }
    // The open descriptor is the lock; Held() reports it until Release closes it.
    m_fd = fd;
    return EResult::Acquired;
}

void CNetworkConfigLock::Release()
{
    if (m_fd < 0)
        return;
    // The name is cleared while the lock is still held, before it is given up.
    if (ftruncate(m_fd, 0) != 0) {
        // The name stays behind but the lock is free; the next holder overwrites it.
    }
    flock(m_fd, LOCK_UN);
    close(m_fd);
    // Resetting to -1 makes a second Release do nothing and makes Held() false.
    m_fd = -1;
}

} // namespace ZPlatform
