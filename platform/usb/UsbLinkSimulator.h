#pragma once
// Simulated devices of the USB link driver (platform/usb/UsbLink.h), for tests and for the
// ZelvorUsbLinkSim command: a device is plugged by building its folder (configuration descriptor,
// one listening socket per pipe) under a hidden name and renaming it into place, and unplugged by
// ending its pipes' streams and removing the folder. Bytes go both ways in packets of the
// endpoints' sizes.
//
// Threads: every call may come from any thread; the host-data handler runs on the device's own
// thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/UsbLink.h"

namespace ZPlatform {

// What a simulated configuration declares. The defaults qualify as a protocol engine device.
struct SUsbLinkSimConfiguration {
    uint8_t kind = 2;             // byte 4 of the class-specific descriptor
    uint16_t inPacketSize = 64;   // bulk IN (device to host)
    uint16_t outPacketSize = 64;  // bulk OUT (host to device)
    uint8_t interfaceNumber = 0;
    // Endpoints of another interface placed before the protocol's (they shift its pipe numbers).
    uint8_t otherEndpointsBefore = 0;
};

// Ways a configuration can be wrong; each keeps a device from qualifying.
enum class EUsbLinkSimFault {
    None,
    ThreeEndpoints,       // the protocol's interface declares a third endpoint
    MixedPacketSizes,     // IN and OUT endpoints of different packet sizes
    WrongInterfaceClass,  // not the protocol's class / subclass / protocol
    NoClassDescriptor,    // the class-specific descriptor is missing
    WrongTotalLength,     // the header's total length does not match the bytes
    InterruptEndpoints,   // interrupt instead of bulk endpoints
};

// Names of the faults, as the command takes them ("none", "three-endpoints", ...).
const char* UsbLinkSimFaultName(EUsbLinkSimFault fault);
bool ParseUsbLinkSimFault(const std::string& name, EUsbLinkSimFault& fault);
std::vector<EUsbLinkSimFault> AllUsbLinkSimFaults();

// The raw configuration descriptor of such a device.
std::vector<uint8_t> BuildUsbLinkConfiguration(const SUsbLinkSimConfiguration& configuration,
                                               EUsbLinkSimFault fault = EUsbLinkSimFault::None);

class CUsbLinkSimDevice {
public:
    // Bytes the host wrote to an OUT pipe (one packet).
    using HostDataHandler = std::function<void(const uint8_t* data, size_t length)>;

    // A device named `name` in the class folder, answering `configuration` (good or faulty, as it
    // stands). Its pipes are the endpoint descriptors of the configuration, numbered from 0.
    CUsbLinkSimDevice(std::string name, std::vector<uint8_t> configuration,
                      std::string classGuid = kUsbLinkClassGuid);
    ~CUsbLinkSimDevice(); // unplugs
    CUsbLinkSimDevice(const CUsbLinkSimDevice&) = delete;
    CUsbLinkSimDevice& operator=(const CUsbLinkSimDevice&) = delete;

    // Builds the device folder and renames it into place; false when that fails or the device
    // is plugged already.
    bool Plug();
    // Ends every pipe's stream (the host's reads see the end) and removes the folder.
    void Unplug();
    bool IsPlugged() const;
    // The device-interface path (the folder).
    std::string DevicePath() const;

    // Device to host: waits until the host has the first IN pipe open, then writes the bytes in
    // packets of that endpoint's size. False when the host did not open it within timeoutMs, or
    // the write failed.
    bool SendToHost(const std::vector<uint8_t>& bytes, int timeoutMs = 5000);
    // Host to device: everything the host wrote so far, once at least `atLeast` bytes arrived or
    // timeoutMs passed.
    std::vector<uint8_t> ReceivedFromHost(size_t atLeast = 0, int timeoutMs = 5000);
    // Sizes of the packets the host wrote, in order.
    std::vector<size_t> HostPacketSizes() const;
    // How often the host has opened any pipe of this device (each reopen counts).
    uint32_t PipeOpenCount() const;
    // Waits until the host has opened pipes at least `count` times; false after timeoutMs.
    bool WaitForPipeOpens(uint32_t count, int timeoutMs = 5000);
    // Called for every packet the host writes (besides recording it).
    void SetHostDataHandler(HostDataHandler handler);

private:
    struct SPipe {
        unsigned number = 0;
        bool in = false;             // device to host
        uint16_t packetSize = 0;
        int listener = -1;
        std::vector<int> connections; // host ends accepted, newest last
    };

    void Run();
    void CloseAll();

    const std::string m_name;
    const std::vector<uint8_t> m_configuration;
    const std::string m_classGuid;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SPipe> m_pipes; // under m_lock
    std::vector<uint8_t> m_fromHost;
    std::vector<size_t> m_packetSizes;
    uint32_t m_opens = 0;
    bool m_plugged = false;
    HostDataHandler m_handler;
    std::unique_ptr<CStopSignal> m_stop;
    std::thread m_thread;
};

} // namespace ZPlatform
