#pragma once
// The codes of the messages the surface items post to their tab (BaseMessage, the posting item as
// target), and the capability bits of devices and ports the items read.
#include <cstdint>

namespace ItemMessage {
constexpr int kDeviceOpened = 13;
constexpr int kSearchDone = 14;
constexpr int kOutputsLoaded = 15;
constexpr int kInputsLoaded = 16;
constexpr int kSmartConnect = 17;
constexpr int kOutputOpened = 18;
constexpr int kOutputLoaded = 19;
constexpr int kAddMidiCable = 20;
constexpr int kAddDestination = 21;
constexpr int kAddClockListener = 22;
constexpr int kClearDestinations = 23;
constexpr int kClearControllers = 24;
constexpr int kOutputControllersLoaded = 25;
constexpr int kDeleteDestination = 26;
constexpr int kDeleteMidiCable = 27;
constexpr int kInputOpened = 28;
constexpr int kParametersLoaded = 29;
constexpr int kAssignParameter = 30;
constexpr int kControllerOpened = 31;
constexpr int kControllerLoaded = 32;
constexpr int kBrowseController = 33;
constexpr int kAssignController = 34;
constexpr int kUnassignController = 35;
constexpr int kExpandToggled = 36;
constexpr int kDeviceFound = 37;
constexpr int kDeviceGone = 38;
} // namespace ItemMessage

// Bubble action codes the items offer.
namespace ItemAction {
constexpr int kLocked = 0;
constexpr int kSingleTarget = 1;
constexpr int kHelp = 2;
constexpr int kInfo = 3;
constexpr int kAddDestination = 4;
constexpr int kAddMidiCable = 5;
constexpr int kAddClockListener = 6;
constexpr int kClearDestinations = 7;
constexpr int kDelete = 8;
constexpr int kRename = 9;
constexpr int kDuplicate = 10;
constexpr int kGroup = 11;
constexpr int kBrowse = 15;
constexpr int kAssign = 16;
constexpr int kClearControllers = 17;
constexpr int kUnassign = 18;
constexpr int kSmartConnect = 19;
} // namespace ItemAction

// Device class bits (a device's own and consolidated capabilities).
namespace DeviceClass {
constexpr uint32_t kHidden = 0x1;
constexpr uint32_t kSmartConnectTarget = 0x400000;
constexpr uint32_t kSmartConnectSource = 0x800000;
constexpr uint32_t kParent = 0x2000000;
constexpr uint32_t kMIDI2ZV = 0x20000000;
constexpr uint32_t kZV2MIDI = 0x40000000;
constexpr uint32_t kVESK = 0x80000000;
} // namespace DeviceClass

// Extended device capabilities.
namespace DeviceExtClass {
constexpr uint32_t kNameChange = 0x4;
constexpr uint32_t kDuplicate = 0x8;
constexpr uint32_t kGroups = 0x10;
} // namespace DeviceExtClass

// Input and output capability bits.
namespace PortClass {
constexpr uint32_t kClock = 0x8000;
constexpr uint32_t kHidden = 0x10000;
constexpr uint32_t kExplorable = 0x40000;
constexpr uint32_t kClockControl = 0x80000;
constexpr uint32_t kLocked = 0x01000000;
constexpr uint32_t kSingleTarget = 0x04000000;
constexpr uint32_t kMIDISys = 0x40000000;
constexpr uint32_t kMIDIChannel = 0x80000000;
} // namespace PortClass
