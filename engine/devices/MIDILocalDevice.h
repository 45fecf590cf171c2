#pragma once
// The MIDI local devices: a MIDI port on the network. A MIDI-to-protocol device turns the MIDI bytes
// the application feeds in into messages on its 18 outputs; a protocol-to-MIDI device turns what
// arrives on its 17 inputs into MIDI bytes for the application's MIDI handlers; the hybrid device
// does both. The conversion is the device's CMIDITranslator.
#include <cstdint>

#include "engine/local/LocalDevice.h"
#include "engine/devices/MIDITranslator.h"

class CDeviceManager;

// Flags and options the MIDI kinds add to what their creator gives.
struct MIDIDeviceBits {
    static constexpr uint32_t kFlagsMIDI2ZV = kDeviceFlagMIDIToProtocol;
    static constexpr uint32_t kFlagsZV2MIDI = kDeviceFlagProtocolToMIDI;
    static constexpr uint32_t kFlagsHybrid = kDeviceFlagMIDIToProtocol | kDeviceFlagProtocolToMIDI;
    static constexpr uint32_t kOptionsMIDI2ZV = 0x800000;
    static constexpr uint32_t kOptionsZV2MIDI = 0x1000000;
    static constexpr uint32_t kOptionsHybrid = kOptionsMIDI2ZV | kOptionsZV2MIDI;
};

class MIDI2ZVLocalDevice : public CLocalDevice {
public:
    explicit MIDI2ZVLocalDevice(CDeviceManager* manager) : CLocalDevice(kKindMIDI2ZVLocalDevice, manager), m_translator(this) {}

    // The factory of the kind: a registered device with its ports and one reference, or none.
    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    // Takes the core lock. CMIDITranslator::ParseMIDI: 0, 3 (call again with the rest), 6, 22, 30.
    int ProcessMIDI(uint16_t length, const uint8_t* bytes, uint32_t sendFlag, uint16_t& consumed);

    CMIDITranslator& GetTranslator() { return m_translator; }

private:
    CMIDITranslator m_translator;
};

class CZV2MIDILocalDevice : public CLocalDevice {
public:
    explicit CZV2MIDILocalDevice(CDeviceManager* manager) : CLocalDevice(kKindZV2MIDILocalDevice, manager), m_translator(this) {}

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    // Receivers of the produced MIDI bytes (take the core lock).
    using CLocalDevice::AddNotificationHandler;
    using CLocalDevice::RemoveNotificationHandler;
    void AddNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);

    CMIDITranslator& GetTranslator() { return m_translator; }

private:
    CMIDITranslator m_translator;
};

class CHybridMIDILocalDevice : public CLocalDevice {
public:
    explicit CHybridMIDILocalDevice(CDeviceManager* manager)
        : CLocalDevice(kKindHybridMIDILocalDevice, manager), m_translator(this)
    {
    }

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    int ProcessMIDI(uint16_t length, const uint8_t* bytes, uint32_t sendFlag, uint16_t& consumed);
    using CLocalDevice::AddNotificationHandler;
    using CLocalDevice::RemoveNotificationHandler;
    void AddNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);

    CMIDITranslator& GetTranslator() { return m_translator; }

private:
    CMIDITranslator m_translator;
};

// The translator of a MIDI or virtual-MIDI-link device, or none for other kinds.
CMIDITranslator* GetMIDITranslator(CLocalDevice* device);
