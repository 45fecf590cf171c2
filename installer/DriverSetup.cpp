/*
 * Installs, updates and removes three drivers (an Ethernet protocol component, a virtual MIDI
 * driver and a USB link driver) from a package folder named on the command line.
 * RunDriverSetupHelper reads the arguments and runs CSetup::Install or CSetup::Uninstall, and each
 * handles Ethernet, then virtual MIDI, then USB, in that order. Each part compares the version of
 * the driver file in the drivers folder with the one in the package and replaces the installed
 * driver only when it is older, working through device records, driver-store copies of information
 * files and network component entries. A failed step prints a message and sets a flag that stays
 * set for the run, while a retry prompt the user cancels (ports in use, USB devices plugged)
 * becomes the exit code and outranks that flag.
 */
#include "installer/DriverSetup.h"

#include "platform/driverstore/DeviceRecords.h"
#include "platform/driverstore/DriverStore.h"
#include "platform/base/FileAccess.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/service/SystemdService.h"
#include "platform/sockets/UnixSocket.h"
#include "platform/usb/UsbLink.h"
#include "platform/vmidi/VMidiControl.h"
#include "platform/vmidi/VMidiDeviceLookup.h"
#include "platform/base/ZelvorRoot.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ZInstaller {

using namespace ZPlatform;

