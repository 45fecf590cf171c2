#pragma once
// The MIDI bridge's window on the computer's MIDI: the physical input and output ports of the
// MIDI system, with the ports of the virtual MIDI driver hidden (their names are those of the
// driver's port records), so that the bridge never bridges its own virtual ports twice.
#include "drivers/vmidi/ZVVMidi.h"
#include "engine/core/Timer.h"
#include "platform/midi/MIDISystem.h"
#include "service/midi/Win32MIDIPorts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CVESKCore;

namespace ZUZ {

constexpr char kNoMIDIPortName[] = "----";
constexpr char16_t kVirtualMIDIEventSource[] = u"ZVVNM";
constexpr char16_t kVirtualMIDILostText[] =
    u"The virtual MIDI driver stopped answering: no MIDI passes through its ports until it is back";
constexpr char16_t kVirtualMIDIBackText[] = u"The virtual MIDI driver answers again: MIDI passes through its ports";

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
    virtual IZVLMIDIInPort* CreateVirtualInputPort(uint32_t n) = 0;
    virtual IZVLMIDIOutPort* CreateVirtualOutputPort(uint32_t n) = 0;
    // Closes and deletes an in-port made here (physical or virtual).
    virtual void ReleasePort(IZVLMIDIInPort* port) = 0;
};

class CWin32MIDIManager;
class CWin32VMIDILinkPort;

// A virtual port of the driver: an in-side record read through the library (what programs write
// to the port), or an out-side record written through it.
class CWin32VirtualMIDIInPort final : public IZVLMIDIInPort {
public:
    CWin32VirtualMIDIInPort(CWin32MIDIManager& manager, ZVVMIDI_HANDLE library, const SVirtualPortRecord& record)
        : m_manager(manager), m_library(library), m_record(record)
    {
    }
    ~CWin32VirtualMIDIInPort() override { Close(); }
    void SetListener(IZVLMIDIInPortNotification* listener) override { m_listener = listener; }
    IZVLMIDIInPortNotification* Listener() const { return m_listener; }
    const std::string& GetName() const override { return m_record.name; }
    void Bind(int32_t) override {}
    int32_t GetDeviceId() const override { return int32_t(m_record.identifier); }
    bool Open() override;
    bool Close() override;
    bool IsOpen() const override { return m_open; }
    bool RequestReoffer() override;

private:
    CWin32MIDIManager& m_manager;
    ZVVMIDI_HANDLE m_library;
    SVirtualPortRecord m_record;
    IZVLMIDIInPortNotification* m_listener = nullptr;
    bool m_open = false;
};

class CWin32VirtualMIDIOutPort final : public IZVLMIDIOutPort {
public:
    CWin32VirtualMIDIOutPort(ZVVMIDI_HANDLE library, const SVirtualPortRecord& record)
        : m_library(library), m_record(record)
    {
    }
    void OnMIDIData(CLocalDevice* device, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint& origin) override;
    void OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* bytes,
                     const ZVNS::Endpoint& origin) override;
    const std::string& GetName() const override { return m_record.name; }
    void Bind(int32_t) override {}
    int32_t GetDeviceId() const override { return int32_t(m_record.identifier); }
    // Only the open state: the driver's port is always there.
    bool Open() override { return m_open = true; }
    bool Close() override
    {
        const bool was = m_open;
        m_open = false;
        return was;
    }
    bool IsOpen() const override { return m_open; }

private:
    ZVVMIDI_HANDLE m_library;
    SVirtualPortRecord m_record;
    bool m_open = false;
};

