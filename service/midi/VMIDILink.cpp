/*
 * Joins a virtual MIDI driver port to a local sub-device that speaks to one remote device. The
 * link port passes what the sub-device hands it to the driver's write identifier and reports usage
 * changes; the link queues what programs write into the sub-device through Feed, retries held
 * chunks when its outputs can send, and sets the routes to the remote device while the port is in
 * use. Create makes the port before the sub-device, and the destructor takes them down in the
 * reverse order.
 */
#include "service/midi/VMIDILink.h"

#include "engine/core/VESKCore.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/runtime/RefPtr.h"
#include "service/midi/Win32MIDIManager.h"

namespace ZUZ {

namespace {

// The translator's outputs in the order their routes are set: the channels and the system
// output, then the clock output. Output n feeds the remote input n - 1; the clock output feeds
// the system input, which also takes the clock.
constexpr uint16_t kRouteOrder[CMIDITranslator::kOutputCount] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0};

// Output 0, the clock, goes to input 0, the system input; every other output n goes to input n -
// 1, so output 17 feeds input 16.
uint16_t InputForOutput(uint16_t output) { return output == 0 ? 0 : uint16_t(output - 1); }

} // namespace

// ---- the link port ---------------------------------------------------------------------------

CWin32VMIDILinkPort::CWin32VMIDILinkPort(CWin32MIDIManager& manager, ZVVMIDI_HANDLE library, uint32_t port,
                                         std::string name)
    : m_manager(manager), m_library(library), m_port(port), m_name(std::move(name))
{
    // Reading starts at once on the read identifier, 2 * port + 1; the driver's data for it
    // reaches the manager's receive callback.
    ZVVMidi_StartRead(m_library, ReadIdentifier());
}

CWin32VMIDILinkPort::~CWin32VMIDILinkPort()
{
    // Stops the reading and removes the port from the driver.
    ZVVMidi_RemoveMIDILinkPort(m_library, m_port);
    m_manager.ForgetLinkPort(this);
}

void CWin32VMIDILinkPort::OnMIDIData(CLocalDevice*, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint&)
{
    if (length > 0)
        ZVVMidi_SendData(m_library, WriteIdentifier(), bytes, length);
}

void CWin32VMIDILinkPort::OnSysExData(CLocalDevice* device, bool, uint8_t length, const uint8_t* bytes,
                                      const ZVNS::Endpoint&)
{
    if (length > 0)
        ZVVMidi_SendData(m_library, WriteIdentifier(), bytes, length);
    // Each chunk is acknowledged, empty or not, so the device's transfer goes on.
    AcknowledgeSysExChunk(device);
}

// False while the manager's delivery thread is not running, leaving the caller to offer the held
// chunks itself.
bool CWin32VMIDILinkPort::RequestReoffer() { return m_manager.RequestOffer(ReadIdentifier()); }

void CWin32VMIDILinkPort::UpdateUsage(bool inUse)
{
    if (inUse == m_inUse)
        return;
    m_inUse = inUse;
    if (m_usage)
        m_usage->OnLinkPortUsage(inUse);
}

// ---- the link --------------------------------------------------------------------------------

CVMIDILink::CVMIDILink(CVESKCore& core, const ZVNS::DeviceID& remote, std::string name, uint16_t number, bool in,
                       bool out, std::function<void()> redeclare)
    : m_core(core), m_remote(remote), m_name(std::move(name)), m_number(number), m_in(in), m_out(out),
      m_redeclare(std::move(redeclare))
{
}

CVMIDILink::~CVMIDILink()
{
    CVESKCoreLock lock(m_core);
    // Held chunks are dropped before the sub-device goes, so none can be fed to it; the
    // notification handler is removed before the device is deleted.
    m_queue.Drop();
    if (m_device) {
        m_device->RemoveNotificationHandler(static_cast<ZVNS::IBaseLocalDevice_NotificationHandler*>(this));
        m_core.DeleteLocalDevice(m_device);
        m_device = nullptr;
        if (m_redeclare)
            m_redeclare();
    }
    // The port goes last; its destructor removes it from the driver and from the manager's map.
    delete m_port;
    m_port = nullptr;
}

bool CVMIDILink::Matches(const ZVNS::DeviceID& device) const
{
    return device.major == m_remote.major && device.minor == m_remote.minor && device.serial == m_remote.serial;
}

