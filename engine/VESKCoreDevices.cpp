// Local devices: seam of the core until the device manager is built (this file is then
// replaced). It keeps only the identity of the root local device, so that the outgoing path can
// tell frames for this core from frames for the network.
#include "engine/VESKCore.h"
#include "protocol/Clock.h"

struct CVESKCore::DevicePart {
    ZVNS::DeviceID root;
    bool flush = false;
};

namespace {
constexpr uint16_t kRootMinor = 1;
constexpr uint32_t kRootSerialMask = 0x3FFF;

uint32_t RootSerial(uint64_t us)
{
    return uint32_t((us >> 48) ^ (us >> 32) ^ (us >> 16) ^ us) & 0xFFFF & kRootSerialMask;
}
} // namespace

void CVESKCore::BuildDevicePart() { m_devices = new DevicePart; }

void CVESKCore::FreeDevicePart()
{
    delete m_devices;
    m_devices = nullptr;
}

void CVESKCore::ResetLocalDevices(bool createRoot)
{
    CVESKCoreLock frame(*this);
    Disconnect();
    m_devices->root = ZVNS::DeviceID();
    if (createRoot)
        m_devices->root = ZVNS::DeviceID(kDeviceMajor, kRootMinor, RootSerial(ZVG::GetMicroseconds()), 0);
    else
        m_trashCan.DeleteAll();
}

ZVNS::DeviceID CVESKCore::GetRootDeviceID()
{
    CVESKCoreLock frame(*this);
    return m_devices->root;
}

bool CVESKCore::HasLocalDevice(const ZVNS::DeviceID& device)
{
    return !device.IsNull() && device == m_devices->root;
}

void CVESKCore::RequestFlush()
{
    m_devices->flush = true;
    m_event.Set();
}

bool CVESKCore::TakeFlushRequest()
{
    const bool flush = m_devices->flush;
    m_devices->flush = false;
    return flush;
}

void CVESKCore::RenameRootDevice(const ZVNS::UTF8String&) {}
