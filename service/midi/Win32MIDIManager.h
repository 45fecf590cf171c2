#pragma once
// The MIDI bridge's window on the computer's MIDI: the physical input and output ports of the
// MIDI system, with the ports of the virtual MIDI driver hidden (their names are those of the
// driver's port records), so that the bridge never bridges its own virtual ports twice.
#include "drivers/vmidi/ZVVMidi.h"
#include "platform/midi/MIDISystem.h"
#include "service/midi/Win32MIDIPorts.h"

#include <memory>
#include <string>
#include <vector>

namespace ZUZ {

constexpr char kNoMIDIPortName[] = "----";

// One record of the driver's capability buffer, as the bridge uses it.
struct SVirtualPortRecord {
    uint32_t identifier = 0;
    uint32_t flags = 0;
    std::string name; // UTF-8
};

// {u32 count; 2 x count port records} from the driver; false (and nothing) when the count does not
// fit the bytes present.
bool ParseVirtualPortCaps(const uint8_t* bytes, size_t size, std::vector<SVirtualPortRecord>* records);

class IZVLMIDIManager {
public:
    virtual ~IZVLMIDIManager() = default;
    virtual std::string PhysicalInputName(uint32_t n) = 0;
    virtual uint32_t PhysicalInputCount() = 0;
    virtual IZVLMIDIInPort* OpenPhysicalInput(uint32_t n) = 0;
    virtual int32_t PhysicalInputDeviceId(uint32_t n) = 0;
    virtual std::string VirtualInputName(uint32_t n) = 0;
    virtual uint32_t VirtualInputCount() = 0;
    virtual std::string PhysicalOutputName(uint32_t n) = 0;
    virtual uint32_t PhysicalOutputCount() = 0;
    virtual IZVLMIDIOutPort* OpenPhysicalOutput(uint32_t n) = 0;
    virtual int32_t PhysicalOutputDeviceId(uint32_t n) = 0;
    virtual std::string VirtualOutputName(uint32_t n) = 0;
    virtual uint32_t VirtualOutputCount() = 0;
};

class CWin32MIDIManager final : public IZVLMIDIManager {
public:
    explicit CWin32MIDIManager(ZPlatform::IMIDISystem& system) : m_system(system) {}

    // Takes the driver's port records (the buffer of ZVVMidi_GetCaps); a buffer that does not
    // parse leaves no records.
    void LoadCapabilities(const uint8_t* bytes, size_t size);

    uint32_t InputDeviceCount() { return m_system.InputCount(); }
    std::string InputDeviceName(uint32_t device);
    uint32_t OutputDeviceCount() { return m_system.OutputCount(); }
    std::string OutputDeviceName(uint32_t device);

    std::string PhysicalInputName(uint32_t n) override;
    uint32_t PhysicalInputCount() override;
    // A new port bound to the n-th physical input (not opened), or null. The caller owns it.
    IZVLMIDIInPort* OpenPhysicalInput(uint32_t n) override;
    int32_t PhysicalInputDeviceId(uint32_t n) override;
    std::string VirtualInputName(uint32_t n) override;
    uint32_t VirtualInputCount() override { return uint32_t(m_records.size() / 2); }

    std::string PhysicalOutputName(uint32_t n) override;
    uint32_t PhysicalOutputCount() override;
    IZVLMIDIOutPort* OpenPhysicalOutput(uint32_t n) override;
    int32_t PhysicalOutputDeviceId(uint32_t n) override;
    std::string VirtualOutputName(uint32_t n) override;
    uint32_t VirtualOutputCount() override { return uint32_t(m_records.size() / 2); }

private:
    // The n-th record of one side (in-side: flag bit 0 set), or null.
    const SVirtualPortRecord* SideRecord(bool inSide, uint32_t n) const;
    bool IsVirtualName(bool inSide, const std::string& name) const;
    // The system's device numbers of the physical ports of one side, in device order.
    std::vector<uint32_t> PhysicalDevices(bool inputs);

    ZPlatform::IMIDISystem& m_system;
    std::vector<SVirtualPortRecord> m_records;
};

} // namespace ZUZ
