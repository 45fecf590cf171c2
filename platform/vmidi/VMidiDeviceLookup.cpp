/*
 * Builds and finds the virtual MIDI driver's device records. FindVMidiDevices filters
 * ListDeviceRecords, and FindVMidiDevice keeps the first match. GetVMidiDevicePath searches only
 * that first device for a usable interface path. MakeVMidiDeviceRecord builds a record that passes
 * the same filters.
 */
#include "platform/vmidi/VMidiDeviceLookup.h"

#include <cstring>

namespace ZPlatform {

CDeviceRecord MakeVMidiDeviceRecord(const std::string& instanceId, const std::string& path, bool active)
{
    CDeviceRecord record;
    record.instanceId = instanceId;
    record.classGuid = kMediaClassGuid;
    record.enumerator = kRootEnumerator;
    record.service = kVMidiServiceName;
    record.hardwareId = kVMidiHardwareId;
    record.present = true;
    record.interfaces.push_back({kAudioInterfaceClassGuid, path, active});
    return record;
}

std::vector<CDeviceRecord> FindVMidiDevices()
{
    std::vector<CDeviceRecord> found;
    for (CDeviceRecord& record : ListDeviceRecords()) {
        // Class and enumerator are compared without case. Records with overlong instance
        // identifiers are skipped before the service is looked at. The hardware identifier is not
        // checked.
        if (!record.present || !EqualsNoCase(record.classGuid, kMediaClassGuid) ||
            !EqualsNoCase(record.enumerator, kRootEnumerator) || record.instanceId.size() > kMaxInstanceIdChars)
            continue;
        // The service name must match exactly, case included.
        if (record.service == kVMidiServiceName)
            found.push_back(std::move(record));
    }
    return found;
}

bool FindVMidiDevice(CDeviceRecord* device)
{
    std::vector<CDeviceRecord> devices = FindVMidiDevices();
    if (devices.empty())
        return false;
    *device = std::move(devices.front());
    return true;
}

DWORD GetVMidiDevicePath(char* buffer, DWORD bufferChars)
{
    CDeviceRecord device;
    if (!FindVMidiDevice(&device))
        return 0;
    // Only the first device's interfaces are searched. If none of them qualifies, the answer is 0
    // even when a later device would have one.
    for (const CDeviceInterfaceRecord& itf : device.interfaces) {
        if (!itf.active || !EqualsNoCase(itf.classGuid, kAudioInterfaceClassGuid) ||
            !EndsWithNoCase(itf.path, kVMidiInterfaceEnding))
            continue;
        // For example, a 20-character path needs 21.
        const DWORD needed = DWORD(itf.path.size() + 1);
        // A null or short buffer gets nothing written, but the length is still answered.
        if (buffer && bufferChars >= needed)
            std::memcpy(buffer, itf.path.c_str(), needed);
        return needed;
    }
    return 0;
}

} // namespace ZPlatform
