#pragma once
// Where a MIDI bridge module keeps its settings: a registry sub-key of its own below the service's
// key, named after its kind and its port, with its display name, identifier, on/off state and
// setup blob; and the identifiers of physical modules, taken once per port from a counter of
// their direction and kept in the port's sub-key, so that a module keeps its identifier across
// restarts.
#include "service/midi/MIDISetupBlob.h"

#include <cstdint>
#include <string>

namespace ZUZ {

enum class EMIDIModuleKind : uint8_t {
    VirtualZV2MIDI = 0,
    VirtualMIDI2ZV = 1,
    PhysicalZV2MIDI = 2,
    PhysicalMIDI2ZV = 3,
};

constexpr size_t kMaxModuleKeyChars = 512;
constexpr char16_t kMIDIModuleEventSource[] = u"ZVVNM";
constexpr uint16_t kFirstVirtualZV2MIDIModuleID = 1;
constexpr uint16_t kFirstVirtualMIDI2ZVModuleID = 129;
constexpr uint32_t kDefaultZV2MIDIMaxModuleID = 4096;
constexpr uint32_t kDefaultMIDI2ZVMaxModuleID = 20480;
constexpr char kZV2MIDIMaxModuleIDValue[] = "ZV2MIDIMaxModuleID";
constexpr char kMIDI2ZVMaxModuleIDValue[] = "MIDI2ZVMaxModuleID";

inline bool IsPhysicalModule(EMIDIModuleKind kind)
{
    return kind == EMIDIModuleKind::PhysicalZV2MIDI || kind == EMIDIModuleKind::PhysicalMIDI2ZV;
}

struct SMIDIModuleSettings {
    std::string portName;    // UTF-8
    std::string displayName; // UTF-8; the port name unless stored otherwise
    uint16_t moduleId = 0;
    bool active = true;
};

// "Software\Zelvor\ZVVNM\<kind>\<port name>", at most kMaxModuleKeyChars UTF-16 characters. A
// backslash in the port name would open a deeper key: it is stored as '/'.
std::string MIDIModuleKeyPath(EMIDIModuleKind kind, const std::string& portName);

// Raises the direction's counter by one, stores it and answers it (the first is 4097 or 20481).
uint16_t TakeNextMIDIModuleID(EMIDIModuleKind kind);

// Reads the module's settings: the display name; for physical kinds the stored identifier (a new
// one when none is stored) and "Active" (on when none is stored: a port seen for the first time
// is bridged); virtual kinds take identifier n + 1 or n + 129 for virtual port n and are on.
SMIDIModuleSettings LoadMIDIModuleSettings(EMIDIModuleKind kind, const std::string& portName, uint32_t virtualPort);

// Writes "PortName", "DisplayName", "ModuleID", for physical kinds "Active", and "Setup" when the
// blob is not empty.
bool SaveMIDIModuleSettings(EMIDIModuleKind kind, const SMIDIModuleSettings& settings, const MIDIBytes& setup);

// The stored "Setup" value (up to kMIDISetupMaxRead bytes), empty when there is none.
MIDIBytes ReadMIDIModuleSetup(EMIDIModuleKind kind, const std::string& portName);

} // namespace ZUZ
