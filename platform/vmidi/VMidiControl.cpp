/*
 * Turns the control records laid out in the header into bytes and back. Each parser first checks
 * that the fixed header fits, then that its length fields agree exactly with the received size,
 * and only then fills its result. The result's data pointers point into the caller's buffer rather
 * than at copies. Encoders write little-endian fields through VMidiPut32 and copy any payload
 * after the header.
 */
#include "platform/vmidi/VMidiControl.h"

#include <algorithm>
#include <cstring>

namespace ZPlatform {

bool ParseVMidiRequest(const BYTE* bytes, size_t size, CVMidiRequest* request)
{
    if (!bytes || size < kVMidiRequestHeaderSize)
        return false;
    const DWORD inputLength = VMidiGet32(bytes + 4);
    const DWORD outputCapacity = VMidiGet32(bytes + 8);
    // The header size is checked first, so the length fields are read only when they exist. The
    // input must then fill the rest exactly: 20 bytes with inputLength 8 pass, and 21 bytes fail.
    if (inputLength > kVMidiMaxControlBytes || outputCapacity > kVMidiMaxControlBytes ||
        size - kVMidiRequestHeaderSize != inputLength)
        return false;
    const DWORD code = VMidiGet32(bytes);
    // The no-reply bit is split off, so a SendData code carrying it yields code SendData and
    // noReply true.
    request->code = code & ~kVMidiRequestNoReply;
    request->noReply = (code & kVMidiRequestNoReply) != 0;
    request->inputLength = inputLength;
    request->outputCapacity = outputCapacity;
    request->input = bytes + kVMidiRequestHeaderSize;
    return true;
}

void EncodeVMidiRequest(DWORD code, const void* input, DWORD inputLength, DWORD outputCapacity,
                        std::vector<BYTE>* out)
{
    out->resize(kVMidiRequestHeaderSize + inputLength);
    VMidiPut32(out->data(), code);
    VMidiPut32(out->data() + 4, inputLength);
    VMidiPut32(out->data() + 8, outputCapacity);
    // Skipping memcpy for a zero length lets input be null when there is nothing to copy.
    if (inputLength)
        std::memcpy(out->data() + kVMidiRequestHeaderSize, input, inputLength);
}

bool ParseVMidiReply(const BYTE* bytes, size_t size, CVMidiReply* reply)
{
    if (!bytes || size < kVMidiReplyHeaderSize)
        return false;
    const DWORD ok = VMidiGet32(bytes);
    const DWORD outputLength = VMidiGet32(bytes + 8);
    // ok must be exactly 0 or 1; any other value makes the reply malformed.
    if (ok > 1 || outputLength > kVMidiMaxControlBytes || size - kVMidiReplyHeaderSize != outputLength)
        return false;
    reply->ok = ok == 1;
    reply->error = VMidiGet32(bytes + 4);
    reply->outputLength = outputLength;
    reply->output = bytes + kVMidiReplyHeaderSize;
    return true;
}

void EncodeVMidiReply(bool ok, DWORD error, const BYTE* output, DWORD outputLength, std::vector<BYTE>* out)
{
    out->resize(kVMidiReplyHeaderSize + outputLength);
    VMidiPut32(out->data(), ok ? 1 : 0);
    VMidiPut32(out->data() + 4, error);
    VMidiPut32(out->data() + 8, outputLength);
    if (outputLength)
        std::memcpy(out->data() + kVMidiReplyHeaderSize, output, outputLength);
}

bool ParseVMidiReadRecord(const BYTE* bytes, size_t size, DWORD identifier, DWORD* count)
{
    // A record that is only a header is refused, because a zero count is the shape of a channel
    // record's header. Sizes of 9 to 1032 bytes pass this check.
    if (!bytes || size <= kVMidiReadRecordHeaderSize || size > kVMidiMaxReadRecordSize)
        return false;
    const DWORD n = VMidiGet32(bytes + 4);
    if (VMidiGet32(bytes) != identifier || n != size - kVMidiReadRecordHeaderSize)
        return false;
    *count = n;
    return true;
}

size_t EncodeVMidiReadRecord(DWORD identifier, const BYTE* data, DWORD count, BYTE* out)
{
    VMidiPut32(out, identifier);
    VMidiPut32(out + 4, count);
    if (count)
        std::memcpy(out + kVMidiReadRecordHeaderSize, data, count);
    return kVMidiReadRecordHeaderSize + count;
}

bool ParseVMidiChannelRecord(const BYTE* bytes, size_t size, DWORD identifier, DWORD* kind)
{
    // The zero count field is what tells a channel record from a read record on the same channel.
    if (!bytes || size != kVMidiChannelRecordSize || VMidiGet32(bytes) != identifier || VMidiGet32(bytes + 4) != 0)
        return false;
    *kind = VMidiGet32(bytes + 8);
    return true;
}

size_t EncodeVMidiChannelRecord(DWORD identifier, DWORD kind, BYTE* out)
{
    VMidiPut32(out, identifier);
    VMidiPut32(out + 4, 0);
    VMidiPut32(out + 8, kind);
    return kVMidiChannelRecordSize;
}

std::u16string VMidiGetName(const BYTE* area, size_t areaChars, size_t maxChars)
{
    std::u16string name;
    // Stops at the first NUL, at the end of the area or at maxChars, whichever comes first.
    for (size_t i = 0; i < areaChars && name.size() < maxChars; ++i) {
        const char16_t c = char16_t(VMidiGet16(area + 2 * i));
        if (c == 0)
            break;
        name += c;
    }
    return name;
}

void VMidiPutName(BYTE* area, size_t areaChars, const std::u16string& name)
{
    std::memset(area, 0, areaChars * 2);
    // Room for the terminator is always left.
    const size_t chars = areaChars ? std::min(name.size(), areaChars - 1) : 0;
    for (size_t i = 0; i < chars; ++i)
        VMidiPut16(area + 2 * i, WORD(name[i]));
}

} // namespace ZPlatform
