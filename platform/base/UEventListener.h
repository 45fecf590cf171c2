#pragma once
// Device changes of the computer, in place of the system's device-change broadcast: a listener on
// the kernel's uevent netlink socket that reports changes of sound, USB and network devices. The
// notification thread waits on it through IDeviceChangeSource, which tests replace with a script.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ZPlatform {

// Results of IDeviceChangeSource::Wait.
constexpr int kDeviceWaitTimeout = 0;
constexpr int kDeviceWaitChange = 1;
constexpr int kDeviceWaitStop = 2;
constexpr int kDeviceWaitFailed = 3;

class IDeviceChangeSource {
public:
    virtual ~IDeviceChangeSource() = default;
    // Prepares waiting; false when the source cannot be used. Clears an earlier stop request.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Waits up to timeoutMs for one device change of a watched kind (kDeviceWaitChange), a stop
    // request (kDeviceWaitStop) or the end of the time (kDeviceWaitTimeout). On the waiting thread.
    virtual int Wait(uint32_t timeoutMs) = 0;
    // From any thread: the running or the next Wait answers kDeviceWaitStop, until Open.
    virtual void RequestStop() = 0;
};

// One kernel uevent: "ACTION@DEVPATH" followed by "KEY=VALUE" fields, each ended by a zero byte.
struct SUEvent {
    std::string action;
    std::string devicePath;
    std::string subsystem;
};

// The largest datagram read; longer ones are cut by the socket and dropped as malformed.
constexpr size_t kUEventBufferSize = 8192;
constexpr int kUEventKernelGroup = 1;
// The kernel's receive buffer for the socket: a burst of hot-plug events must not overflow it.
constexpr int kUEventReceiveBufferBytes = 1 << 20;

// Parses one datagram. False for anything else than a complete kernel uevent with an action, a
// device path and a subsystem (udev's own re-broadcasts start with "libudev" and are refused).
bool ParseUEvent(const uint8_t* bytes, size_t length, SUEvent& event);
// The subsystems whose changes count: "sound", "usb" and "net".
bool IsWatchedSubsystem(const std::string& subsystem);

class CUEventListener final : public IDeviceChangeSource {
public:
    CUEventListener();
    ~CUEventListener() override;
    CUEventListener(const CUEventListener&) = delete;
    CUEventListener& operator=(const CUEventListener&) = delete;

    bool Open() override;
    void Close() override;
    // Events of other subsystems, and datagrams that do not come from the kernel, do not end the
    // wait: it goes on for the rest of the time.
    int Wait(uint32_t timeoutMs) override;
    void RequestStop() override;

    uint32_t GetDroppedCount() const { return m_dropped.load(); }

private:
    // One datagram: true when it is a watched change.
    bool ReadOne();

    int m_socket = -1;
    // Lives as long as the listener, so RequestStop never races with Close.
    int m_stopFd = -1;
    std::atomic<uint32_t> m_dropped{0};
};

} // namespace ZPlatform
