/*
 * Creates the three MIDI local device kinds and sends MIDI work to each device's translator under
 * the core lock. Each Create forwards to CreateMIDIDevice with its kind's flag and option bits
 * added and the translator port groups that kind needs. ProcessMIDI and the handler add and remove
 * calls each hold the core lock for exactly one translator call. GetMIDITranslator reaches the
 * translator of any MIDI or virtual-MIDI-link device from a bare CLocalDevice by checking its kind
 * code.
 */
#include "engine/devices/MIDILocalDevice.h"

#include <new>

#include "engine/core/VESKCore.h"
#include "engine/devices/VMIDILinkLocalDevice.h"

CLocalDevice* MIDI2ZVLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                         uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                         const ZVNS::UTF8String& name)
{
    // The caller's flags and options are kept, and the kind's bits are ORed on top. kPortsOutputs
    // gives the translator outputs only, which fits a device that only turns MIDI into protocol
    // messages.
    return CreateMIDIDevice<MIDI2ZVLocalDevice>(manager, minor, serial, subIndex, identityPolicy,
                                                flags | MIDIDeviceBits::kFlagsMIDI2ZV,
                                                options | MIDIDeviceBits::kOptionsMIDI2ZV, name,
                                                CMIDITranslator::kPortsOutputs);
}

CLocalDevice* CZV2MIDILocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                          uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                          const ZVNS::UTF8String& name)
{
    // Inputs only: this kind only turns protocol messages into MIDI bytes, which is why it has no
    // ProcessMIDI.
    return CreateMIDIDevice<CZV2MIDILocalDevice>(manager, minor, serial, subIndex, identityPolicy,
                                                 flags | MIDIDeviceBits::kFlagsZV2MIDI,
                                                 options | MIDIDeviceBits::kOptionsZV2MIDI, name,
                                                 CMIDITranslator::kPortsInputs);
}

CLocalDevice* CHybridMIDILocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                             uint16_t subIndex, uint32_t identityPolicy, uint32_t flags,
                                             uint32_t options, const ZVNS::UTF8String& name)
{
    // Both bit sets and both port groups are used, because the hybrid device converts in both
    // directions.
    return CreateMIDIDevice<CHybridMIDILocalDevice>(manager, minor, serial, subIndex, identityPolicy,
                                                    flags | MIDIDeviceBits::kFlagsHybrid,
                                                    options | MIDIDeviceBits::kOptionsHybrid, name,
                                                    CMIDITranslator::kPortsBoth);
}

int MIDI2ZVLocalDevice::ProcessMIDI(uint16_t length, const uint8_t* bytes, uint32_t sendFlag, uint16_t& consumed)
{
    // m_core is dereferenced, so the device must have a core. The lock is released when ParseMIDI
    // returns, including after a partial result that asks to be called again.
    CVESKCoreLock lock(*m_core);
    return m_translator.ParseMIDI(length, bytes, sendFlag, consumed);
}

int CHybridMIDILocalDevice::ProcessMIDI(uint16_t length, const uint8_t* bytes, uint32_t sendFlag,
                                        uint16_t& consumed)
{
    CVESKCoreLock lock(*m_core);
    return m_translator.ParseMIDI(length, bytes, sendFlag, consumed);
}

void CZV2MIDILocalDevice::AddNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    // The MIDI handler list lives in the translator. Changing it only under the core lock orders
    // each change against every other call that takes the same lock.
    m_translator.AddMIDIHandler(handler);
}

void CZV2MIDILocalDevice::RemoveNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.RemoveMIDIHandler(handler);
}

void CHybridMIDILocalDevice::AddNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.AddMIDIHandler(handler);
}

void CHybridMIDILocalDevice::RemoveNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.RemoveMIDIHandler(handler);
}

CMIDITranslator* GetMIDITranslator(CLocalDevice* device)
{
    if (!device)
        return nullptr;
    // The kind code alone decides the static_cast, so each listed class must be created with
    // exactly that kind. A new kind that carries a translator must be added here as well, or it
    // gets null.
    switch (device->GetKind()) {
    case kKindMIDI2ZVLocalDevice:
        return &static_cast<MIDI2ZVLocalDevice*>(device)->GetTranslator();
    case kKindZV2MIDILocalDevice:
        return &static_cast<CZV2MIDILocalDevice*>(device)->GetTranslator();
    case kKindHybridMIDILocalDevice:
        return &static_cast<CHybridMIDILocalDevice*>(device)->GetTranslator();
    case kKindVMIDILinkInLocalDevice:
        return &static_cast<CVMIDILinkInLocalDevice*>(device)->GetTranslator();
    case kKindVMIDILinkOutLocalDevice:
        return &static_cast<CVMIDILinkOutLocalDevice*>(device)->GetTranslator();
    case kKindVMIDILinkInOutLocalDevice:
        return &static_cast<CVMIDILinkInOutLocalDevice*>(device)->GetTranslator();
    default:
        return nullptr;
    }
}