bool CVMIDILink::Create(CWin32MIDIManager& ports, CLocalDevice* parent)
{
    CVESKCoreLock lock(m_core);
    // A second Create on the same link fails without touching the existing port.
    if (!parent || m_port)
        return false;
    m_port = ports.AddLinkPort(m_in, m_out, m_remote, m_name);
    if (!m_port)
        return false;
    const ZVNS::UTF8String name(m_name.c_str());
    CLocalDevice* device = nullptr;
    // Both directions make a hybrid sub-device, in only a MIDI-to-protocol one, out only a
    // protocol-to-MIDI one; the port becomes a MIDI handler only of the kinds that send to
    // programs.
    if (m_in && m_out) {
        device = parent->CreateHybridMIDISubDevice(m_number, false, kLinkHybridOptions, &name);
        if (device && device->GetKind() == kKindHybridMIDILocalDevice)
            static_cast<CHybridMIDILocalDevice*>(device)->AddNotificationHandler(
                static_cast<ZVNS::IZV2MIDILocalDevice_NotificationHandler*>(m_port));
    } else if (m_in) {
        device = parent->CreateMIDI2ZVSubDevice(m_number, false, kLinkMIDI2ZVOptions, &name);
    } else {
        device = parent->CreateZV2MIDISubDevice(m_number, false, kLinkZV2MIDIOptions, &name);
        if (device && device->GetKind() == kKindZV2MIDILocalDevice)
            static_cast<CZV2MIDILocalDevice*>(device)->AddNotificationHandler(
                static_cast<ZVNS::IZV2MIDILocalDevice_NotificationHandler*>(m_port));
    }
    // Without a sub-device the port is deleted again, so a failed Create leaves nothing behind.
    if (!device) {
        delete m_port;
        m_port = nullptr;
        return false;
    }
    m_device = device;
    m_device->AddNotificationHandler(static_cast<ZVNS::IBaseLocalDevice_NotificationHandler*>(this));
    // Only sub-devices that take program data have their outputs watched, since held chunks wait
    // only on those outputs.
    if (m_in)
        for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
            if (::Output* output = m_device->GetOutput(i))
                output->AddNotificationHandler(this);
    m_port->SetListener(this);
    m_port->SetUsageListener(this);
    if (m_redeclare)
        m_redeclare();
    return true;
}

MIDIFeed CVMIDILink::Feed()
{
    // The queue calls this to push bytes into the sub-device; consumed starts at 0 so a failing
    // call reports nothing taken. A non-hybrid device is taken as MIDI-to-protocol, the only other
    // kind OnMIDIData queues for.
    return [this](const uint8_t* bytes, uint16_t length, uint16_t& consumed) {
        consumed = 0;
        if (m_device->GetKind() == kKindHybridMIDILocalDevice)
            return static_cast<CHybridMIDILocalDevice*>(m_device)->ProcessMIDI(length, bytes, 1, consumed);
        return static_cast<MIDI2ZVLocalDevice*>(m_device)->ProcessMIDI(length, bytes, 1, consumed);
    };
}

void CVMIDILink::OnMIDIData(uint32_t length, const uint8_t* bytes)
{
    CVESKCoreLock lock(m_core);
    // Empty data and chunks of kMIDIRetryKept bytes or more are dropped, as is everything when the
    // link has no in direction or no sub-device.
    if (!m_in || !m_device || length == 0 || length >= kMIDIRetryKept)
        return;
    const uint16_t kind = m_device->GetKind();
    if (kind != kKindHybridMIDILocalDevice && kind != kKindMIDI2ZVLocalDevice)
        return;
    m_queue.Push(bytes, uint16_t(length), Feed());
}

bool CVMIDILink::ResumeWaiting(size_t maxChunks)
{
    return m_device && m_queue.Waiting() != 0 && m_queue.Resume(Feed(), maxChunks);
}

void CVMIDILink::ResumeInDispatch()
{
    // The bounded offer runs first; when it reports true and the manager cannot take a re-offer
    // request, the rest is offered here in one go.
    if (m_device && m_queue.Resume(Feed(), kMIDIDispatchOfferChunks) && !(m_port && m_port->RequestReoffer()))
        m_queue.Resume(Feed());
}

void CVMIDILink::OnActiveChanged(::Output*, bool ready)
{
    if (ready)
        ResumeInDispatch();
}

void CVMIDILink::OnTransferAcknowledged(::Output*) { ResumeInDispatch(); }

void CVMIDILink::OnLinkPortUsage(bool inUse)
{
    m_inUse = inUse;
    RebuildRoutes();
}

void CVMIDILink::OnDeviceEvent(CLocalDevice*, uint32_t code)
{
    // Routes are set again each time the sub-device is declared.
    if (code == kDeviceEventDeclared)
        RebuildRoutes();
}

void CVMIDILink::RebuildRoutes()
{
    CVESKCoreLock lock(m_core);
    if (!m_device)
        return;
    if (m_in) {
        // In direction: each local output is cleared and, while the port is in use, pointed at its
        // remote input, the clock output last.
        for (uint16_t n : kRouteOrder) {
            ::Output* output = m_device->GetOutput(n);
            if (!output)
                continue;
            // Clearing a list cannot fail.
            (void)output->RemoveAllDestinations();
            if (m_inUse)
                // A refused destination leaves the lists as they were, and they are shown as they are.
                (void)output->AddDestination(ZVNS::Endpoint(m_remote, InputForOutput(n)));
        }
    }
    if (m_out) {
        // Adopt takes over the reference GetRemoteDevice returned; an unknown remote device leaves
        // the out direction unrouted.
        const auto remote = ZVG::CRefPtr<RemoteDevice>::Adopt(m_core.GetRemoteDevice(m_remote, nullptr));
        if (!remote)
            return;
        const ZVNS::DeviceID own = m_device->GetID();
        // Out direction: each remote output n is routed to, or unrouted from, local input
        // InputForOutput(n), in the same order.
        for (uint16_t n : kRouteOrder) {
            const ZVNS::Endpoint input(own, InputForOutput(n));
            if (m_inUse)
                // A refused destination leaves the lists as they were, and they are shown as they are.
                (void)remote->AddDestination(input, n);
            else
                // A refused destination leaves the lists as they were, and they are shown as they are.
                (void)remote->RemoveDestination(input, n);
        }
    }
}

} // namespace ZUZ
