#pragma once
// The MIDI bridge's port objects: a module or a virtual MIDI link receives MIDI through an in-port
// (its listener gets every chunk) and sends MIDI through an out-port, which a protocol-to-MIDI
// device can also drive directly as one of its MIDI handlers. The physical ports sit on the
// computer's MIDI system (platform/midi).
#include "engine/devices/MIDITranslator.h"
#include "platform/midi/MIDISystem.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ZUZ {

class IZVLMIDIInPortNotification {
public:
    virtual ~IZVLMIDIInPortNotification() = default;
    virtual void OnMIDIData(uint32_t length, const uint8_t* bytes) = 0;
    // Chunks given to OnMIDIData that the listener still holds because its device cannot send
    // them yet (with the engine lock held). A port that can hold its programs back stops reading
    // while there are many, so that nothing is dropped for want of room.
    virtual size_t WaitingChunks() const { return 0; }
    // Offers at most `maxChunks` of the held chunks to the device again (with the engine lock
    // held): what a port's held-back reader does while it waits, so that the chunks go on even
    // where the device's outputs became free again without telling. True when the device took
    // them and more wait: the caller lets the engine take in its frames before offering more.
    virtual bool ResumeWaiting(size_t /*maxChunks*/) { return false; }
};

class IZVLMIDIInPort {
public:
    virtual ~IZVLMIDIInPort() = default;
    virtual void SetListener(IZVLMIDIInPortNotification* listener) = 0;
    virtual const std::string& GetName() const = 0;
    virtual void Bind(int32_t deviceId) = 0;
    virtual int32_t GetDeviceId() const = 0;
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() const = 0;
    // Asks the port's owner to offer the listener's held chunks to its device again outside the
    // engine's dispatch, one at a time, the engine taking in its link's frames before each (see
    // CWin32MIDIManager::OfferWaitingChunks). False where the port has no such owner: the
    // listener then offers them itself.
    virtual bool RequestReoffer() { return false; }
};

// The first two operations are those of the protocol-to-MIDI handler: a device hands its MIDI
// bytes (OnMIDIData) and its system-exclusive pieces (OnSysExData) straight to the port.
class IZVLMIDIOutPort : public ZVNS::IZV2MIDILocalDevice_NotificationHandler {
public:
    virtual const std::string& GetName() const = 0;
    virtual void Bind(int32_t deviceId) = 0;
    virtual int32_t GetDeviceId() const = 0;
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() const = 0;
};

// Tells the device that an out-port has passed its system-exclusive chunk on, so that the
// sender may send the next one.
void AcknowledgeSysExChunk(CLocalDevice* device);

// A physical input. Chunks reach the listener on the MIDI system's thread, without the engine
// lock (the listener takes it). When the port disappears while open, it closes itself.
class CWin32MIDIInPort final : public IZVLMIDIInPort {
public:
    explicit CWin32MIDIInPort(ZPlatform::IMIDISystem& system) : m_system(system) {}
    ~CWin32MIDIInPort() override { Close(); }

    void SetListener(IZVLMIDIInPortNotification* listener) override { m_listener = listener; }
    const std::string& GetName() const override { return m_name; }
    void Bind(int32_t deviceId) override;
    int32_t GetDeviceId() const override { return m_deviceId; }
    bool Open() override;
    bool Close() override;
    bool IsOpen() const override { return m_handle.load() != 0; }

private:
    void OnInput(ZPlatform::EMIDIInputEvent event, DWORD message, const BYTE* bytes, size_t size);

    ZPlatform::IMIDISystem& m_system;
    std::string m_name;
    int32_t m_deviceId = -1;
    std::atomic<IZVLMIDIInPortNotification*> m_listener{nullptr};
    std::atomic<ZPlatform::MIDIHandle> m_handle{0};
};

// A physical output.
class CWin32MIDIOutPort final : public IZVLMIDIOutPort {
public:
    explicit CWin32MIDIOutPort(ZPlatform::IMIDISystem& system) : m_system(system) {}
    ~CWin32MIDIOutPort() override { Close(); }

    void OnMIDIData(CLocalDevice* device, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint& origin) override;
    void OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* bytes,
                     const ZVNS::Endpoint& origin) override;
    const std::string& GetName() const override { return m_name; }
    void Bind(int32_t deviceId) override;
    int32_t GetDeviceId() const override { return m_deviceId; }
    bool Open() override;
    bool Close() override;
    bool IsOpen() const override { return m_handle != 0; }

    // One short message of 1 to 3 bytes; longer data go out as a long message.
    bool SendShort(uint32_t length, const uint8_t* bytes);
    bool SendLong(uint32_t length, const uint8_t* bytes);

private:
    ZPlatform::IMIDISystem& m_system;
    std::string m_name;
    int32_t m_deviceId = -1;
    ZPlatform::MIDIHandle m_handle = 0;
};

} // namespace ZUZ
