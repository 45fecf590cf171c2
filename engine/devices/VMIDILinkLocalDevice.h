#pragma once
// The virtual MIDI link devices: MIDI ports of the computer on the network, always sub-devices of
// another local device. A link-in device brings network traffic to a MIDI port (the translator's
// 17 inputs; raw messages to its link-in handlers, or MIDI bytes while it has none); a link-out
// device brings a MIDI port's traffic to the network (the translator's 18 outputs, fed by the
// application's messages and clock commands); the in/out device has both.
#include <cstdint>

#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/local/Output.h"

class CDeviceManager;
class CVMIDILinkInLocalDevice;
class CVMIDILinkOutLocalDevice;

namespace ZVNS {

class IVMIDILinkInLocalDevice_NotificationHandler {
public:
    virtual void OnConnectionChanged(CLocalDevice* device, bool connected) = 0;
    // channel: the input index - 1 (0xFF for the system input).
    virtual void OnLinkMessage(CLocalDevice* device, uint8_t channel, BaseAppMessage* message) = 0;
    virtual void OnLinkClockPulse(CLocalDevice* device) = 0;
    // command: 1 start, 2 stop, 3 continue.
    virtual void OnLinkTransport(CLocalDevice* device, uint32_t command) = 0;
    virtual void OnLinkSongPosition(CLocalDevice* device, uint32_t position) = 0;
    virtual ~IVMIDILinkInLocalDevice_NotificationHandler() = default;
};

class IVMIDILinkOutLocalDevice_NotificationHandler {
public:
    virtual void OnConnectionChanged(CLocalDevice* device, bool connected) = 0;
    // The output may send the next long message (its destination acknowledged the last one).
    virtual void OnReadyForLongMessage(CLocalDevice* device) = 0;
    virtual ~IVMIDILinkOutLocalDevice_NotificationHandler() = default;
};

} // namespace ZVNS

struct VMIDILinkBits {
    static constexpr uint32_t kFlagsIn = 0x40040001;
    static constexpr uint32_t kFlagsOut = 0x20060001; // sub-device flags 0x40001, creation bit 0x20000, direction
    static constexpr uint32_t kOptionsOut = 0x20040001;
    static constexpr uint32_t kFlagsInOut = 0x60040001;
    static constexpr uint32_t kOptionsInOut = 0;
    static constexpr uint8_t kSystemChannel = 0xFF;
};

// The link-in side shared by the link-in and in/out kinds: the translator's message and clock
// hooks, the link-in handlers and the connected byte.
class CVMIDILinkInSide : public ZVNS::IInput_NotificationHandler,
                         public ZVNS::IInput_ClockListenerControlNotificationHandler {
public:
    CVMIDILinkInSide(CLocalDevice* device, CMIDITranslator& translator);
    ~CVMIDILinkInSide() override = default;

    // Core lock held. The first handler switches the application from MIDI bytes to messages,
    // removing the last one switches it back.
    void Add(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler);
    void Remove(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler);
    bool IsConnected() const { return m_connected != 0; }

    void OnMessage(Input* input, BaseAppMessage* message, bool recording) override;
    void OnSourceChanged(Input* input, const ZVNS::Endpoint& endpoint, uint32_t code) override;
    void OnClockResolution(Input*, const ZVNS::Endpoint&, uint16_t, uint8_t) override {}
    void OnClockPulse(Input* input, const ZVNS::Endpoint& source, uint16_t clockId, uint16_t divisionTimes24,
                      uint16_t scaledTick) override;
    void OnTransport(Input* input, const ZVNS::Endpoint& source, uint8_t command) override;
    void OnSongPosition(Input* input, const ZVNS::Endpoint& source, uint32_t argument, bool songPosition) override;

private:
    CLocalDevice* m_device;
    CMIDITranslator& m_translator;
    CPointerArray<ZVNS::IVMIDILinkInLocalDevice_NotificationHandler> m_handlers;
    uint8_t m_connected = 0;
};