class CWin32MIDIManager final : public IZVLMIDIManager, public ZVNS::IVESK_Timer_NotificationHandler {
public:
    // Waits between the checks of a port-count change (a test passes its own).
    using Sleeper = std::function<void(uint32_t milliseconds)>;
    // The time the hold-back limit is measured on (a test passes its own).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int kPortCountChecks = 10;
    static constexpr uint32_t kPortCountCheckMs = 500;
    // How often the link ports' usage is read from the driver.
    static constexpr uint32_t kLinkUsageCheckMs = 1000;
    // How often the driver is asked whether it answers. The library reopens a lost driver no sooner
    // than 500 ms after it went, so a check at half that sees every loss.
    static constexpr uint32_t kDriverCheckMs = 250;
    // Chunks waiting for the engine lock: beyond, the reader waits for room (and only while the
    // library's readers are being stopped, it drops and counts them).
    static constexpr size_t kMaxHeldChunks = 1024;
    // A port's reader stops taking chunks while its listener holds this many that its device
    // cannot send yet, and goes on once they are down to the resume mark: the driver then keeps
    // the programs' bytes in their sockets, and their writes wait, instead of anything being
    // dropped. Well below the listener's own bound (kMaxWaitingMIDIChunks).
    static constexpr size_t kHoldBackChunks = 256;
    static constexpr size_t kResumeChunks = 64;
    // How often a held-back reader or the delivery thread looks at the listener again.
    static constexpr uint32_t kHoldBackCheckMs = 1;
    // Passes of the engine's receive (up to 16 frames each) before a chunk goes to its device.
    static constexpr int kTakeInPasses = 4;
    // A device that takes none of its held chunks for this long (the transport gives a silent
    // destination up sooner) holds its programs back no longer: its chunks go to its own bounded
    // queue again. A device that takes any, however slowly, holds them back as long as it needs,
    // and so does one whose engine the network manager holds paused (the limit counts from the
    // pause's end: the pause ends when the peer catches up or is given up).
    static constexpr uint32_t kHoldBackLimitMs = 2000;

    explicit CWin32MIDIManager(ZPlatform::IMIDISystem& system, Sleeper sleep = {}, Clock clock = {});
    ~CWin32MIDIManager() override;

    // Opens the virtual MIDI driver's library and reads its port records, removes the link ports a
    // previous run left in the driver and starts watching the link ports' usage; without the driver
    // the virtual side has no ports (false) and the physical side works on. Not under the engine
    // lock.
    bool Init(CVESKCore* engine);
    // Stops the usage timer and closes the library. Not under the engine lock (the library waits
    // for its reader threads).
    void Term();
    // Asks the driver for n virtual ports and waits until its records say so; false when the
    // library refuses or the count is not reached after the checks. Not under the engine lock (it
    // re-reads the records under it).
    bool SetVirtualPortCount(uint32_t n);
    // A new link port in the driver for the remote device, with the directions (in: programs write
    // to it; out: programs read it); null when the library refuses. With the engine lock held.
    CWin32VMIDILinkPort* AddLinkPort(bool in, bool out, const ZVNS::DeviceID& device, const std::string& name);
    // Reads the link ports' usage from the driver and tells each link port whose usage changed.
    // With the engine lock held (the usage timer calls it every kLinkUsageCheckMs).
    void CheckLinkPortUsage();
    // Notes in the event log when the driver stops answering and when it answers again (the library
    // reopens it and gives it back its ports and reads); then reads the port records again. With the
    // engine lock held (the driver timer calls it every kDriverCheckMs).
    void CheckDriver();
    bool DriverLost() const { return m_driverLost; }
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override;
    // Chunks dropped because too many waited for the engine lock while the readers were stopping.
    uint64_t DroppedChunks() const { return m_droppedChunks.load(); }
    // Offers the chunks the listener of the identifier holds to its device again, one at a time,
    // the engine taking in what its link holds before each (so a new pause stops the offer); the
    // chunks it still holds, 0 without a listener. With the engine lock held, on a reader or the
    // delivery thread (never inside the engine's own dispatch).
    size_t OfferWaitingChunks(uint32_t identifier) const;
    // Has the delivery thread offer them (OfferWaitingChunks) once the engine lock is free: for a
    // listener inside the engine's own dispatch. Any thread; false without the delivery thread.
    bool RequestOffer(uint32_t identifier);
    // A new port for the n-th in-side record, registered so that the port's data reach it; null
    // when there is none. With the engine lock held.
    IZVLMIDIInPort* CreateVirtualInputPort(uint32_t n) override;
    IZVLMIDIOutPort* CreateVirtualOutputPort(uint32_t n) override;
    // With the engine lock held.
    void ReleasePort(IZVLMIDIInPort* port) override;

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
    int32_t PhysicalDeviceId(bool inputs, uint32_t n);
    std::string PhysicalName(bool inputs, uint32_t n);
    std::string VirtualName(bool inSide, uint32_t n) const;

