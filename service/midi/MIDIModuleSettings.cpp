/*
 * Keeps each bridge module's settings in a registry sub-key of its own. MIDIModuleKeyPath builds
 * that key from the service key, a folder for the kind and the port name, and every other function
 * reads or writes below it. LoadMIDIModuleSettings first sets a damaged key aside, then reads the
 * display name and, for physical kinds, the identifier and on/off state, taking a new identifier
 * from the direction's counter when none is stored. SaveMIDIModuleSettings writes the values back
 * and logs a failure. Text passes through UTF-16 on its way to and from the registry.
 */
#include "service/midi/MIDIModuleSettings.h"

#include "platform/ethernet/EthernetDriver.h"
#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "protocol/os/EventLog.h"
#include "protocol/os/Registry.h"

namespace ZUZ {

namespace {

constexpr char kPortNameValue[] = "PortName";
constexpr char kDisplayNameValue[] = "DisplayName";
constexpr char kModuleIDValue[] = "ModuleID";
constexpr size_t kMaxNameChars = 1024;

// Each folder is wrapped in backslashes, so the service key, this folder and the port name join
// into one path; any other value puts the port directly below the service key.
const char* KindKey(EMIDIModuleKind kind)
{
    switch (kind) {
    case EMIDIModuleKind::VirtualZV2MIDI:
        return "\\VZV2MIDI\\";
    case EMIDIModuleKind::VirtualMIDI2ZV:
        return "\\VMIDI2ZV\\";
    case EMIDIModuleKind::PhysicalZV2MIDI:
        return "\\ZV2MIDI\\";
    case EMIDIModuleKind::PhysicalMIDI2ZV:
        return "\\MIDI2ZV\\";
    }
    return "\\";
}

// The size is given in bytes (twice kMaxNameChars), and the text ends at the buffer's first null
// character.
bool ReadText(const std::string& key, const char* name, std::string* text)
{
    char16_t buffer[kMaxNameChars];
    DWORD size = sizeof buffer;
    if (!ZVG::RegReadString(key.c_str(), name, buffer, size))
        return false;
    return ZPlatform::EthUtf16ToUtf8(std::u16string(buffer), text);
}

bool WriteText(const std::string& key, const char* name, const std::string& text)
{
    std::u16string wide;
    if (!ZPlatform::EthUtf8ToUtf16(text, &wide))
        return false;
    // RegWriteString takes the text first, then the key and the value name.
    return ZVG::RegWriteString(wide.c_str(), key.c_str(), name);
}

// A module key whose values file is damaged is set aside (so that nothing in it is lost) before the
// module reads it; the event log says which port's settings and where they were kept.
void RecoverModuleKey(const std::string& key, const std::string& portName)
{
    ZPlatform::CSettingsStore store(ZPlatform::GetRegistryFolder());
    std::string keptAs;
    if (store.RecoverKey(key, keptAs) == ZPlatform::kSettingsCorrupt)
        ZVG::ReportEventLog(kMIDIModuleEventSource, ZVG::kEventLogWarning,
                            u"MIDI module settings of port \"%hs\" damaged: kept as %hs, default settings used",
                            portName.c_str(), keptAs.c_str());
}

} // namespace

std::string MIDIModuleKeyPath(EMIDIModuleKind kind, const std::string& portName)
{
    std::u16string path;
    ZPlatform::EthUtf8ToUtf16(std::string(ZVG::kServiceRegistryKey) + KindKey(kind), &path);
    std::u16string port;
    ZPlatform::EthUtf8ToUtf16(portName, &port);
    for (char16_t& c : port)
        if (c == u'\\')
            c = u'/';
    path += port;
    // The cut counts UTF-16 units; dropping a trailing high surrogate leaves the path one unit
    // shorter, 511 for an over-long name.
    if (path.size() > kMaxModuleKeyChars)
        path.resize(kMaxModuleKeyChars);
    // Never end inside a surrogate pair.
    if (!path.empty() && path.back() >= 0xD800 && path.back() <= 0xDBFF)
        path.pop_back();
    std::string out;
    ZPlatform::EthUtf16ToUtf8(path, &out);
    return out;
}

uint16_t TakeNextMIDIModuleID(EMIDIModuleKind kind)
{
    // Only PhysicalZV2MIDI uses the ZV2MIDI counter; every other kind uses the MIDI2ZV one. With
    // no stored counter, last is 4096, so 4097 is stored and answered.
    const bool zv2midi = kind == EMIDIModuleKind::PhysicalZV2MIDI;
    const char* name = zv2midi ? kZV2MIDIMaxModuleIDValue : kMIDI2ZVMaxModuleIDValue;
    DWORD last = 0;
    if (!ZVG::RegReadDword(last, ZVG::kServiceRegistryKey, name))
        last = zv2midi ? kDefaultZV2MIDIMaxModuleID : kDefaultMIDI2ZVMaxModuleID;
    const DWORD next = last + 1;
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, name, next);
    return uint16_t(next);
}

