/*
 * Implements the virtual MIDI link devices on top of a CMIDITranslator: each device owns a
 * translator plus a link-in side, a link-out side, or both, all bound to that translator. The in
 * side is installed as the translator's message and clock hook and relays what arrives on its
 * inputs to the link-in handlers. As handlers come and go, it switches whether the hook replaces
 * the translator's normal MIDI output. The out side listens on every translator output once
 * Register has run after creation, and sends clock commands and application messages through them.
 * The device classes wrap each side call in the core lock, since the sides take none themselves.
 */
#include "engine/devices/VMIDILinkLocalDevice.h"

#include <new>

#include "engine/local/PortControl.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"

// ---- link-in side -------------------------------------------------------------------------------

CVMIDILinkInSide::CVMIDILinkInSide(CLocalDevice* device, CMIDITranslator& translator)
    : m_device(device), m_translator(translator)
{
}

// Null handlers are ignored. Emptiness is read before Add, so only the change from no handlers to
// one switches the translator into replacing mode. A second handler leaves the setting alone, and
// a failed Add (negative result) changes nothing.
void CVMIDILinkInSide::Add(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler)
{
    if (!handler)
        return;
    const bool wasEmpty = m_handlers.Get(0) == nullptr;
    if (m_handlers.Add(handler) >= 0 && wasEmpty)
        m_translator.SetHookReplaces(true);
}

// Once the last handler is gone, the translator goes back to its normal output. The check also
// runs when the handler was not in the list, in which case it at most sets false again.
void CVMIDILinkInSide::Remove(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler)
{
    if (!handler)
        return;
    m_handlers.Remove(handler);
    if (m_handlers.Get(0) == nullptr)
        m_translator.SetHookReplaces(false);
}

// Relays a message from one of the translator's inputs to every link-in handler, with the input's
// index turned into a channel byte: input 1 becomes channel 0, input 16 channel 15. An index at or
// past kInputCount is dropped. So is everything while the device has no core, whose statistics
// CallEachHandler needs. The recording flag is not used.
void CVMIDILinkInSide::OnMessage(Input* input, BaseAppMessage* message, bool)
{
    const uint16_t index = m_translator.InputIndexOf(input);
    if (index >= CMIDITranslator::kInputCount || !m_device->GetCore())
        return;
    // The system input is 0, so its channel byte wraps to 0xFF.
    const uint8_t channel = uint8_t(index - 1);
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* h) {
                        h->OnLinkMessage(m_device, channel, message);
                    });
}

void CVMIDILinkInSide::OnSourceChanged(Input* input, const ZVNS::Endpoint&, uint32_t)
{
    // A null input or a missing core leaves the connected byte unchanged and tells no one.
    if (!input || !m_device->GetCore())
        return;
    // Connected while any of the inputs has a source: one input losing its last source says
    // nothing about the others.
    uint8_t connected = 0;
    // The loop stops at the first input with a source, and inputs the translator lacks are
    // skipped. If no input has sources, connected stays 0.
    for (uint16_t i = 0; i < CMIDITranslator::kInputCount && !connected; ++i)
        if (Input* in = m_translator.GetInput(i))
            connected = in->HasSources() ? 1 : 0;
    // Handlers hear only real changes: with two inputs connected, one losing its source keeps the
    // byte at 1 and sends nothing.
    if (connected == m_connected)
        return;
    m_connected = connected;
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* h) {
                        h->OnConnectionChanged(m_device, connected != 0);
                    });
}

// Every pulse is forwarded with only the device; the clock id, division and tick are not passed
// on.
void CVMIDILinkInSide::OnClockPulse(Input*, const ZVNS::Endpoint&, uint16_t, uint16_t, uint16_t)
{
    if (!m_device->GetCore())
        return;
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* h) { h->OnLinkClockPulse(m_device); });
}

// The transport command byte is passed through unchanged, widened to the handler's 32-bit
// parameter.
void CVMIDILinkInSide::OnTransport(Input*, const ZVNS::Endpoint&, uint8_t command)
{
    if (!m_device->GetCore())
        return;
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* h) {
                        h->OnLinkTransport(m_device, command);
                    });
}

