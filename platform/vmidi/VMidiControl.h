#pragma once
// The virtual MIDI driver's control interface: its control codes, the record layouts they carry
// (byte-exact, little-endian) and the request/reply records that carry a control code over the
// driver's device socket:
//   request {u32 code; u32 input length; u32 output capacity; input bytes}
//   reply   {u32 ok; u32 error; u32 output length; output bytes}
// A send may set kVMidiRequestNoReply in its code: the driver then answers nothing, so the caller's
// data path never waits for the driver.
// A request that starts reading a port carries the port's read channel as SCM_RIGHTS: one end of an
// AF_UNIX SOCK_SEQPACKET pair. The driver writes what programs write to the port into it as read
// records, so the reader's wake-up carries the bytes with it:
//   read record {u32 odd port identifier; u32 byte count; the bytes (1 to 1024)}
// which is also the layout the receive callback is given.
// While a port has one reader, the driver hands that reader its programs' connections, so that what
// a program writes wakes the reader alone and what the reader sends reaches the programs without
// the driver. The channel then also carries channel records (a read record's header with a byte
// count of 0, then the kind):
//   channel record {u32 odd port identifier; u32 0; u32 kind}
// HandOver (driver to reader, with one program connection as SCM_RIGHTS): the reader reads that
//   connection from here on; what the driver read from it came before, in read records.
// Direct (driver to reader): every program connection of the port is handed over and the driver
//   has no other sink for the port's programs: sends may go straight into the connections.
// GiveBack (driver to reader): close every connection of the port handed over (sending straight
//   ends), then answer Returned (reader to driver, on the same channel); the driver reads them again.
// A reader stops reading its connections before it stops the read; a reader that goes away closes
// them with it. The driver keeps its own copy of every connection (in-use bits, hang-ups, the sends
// of other readers and the sequencer).
#include "platform/base/WinTypes.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ZPlatform {

namespace VMidiIoctl {
constexpr DWORD GetPortCount = 0x2FF000;
constexpr DWORD GetPortRecord = 0x2FF004;
constexpr DWORD SendData = 0x2FF008;
constexpr DWORD StartRead = 0x2FF00C;
constexpr DWORD StopRead = 0x2FF010;
constexpr DWORD ReadData = 0x2FF014;
constexpr DWORD SetPortCount = 0x2FF018;
constexpr DWORD SetPortName = 0x2FF01C;
constexpr DWORD AddLinkPort = 0x2FF040;
constexpr DWORD RemoveLinkPort = 0x2FF044;
constexpr DWORD ListLinkPorts = 0x2FF048;
} // namespace VMidiIoctl

// Results of a control code, in the numbering of the system's error codes.
namespace VMidiError {
constexpr DWORD Success = 0;
constexpr DWORD InvalidFunction = 1;
constexpr DWORD AccessDenied = 5;
constexpr DWORD NotReady = 21;
constexpr DWORD InvalidParameter = 87;
constexpr DWORD InsufficientBuffer = 122;
constexpr DWORD NoSystemResources = 1450;
} // namespace VMidiError

// Ports: 0-31 virtual, 32-63 link ports. Port n is written on identifier 2n (towards the
// programs) and read on 2n + 1 (from the programs).
constexpr DWORD kVMidiMaxVirtualPorts = 32;
constexpr DWORD kVMidiFirstLinkPort = 32;
constexpr DWORD kVMidiMaxLinkPorts = 32;
constexpr DWORD kVMidiMaxPorts = kVMidiFirstLinkPort + kVMidiMaxLinkPorts;

constexpr DWORD kVMidiMaxNameChars = 60;

// 0x2FF004: u32 record index, then the port record.
constexpr DWORD kVMidiPortRecordSize = 132;
constexpr DWORD kVMidiPortQuerySize = 4 + kVMidiPortRecordSize;
constexpr DWORD kVMidiPortRecordNameOffset = 8;
constexpr DWORD kVMidiPortFlagServiceReads = 0x1; // the side programs write and the service reads
constexpr DWORD kVMidiPortFlagInUse = 0x2;

// 0x2FF008: u32 identifier, u32 length, the bytes, 3 spare bytes.
constexpr DWORD kVMidiSendHeaderSize = 8;
constexpr DWORD kVMidiSendSpareBytes = 3;

// 0x2FF00C: {u32 identifier; u32 event} in 32-bit builds, {u32 identifier; u32 0; u64 event}
// where handles are 64-bit; the output is 8 bytes.
constexpr DWORD kVMidiStartReadSize32 = 8;
constexpr DWORD kVMidiStartReadSize64 = 16;
constexpr DWORD kVMidiStartReadOutputSize = 8;

// 0x2FF014: u32 identifier, u32 buffer size (1039), u32 byte count (out), data from offset 12.
constexpr DWORD kVMidiReadBufferSize = 1039;
constexpr DWORD kVMidiReadHeaderSize = 12;
constexpr DWORD kVMidiMaxReadChunk = 1024;

// 0x2FF01C: u32 port number, UTF-16 name of at most 60 characters plus terminator.
constexpr DWORD kVMidiPortNameSize = 128;