SMIDIModuleSettings LoadMIDIModuleSettings(EMIDIModuleKind kind, const std::string& portName, uint32_t virtualPort)
{
    SMIDIModuleSettings settings;
    settings.portName = portName;
    const std::string key = MIDIModuleKeyPath(kind, portName);
    // Runs before any read, so that the values come from a sound key or fall back to defaults.
    RecoverModuleKey(key, portName);
    // A missing or empty display name falls back to the port name.
    if (!ReadText(key, kDisplayNameValue, &settings.displayName) || settings.displayName.empty())
        settings.displayName = portName;
    switch (kind) {
    case EMIDIModuleKind::VirtualZV2MIDI:
        // Virtual port 0 gives identifier 1 here and 129 below; these identifiers are neither
        // stored nor taken from a counter, and active stays true.
        settings.moduleId = uint16_t(virtualPort + kFirstVirtualZV2MIDIModuleID);
        return settings;
    case EMIDIModuleKind::VirtualMIDI2ZV:
        settings.moduleId = uint16_t(virtualPort + kFirstVirtualMIDI2ZVModuleID);
        return settings;
    default:
        break;
    }
    WORD id = 0;
    // A stored 0 counts as no identifier.
    if (!ZVG::RegReadWord(key.c_str(), kModuleIDValue, id) || id == 0) {
        id = TakeNextMIDIModuleID(kind);
        // Kept at once, so that the identifier belongs to this port even before the first save.
        ZVG::RegWriteWord(key.c_str(), kModuleIDValue, id);
    }
    settings.moduleId = id;
    DWORD active = 1;
    // Only the low byte of the stored value counts, so 0x100 reads as off; without a stored value
    // the module stays on.
    if (ZVG::RegReadDword(active, key.c_str(), ZVG::kRegistryActiveValue))
        settings.active = (active & 0xFF) != 0;
    return settings;
}

bool SaveMIDIModuleSettings(EMIDIModuleKind kind, const SMIDIModuleSettings& settings, const MIDIBytes& setup)
{
    const std::string key = MIDIModuleKeyPath(kind, settings.portName);
    // Each later write comes before "&& ok", so it is still attempted after an earlier failure,
    // and any single failure makes the result false.
    bool ok = WriteText(key, kPortNameValue, settings.portName);
    ok = WriteText(key, kDisplayNameValue, settings.displayName) && ok;
    ok = ZVG::RegWriteWord(key.c_str(), kModuleIDValue, settings.moduleId) && ok;
    if (IsPhysicalModule(kind))
        ok = ZVG::RegWriteActive(key.c_str(), settings.active ? 1 : 0) && ok;
    // An empty blob leaves any stored "Setup" value as it is.
    if (!setup.empty())
        ok = ZVG::RegWriteSetup(key.c_str(), setup.data(), DWORD(setup.size())) && ok;
    if (!ok)
        ZVG::ReportEventLog(kMIDIModuleEventSource, ZVG::kEventLogError,
                            u"MIDI module settings of port \"%hs\" could not be saved in %hs",
                            settings.portName.c_str(),
                            ZPlatform::CSettingsStore(ZPlatform::GetRegistryFolder()).KeyFolder(key).c_str());
    return ok;
}

MIDIBytes ReadMIDIModuleSetup(EMIDIModuleKind kind, const std::string& portName)
{
    MIDIBytes setup(kMIDISetupMaxRead);
    // The size goes in as the buffer's capacity and comes back as the number of bytes read, which
    // the blob is then cut to; a failed read answers an empty blob.
    DWORD size = DWORD(setup.size());
    if (!ZVG::RegReadSetup(MIDIModuleKeyPath(kind, portName).c_str(), setup.data(), size))
        return {};
    setup.resize(size);
    return setup;
}

} // namespace ZUZ
