#pragma once
// Finding the virtual MIDI driver's device: the root-enumerated media device whose service is
// "ZVVMidi", and its active audio-category interface whose path ends with "VMIDI01". The driver
// library opens that path; the driver installer uses the same lookup to find installed devices.
#include "platform/driverstore/DeviceRecords.h"
#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

namespace ZPlatform {

constexpr char kMediaClassGuid[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr char kAudioInterfaceClassGuid[] = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
constexpr char kVMidiServiceName[] = "ZVVMidi";
constexpr char kVMidiHardwareId[] = "*ZVVMIDI";
constexpr char kVMidiInterfaceEnding[] = "VMIDI01";
// Instance identifiers longer than this are not read.
constexpr size_t kMaxInstanceIdChars = 256;

// The record of a virtual MIDI device instance as the driver and the installer register it: a
// present root media device of service "ZVVMidi" with one audio interface at path.
CDeviceRecord MakeVMidiDeviceRecord(const std::string& instanceId, const std::string& path, bool active);

// Every present root media device whose service is "ZVVMidi", in lookup order.
std::vector<CDeviceRecord> FindVMidiDevices();

// The first such device; false when there is none.
bool FindVMidiDevice(CDeviceRecord* device);

// The device path of the first such device. Answers the path's length + 1 (0 when there is no
// device or no active interface) and copies the path with its terminator into buffer only when
// bufferChars is at least that, so a caller asks once without a buffer and once with one.
DWORD GetVMidiDevicePath(char* buffer, DWORD bufferChars);

} // namespace ZPlatform