void CVMIDILinkInSide::OnSongPosition(Input*, const ZVNS::Endpoint&, uint32_t argument, bool songPosition)
{
    // Command 5 carries an object handle, not a position.
    if (!songPosition || !m_device->GetCore())
        return;
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* h) {
                        h->OnLinkSongPosition(m_device, argument);
                    });
}

// ---- link-out side ------------------------------------------------------------------------------

CVMIDILinkOutSide::CVMIDILinkOutSide(CLocalDevice* device, CMIDITranslator& translator)
    : m_device(device), m_translator(translator)
{
}

// Unregisters only if Register ran, so each removal pairs with an earlier AddNotificationHandler.
// Outputs the translator does not return are skipped.
CVMIDILinkOutSide::~CVMIDILinkOutSide()
{
    if (!m_registered)
        return;
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        if (Output* output = m_translator.GetOutput(i))
            output->RemoveNotificationHandler(this);
}

// m_registered guards against adding this side to an output twice. Outputs missing at this point
// are skipped and are not registered later.
void CVMIDILinkOutSide::Register()
{
    if (m_registered)
        return;
    m_registered = true;
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount; ++i)
        if (Output* output = m_translator.GetOutput(i))
            output->AddNotificationHandler(this);
}

// An acknowledgement from any output is reported as a ready notice for the whole device; which
// output acknowledged is not passed on.
void CVMIDILinkOutSide::OnTransferAcknowledged(Output*)
{
    if (!m_device->GetCore())
        return;
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* h) { h->OnReadyForLongMessage(m_device); });
}

// Recomputes the connected byte over all outputs rather than trusting the one that changed.
// Handlers are told only when the byte flips between 0 and 1.
void CVMIDILinkOutSide::OnDestinationChanged(Output*, const ZVNS::Endpoint&, uint32_t)
{
    if (!m_device->GetCore())
        return;
    // Connected while any of the device's outputs has somewhere to send to.
    uint8_t connected = 0;
    for (uint16_t i = 0; i < CMIDITranslator::kOutputCount && !connected; ++i)
        if (Output* output = m_translator.GetOutput(i))
            connected = output->HasActiveDestination() ? 1 : 0;
    if (connected == m_connected)
        return;
    m_connected = connected;
    CallEachHandler(m_device->GetCore()->GetStatistics(), m_handlers,
                    [&](ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* h) {
                        h->OnConnectionChanged(m_device, connected != 0);
                    });
}

// Each clock command goes only to the translator's clock output. Without one the result is
// kResultNotFound and nothing is sent.
EEngineResult CVMIDILinkOutSide::SendClockStart()
{
    Output* clock = m_translator.GetClockOutput();
    return clock ? CPortControl::SendClockStart(*clock, 0) : kResultNotFound;
}

EEngineResult CVMIDILinkOutSide::SendClockStop()
{
    Output* clock = m_translator.GetClockOutput();
    return clock ? CPortControl::SendClockStop(*clock, 0) : kResultNotFound;
}

EEngineResult CVMIDILinkOutSide::SendClockContinue()
{
    Output* clock = m_translator.GetClockOutput();
    return clock ? CPortControl::SendClockContinue(*clock, 0) : kResultNotFound;
}

EEngineResult CVMIDILinkOutSide::SendSongPosition(uint32_t position)
{
    Output* clock = m_translator.GetClockOutput();
    return clock ? CPortControl::SendSongPosition(*clock, 0, position) : kResultNotFound;
}

EEngineResult CVMIDILinkOutSide::SendAppMessageOnPort(uint8_t channel, BaseAppMessage* message)
{
    // Byte arithmetic: channel 0xFF is the system output 1.
    Output* output = m_translator.GetOutput(uint8_t(channel + CMIDITranslator::kFirstChannelOutput));
    // Channel 0 maps to output kFirstChannelOutput and channel 1 to the one after it. An index
    // with no output, or one that lands on the clock output, gives kResultNotFound, so application
    // messages never leave through the clock output.
    if (!output || output == m_translator.GetClockOutput())
        return kResultNotFound;
    // A MIDI port's traffic goes out at once, as it does from a MIDI-to-protocol device.
    return output->SendAppMessage(message, true);
}

// ---- the devices --------------------------------------------------------------------------------