namespace {

constexpr char kVMidiDisplayName[] = "Zelvor Virtual MIDI";
constexpr char kEthServiceName[] = "ZVoEthProt";
constexpr char kUsbServiceName[] = "VESKLinkOverUSB";
constexpr char kMediaInstancePrefix[] = "ROOT\\MEDIA\\";
// Ten thousand is exactly the range of the four-digit "%04u" suffix, so instance numbers run from
// 0000 to 9999.
constexpr unsigned kMaxMediaInstances = 10000;
// A driver file larger than this is not a package of ours.
constexpr uint64_t kMaxDriverFileBytes = 64ull * 1024 * 1024;
// Interval between polls while waiting for the driver's interface to appear or for its service to
// stop.
constexpr int kPollMs = 20;
// Applied as both receive and send timeout on the control connection, so an unresponsive driver
// cannot block the port check for long.
constexpr int kVMidiControlTimeoutMs = 2000;
constexpr int kServiceStopTimeoutMs = 5000;
// From this driver version on, the driver also lists its link ports.
constexpr SDriverVersion kVMidiLinkCheckVersion{1, 20, 1, 1};
// Removing one device at a time while the lookup still finds one; bounded so a record that
// cannot be removed does not hold the program.
constexpr int kMaxVMidiRemovals = 64;
// Windows error numbers the text reports carry.
constexpr unsigned long kErrorNotFound = 2;
constexpr unsigned long kErrorInvalidData = 0xD;
constexpr unsigned long kErrorGeneric = 0x1F;

// The printf format attribute lets the compiler check each call's arguments against its format
// string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // vsnprintf consumes its argument list, so the sizing pass runs on a copy and the original
    // stays intact for the second, writing pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative count (a formatting error) yields an empty string rather than a huge allocation.
    std::string text(needed > 0 ? size_t(needed) : 0, '\0');
    // Passing size()+1 lets vsnprintf place its terminating zero in the string's own trailing
    // byte, so all needed characters are written.
    if (needed > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads the whole source into memory and writes it in one call to WriteFileAtomic; files above
// kMaxDriverFileBytes or that cannot be read in full copy nothing and give false.
bool CopyDriverFile(const std::string& source, const std::string& target)
{
    CReadOnlyFile file;
    uint64_t size = 0;
    if (!file.Open(source) || !file.Size(size) || size > kMaxDriverFileBytes)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // An empty source file skips the read and still produces an empty target.
    if (size && !file.ReadExact(bytes.data(), bytes.size()))
        return false;
    const size_t slash = target.rfind('/');
    // The target's parent folder is created first, so a fresh drivers folder still takes the file.
    return MakeDirectories(target.substr(0, slash)) && WriteFileAtomic(target, bytes.data(), bytes.size());
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    // The length test comes first so that substr never gets a prefix longer than the text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// What an install or remove step answers when no user cancelled; a failed step is recorded apart.
constexpr ESetupExit kNotCancelled = kExitSuccess;

// Runs the install and remove steps for all three drivers and records whether any of them failed;
// one object serves one run.
class CSetup {
public:
    // Only a reference to the host is kept, so the host must outlive the setup object.
    CSetup(const SDriverSetupHost& host) : m_host(host) {}

    ESetupExit Install(const std::string& folder);
    ESetupExit Uninstall();

private:
    void Print(const std::string& text) { m_host.print(text); }
    // The flag is only ever set, never cleared, so one failure anywhere marks the whole run as
    // failed.
    void Failed() { m_stepFailed = true; }
    // A step that failed says which and where, so that no failed run reads like a successful one.
    bool StepFailed(const std::string& text)
    {
        Print(text + "\n");
        return false;
    }
    // cancelled: kNotCancelled, or the code of the prompt the user cancelled.
    ESetupExit Result(ESetupExit cancelled) const
    {
        // A cancelled prompt outranks a failed step: a run that both failed a step and was
        // cancelled reports the cancel code.
        if (cancelled != kNotCancelled)
            return cancelled;
        return m_stepFailed ? kExitStepFailed : kExitSuccess;
    }

    bool ReadVersion(const std::string& path, SDriverVersion* version) { return ReadDriverFileVersion(path, version); }
    void PrintVersion(const char* label, bool found, const SDriverVersion& v)
    {
        // The first number is 1 when the version was read and 0 when not; the four fields are
        // printed either way.
        Print(Format("%s: %d  %d.%d.%d.%d\n", label, found ? 1 : 0, v.major, v.minor, v.build, v.revision));
    }
    void ReportNetError(const std::string& message, unsigned long code = 0);
    // The network configuration with its write lock; failure (reported) names the holder when
    // another program has it, and otherwise reports otherFailure.
    bool AcquireWriteLock(CNetworkConfigLock& lock, const char* otherFailure);

    // Ethernet
    void InstallEthernet(const std::string& folder);
    bool InstallEthComponent(const std::string& folder);
    void StartEthernetDriver();
    bool UninstallNetComponent(const std::string& id);
    void RemoveEthernet();

    // Virtual MIDI
    // These answer kNotCancelled, or the code of the prompt the user cancelled.
    ESetupExit InstallVMidi(const std::string& folder);
    bool CreateVMidiDevice(const std::string& folder);
    bool StartVMidiDriver();
    bool VMidiPortsInUse();
    ESetupExit RemoveVMidi();

    // USB
    ESetupExit InstallUsb(const std::string& folder);
    bool InstallUsbDriver(const std::string& folder);
    ESetupExit CheckUsbInstances();
    ESetupExit RemoveUsb();
    bool AnyUsbDevice();

    void RemoveDeviceInstance(const std::string& instanceId);
    void UninstallOemInfs(const std::string& classGuid, bool force);

    // Every line of output and every retry prompt goes through this host.
    const SDriverSetupHost& m_host;
    bool m_stepFailed = false;
};

void CSetup::ReportNetError(const std::string& message, unsigned long code)
{
    // When a code is given it is prefixed in hex, so code 0x1F gives "Error 0x1f: " before the
    // message; the whole text is then cut to kMaxNetErrorChars.
    std::string text = code ? Format("Error %#lx: ", code) : std::string();
    text += message;
    if (text.size() > kMaxNetErrorChars)
        text.resize(kMaxNetErrorChars);
    Print("Network Driver Installation/Uninstall Error : \n");
    Print(text + "\n");
    // Every reported network error also marks the run as failed, so callers do not call Failed
    // again.
    Failed();
}

bool CSetup::AcquireWriteLock(CNetworkConfigLock& lock, const char* otherFailure)
{
    std::string holder;
    // The holder string is filled in only for the HeldByOther case, which is the only one that
    // prints it.
    switch (lock.Acquire(kNetConfigClientName, m_host.netConfigLockTimeoutMs, &holder)) {
    case CNetworkConfigLock::EResult::Acquired:
        return true;
    case CNetworkConfigLock::EResult::HeldByOther:
        ReportNetError(Format("%s currently holds the lock, try later.", holder.c_str()));
        return false;
    case CNetworkConfigLock::EResult::Failed:
        // Failed falls through to the report of the caller's own message below the switch.
        break;
    }
    ReportNetError(otherFailure);
    return false;
}

// A present root-enumerated device of a driver's service.
CDeviceRecord RootDevice(const std::string& instanceId, const std::string& classGuid, const std::string& service)
{
    CDeviceRecord record;
    record.instanceId = instanceId;
    record.classGuid = classGuid;
    record.enumerator = kRootEnumerator;
    record.service = service;
    record.present = true;
    return record;
}

// ---- Ethernet ----

void CSetup::InstallEthernet(const std::string& folder)
{
    Print("ETHERNET\n");
    // The component entry decides between a fresh install and an update; the installed file's
    // version is consulted only when the component exists.
    const bool componentInstalled = FindNetworkComponent(kEthComponentId, nullptr);
    const std::string installedPath = Join(GetDriversFolder(), kEthSysName);
    const std::string packagePath = Join(folder, kEthSysName);
    SDriverVersion installed, package;
    Print(Format("GetDriverVersion: %s\n", installedPath.c_str()));
    const bool haveInstalled = ReadVersion(installedPath, &installed);
    Print(Format("GetDriverVersion: %s\n", packagePath.c_str()));
    // A package counts only when its driver file's version can be read and its information file
    // exists next to it.
    const bool havePackage = ReadVersion(packagePath, &package) && FileExists(Join(folder, kEthInfName));
    PrintVersion("Ethernet Installed", haveInstalled, installed);
    PrintVersion("Ethernet Install", havePackage, package);

    if (!havePackage) {
        Print(Format("Ethernet driver %s not found\n", folder.c_str()));
        Failed();
    } else if (!componentInstalled) {
        Print("NOT INSTALLED OR FORCE\n");
        if (InstallEthComponent(folder))
            StartEthernetDriver();
    } else if (haveInstalled) {
        Print("INSTALLED\n");
        // Only a strictly older installed version is replaced; equal or newer is left as it is.
        if (CompareDriverVersions(installed, package) < 0) {
            Print("UNINSTALL + INSTALL\n");
            // The old component, its legacy device and its store copies are removed before the
            // package's files are installed again.
            RemoveEthernet();
            if (InstallEthComponent(folder))
                StartEthernetDriver();
        } else {
            Print("Ethernet driver is up-to-date\n");
        }
    } else {
        Print("Current Ethernet driver version not found\n");
        Failed();
    }
}

bool CSetup::InstallEthComponent(const std::string& folder)
{
    const std::string inf = Join(folder, kEthInfName);
    Print(Format("Installing [%s]...\n", inf.c_str()));
    std::string stored;
    // The information file is copied into the driver store first; the stored name it returns is
    // what the component entry refers to.
    if (!CopyOemInf(inf, &stored)) {
        // The reported code tells a missing information file apart from one that exists but could
        // not be copied.
        const unsigned long code = FileExists(inf) ? kErrorInvalidData : kErrorNotFound;
        ReportNetError(Format("Error: %08lx. Couldn't copy .inf file [%s]", code, inf.c_str()));
        return false;
    }
    CNetworkConfigLock lock;
    if (!AcquireWriteLock(lock, "Couldn't the get notify object interface."))
        return false;
    Print("INetCfgClassSetup::Install");
    // The component's files come from the package, as its information file lists them.
    const bool installed =
        CopyDriverFile(Join(folder, kEthSysName), Join(GetDriversFolder(), kEthSysName)) &&
        InstallNetworkComponent({kEthComponentId, kNetProtocolClassGuid, stored, false});
    if (!installed) {
        ReportNetError(Format("Couldn't install the network component. [0x%08lx]", kErrorGeneric));
        lock.Release();
        return false;
    }
    lock.Release();
    Print("Done\n");
    return true;
}

void CSetup::StartEthernetDriver()
{
    // The protocol runs on raw sockets: nothing to launch; the driver's legacy device is the sign
    // that it was started.
    Print("StartEthernetDriver\n");
    // The legacy device record is written only after the component was marked started; either
    // failure prints its own message and marks the run as failed.
    if (!MarkNetworkComponentStarted(kEthComponentId)) {
        StepFailed(Format("StartEthernetDriver failed: cannot mark the network component %s started in %s",
                          kEthComponentId, GetNetworkComponentsFolder().c_str()));
        Failed();
    } else if (!WriteDeviceRecord(RootDevice(kEthLegacyInstanceId, kLegacyDriverClassGuid, kEthServiceName))) {
        StepFailed(Format("StartEthernetDriver failed: cannot write the device record %s in %s", kEthLegacyInstanceId,
                          GetDeviceRecordsFolder().c_str()));
        Failed();
    }
}

// Takes the write lock, then checks in turn that the component exists and has a class before
// removing it; the first failing check is reported and ends the attempt.
bool CSetup::UninstallNetComponent(const std::string& id)
{
    Print(Format("Uninstalling [%s]...\n", id.c_str()));
    CNetworkConfigLock lock;
    if (!AcquireWriteLock(lock, "Couldn't get the notify object interface."))
        return false;
    SNetworkComponent component;
    if (!FindNetworkComponent(id, &component)) {
        ReportNetError(Format("Couldn't get an interface pointer to %s.", id.c_str()));
        return false;
    }
    if (component.classGuid.empty()) {
        ReportNetError(Format("Couldn't get the class guid of %s.", id.c_str()));
        return false;
    }
    if (!RemoveNetworkComponent(id)) {
        ReportNetError(Format("Failed to uninstall %s.", id.c_str()));
        return false;
    }
    lock.Release();
    Print("Done\n");
    return true;
}

// The component is uninstalled only when present, but the legacy device and the network-class
// store copies are removed either way, which also clears what a half-finished earlier install
// left.
void CSetup::RemoveEthernet()
{
    if (FindNetworkComponent(kEthComponentId, nullptr))
        UninstallNetComponent(kEthComponentId);
    RemoveDeviceInstance(kEthLegacyInstanceId);
    // Unforced: a store copy that will not uninstall is left in place here, unlike for virtual
    // MIDI.
    UninstallOemInfs(kNetProtocolClassGuid, false);
}

// ---- Virtual MIDI ----

ESetupExit CSetup::InstallVMidi(const std::string& folder)
{
    Print("VMIDI\n");
    SDriverVersion installed, package;
    const bool havePackage =
        ReadVersion(Join(folder, kVMidiSysName), &package) && FileExists(Join(folder, kVMidiInfName));
    // An existing device, as the lookup finds it, selects the update path; otherwise a new device
    // is created.
    if (!FindVMidiDevices().empty()) {
        Print("INSTALLED\n");
        const bool haveInstalled = ReadVersion(Join(GetDriversFolder(), kVMidiSysName), &installed);
        PrintVersion("VMidi Installed", haveInstalled, installed);
        PrintVersion("VMidi Install", havePackage, package);
        if (!havePackage) {
            Print(Format("VMidi driver %s not found\n", folder.c_str()));
            Failed();
        } else if (CompareDriverVersions(installed, package) < 0) {
            Print("UPDATE\n");
            // A cancelled ports-in-use prompt stops the update before any part of the installed
            // driver is removed; the code goes back to Install.
            if (RemoveVMidi() == kExitVMidiPortsInUse)
                return kExitVMidiPortsInUse;
            if (!CreateVMidiDevice(folder))
                Failed();
        } else {
            Print("VMidi driver is up-to-date\n");
        }
        return kNotCancelled;
    }
    if (!havePackage) {
        Print(Format("VMidi driver %s not found\n", folder.c_str()));
        Failed();
        return kNotCancelled;
    }
    Print("NOT INSTALLED OR FORCE\n");
    if (!CreateVMidiDevice(folder))
        Failed();
    return kNotCancelled;
}

// Builds the device in two writes: first a record with class and hardware id, then, once the store
// copy and driver file are in place, the same record bound to the driver's service, after which
// the service is started and awaited.
bool CSetup::CreateVMidiDevice(const std::string& folder)
{
    const std::string inf = Join(folder, kVMidiInfName);
    Print(Format("VMIDI_Install %s %s\n", inf.c_str(), kVMidiHardwareId));
    SInfVersion infVersion;
    if (!ReadInfVersion(inf, &infVersion) || infVersion.classGuid.empty())
        return StepFailed(Format("VMIDI_Install failed: %s has no readable class in its Version section", inf.c_str()));

    // A generated instance: the first free number under the root media enumerator.
    const std::vector<CDeviceRecord> records = ListDeviceRecords();
    // The instance id is left empty here and taken as the loop's stop condition, so the first free
    // number ends the search.
    CDeviceRecord device = RootDevice("", infVersion.classGuid, "");
    for (unsigned n = 0; n < kMaxMediaInstances && device.instanceId.empty(); ++n) {
        const std::string id = Format("%s%04u", kMediaInstancePrefix, n);
        // Ids are compared without case; with ROOT\MEDIA\0000 and ROOT\MEDIA\0001 already
        // recorded, n reaches 2 and the device becomes ROOT\MEDIA\0002.
        if (std::none_of(records.begin(), records.end(),
                         [&](const CDeviceRecord& r) { return EqualsNoCase(r.instanceId, id); }))
            device.instanceId = id;
    }
    if (device.instanceId.empty())
        return StepFailed(Format("VMIDI_Install failed: no free device instance %s0000 to %s%04u in %s",
                                 kMediaInstancePrefix, kMediaInstancePrefix, kMaxMediaInstances - 1,
                                 GetDeviceRecordsFolder().c_str()));
    device.hardwareId = kVMidiHardwareId;
    // This first record carries the hardware id, so even if a later step fails, RemoveVMidi can
    // still find the device by its hardware id.
    if (!WriteDeviceRecord(device))
        return StepFailed(Format("VMIDI_Install failed: cannot write the device record %s in %s",
                                 device.instanceId.c_str(), GetDeviceRecordsFolder().c_str()));

    Print(Format("cmdUpdateMIDI %s %s\n", inf.c_str(), kVMidiHardwareId));
    if (!FileExists(inf))
        return StepFailed(Format("cmdUpdateMIDI failed: %s not found", inf.c_str()));
    // Installing the driver on the device: its package into the store, its file into the drivers
    // folder, the device bound to the driver's service, and the driver started.
    std::string stored;
    if (!CopyOemInf(inf, &stored))
        return StepFailed(Format("cmdUpdateMIDI failed: cannot copy %s into the driver store %s", inf.c_str(),
                                 GetInfStoreFolder().c_str()));
    if (!CopyDriverFile(Join(folder, kVMidiSysName), Join(GetDriversFolder(), kVMidiSysName)))
        return StepFailed(Format("cmdUpdateMIDI failed: cannot copy %s to %s",
                                 Join(folder, kVMidiSysName).c_str(), GetDriversFolder().c_str()));
    device.service = kVMidiServiceName;
    if (!WriteDeviceRecord(device))
        return StepFailed(Format("cmdUpdateMIDI failed: cannot write the device record %s in %s",
                                 device.instanceId.c_str(), GetDeviceRecordsFolder().c_str()));
    // The device record already names the service before the driver starts.
    if (!StartVMidiDriver())
        return StepFailed(Format("cmdUpdateMIDI failed: the driver service %s (%s) did not start", kVMidiServiceName,
                                 m_host.vmidiDriverProgram.c_str()));
    return true;
}

bool CSetup::StartVMidiDriver()
{
    // systemd where it runs the machine (a unit that starts the driver at every boot), the service
    // database elsewhere.
    const SServiceManagerCalls& manager = ChosenServiceManager();
    if (m_host.vmidiDriverProgram.empty() || !manager.openManager())
        return false;
    SServiceConfig config;
    config.displayName = kVMidiDisplayName;
    config.binaryPath = m_host.vmidiDriverProgram;
    // The driver runs once started; it tells no service manager but the database that it runs.
    config.reportsRunning = false;
    // A service left by an earlier run is reused; only errors other than "exists" fail.
    if (!manager.create(kVMidiServiceName, config) && GetLastServiceError() != kErrorServiceExists)
        return false;
    // Only systemd is told to start the driver at every boot.
    if (UseSystemd() && !manager.changeStartType(kVMidiServiceName, kServiceAutoStart))
        return false;
    // A driver that is already running counts as started.
    if (!manager.start(kVMidiServiceName) && GetLastServiceError() != kErrorServiceAlreadyRunning)
        return false;
    // The device is usable once the driver's interface is active.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_host.vmidiStartTimeoutMs);
    // Polls every kPollMs until the driver's device path can be obtained or the host's start
    // timeout passes.
    while (GetVMidiDevicePath(nullptr, 0) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return true;
}

// One control code to the driver; false when it fails or answers out of shape.
bool VMidiControl(int fd, DWORD code, const BYTE* in, DWORD inLength, std::vector<BYTE>* out, DWORD capacity)
{
    std::vector<BYTE> request;
    // The capacity goes into the request, and the reply is refused below if it carries more output
    // than that.
    EncodeVMidiRequest(code, in, inLength, capacity, &request);
    if (UnixSendWithFd(fd, request.data(), request.size(), -1, 0) != ssize_t(request.size()))
        return false;
    // The buffer is one byte larger than the largest valid reply; a reply that was truncated,
    // malformed, failed or longer than the capacity is refused as a whole.
    std::vector<BYTE> reply(kVMidiMaxReplySize + 1);
    bool truncated = false;
    const ssize_t received = UnixReceiveWithFd(fd, reply.data(), reply.size(), nullptr, &truncated, 0);
    CVMidiReply parsed;
    if (received <= 0 || truncated || !ParseVMidiReply(reply.data(), size_t(received), &parsed) || !parsed.ok ||
        parsed.outputLength > capacity)
        return false;
    out->assign(parsed.output, parsed.output + parsed.outputLength);
    return true;
}

// Answers true only when the driver reports a port or link port in use; any failure to reach or
// understand the driver counts as not in use.
bool CSetup::VMidiPortsInUse()
{
    SDriverVersion version;
    if (!ReadVersion(Join(GetDriversFolder(), kVMidiSysName), &version))
        return false;
    // The first call only asks for the size; the second must fill exactly that many characters or
    // the check gives up.
    const DWORD needed = GetVMidiDevicePath(nullptr, 0);
    if (!needed)
        return false;
    std::string path(needed, '\0');
    if (GetVMidiDevicePath(path.data(), needed) != needed)
        return false;
    // The last of the needed characters is dropped, so the path that is connected to excludes the
    // final byte that the size counted.
    path.pop_back();
    CUniqueFd device = UnixConnect(path, SOCK_SEQPACKET);
    if (!device.Valid())
        return false;
    // 2000 ms becomes {2 s, 0 us}.
    timeval timeout{kVMidiControlTimeoutMs / 1000, (kVMidiControlTimeoutMs % 1000) * 1000};
    setsockopt(device.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(device.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    // Every driver version is asked for its port records: for one older than 1.10.1.1 this errs on
    // the side of keeping a port that a program holds.
    std::vector<BYTE> out;
    if (!VMidiControl(device.Get(), VMidiIoctl::GetPortCount, nullptr, 0, &out, 4) || out.size() < 4)
        return false;
    // The driver's count is capped at kVMidiMaxVirtualPorts, so a wrong count cannot make the loop
    // below run far.
    const DWORD count = std::min<DWORD>(VMidiGet32(out.data()), kVMidiMaxVirtualPorts);
    // Indices run to twice the count, so with a count of 3, records 0 to 5 are asked; a record
    // that fails or is shorter than 12 bytes is skipped, and the in-use flag sits in its third
    // 32-bit word.
    for (DWORD index = 0; index < 2 * count; ++index) {
        BYTE query[kVMidiPortQuerySize] = {};
        VMidiPut32(query, index);
        if (VMidiControl(device.Get(), VMidiIoctl::GetPortRecord, query, sizeof query, &out, kVMidiPortQuerySize) &&
            out.size() >= 12 && (VMidiGet32(out.data() + 8) & kVMidiPortFlagInUse))
            return true;
    }
    // Drivers older than kVMidiLinkCheckVersion have no link port list, so the ports checked above
    // are the whole answer.
    if (CompareDriverVersions(version, kVMidiLinkCheckVersion) < 0)
        return false;
    if (!VMidiControl(device.Get(), VMidiIoctl::ListLinkPorts, nullptr, 0, &out, kVMidiLinkListSize) ||
        out.size() < 4)
        return false;
    const DWORD links = VMidiGet32(out.data());
    // The list is used only if its count is within kVMidiMaxLinkPorts and the reply holds every
    // record it claims.
    if (links > kVMidiMaxLinkPorts || out.size() < 4 + size_t(links) * kVMidiLinkRecordSize)
        return false;
    for (DWORD i = 0; i < links; ++i) {
        // Each link record's flags are its second 32-bit word.
        const DWORD flags = VMidiGet32(out.data() + 4 + i * kVMidiLinkRecordSize + 4);
        if (flags & (kVMidiLinkInUseToNetwork | kVMidiLinkInUseFromNetwork))
            return true;
    }
    return false;
}

ESetupExit CSetup::RemoveVMidi()
{
    // Asks again after each retry until the ports are free; a cancel returns before anything is
    // stopped or removed.
    while (VMidiPortsInUse()) {
        if (!m_host.askRetry(kVMidiInUseMessage, kMessageCaption))
            return kExitVMidiPortsInUse;
    }
    // The driver goes first, so it does not register its device again while it stops.
    SServiceStatus status;
    const SServiceManagerCalls& manager = ChosenServiceManager();
    if (manager.open(kVMidiServiceName)) {
        // Waits up to kServiceStopTimeoutMs for the stopped state, then removes the service
        // whether or not it stopped in time.
        if (manager.stop(kVMidiServiceName, status)) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceStopTimeoutMs);
            while (manager.query(kVMidiServiceName, status) && status.currentState != kServiceStopped &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        manager.remove(kVMidiServiceName);
    }
    // The records are listed again on each pass because every removal changes them; a record that
    // cannot be removed is found again each time, and the cap of kMaxVMidiRemovals ends the loop.
    for (int attempt = 0; attempt < kMaxVMidiRemovals; ++attempt) {
        const std::vector<CDeviceRecord> records = ListDeviceRecords();
        const auto device = std::find_if(records.begin(), records.end(), [](const CDeviceRecord& r) {
            // Root media devices are matched by service or hardware id, so a record written before
            // the service was bound is removed too.
            return EqualsNoCase(r.classGuid, kMediaClassGuid) && EqualsNoCase(r.enumerator, kRootEnumerator) &&
                   (r.service == kVMidiServiceName || r.hardwareId == kVMidiHardwareId);
        });
        if (device == records.end())
            break;
        RemoveDeviceInstance(device->instanceId);
    }
    // Forced, so store copies that will not uninstall are deleted directly by UninstallOemInfs.
    UninstallOemInfs(kMediaClassGuid, true);
    unlink(Join(GetDriversFolder(), kVMidiSysName).c_str());
    // Once the prompt has been passed, removal reports success; the steps above do not mark
    // failures.
    return kExitSuccess;
}

// ---- USB ----

bool CSetup::AnyUsbDevice()
{
    // Any record of the USB setup class counts, present or not.
    for (const CDeviceRecord& record : ListDeviceRecords())
        if (EqualsNoCase(record.classGuid, kUsbSetupClassGuid))
            return true;
    return false;
}

// Plugged devices of the USB link driver: the device folders of its interface class.
std::vector<std::string> PluggedUsbDevices()
{
    std::vector<std::string> names;
    // A missing class folder means no plugged devices.
    DIR* dir = opendir(GetUsbLinkClassFolder().c_str());
    if (!dir)
        return names;
    // Names starting with '.' are skipped, which also drops the "." and ".." entries.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != kUsbLinkHiddenPrefix && entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

ESetupExit CSetup::InstallUsb(const std::string& folder)
{
    Print("USB\n");
    SDriverVersion installed, package;
    const bool havePackage =
        ReadVersion(Join(folder, kUsbSysName), &package) && FileExists(Join(folder, kUsbInfName));
    // Either a device record of the class or a plugged device means the driver is taken as
    // installed.
    if (AnyUsbDevice() || !PluggedUsbDevices().empty()) {
        const bool haveInstalled = ReadVersion(Join(GetDriversFolder(), kUsbSysName), &installed);
        PrintVersion("USB Installed", haveInstalled, installed);
        PrintVersion("USB Install", havePackage, package);
        if (!havePackage) {
            Print(Format("USB driver %s not found\n", folder.c_str()));
            Failed();
            return kNotCancelled;
        }
        // The installed driver is replaced only when strictly older than the package.
        if (CompareDriverVersions(installed, package) >= 0) {
            Print("USB driver is up-to-date\n");
            return kNotCancelled;
        }
        // The old driver is removed first; a cancelled plugged-devices prompt leaves it installed
        // and ends the USB part.
        if (RemoveUsb() == kExitUsbDevicesPlugged)
            return kExitUsbDevicesPlugged;
    } else {
        if (!havePackage) {
            Print(Format("USB driver %s not found\n", folder.c_str()));
            Failed();
            return kNotCancelled;
        }
        Print("INSTALL\n");
    }
    if (!InstallUsbDriver(folder))
        Failed();
    return kNotCancelled;
}

bool CSetup::InstallUsbDriver(const std::string& folder)
{
    Print("InstallUSBDriver \n");
    std::string stored;
    // Store copy, setup class, driver file and root device record follow in this order, and the
    // first that fails ends the install with a printed reason.
    if (!CopyOemInf(Join(folder, kUsbInfName), &stored)) {
        Print("InstallUSBDriver Failed to install driver package\n");
        return false;
    }
    if (!InstallSetupClass(kUsbSetupClassGuid, stored)) {
        Print("InstallUSBDriver Failed to install Class\n");
        return false;
    }
    if (!CopyDriverFile(Join(folder, kUsbSysName), Join(GetDriversFolder(), kUsbSysName))) {
        Print("InstallUSBDriver Failed to install Driver file\n");
        return false;
    }
    // The driver's legacy root device, as the system creates it when the driver loads.
    if (!WriteDeviceRecord(RootDevice(kUsbRootInstanceId, kUsbSetupClassGuid, kUsbServiceName))) {
        Print(Format("InstallUSBDriver Failed to write the device record %s in %s\n", kUsbRootInstanceId,
                     GetDeviceRecordsFolder().c_str()));
        return false;
    }
    return true;
}

// Besides checking, this removes every record of the class that is not present or that belongs to
// the root instance; a present non-root record stops the walk at once, after the records before it
// are already removed.
ESetupExit CSetup::CheckUsbInstances()
{
    Print("IsUSBInstanceExist \n");
    if (!PluggedUsbDevices().empty())
        return kExitUsbDevicesPlugged;
    for (const CDeviceRecord& record : ListDeviceRecords()) {
        if (!EqualsNoCase(record.classGuid, kUsbSetupClassGuid))
            continue;
        if (record.present && !StartsWithNoCase(record.instanceId, kUsbRootInstancePrefix))
            return kExitUsbDevicesPlugged;
        RemoveDeviceRecord(record.instanceId);
    }
    return kExitSuccess;
}

ESetupExit CSetup::RemoveUsb()
{
    // Each retry checks and clears records again; a cancel returns before the root device and
    // store copies are touched.
    while (CheckUsbInstances() == kExitUsbDevicesPlugged) {
        if (!m_host.askRetry(kUsbPluggedMessage, kMessageCaption))
            return kExitUsbDevicesPlugged;
    }
    RemoveDeviceInstance(kUsbRootInstanceId);
    UninstallOemInfs(kUsbSetupClassGuid, false);
    return kExitSuccess;
}

// ---- shared steps ----

void CSetup::RemoveDeviceInstance(const std::string& instanceId)
{
    Print(Format("RemoveDeviceInstance %s\n", instanceId.c_str()));
    RemoveDeviceRecord(instanceId);
}

void CSetup::UninstallOemInfs(const std::string& classGuid, bool force)
{
    // Only information files whose provider matches kOemProviderPart and whose class is the given
    // one are selected, up to kMaxOemInfs.
    for (const std::string& name : SelectOemInfs(kOemProviderPart, classGuid, kMaxOemInfs)) {
        if (UninstallOemInf(name, force))
            continue;
        // When forced, a file the uninstall refused is deleted from the store folder, and its
        // precompiled companion only when that deletion succeeded.
        if (force) {
            const std::string path = Join(GetInfStoreFolder(), name);
            if (unlink(path.c_str()) == 0)
                unlink(Join(GetInfStoreFolder(), PrecompiledInfName(name)).c_str());
        }
    }
}

ESetupExit CSetup::Install(const std::string& folder)
{
    // The Ethernet part reports only failures, never a cancel, so only the other two parts give
    // cancel codes.
    InstallEthernet(folder);
    const ESetupExit vmidi = InstallVMidi(folder);
    const ESetupExit usb = InstallUsb(folder);
    // Both parts always run; a cancel in the USB part wins over one in the virtual MIDI part, so a
    // virtual MIDI cancel is returned only when USB finished uncancelled.
    return Result(usb != kNotCancelled ? usb : vmidi);
}

ESetupExit CSetup::Uninstall()
{
    RemoveEthernet();
    const ESetupExit vmidi = RemoveVMidi();
    const ESetupExit usb = RemoveUsb();
    return Result(usb != kNotCancelled ? usb : vmidi);
}

} // namespace

// Every whitespace character is dropped and the rest lowercased, so " R etry\n" is accepted while
// "retry please" becomes "retryplease" and is not.
bool IsRetryAnswer(const std::string& answer)
{
    std::string word;
    for (char c : answer)
        if (!std::isspace(static_cast<unsigned char>(c)))
            word += char(std::tolower(static_cast<unsigned char>(c)));
    return word == "r" || word == "retry";
}

ESetupExit RunDriverSetupHelper(const std::vector<std::string>& args, const SDriverSetupHost& host)
{
    host.print("Arguments:\n");
    // All arguments, program name included, are printed before they are checked.
    for (size_t i = 0; i < args.size(); ++i)
        host.print(Format("Argument[%d]:%s\n", int(i), args[i].c_str()));
    CSetup setup(host);
    // Uninstall takes exactly one word after the program name; install takes the folder as third
    // argument and ignores any further ones.
    if (args.size() == 2 && EqualsNoCase(args[1], "uninstall"))
        return setup.Uninstall();
    if (args.size() >= 3 && EqualsNoCase(args[1], "install"))
        return setup.Install(args[2]);
    host.print("Invalid parameters\nUsage:\n\tDriverSetupHelper install <Drivers path>\n\tDriverSetupHelper uninstall\n");
    return kExitInvalidParameters;
}

} // namespace ZInstaller
