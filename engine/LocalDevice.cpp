/*
 * Implements the shared behaviour of local devices. Construction registers the device with its
 * manager, and destruction unregisters it under the core lock. InitIdentity sets the identity and
 * hands the object to the core's trash can, and each public accessor wraps its read or write in
 * LockCore/UnlockCore. Sub-device creation goes through the manager and then appends the child to
 * this device's array, discarding the child again if the append fails. BaseLocalDevice::Create is
 * the factory that ties construction and InitIdentity together.
 */
#include "engine/LocalDevice.h"

#include "engine/DeviceManager.h"
#include "engine/VESKCore.h"
#include "engine/VESKNotificationHandlers.h"
#include "protocol/MessagesSMControl.h"
#include "protocol/Packet.h"

CLocalDevice::CLocalDevice(uint16_t kind, CDeviceManager* manager)
    : CVESKObject(kOrderLocalDevice, kind, manager ? manager->GetCore() : nullptr), m_manager(manager)
{
    if (m_manager)
        m_manager->OnDeviceConstructed(this);
}

CLocalDevice::~CLocalDevice()
{
    // The last release may come from an application thread outside any engine call.
    LockCore();
    if (m_manager)
        m_manager->OnDeviceDestroyed(this);
    UnlockCore();
}

bool CLocalDevice::InitIdentity(const ZVNS::UTF8String& name, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                uint32_t identityPolicy, uint32_t flags, uint32_t options)
{
    // The root flag, or a missing core, selects kRootMajor (1); every other device takes the
    // core's m_deviceMajor. The conditional binds after the ||, so the whole left side picks the
    // branch.
    const uint16_t major = (flags & kDeviceFlagRoot) || !m_core ? kRootMajor : m_core->m_deviceMajor;
    m_id = ZVNS::DeviceID(major, minor, serial, subIndex);
    m_flags = flags;
    m_aggregateFlags = flags;
    m_identityPolicy = identityPolicy;
    m_options = options;
    m_name = name;
    if (m_name.GetLength() != name.GetLength())
        return false; // no memory for the name
    // With no core the result is false, whatever the name copy did. Otherwise it is the trash
    // can's answer.
    return m_core && m_core->GetTrashCan().Add(this);
}

ZVNS::UTF8String CLocalDevice::GetName()
{
    LockCore();
    ZVNS::UTF8String copy(m_name);
    UnlockCore();
    return copy;
}

void CLocalDevice::SetUserName(const ZVNS::UTF8String& name)
{
    LockCore();
    m_userName = name;
    UnlockCore();
}

ZVNS::DeviceID CLocalDevice::GetParentDeviceID()
{
    LockCore();
    // A device with no parent yields a default-constructed DeviceID rather than null.
    const ZVNS::DeviceID id = m_parent ? m_parent->m_id : ZVNS::DeviceID();
    UnlockCore();
    return id;
}

ZVNS::DeviceID CLocalDevice::GetTopDeviceID()
{
    LockCore();
    const ZVNS::DeviceID id = m_top ? m_top->m_id : ZVNS::DeviceID();
    UnlockCore();
    return id;
}

int CLocalDevice::SetOptionFlag(bool on)
{
    LockCore();
    if (on)
        m_flags |= kDeviceFlagOption;
    else
        m_flags &= ~kDeviceFlagOption;
    UnlockCore();
    return kVESKResultOK;
}

void CLocalDevice::AddNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler)
{
    LockCore();
    m_deviceHandlers.Add(handler);
    UnlockCore();
}

void CLocalDevice::RemoveNotificationHandler(ZVNS::IBaseLocalDevice_NotificationHandler* handler)
{
    LockCore();
    m_deviceHandlers.Remove(handler);
    UnlockCore();
}

void CLocalDevice::AddSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler)
{
    LockCore();
    m_signalHandlers.Add(handler);
    UnlockCore();
}

void CLocalDevice::RemoveSignalNotificationHandler(ZVNS::IBaseLocalDevice_SignalNotificationHandler* handler)
{
    LockCore();
    m_signalHandlers.Remove(handler);
    UnlockCore();
}

int CLocalDevice::SendServiceMessage(uint16_t code, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                     const ZVNS::UTF8String& text, const ZVNS::Endpoint& endpoint)
{
    // Only codes with bit 0x2000 set are broadcast. For example, 0x2001 passes, while 0x0001
    // returns 20 before any lock or packet is touched.
    if (!(code & kServiceCodeBroadcastBit))
        return kResultWrongSignalForm;
    if (!m_core)
        return kVESKResultNotSent;
    // The scope guard keeps the core lock across building and sending, and releases it on each of
    // the three returns below.
    CVESKCoreLock frame(*m_core);
    // Aggregate initialisation zero-fills any words past the five given.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, p2, p3};
    ZVG::CPacket packet;
    if (!packet.BuildSM_SignalSourceOnly(m_id, m_core->GetGroups(), words, text.GetText(), endpoint))
        return kVESKResultNotSent;
    return m_core->SendFrame(packet) ? kVESKResultOK : kVESKResultNotSent;
}

CLocalDevice* CLocalDevice::CreateSubDevice(uint16_t subIndex, bool option, uint32_t options,
                                            const ZVNS::UTF8String* name)
{
    return CreateSubDeviceOfKind(kKindBaseLocalDevice, subIndex, option, options, name);
}

CLocalDevice* CLocalDevice::CreateSubDeviceOfKind(uint16_t kind, uint16_t subIndex, bool option, uint32_t options,
                                                  const ZVNS::UTF8String* name)
{
    if (!m_manager || !m_core)
        return nullptr;
    // Creation, the append and any discard all run under one hold of the core lock.
    CVESKCoreLock frame(*m_core);
    CLocalDevice* child =
        m_manager->CreateSubDevice(kind, this, subIndex, option ? kDeviceFlagOption : 0, options, name);
    // The manager has already made the child, so a failed append must hand it back to the manager.
    // Otherwise it would stay registered but belong to no parent.
    if (child && !AddSubDevice(child)) {
        m_manager->DiscardDevice(child); // no memory for the array entry
        child = nullptr;
    }
    return child;
}

void CLocalDevice::NotifyDeviceEvent(uint32_t code)
{
    if (!m_core)
        return;
    // A handler that drops the device must not free it under this loop.
    AddRef();
    CallEachHandler(m_core->GetStatistics(), m_deviceHandlers,
                    [&](ZVNS::IBaseLocalDevice_NotificationHandler* h) { h->OnDeviceEvent(this, code); });
    Release();
}

void CLocalDevice::ReleaseResources()
{
    m_deviceHandlers.Clear();
    m_signalHandlers.Clear();
}

void CLocalDevice::UpdateSubDeviceFlag()
{
    // The flag follows whether the array has a first entry, so call this after each add or remove
    // of a sub-device.
    if (m_subDevices.Get(0))
        m_flags |= kDeviceFlagHasSubDevices;
    else
        m_flags &= ~kDeviceFlagHasSubDevices;
}

CLocalDevice* BaseLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial, uint16_t subIndex,
                                      uint32_t identityPolicy, uint32_t flags, uint32_t options,
                                      const ZVNS::UTF8String& name)
{
    // The nothrow form reports allocation failure as null instead of throwing.
    auto* device = new (std::nothrow) BaseLocalDevice(&manager);
    if (!device)
        return nullptr;
    // Identity setup can fail on the name copy or on trash-can registration. Either way the single
    // reference from construction is dropped.
    if (!device->InitIdentity(name, minor, serial, subIndex, identityPolicy, flags, options)) {
        device->Release(); // unregistered: deleted at once
        return nullptr;
    }
    return device;
}
