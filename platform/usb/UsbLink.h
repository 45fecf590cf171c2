#pragma once
// The USB link driver as its user-mode clients see it, in place of the kernel driver's
// device-interface class, its configuration control code and its bulk pipes opened as files.
//
// On Linux the driver's devices live in a folder per device-interface class,
// $ZELVOR_ROOT/devices/usblink/<class GUID>/, with one folder per device (its path is the
// device-interface path) holding:
//   "configuration"  the raw USB configuration descriptor (the answer to the configuration
//                    control code);
//   "<n>"            one SOCK_SEQPACKET socket per pipe n (the position of the endpoint among the
//                    configuration's endpoint descriptors), each packet at most the endpoint's
//                    packet size.
// A device is built under a hidden name (starting with '.') and renamed into place, so a watcher
// never sees it half built; it leaves by being renamed to a hidden name and removed. An unplugged
// device's pipes end their streams.
//
// IUsbLinkDriver is the seam for another backend (usbfs bulk endpoints); GetUsbLinkDriver answers
// the folder-based one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ZPlatform {

// Device-interface class of the USB link driver.
constexpr char kUsbLinkClassGuid[] = "{3E87F054-48D2-4B27-9A65-87D87687A541}";
// The control code that answers the configuration descriptor, and the buffer it is asked with.
constexpr uint32_t kUsbLinkGetConfigurationCode = 0x220000;
constexpr size_t kUsbLinkConfigurationBufferSize = 4096;
constexpr char kUsbLinkDevicesFolder[] = "devices/usblink";
constexpr char kUsbLinkConfigurationFileName[] = "configuration";
constexpr char kUsbLinkHiddenPrefix = '.';

// The USB descriptors the driver's devices declare themselves with.
constexpr uint8_t kUsbDescriptorConfiguration = 2;
constexpr uint8_t kUsbDescriptorInterface = 4;
constexpr uint8_t kUsbDescriptorEndpoint = 5;
constexpr uint8_t kUsbConfigurationLength = 9;
constexpr uint8_t kUsbInterfaceLength = 9;
constexpr uint8_t kUsbEndpointLength = 7;
constexpr uint8_t kUsbEndpointDirectionIn = 0x80;
constexpr uint8_t kUsbTransferTypeMask = 0x03;
constexpr uint8_t kUsbTransferBulk = 0x02;
// The protocol's interface: vendor class, subclass 'Z', protocol 'V'.
constexpr uint8_t kUsbLinkInterfaceClass = 0xFF;
constexpr uint8_t kUsbLinkInterfaceSubClass = 0x5A;
constexpr uint8_t kUsbLinkInterfaceProtocol = 0x56;
// The class-specific descriptor after it: (length 5, type 0x5A, interface number, 0x10, kind).
constexpr uint8_t kUsbLinkClassDescriptorType = 0x5A;
constexpr uint8_t kUsbLinkClassDescriptorLength = 5;
constexpr uint8_t kUsbLinkClassDescriptorSubType = 0x10;

// The class folder: $ZELVOR_ROOT/devices/usblink/<class GUID>.
std::string GetUsbLinkClassFolder(const std::string& classGuid = kUsbLinkClassGuid);
// The file a pipe is opened as: the device path, a separator and the pipe number in decimal.
std::string UsbLinkPipePath(const std::string& devicePath, unsigned pipe);
// Binds or connects a unix socket to a path of any length (the kernel's own limit is 107 bytes),
// through the folder's descriptor. Answers bind / connect's result (-1 with errno).
int BindUnixSocketToPath(int fd, const std::string& path);
int ConnectUnixSocketToPath(int fd, const std::string& path);

// A manual-reset event that a thread can wait for together with I/O.
class CStopSignal {
public:
    CStopSignal();
    ~CStopSignal();
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    void Set();
    void Reset();
    bool IsSet() const;
    // Waits up to ms; true when set.
    bool Wait(uint32_t ms) const;
    int Descriptor() const { return m_fd; }

private:
    int m_fd;
};

// Results of IUsbLinkPipe::Read besides a byte count.
constexpr ssize_t kUsbLinkReadEnded = 0;    // end of stream: the device was unplugged
constexpr ssize_t kUsbLinkReadFailed = -1;  // the pipe is broken or not open
constexpr ssize_t kUsbLinkReadStopped = -2; // the stop signal was set

// One open bulk pipe.
class IUsbLinkPipe {
public:
    virtual ~IUsbLinkPipe() = default;
    // Waits for one packet (or the stop signal) and copies up to size bytes of it; a longer
    // packet is cut. Bytes read, or one of the results above.
    virtual ssize_t Read(uint8_t* buffer, size_t size, const CStopSignal& stop) = 0;
    // Writes one packet; bytes written, or -1.
    virtual ssize_t Write(const uint8_t* data, size_t size) = 0;
};

// A device arriving or leaving, by its device-interface path.
struct SUsbLinkChange {
    bool arrival;
    std::string devicePath;
};

// Arrivals and removals of one class's devices.
class IUsbLinkWatcher {
public:
    virtual ~IUsbLinkWatcher() = default;
    // Waits for changes or the stop signal; false when stopped or the watch failed.
    virtual bool Wait(std::vector<SUsbLinkChange>& changes, const CStopSignal& stop) = 0;
};

class IUsbLinkDriver {
public:
    virtual ~IUsbLinkDriver() = default;
    // Paths of the class's present devices.
    virtual std::vector<std::string> EnumerateDevices(const std::string& classGuid) = 0;
    // Starts watching the class (before enumerating, so no arrival falls between); null when the
    // class cannot be watched.
    virtual std::unique_ptr<IUsbLinkWatcher> Watch(const std::string& classGuid) = 0;
    // The configuration control code: copies the answer into buffer and sets returned. False
    // when the device cannot be asked, or its answer does not fit.
    virtual bool GetConfiguration(const std::string& devicePath, uint8_t* buffer, size_t size, size_t& returned) = 0;
    // Opens a bulk pipe for reading (IN) or writing (OUT); null when it cannot be opened.
    virtual std::unique_ptr<IUsbLinkPipe> OpenPipe(const std::string& devicePath, unsigned pipe, bool forReading) = 0;
};

// The driver of this machine: the folder stand-in described above.
IUsbLinkDriver& GetUsbLinkDriver();

} // namespace ZPlatform
