#include "service/midi/Win32MIDIManager.h"

#include "engine/core/VESKCore.h"
#include "platform/EthernetDriver.h"
#include "protocol/wire/WireCodec.h"

#include <chrono>
#include <thread>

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

// ---- virtual ports ---------------------------------------------------------------------------

bool CWin32VirtualMIDIInPort::Open()
{
    if (!m_open)
        m_open = ZVVMidi_StartRead(m_library, m_record.identifier) == 1;
    return m_open;
}

bool CWin32VirtualMIDIInPort::Close()
{
    if (!m_open)
        return false;
    ZVVMidi_StopRead(m_library, m_record.identifier);
    m_open = false;
    return true;
}

void CWin32VirtualMIDIOutPort::OnMIDIData(CLocalDevice*, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint&)
{
    if (length > 0)
        ZVVMidi_SendData(m_library, m_record.identifier, bytes, length);
}

void CWin32VirtualMIDIOutPort::OnSysExData(CLocalDevice* device, bool, uint8_t length, const uint8_t* bytes,
                                           const ZVNS::Endpoint&)
{
    if (length > 0)
        ZVVMidi_SendData(m_library, m_record.identifier, bytes, length);
    AcknowledgeSysExChunk(device);
}

// ---- the manager -----------------------------------------------------------------------------

CWin32MIDIManager::CWin32MIDIManager(ZPlatform::IMIDISystem& system, Sleeper sleep)
    : m_system(system), m_sleep(std::move(sleep))
{
    if (!m_sleep)
        m_sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

CWin32MIDIManager::~CWin32MIDIManager() { Term(); }

bool CWin32MIDIManager::Init(CVESKCore* engine)
{
    m_engine = engine;
    m_library = ZVVMidi_Open(&CWin32MIDIManager::ReceiveCallback, this);
    if (!m_library)
        return false;
    return ReadCapabilities();
}

void CWin32MIDIManager::Term()
{
    if (m_library)
        ZVVMidi_Close(m_library);
    m_library = nullptr;
    m_records.clear();
}

bool CWin32MIDIManager::ReadCapabilities()
{
    std::vector<SVirtualPortRecord> records;
    uint32_t size = 0;
    ZVVMidi_GetCaps(m_library, nullptr, &size);
    bool ok = size != 0;
    if (ok) {
        std::vector<uint8_t> buffer(size);
        ok = ZVVMidi_GetCaps(m_library, buffer.data(), &size) == 1 &&
             ParseVirtualPortCaps(buffer.data(), std::min<size_t>(size, buffer.size()), &records);
    }
    if (!ok)
        records.clear();
    // The receive callback reads the records under the engine lock.
    if (m_engine) {
        CVESKCoreLock lock(*m_engine);
        m_records.swap(records);
    } else {
        m_records.swap(records);
    }
    return ok;
}

bool CWin32MIDIManager::SetVirtualPortCount(uint32_t n)
{
    if (!m_library || ZVVMidi_SetPortCount(m_library, n) != 1)
        return false;
    for (int check = 0; check < kPortCountChecks; ++check) {
        if (ReadCapabilities() && VirtualInputCount() == n)
            return true;
        m_sleep(kPortCountCheckMs);
    }
    return false;
}

IZVLMIDIInPort* CWin32MIDIManager::CreateVirtualInputPort(uint32_t n)
{
    const SVirtualPortRecord* record = SideRecord(true, n);
    if (!m_library || !record)
        return nullptr;
    auto* port = new CWin32VirtualMIDIInPort(m_library, *record);
    m_virtualInputs[n] = port;
    return port;
}

IZVLMIDIOutPort* CWin32MIDIManager::CreateVirtualOutputPort(uint32_t n)
{
    const SVirtualPortRecord* record = SideRecord(false, n);
    if (!m_library || !record)
        return nullptr;
    return new CWin32VirtualMIDIOutPort(m_library, *record);
}

void CWin32MIDIManager::ReleasePort(IZVLMIDIInPort* port)
{
    if (!port)
        return;
    port->Close();
    for (auto it = m_virtualInputs.begin(); it != m_virtualInputs.end(); ++it)
        if (it->second == port) {
            m_virtualInputs.erase(it);
            break;
        }
    delete port;
}

void CWin32MIDIManager::ReceiveCallback(uint32_t, void* context, const void* data, uint32_t)
{
    static_cast<CWin32MIDIManager*>(context)->OnReceive(static_cast<const uint8_t*>(data));
}

void CWin32MIDIManager::OnReceive(const uint8_t* data)
{
    const uint32_t identifier = ZVG::LoadU32(data);
    const uint32_t count = ZVG::LoadU32(data + 4);
    if (count == 0 || !m_engine)
        return;
    CVESKCoreLock lock(*m_engine);
    uint32_t index = 0;
    for (const SVirtualPortRecord& r : m_records) {
        if (!(r.flags & ZVVMIDI_PORT_SERVICE_READS))
            continue;
        if (r.identifier == identifier) {
            auto it = m_virtualInputs.find(index);
            if (it != m_virtualInputs.end() && it->second->Listener())
                it->second->Listener()->OnMIDIData(count, data + 8);
            return;
        }
        ++index;
    }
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

int32_t CWin32MIDIManager::PhysicalDeviceId(bool inputs, uint32_t n)
{
    const std::vector<uint32_t> devices = PhysicalDevices(inputs);
    return n < devices.size() ? int32_t(devices[n]) : -1;
}

std::string CWin32MIDIManager::PhysicalName(bool inputs, uint32_t n)
{
    const int32_t device = PhysicalDeviceId(inputs, n);
    if (device < 0)
        return kNoMIDIPortName;
    return inputs ? InputDeviceName(uint32_t(device)) : OutputDeviceName(uint32_t(device));
}

std::string CWin32MIDIManager::VirtualName(bool inSide, uint32_t n) const
{
    const SVirtualPortRecord* r = SideRecord(inSide, n);
    return r ? r->name : kNoMIDIPortName;
}

std::string CWin32MIDIManager::PhysicalInputName(uint32_t n) { return PhysicalName(true, n); }
uint32_t CWin32MIDIManager::PhysicalInputCount() { return uint32_t(PhysicalDevices(true).size()); }
int32_t CWin32MIDIManager::PhysicalInputDeviceId(uint32_t n) { return PhysicalDeviceId(true, n); }
std::string CWin32MIDIManager::VirtualInputName(uint32_t n) { return VirtualName(true, n); }
std::string CWin32MIDIManager::PhysicalOutputName(uint32_t n) { return PhysicalName(false, n); }
uint32_t CWin32MIDIManager::PhysicalOutputCount() { return uint32_t(PhysicalDevices(false).size()); }
int32_t CWin32MIDIManager::PhysicalOutputDeviceId(uint32_t n) { return PhysicalDeviceId(false, n); }
std::string CWin32MIDIManager::VirtualOutputName(uint32_t n) { return VirtualName(false, n); }

IZVLMIDIInPort* CWin32MIDIManager::OpenPhysicalInput(uint32_t n)
{
    const int32_t device = PhysicalInputDeviceId(n);
    if (device < 0)
        return nullptr;
    auto* port = new CWin32MIDIInPort(m_system);
    port->Bind(device);
    return port;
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

} // namespace ZUZ