// 0x2FF040 / 0x2FF048: link records. An added record's port field, when not 0, asks for that link
// port number (a handle that reopens the device asks for the numbers it had).
constexpr DWORD kVMidiLinkRecordSize = 140;
constexpr DWORD kVMidiLinkDeviceIdOffset = 8;
constexpr DWORD kVMidiLinkNameOffset = 18;
constexpr DWORD kVMidiLinkNameChars = (kVMidiLinkRecordSize - kVMidiLinkNameOffset) / 2; // 61 with terminator
constexpr DWORD kVMidiLinkListSize = 4 + kVMidiMaxLinkPorts * kVMidiLinkRecordSize; // 4484
constexpr DWORD kVMidiLinkToNetwork = 0x1;     // programs write, the service reads
constexpr DWORD kVMidiLinkFromNetwork = 0x2;   // the service writes, programs read
constexpr DWORD kVMidiLinkDirections = 0x3;
constexpr DWORD kVMidiLinkInUseToNetwork = 0x4;
constexpr DWORD kVMidiLinkInUseFromNetwork = 0x8;

// Request and reply records on the device socket.
constexpr size_t kVMidiRequestHeaderSize = 12;
constexpr size_t kVMidiReplyHeaderSize = 12;
// Larger than every record above; a request or reply beyond this is malformed.
constexpr DWORD kVMidiMaxControlBytes = 8192;
constexpr size_t kVMidiMaxRequestSize = kVMidiRequestHeaderSize + kVMidiMaxControlBytes;
constexpr size_t kVMidiMaxReplySize = kVMidiReplyHeaderSize + kVMidiMaxControlBytes;

// Set in a request's code: no reply wanted (taken by SendData only).
constexpr DWORD kVMidiRequestNoReply = 0x80000000;

// Read records on a port's read channel.
constexpr size_t kVMidiReadRecordHeaderSize = 8;
constexpr size_t kVMidiMaxReadRecordSize = kVMidiReadRecordHeaderSize + kVMidiMaxReadChunk;

constexpr size_t kVMidiChannelRecordSize = 12;
namespace VMidiChannelRecord {
constexpr DWORD HandOver = 1;
constexpr DWORD Direct = 2;
constexpr DWORD GiveBack = 3;
constexpr DWORD Returned = 4;
} // namespace VMidiChannelRecord

// Bytes for a program that its socket has no room for yet are kept, up to this many per program
// and sender, and go as soon as it reads; beyond, they are dropped and counted (a program that
// stops reading cannot grow its sender, nor hold back the others).
constexpr size_t kVMidiMaxClientPendingBytes = 64 * 1024;

struct CVMidiRequest {
    DWORD code = 0; // without kVMidiRequestNoReply
    bool noReply = false;
    DWORD outputCapacity = 0;
    const BYTE* input = nullptr;
    DWORD inputLength = 0;
};

struct CVMidiReply {
    bool ok = false;
    DWORD error = 0;
    const BYTE* output = nullptr;
    DWORD outputLength = 0;
};

// Parsing checks every length against the received size: the input length must match the bytes
// that follow exactly, and neither length may exceed kVMidiMaxControlBytes.
bool ParseVMidiRequest(const BYTE* bytes, size_t size, CVMidiRequest* request);
void EncodeVMidiRequest(DWORD code, const void* input, DWORD inputLength, DWORD outputCapacity,
                        std::vector<BYTE>* out);
bool ParseVMidiReply(const BYTE* bytes, size_t size, CVMidiReply* reply);
void EncodeVMidiReply(bool ok, DWORD error, const BYTE* output, DWORD outputLength, std::vector<BYTE>* out);
// A read record for the identifier: false unless the record is exactly its header and 1 to 1024
// bytes of the identifier it names; *count is the byte count.
bool ParseVMidiReadRecord(const BYTE* bytes, size_t size, DWORD identifier, DWORD* count);
// Writes the record (count at most kVMidiMaxReadChunk) into out, which holds
// kVMidiReadRecordHeaderSize + count bytes; answers that size.
size_t EncodeVMidiReadRecord(DWORD identifier, const BYTE* data, DWORD count, BYTE* out);
// A channel record for the identifier: false unless the record is exactly kVMidiChannelRecordSize
// bytes of the identifier it names with a byte count of 0; *kind is its kind (not checked).
bool ParseVMidiChannelRecord(const BYTE* bytes, size_t size, DWORD identifier, DWORD* kind);
// Writes the record into out (kVMidiChannelRecordSize bytes); answers that size.
size_t EncodeVMidiChannelRecord(DWORD identifier, DWORD kind, BYTE* out);

inline DWORD VMidiGet32(const BYTE* p)
{
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
inline WORD VMidiGet16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
inline void VMidiPut32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(v >> (8 * i));
}
inline void VMidiPut16(BYTE* p, WORD v)
{
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}

// A NUL-terminated UTF-16 name of at most maxChars from a little-endian area of areaChars
// characters (the area need not be terminated); and the way back, truncated to maxChars and
// zero-filled to areaChars.
std::u16string VMidiGetName(const BYTE* area, size_t areaChars, size_t maxChars);
void VMidiPutName(BYTE* area, size_t areaChars, const std::u16string& name);

} // namespace ZPlatform