// The link-out side: the output notifications of the translator's outputs, the link-out handlers
// and the connected byte (any output with an active destination).
class CVMIDILinkOutSide : public COutputRoutingHandler {
public:
    CVMIDILinkOutSide(CLocalDevice* device, CMIDITranslator& translator);
    ~CVMIDILinkOutSide() override;

    // Registers on every output of the translator, once, after they exist.
    void Register();
    void Add(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler) { m_handlers.Add(handler); }
    void Remove(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler) { m_handlers.Remove(handler); }
    bool IsConnected() const { return m_connected != 0; }

    // Clock commands on the clock output and messages on output channel + 2 (0xFF: the system
    // output); their results, 2 when there is no such output.
    EEngineResult SendClockStart();
    EEngineResult SendClockStop();
    EEngineResult SendClockContinue();
    EEngineResult SendSongPosition(uint32_t position);
    EEngineResult SendAppMessageOnPort(uint8_t channel, BaseAppMessage* message);

    void OnActiveChanged(Output*, bool) override {}
    void OnTransferAcknowledged(Output* output) override;
    void OnDestinationChanged(Output* output, const ZVNS::Endpoint& endpoint, uint32_t code) override;

private:
    CLocalDevice* m_device;
    CMIDITranslator& m_translator;
    CPointerArray<ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler> m_handlers;
    uint8_t m_connected = 0;
    bool m_registered = false;
};

class CVMIDILinkInLocalDevice : public CLocalDevice {
public:
    explicit CVMIDILinkInLocalDevice(CDeviceManager* manager);
    ~CVMIDILinkInLocalDevice() override;

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    // Each takes the core lock.
    using CLocalDevice::AddNotificationHandler;
    using CLocalDevice::RemoveNotificationHandler;
    void AddNotificationHandler(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler);
    void AddZV2MIDINotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);
    void RemoveZV2MIDINotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);
    bool IsConnected();

    CMIDITranslator& GetTranslator() { return m_translator; }

private:
    CMIDITranslator m_translator;
    CVMIDILinkInSide m_in;
};

class CVMIDILinkOutLocalDevice : public CLocalDevice {
public:
    explicit CVMIDILinkOutLocalDevice(CDeviceManager* manager);
    ~CVMIDILinkOutLocalDevice() override;

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    using CLocalDevice::AddNotificationHandler;
    using CLocalDevice::RemoveNotificationHandler;
    void AddNotificationHandler(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler);
    void RemoveNotificationHandler(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler);
    EEngineResult SendClockStart();
    EEngineResult SendClockStop();
    EEngineResult SendClockContinue();
    EEngineResult SendSongPosition(uint32_t position);
    EEngineResult SendAppMessageOnPort(uint8_t channel, BaseAppMessage* message);
    bool IsConnected();

    CMIDITranslator& GetTranslator() { return m_translator; }

private:
    CMIDITranslator m_translator;
    CVMIDILinkOutSide m_out;
};

class CVMIDILinkInOutLocalDevice : public CLocalDevice {
public:
    explicit CVMIDILinkInOutLocalDevice(CDeviceManager* manager);
    ~CVMIDILinkInOutLocalDevice() override;

    static CLocalDevice* Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                const ZVNS::UTF8String& name);

    void AddLinkInNotificationHandler(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler);
    void RemoveLinkInNotificationHandler(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler);
    void AddLinkOutNotificationHandler(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler);
    void RemoveLinkOutNotificationHandler(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler);
    void AddZV2MIDINotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);
    void RemoveZV2MIDINotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler);
    EEngineResult SendClockStart();
    EEngineResult SendClockStop();
    EEngineResult SendClockContinue();
    EEngineResult SendSongPosition(uint32_t position);
    EEngineResult SendAppMessageOnPort(uint8_t channel, BaseAppMessage* message);
    bool IsInputConnected();
    bool IsOutputConnected();

    CMIDITranslator& GetTranslator() { return m_translator; }

private:
    CMIDITranslator m_translator;
    CVMIDILinkOutSide m_out;
    CVMIDILinkInSide m_in;
};
