// Read records as the virtual MIDI library's readers take them from a port's read channel: the
// expected identifier, then the bytes of one message from the driver. A record is taken only when
// it is exactly one chunk of 1 to 1024 bytes of that identifier, and then it encodes back the same.
#include "FuzzCheck.h"
#include "platform/vmidi/VMidiControl.h"

#include <cstring>
#include <vector>

using namespace ZPlatform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const DWORD identifier = VMidiGet32(data);
    const size_t recordSize = size - 4;
    auto record = ZFuzz::ExactCopy(data + 4, recordSize);
    DWORD count = 0;
    if (!ParseVMidiReadRecord(record.get(), recordSize, identifier, &count))
        return 0;
    ZFuzz::Check(count >= 1 && count <= kVMidiMaxReadChunk);
    ZFuzz::Check(recordSize == kVMidiReadRecordHeaderSize + count);
    std::vector<BYTE> again(kVMidiMaxReadRecordSize);
    ZFuzz::Check(EncodeVMidiReadRecord(identifier, record.get() + kVMidiReadRecordHeaderSize, count, again.data()) ==
                 recordSize);
    ZFuzz::Check(std::memcmp(again.data(), record.get(), recordSize) == 0);
    return 0;
}
