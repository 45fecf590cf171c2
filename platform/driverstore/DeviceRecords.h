#pragma once
// The machine's device records: what a driver registers about itself (its device instance, setup
// class, enumerator, service and device interfaces), one small text file per device instance under
// "$ZELVOR_ROOT/devices/records". Drivers write their record when they start; the driver installer
// registers and removes the same records. Lookups enumerate them as a device-information list.
//
// A record file holds "key=value" lines: InstanceId, ClassGuid, Enumerator, Service, HardwareId,
// Present (0/1) and any number of "Interface=<class guid>|<0/1 active>|<path>" lines.
#include <string>
#include <vector>

namespace ZPlatform {

constexpr char kDevicesFolderName[] = "devices";
constexpr char kDeviceRecordsFolderName[] = "records";
constexpr char kRootEnumerator[] = "Root";
// A record file larger than this, or with more interfaces, is not a record of ours.
constexpr size_t kMaxDeviceRecordBytes = 64 * 1024;
constexpr size_t kMaxDeviceInterfaces = 64;

struct CDeviceInterfaceRecord {
    std::string classGuid;
    std::string path;
    bool active = false;
};

struct CDeviceRecord {
    std::string instanceId;
    std::string classGuid;
    std::string enumerator;
    std::string service;
    std::string hardwareId;
    bool present = false;
    std::vector<CDeviceInterfaceRecord> interfaces;
};

// "$ZELVOR_ROOT/devices" and its "records" folder.
std::string GetDevicesFolder();
std::string GetDeviceRecordsFolder();

// Text of one record and back. Parsing fails on an unknown key, a line without '=', a missing
// instance identifier or class, a malformed interface line, or too many interfaces.
std::string FormatDeviceRecord(const CDeviceRecord& record);
bool ParseDeviceRecord(const std::string& text, CDeviceRecord* record);

// Registers (or replaces) the record of record.instanceId; false when it cannot be written.
bool WriteDeviceRecord(const CDeviceRecord& record);
// Removes the record of an instance; true when it is gone afterwards.
bool RemoveDeviceRecord(const std::string& instanceId);
// Every readable record, in the order of their file names; unreadable files are skipped.
std::vector<CDeviceRecord> ListDeviceRecords();

// ASCII comparison without regard to case (GUIDs, service names, path endings).
bool EqualsNoCase(const std::string& a, const std::string& b);
bool EndsWithNoCase(const std::string& text, const std::string& ending);

} // namespace ZPlatform