CVMIDILinkInLocalDevice::CVMIDILinkInLocalDevice(CDeviceManager* manager)
    : CLocalDevice(kKindVMIDILinkInLocalDevice, manager), m_translator(this), m_in(this, m_translator)
{
    // The in side serves as both the message hook and the clock hook. Replacing starts off, so the
    // translator's normal output is used until the first link-in handler arrives.
    m_translator.SetHooks(&m_in, &m_in);
    m_translator.SetHookReplaces(false);
}

// Clearing the hooks in the destructor body runs before any member is destroyed. This keeps the
// translator from holding pointers to m_in, which is declared after it and so destroyed first.
CVMIDILinkInLocalDevice::~CVMIDILinkInLocalDevice() { m_translator.SetHooks(nullptr, nullptr); }

CLocalDevice* CVMIDILinkInLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                              uint16_t subIndex, uint32_t identityPolicy, uint32_t,
                                              uint32_t options, const ZVNS::UTF8String& name)
{
    // The flags argument is not used and kFlagsIn is passed instead. The caller's options go
    // through unchanged, and the translator is built with inputs only.
    return CreateMIDIDevice<CVMIDILinkInLocalDevice>(manager, minor, serial, subIndex, identityPolicy,
                                                     VMIDILinkBits::kFlagsIn, options, name,
                                                     CMIDITranslator::kPortsInputs);
}

void CVMIDILinkInLocalDevice::AddNotificationHandler(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler)
{
    // The core lock guards the handler list and the translator's replacing flag, which the in
    // side's notifications also use.
    CVESKCoreLock lock(*m_core);
    m_in.Add(handler);
}

void CVMIDILinkInLocalDevice::RemoveNotificationHandler(ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_in.Remove(handler);
}

// MIDI handlers are kept by the translator itself, apart from the link-in handlers held by m_in.
void CVMIDILinkInLocalDevice::AddZV2MIDINotificationHandler(ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.AddMIDIHandler(handler);
}

void CVMIDILinkInLocalDevice::RemoveZV2MIDINotificationHandler(
    ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.RemoveMIDIHandler(handler);
}

// Reads the byte last set by OnSourceChanged; it stays 0 until some input's source changes.
bool CVMIDILinkInLocalDevice::IsConnected()
{
    CVESKCoreLock lock(*m_core);
    return m_in.IsConnected();
}

// No hooks are installed, since this kind has no in side. Its outputs are registered by Create,
// not here.
CVMIDILinkOutLocalDevice::CVMIDILinkOutLocalDevice(CDeviceManager* manager)
    : CLocalDevice(kKindVMIDILinkOutLocalDevice, manager), m_translator(this), m_out(this, m_translator)
{
}

CVMIDILinkOutLocalDevice::~CVMIDILinkOutLocalDevice() = default;

CLocalDevice* CVMIDILinkOutLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                               uint16_t subIndex, uint32_t identityPolicy, uint32_t, uint32_t,
                                               const ZVNS::UTF8String& name)
{
    // Both the flags and options arguments are ignored in favour of the out constants, and the
    // translator gets outputs only.
    CLocalDevice* device = CreateMIDIDevice<CVMIDILinkOutLocalDevice>(
        manager, minor, serial, subIndex, identityPolicy, VMIDILinkBits::kFlagsOut, VMIDILinkBits::kOptionsOut, name,
        CMIDITranslator::kPortsOutputs);
    // The outputs exist only now.
    if (device)
        static_cast<CVMIDILinkOutLocalDevice*>(device)->m_out.Register();
    return device;
}

// The out side's Add and Remove take no lock, so the lock here keeps the handler list consistent
// with notification delivery.
void CVMIDILinkOutLocalDevice::AddNotificationHandler(ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_out.Add(handler);
}

void CVMIDILinkOutLocalDevice::RemoveNotificationHandler(
    ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_out.Remove(handler);
}

EEngineResult CVMIDILinkOutLocalDevice::SendClockStart()
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendClockStart();
}

EEngineResult CVMIDILinkOutLocalDevice::SendClockStop()
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendClockStop();
}

EEngineResult CVMIDILinkOutLocalDevice::SendClockContinue()
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendClockContinue();
}

EEngineResult CVMIDILinkOutLocalDevice::SendSongPosition(uint32_t position)
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendSongPosition(position);
}

