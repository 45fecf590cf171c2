#include "service/midi/Win32MIDIManager.h"

#include "platform/EthernetDriver.h"
#include "protocol/wire/WireCodec.h"

namespace ZUZ {

namespace {
constexpr size_t kPortRecordSize = sizeof(ZVVMIDI_PORT_RECORD);
constexpr size_t kPortRecordNameOffset = 8;
constexpr size_t kPortRecordNameChars = 62;
} // namespace

bool ParseVirtualPortCaps(const uint8_t* bytes, size_t size, std::vector<SVirtualPortRecord>* records)
{
    records->clear();
    if (size < 4)
        return false;
    const uint32_t count = ZVG::LoadU32(bytes);
    if (count > ZVVMIDI_MAX_VIRTUAL_PORTS || size - 4 < size_t(count) * 2 * kPortRecordSize)
        return false;
    for (uint32_t i = 0; i < 2 * count; ++i) {
        const uint8_t* r = bytes + 4 + i * kPortRecordSize;
        SVirtualPortRecord record;
        record.identifier = ZVG::LoadU32(r);
        record.flags = ZVG::LoadU32(r + 4);
        std::u16string name;
        for (size_t c = 0; c < kPortRecordNameChars; ++c) {
            const char16_t ch = char16_t(ZVG::LoadU16(r + kPortRecordNameOffset + 2 * c));
            if (ch == 0)
                break;
            name.push_back(ch);
        }
        ZPlatform::EthUtf16ToUtf8(name, &record.name);
        records->push_back(std::move(record));
    }
    return true;
}

void CWin32MIDIManager::LoadCapabilities(const uint8_t* bytes, size_t size)
{
    if (!ParseVirtualPortCaps(bytes, size, &m_records))
        m_records.clear();
}

std::string CWin32MIDIManager::InputDeviceName(uint32_t device)
{
    std::string name;
    m_system.InputName(device, &name);
    return name;
}

std::string CWin32MIDIManager::OutputDeviceName(uint32_t device)
{
    std::string name;
    m_system.OutputName(device, &name);
    return name;
}

const SVirtualPortRecord* CWin32MIDIManager::SideRecord(bool inSide, uint32_t n) const
{
    uint32_t seen = 0;
    for (const SVirtualPortRecord& r : m_records) {
        if (bool(r.flags & ZVVMIDI_PORT_SERVICE_READS) != inSide)
            continue;
        if (seen++ == n)
            return &r;
    }
    return nullptr;
}

bool CWin32MIDIManager::IsVirtualName(bool inSide, const std::string& name) const
{
    for (const SVirtualPortRecord& r : m_records)
        if (bool(r.flags & ZVVMIDI_PORT_SERVICE_READS) == inSide && r.name == name)
            return true;
    return false;
}

std::vector<uint32_t> CWin32MIDIManager::PhysicalDevices(bool inputs)
{
    std::vector<uint32_t> devices;
    const uint32_t count = inputs ? m_system.InputCount() : m_system.OutputCount();
    for (uint32_t d = 0; d < count; ++d) {
        std::string name;
        if (!(inputs ? m_system.InputName(d, &name) : m_system.OutputName(d, &name)))
            continue;
        if (!IsVirtualName(inputs, name))
            devices.push_back(d);
    }
    return devices;
}

std::string CWin32MIDIManager::PhysicalInputName(uint32_t n)
{
    const std::vector<uint32_t> devices = PhysicalDevices(true);
    return n < devices.size() ? InputDeviceName(devices[n]) : kNoMIDIPortName;
}

uint32_t CWin32MIDIManager::PhysicalInputCount() { return uint32_t(PhysicalDevices(true).size()); }

int32_t CWin32MIDIManager::PhysicalInputDeviceId(uint32_t n)
{
    const std::vector<uint32_t> devices = PhysicalDevices(true);
    return n < devices.size() ? int32_t(devices[n]) : -1;
}

IZVLMIDIInPort* CWin32MIDIManager::OpenPhysicalInput(uint32_t n)
{
    const int32_t device = PhysicalInputDeviceId(n);
    if (device < 0)
        return nullptr;
    auto* port = new CWin32MIDIInPort(m_system);
    port->Bind(device);
    return port;
}

std::string CWin32MIDIManager::VirtualInputName(uint32_t n)
{
    const SVirtualPortRecord* r = SideRecord(true, n);
    return r ? r->name : kNoMIDIPortName;
}

std::string CWin32MIDIManager::PhysicalOutputName(uint32_t n)
{
    const std::vector<uint32_t> devices = PhysicalDevices(false);
    return n < devices.size() ? OutputDeviceName(devices[n]) : kNoMIDIPortName;
}

uint32_t CWin32MIDIManager::PhysicalOutputCount() { return uint32_t(PhysicalDevices(false).size()); }

int32_t CWin32MIDIManager::PhysicalOutputDeviceId(uint32_t n)
{
    const std::vector<uint32_t> devices = PhysicalDevices(false);
    return n < devices.size() ? int32_t(devices[n]) : -1;
}

IZVLMIDIOutPort* CWin32MIDIManager::OpenPhysicalOutput(uint32_t n)
{
    const int32_t device = PhysicalOutputDeviceId(n);
    if (device < 0)
        return nullptr;
    auto* port = new CWin32MIDIOutPort(m_system);
    port->Bind(device);
    return port;
}

std::string CWin32MIDIManager::VirtualOutputName(uint32_t n)
{
    const SVirtualPortRecord* r = SideRecord(false, n);
    return r ? r->name : kNoMIDIPortName;
}

} // namespace ZUZ
