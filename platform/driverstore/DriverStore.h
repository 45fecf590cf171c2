#pragma once
// The machine's driver store, under "$ZELVOR_ROOT/sysroot": what the driver installer changes when
// it installs, updates and removes the system's drivers.
//
//   sysroot/Windows/INF/oemN.inf       copies of driver information files, with their precompiled
//                                      companions oemN.pnf
//   sysroot/Windows/System32/Drivers/  installed driver files
//   sysroot/classes/<class GUID>       installed setup classes (the INF they came from)
//   sysroot/network/components/<id>    installed network components ("key=value" lines)
//   sysroot/network/lock               the network configuration's write lock, naming its holder
//
// Device instances are the device records of platform/driverstore/DeviceRecords.h.
//
// Driver files carry their version as a small fixed header: the magic "ZVDV" followed by the
// four 16-bit parts (major, minor, build, revision), little-endian.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ZPlatform {

constexpr char kSysrootFolderName[] = "sysroot";

// ---- version header ----
constexpr char kDriverVersionMagic[4] = {'Z', 'V', 'D', 'V'};
constexpr size_t kDriverVersionHeaderSize = 12;

struct SDriverVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// Part by part from major to revision: negative, 0 or positive.
int CompareDriverVersions(const SDriverVersion& a, const SDriverVersion& b);
void EncodeDriverVersionHeader(const SDriverVersion& version, uint8_t out[kDriverVersionHeaderSize]);
// False when fewer than kDriverVersionHeaderSize bytes are given or the magic differs.
bool ParseDriverVersionHeader(const uint8_t* bytes, size_t size, SDriverVersion* version);
// The version of a driver file; false when it cannot be read or carries no header.
bool ReadDriverFileVersion(const std::string& path, SDriverVersion* version);

// ---- driver information files ----
// A driver information file larger than this is not read.
constexpr size_t kMaxInfBytes = 256 * 1024;

struct SInfVersion {
    std::string provider;
    std::string classGuid;
};

// The "Provider" and "ClassGUID" values of the section "Version" (section and key names without
// regard to case; values without their quotes; ';' starts a comment). False when the text has no
// such section.
bool ParseInfVersion(const std::string& text, SInfVersion* version);
bool ReadInfVersion(const std::string& path, SInfVersion* version);

// ---- folders ----
std::string GetSysrootFolder();
std::string GetWindowsFolder();    // sysroot/Windows
std::string GetInfStoreFolder();   // sysroot/Windows/INF
std::string GetDriversFolder();    // sysroot/Windows/System32/Drivers
std::string GetSetupClassesFolder();
std::string GetNetworkComponentsFolder();

// ---- the INF store ----
// Copies an information file into the store. A file of the same bytes already there is reused;
// otherwise the copy takes the lowest free oemN number. Answers the store's name ("oem3.inf").
bool CopyOemInf(const std::string& sourcePath, std::string* storedName);
// Removes a stored file and its precompiled companion. Without force, a file that an installed
// network component still names is kept (false).
bool UninstallOemInf(const std::string& storedName, bool force);
// Stored files whose "Provider" contains providerPart and whose "ClassGUID" equals classGuid
// (without regard to case), in the order of their numbers, at most maxCount.
std::vector<std::string> SelectOemInfs(const std::string& providerPart, const std::string& classGuid,
                                       size_t maxCount);
// The precompiled companion's name: the extension's first letter changed to 'p'.
std::string PrecompiledInfName(const std::string& infName);

// ---- setup classes ----
bool InstallSetupClass(const std::string& classGuid, const std::string& storedInf);
bool IsSetupClassInstalled(const std::string& classGuid);
bool RemoveSetupClass(const std::string& classGuid);

// ---- network components ----
struct SNetworkComponent {
    std::string id;
    std::string classGuid;
    std::string inf;
    bool started = false;
};

bool FindNetworkComponent(const std::string& id, SNetworkComponent* component);

// The write lock of the network configuration. Acquire waits up to timeoutMs; while another
// holder has it, holder() names that holder.
class CNetworkConfigLock {
public:
    CNetworkConfigLock() = default;
    ~CNetworkConfigLock();
    CNetworkConfigLock(const CNetworkConfigLock&) = delete;
    CNetworkConfigLock& operator=(const CNetworkConfigLock&) = delete;

    enum class [[nodiscard]] EResult { Acquired, HeldByOther, Failed };
    EResult Acquire(const std::string& clientName, int timeoutMs, std::string* holder);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Changes under the write lock (the caller holds it).
bool InstallNetworkComponent(const SNetworkComponent& component);
bool RemoveNetworkComponent(const std::string& id);
bool MarkNetworkComponentStarted(const std::string& id);

} // namespace ZPlatform