    bool ReadCapabilities();
    void RemoveStaleLinkPorts();
    static void ReceiveCallback(uint32_t reserved1, void* context, const void* data, uint32_t reserved2);
    void OnReceive(const uint8_t* data);
    // Hands a chunk to the link port or virtual input registered for the identifier (engine lock
    // held), after the engine has taken in what waits for it.
    void Deliver(uint32_t identifier, uint32_t count, const uint8_t* bytes);
    // With the engine lock held, on a reader or the delivery thread (never inside the engine's own
    // dispatch): the engine takes in the frames its link holds for it, at most
    // kTakeInPasses passes of the engine's receive. A pause of its sending comes that way, and
    // on a busy machine the engine's worker may not run for long while these threads send MIDI
    // on; past the pause the network manager's queue for the engine overflows and drops frames.
    void TakeInEngineFrames() const;
    // The link port's or virtual input's listener of the identifier, or null (engine lock held).
    IZVLMIDIInPortNotification* ListenerOf(uint32_t identifier) const;
    // The chunks the listener of the identifier holds, after offering them to its device again
    // when `resume` (OfferWaitingChunks; engine lock held); 0 without a listener.
    size_t WaitingChunks(uint32_t identifier, bool resume) const;
    // On a reader, without the engine lock: waits while the listener of the identifier holds
    // `waiting` (kHoldBackChunks or more), until they are down to kResumeChunks, it is gone, the
    // readers are being stopped or it has taken none for kHoldBackLimitMs (then false). The
    // engine lock is only tried, never waited for (see below).
    bool HoldBack(uint32_t identifier, size_t waiting);
    // The engine lock when it is free (then held until LeaveLock), else false.
    bool TryEngineLock();
    // While the library stops its readers (close, port count), no reader waits.
    void ReleaseReaders();
    void HoldReadersAgain();
    bool ReadersReleased() const { return m_readersReleased.load() > 0; }
    // The library's readers never wait for the engine lock: the library stops and joins them
    // (port count, close, and the calls that wait for those) while an engine thread may hold that
    // lock. A reader that finds the lock taken, or chunks already waiting, leaves its chunk to the
    // delivery thread, which waits for the lock and delivers the chunks in arrival order.
    void StartDelivery();
    void StopDelivery();
    void DeliveryThread();

    friend class CWin32VMIDILinkPort;
    void ForgetLinkPort(CWin32VMIDILinkPort* port);

    ZPlatform::IMIDISystem& m_system;
    Sleeper m_sleep;
    Clock m_clock;
    CVESKCore* m_engine = nullptr;
    ZVVMIDI_HANDLE m_library = nullptr;
    std::vector<SVirtualPortRecord> m_records;
    // In-side index -> its port (changed and read under the engine lock).
    std::map<uint32_t, CWin32VirtualMIDIInPort*> m_virtualInputs;
    // Link port number -> its port (changed and read under the engine lock).
    std::map<uint32_t, CWin32VMIDILinkPort*> m_linkPorts;
    CTimer* m_timer = nullptr;
    CTimer* m_driverTimer = nullptr;
    bool m_driverLost = false; // under the engine lock

    struct SHeldChunk {
        uint32_t identifier;
        std::vector<uint8_t> bytes;
    };
    std::mutex m_heldMutex;
    std::condition_variable m_heldChanged;
    std::condition_variable m_heldRoom; // a reader waits on it for room or its listener
    std::atomic<int> m_readersReleased{0};
    std::deque<SHeldChunk> m_held; // guarded by m_heldMutex
    std::vector<uint32_t> m_offerRequests; // identifiers, each once; guarded by m_heldMutex
    bool m_deliveryQuit = false;   // guarded by m_heldMutex
    bool m_delivering = false;     // the delivery thread runs; guarded by m_heldMutex
    std::thread m_deliveryThread;
    std::atomic<uint64_t> m_droppedChunks{0};
};

} // namespace ZUZ