EEngineResult CVMIDILinkOutLocalDevice::SendAppMessageOnPort(uint8_t channel, BaseAppMessage* message)
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendAppMessageOnPort(channel, message);
}

bool CVMIDILinkOutLocalDevice::IsConnected()
{
    CVESKCoreLock lock(*m_core);
    return m_out.IsConnected();
}

// m_out is declared before m_in and so is built first. Both refer to the translator, which is
// declared first of the three and is therefore built before either.
CVMIDILinkInOutLocalDevice::CVMIDILinkInOutLocalDevice(CDeviceManager* manager)
    : CLocalDevice(kKindVMIDILinkInOutLocalDevice, manager), m_translator(this), m_out(this, m_translator),
      m_in(this, m_translator)
{
    m_translator.SetHooks(&m_in, &m_in);
    m_translator.SetHookReplaces(false);
}

// As in the link-in device, the hooks are cleared before m_in is destroyed.
CVMIDILinkInOutLocalDevice::~CVMIDILinkInOutLocalDevice() { m_translator.SetHooks(nullptr, nullptr); }

CLocalDevice* CVMIDILinkInOutLocalDevice::Create(CDeviceManager& manager, uint16_t minor, uint32_t serial,
                                                 uint16_t subIndex, uint32_t identityPolicy, uint32_t, uint32_t,
                                                 const ZVNS::UTF8String& name)
{
    // The flags and options arguments are ignored, and the translator gets both inputs and
    // outputs. Only the out side needs Register after creation; the in side works through the
    // hooks set in the constructor.
    CLocalDevice* device = CreateMIDIDevice<CVMIDILinkInOutLocalDevice>(
        manager, minor, serial, subIndex, identityPolicy, VMIDILinkBits::kFlagsInOut, VMIDILinkBits::kOptionsInOut,
        name, CMIDITranslator::kPortsBoth);
    // Registered once, whatever the link-in handlers do later.
    if (device)
        static_cast<CVMIDILinkInOutLocalDevice*>(device)->m_out.Register();
    return device;
}

void CVMIDILinkInOutLocalDevice::AddLinkInNotificationHandler(
    ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_in.Add(handler);
}

void CVMIDILinkInOutLocalDevice::RemoveLinkInNotificationHandler(
    ZVNS::IVMIDILinkInLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_in.Remove(handler);
}

void CVMIDILinkInOutLocalDevice::AddLinkOutNotificationHandler(
    ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_out.Add(handler);
}

void CVMIDILinkInOutLocalDevice::RemoveLinkOutNotificationHandler(
    ZVNS::IVMIDILinkOutLocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_out.Remove(handler);
}

void CVMIDILinkInOutLocalDevice::AddZV2MIDINotificationHandler(
    ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.AddMIDIHandler(handler);
}

void CVMIDILinkInOutLocalDevice::RemoveZV2MIDINotificationHandler(
    ZVNS::IZV2MIDILocalDevice_NotificationHandler* handler)
{
    CVESKCoreLock lock(*m_core);
    m_translator.RemoveMIDIHandler(handler);
}

EEngineResult CVMIDILinkInOutLocalDevice::SendClockStart()
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendClockStart();
}

EEngineResult CVMIDILinkInOutLocalDevice::SendClockStop()
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendClockStop();
}

EEngineResult CVMIDILinkInOutLocalDevice::SendClockContinue()
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendClockContinue();
}

EEngineResult CVMIDILinkInOutLocalDevice::SendSongPosition(uint32_t position)
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendSongPosition(position);
}

EEngineResult CVMIDILinkInOutLocalDevice::SendAppMessageOnPort(uint8_t channel, BaseAppMessage* message)
{
    CVESKCoreLock lock(*m_core);
    return m_out.SendAppMessageOnPort(channel, message);
}

// The two sides keep separate connected bytes, so input sources and output destinations are
// reported independently.
bool CVMIDILinkInOutLocalDevice::IsInputConnected()
{
    CVESKCoreLock lock(*m_core);
    return m_in.IsConnected();
}

bool CVMIDILinkInOutLocalDevice::IsOutputConnected()
{
    CVESKCoreLock lock(*m_core);
    return m_out.IsConnected();
}
