/*
 * Connects the bridge's port objects to the platform MIDI system: Bind picks a device number and
 * reads its name, Open gets a handle, and Close releases it. Each port holds at most one handle,
 * and Bind closes the current one first, so a rebound port stays closed until Open is called
 * again. Input arrives through a callback registered in Open. That callback unpacks short messages
 * into up to three bytes, passes them or long buffers to the current listener, and clears the
 * handle when the system reports the device closed. Output takes bytes from a protocol device and
 * uses the status byte to choose a short or a long send.
 */
#include "service/midi/Win32MIDIPorts.h"

#include <cstdio>

namespace ZUZ {

void CWin32MIDIInPort::Bind(int32_t deviceId)
{
    Close();
    m_deviceId = deviceId;
    m_name.clear();
    // A negative number leaves the port unbound with an empty name, and Open then returns false.
    if (deviceId >= 0)
        m_system.InputName(uint32_t(deviceId), &m_name);
}

bool CWin32MIDIInPort::Open()
{
    if (IsOpen())
        return true;
    if (m_deviceId < 0)
        return false;
    // The callback captures this, so it can run until Close stops and closes the handle; the
    // destructor calls Close before the port goes away.
    const ZPlatform::MIDIHandle handle = m_system.OpenInput(
        uint32_t(m_deviceId),
        [this](ZPlatform::EMIDIInputEvent event, DWORD message, const BYTE* bytes, size_t size) {
            OnInput(event, message, bytes, size);
        });
    if (handle == 0)
        return false;
    // If starting fails, the handle is closed here and m_handle stays 0, so IsOpen still reports
    // closed.
    if (!m_system.StartInput(handle)) {
        m_system.CloseInput(handle);
        return false;
    }
    m_handle = handle;
    return true;
}

bool CWin32MIDIInPort::Close()
{
    // exchange reads and zeroes the handle in one step, so when Close meets the Close event or
    // another Close, only one caller gets a nonzero handle to stop and close.
    const ZPlatform::MIDIHandle handle = m_handle.exchange(0);
    if (handle == 0)
        return false;
    m_system.StopInput(handle);
    m_system.CloseInput(handle);
    return true;
}

void CWin32MIDIInPort::OnInput(ZPlatform::EMIDIInputEvent event, DWORD message, const BYTE* bytes, size_t size)
{
    // The listener is loaded once per event, so a SetListener during delivery only affects later
    // events.
    IZVLMIDIInPortNotification* listener = m_listener.load();
    switch (event) {
    case ZPlatform::EMIDIInputEvent::Data: {
        // The status is in the low byte, so the word 0x00403C90 unpacks to 90 3C 40;
        // MIDIShortMessageLength of the status then picks how many of the three bytes are passed.
        const uint8_t data[3] = {uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16)};
        if (listener)
            listener->OnMIDIData(uint32_t(ZPlatform::MIDIShortMessageLength(data[0])), data);
        break;
    }
    case ZPlatform::EMIDIInputEvent::LongData:
        // Empty long buffers are not passed on.
        if (listener && size > 0)
            listener->OnMIDIData(uint32_t(size), bytes);
        break;
    case ZPlatform::EMIDIInputEvent::Close:
        // The port went away: the system has closed it already.
        m_handle = 0;
        break;
    }
}

void CWin32MIDIOutPort::Bind(int32_t deviceId)
{
    Close();
    m_deviceId = deviceId;
    m_name.clear();
    if (deviceId >= 0)
        m_system.OutputName(uint32_t(deviceId), &m_name);
}

bool CWin32MIDIOutPort::Open()
{
    if (IsOpen())
        return true;
    if (m_deviceId < 0)
        return false;
    m_handle = m_system.OpenOutput(uint32_t(m_deviceId));
    return m_handle != 0;
}

bool CWin32MIDIOutPort::Close()
{
    if (m_handle == 0)
        return false;
    m_system.CloseOutput(m_handle);
    m_handle = 0;
    return true;
}

bool CWin32MIDIOutPort::SendShort(uint32_t length, const uint8_t* bytes)
{
    if (m_handle == 0 || length == 0)
        return false;
    // More than three bytes cannot fit one short message, so they go out as a long one.
    if (length > 3)
        return SendLong(length, bytes);
    // Missing data bytes are sent as 0: with length 2, the bytes C0 05 become the word 0x000005C0.
    const uint8_t data2 = length >= 3 ? bytes[2] : 0;
    const uint8_t data1 = length >= 2 ? bytes[1] : 0;
    return m_system.SendShort(m_handle, DWORD(bytes[0]) | DWORD(data1) << 8 | DWORD(data2) << 16);
}

bool CWin32MIDIOutPort::SendLong(uint32_t length, const uint8_t* bytes)
{
    if (m_handle == 0 || length == 0)
        return false;
    if (!m_system.SendLong(m_handle, bytes, length)) {
        std::printf("MIDI Error\n");
        return false;
    }
    return true;
}

// For example, 90 3C 40 goes out short when the status's length is 3, while data starting below
// 0x80 or with 0xF0 goes out long.
void CWin32MIDIOutPort::OnMIDIData(CLocalDevice*, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint&)
{
    // A single short message goes out as one; anything else (several messages, running status)
    // as a long message, which the sequencer codec splits into events.
    if (length >= 1 && length <= 3 && bytes[0] >= 0x80 && bytes[0] != 0xF0 &&
        ZPlatform::MIDIShortMessageLength(bytes[0]) == length)
        SendShort(length, bytes);
    else
        SendLong(length, bytes);
}

void CWin32MIDIOutPort::OnSysExData(CLocalDevice* device, bool, uint8_t length, const uint8_t* bytes,
                                    const ZVNS::Endpoint&)
{
    // The chunk is acknowledged even when SendLong fails or the port is closed.
    SendLong(length, bytes);
    AcknowledgeSysExChunk(device);
}

void AcknowledgeSysExChunk(CLocalDevice* device)
{
    // Nothing is acknowledged without a device, or when the device has no system input.
    if (device)
        if (Input* input = device->GetInput(CMIDITranslator::kSystemInputIndex))
            // Best effort: nothing here to report a failure to.
            (void)input->SendTransferAcknowledge();
}

} // namespace ZUZ
