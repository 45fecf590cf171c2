#include "platform/midi/MIDISystem.h"

#include <cstring>

namespace ZPlatform {

namespace {
constexpr BYTE kSysExStart = 0xF0;
constexpr BYTE kSysExEnd = 0xF7;
} // namespace

size_t MIDIShortMessageLength(BYTE status)
{
    if (status < 0x80)
        return 3;
    if (status == 0xF1 || status == 0xF3)
        return 2;
    if (status == 0xF2)
        return 3;
    if (status >= 0xF0)
        return 1;
    if (status >= 0xC0 && status <= 0xDF)
        return 2;
    return 3;
}

DWORD PackMIDIShortMessage(const BYTE* bytes, size_t size)
{
    DWORD message = 0;
    for (size_t i = 0; i < size && i < 3; ++i)
        message |= DWORD(bytes[i]) << (8 * i);
    return message;
}

void CMIDIInputAssembler::Message(const BYTE* bytes, size_t size)
{
    if (size == 0)
        return;
    const bool sysExPiece = bytes[0] == kSysExStart || (m_inSysEx && bytes[0] < 0x80) ||
                            (m_inSysEx && bytes[0] == kSysExEnd);
    if (!sysExPiece) {
        // Real-time messages may come between the pieces of a system-exclusive message.
        if (bytes[0] < 0xF8 && m_inSysEx) {
            FlushLong();
            m_inSysEx = false;
        }
        m_callback(EMIDIInputEvent::Data, PackMIDIShortMessage(bytes, size), nullptr, 0);
        return;
    }
    if (bytes[0] == kSysExStart && m_inSysEx)
        FlushLong(); // a new message without the end of the last one
    m_inSysEx = true;
    for (size_t i = 0; i < size; ++i) {
        m_long[m_longSize++] = bytes[i];
        const bool end = bytes[i] == kSysExEnd;
        if (m_longSize == kMIDILongBufferSize || end)
            FlushLong();
        if (end) {
            m_inSysEx = false;
            // Anything after the end in the same piece is a message of its own.
            if (i + 1 < size)
                Message(bytes + i + 1, size - i - 1);
            return;
        }
    }
}

void CMIDIInputAssembler::FlushLong()
{
    if (m_longSize == 0)
        return;
    const size_t size = m_longSize;
    m_longSize = 0;
    m_callback(EMIDIInputEvent::LongData, 0, m_long, size);
}

} // namespace ZPlatform
