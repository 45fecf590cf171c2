// The request and reply records that carry the virtual MIDI driver's control codes.
#include "platform/vmidi/VMidiControl.h"

#include <gtest/gtest.h>

using namespace ZPlatform;

namespace {

// Builds a bare 12-byte header of three little-endian 32-bit fields. For requests these are the
// code, the input length and the output capacity; for replies the first field is ok and the third
// is the output length.
std::vector<BYTE> Header(DWORD a, DWORD b, DWORD c)
{
    std::vector<BYTE> bytes(12);
    VMidiPut32(bytes.data(), a);
    VMidiPut32(bytes.data() + 4, b);
    VMidiPut32(bytes.data() + 8, c);
    return bytes;
}

TEST(VMidiControlTest, RequestRoundTripsByteExact)
{
    const BYTE input[] = {1, 2, 3, 4, 5};
    std::vector<BYTE> bytes;
    EncodeVMidiRequest(VMidiIoctl::SendData, input, sizeof input, 7, &bytes);
    // Laid out as the code 08 F0 2F 00, the input length 5, the output capacity 7, and then the
    // five input bytes after the 12-byte header.
    const std::vector<BYTE> expected = {0x08, 0xF0, 0x2F, 0, 5, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(bytes, expected);
    CVMidiRequest request;
    ASSERT_TRUE(ParseVMidiRequest(bytes.data(), bytes.size(), &request));
    EXPECT_EQ(request.code, VMidiIoctl::SendData);
    EXPECT_EQ(request.inputLength, 5u);
    EXPECT_EQ(request.outputCapacity, 7u);
    // The parsed input points into the given buffer at offset 12; it is not a copy.
    EXPECT_EQ(request.input, bytes.data() + 12);
}

TEST(VMidiControlTest, RequestsAndRepliesWithLengthsThatDoNotMatchAreRefused)
{
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
    };
    // The input length must match the bytes after the header exactly: here 2 is given for 3 bytes,
    // and below 4 is given for 3.
    std::vector<BYTE> longer = Header(0x2FF000, 2, 0);
    longer.insert(longer.end(), {1, 2, 3});
    std::vector<BYTE> shorter = Header(0x2FF000, 4, 0);
    shorter.insert(shorter.end(), {1, 2, 3});
    const std::vector<Case> requests = {
        {"empty", {}},
        {"header cut", {0, 0xF0, 0x2F, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"more bytes than the length", longer},
        {"fewer bytes than the length", shorter},
        {"huge input length", Header(0x2FF000, 0xFFFFFFFF, 0)},
        {"output capacity beyond the limit", Header(0x2FF000, 0, kVMidiMaxControlBytes + 1)},
    };
    for (const Case& c : requests) {
        CVMidiRequest request;
        EXPECT_FALSE(ParseVMidiRequest(c.bytes.data(), c.bytes.size(), &request)) << c.what;
    }

    std::vector<BYTE> reply;
    const BYTE output[] = {9, 8};
    EncodeVMidiReply(true, 0, output, sizeof output, &reply);
    CVMidiReply parsed;
    ASSERT_TRUE(ParseVMidiReply(reply.data(), reply.size(), &parsed));
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.outputLength, 2u);
    EXPECT_EQ(parsed.output[1], 8);
    // Eight bytes are less than the 12-byte header.
    const std::vector<Case> replies = {
        {"cut", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"ok neither 0 nor 1", Header(2, 0, 0)},
        {"output length beyond the bytes", Header(1, 0, 1)},
        {"huge output length", Header(1, 0, 0xFFFFFFF0)},
    };
    for (const Case& c : replies)
        EXPECT_FALSE(ParseVMidiReply(c.bytes.data(), c.bytes.size(), &parsed)) << c.what;
}

TEST(VMidiControlTest, TheNoReplyBitIsTakenOffTheCode)
{
    std::vector<BYTE> bytes;
    // The no-reply bit is removed from the code and reported as noReply; parsing again into the
    // same request clears it.
    EncodeVMidiRequest(VMidiIoctl::SendData | kVMidiRequestNoReply, nullptr, 0, 0, &bytes);
    CVMidiRequest request;
    ASSERT_TRUE(ParseVMidiRequest(bytes.data(), bytes.size(), &request));
    EXPECT_EQ(request.code, VMidiIoctl::SendData);
    EXPECT_TRUE(request.noReply);
    EncodeVMidiRequest(VMidiIoctl::SendData, nullptr, 0, 0, &bytes);
    ASSERT_TRUE(ParseVMidiRequest(bytes.data(), bytes.size(), &request));
    EXPECT_FALSE(request.noReply);
}

TEST(VMidiControlTest, ReadRecordsAreExactlyOneChunkOfTheirIdentifier)
{
    // One byte larger than the largest record, so the "longer than a chunk" case fits.
    BYTE record[kVMidiMaxReadRecordSize + 1] = {};
    const std::vector<BYTE> full(kVMidiMaxReadChunk, 0x7F);
    // A read record is the identifier and the byte count, then the bytes, so a full chunk yields
    // kVMidiMaxReadRecordSize.
    ASSERT_EQ(EncodeVMidiReadRecord(65, full.data(), DWORD(full.size()), record), kVMidiMaxReadRecordSize);
    DWORD count = 0;
    ASSERT_TRUE(ParseVMidiReadRecord(record, kVMidiMaxReadRecordSize, 65, &count));
    EXPECT_EQ(count, kVMidiMaxReadChunk);
    EXPECT_EQ(VMidiGet32(record + 4), kVMidiMaxReadChunk);

    struct Case {
        const char* what;
        DWORD identifier, count;
        size_t size;
    };
    // Here the size is the total number of bytes given: a count of 3 fits 11 = 8 + 3. A header
    // with no bytes is refused. The count 0xFFFFFFF8 plus the 8-byte header wraps to 0 in 32 bits
    // and must still be refused.
    const std::vector<Case> refused = {
        {"another port's identifier", 67, 3, 11},
        {"header only", 65, 0, 8},
        {"header cut", 65, 3, 7},
        {"count beyond the bytes", 65, 4, 11},
        {"bytes beyond the count", 65, 2, 11},
        {"longer than a chunk", 65, kVMidiMaxReadChunk + 1, kVMidiMaxReadRecordSize + 1},
        {"huge count", 65, 0xFFFFFFF8, 11},
    };
    for (const Case& c : refused) {
        // The record always holds identifier 65; the "another port" case refuses it by expecting
        // 67.
        VMidiPut32(record, 65);
        VMidiPut32(record + 4, c.count);
        EXPECT_FALSE(ParseVMidiReadRecord(record, c.size, c.identifier, &count)) << c.what;
    }
}

TEST(VMidiControlTest, ChannelRecordsAreExactlyTheirHeaderAndKind)
{
    BYTE record[kVMidiChannelRecordSize + 1] = {};
    ASSERT_EQ(EncodeVMidiChannelRecord(65, VMidiChannelRecord::GiveBack, record), kVMidiChannelRecordSize);
    EXPECT_EQ(std::vector<BYTE>(record, record + kVMidiChannelRecordSize),
              (std::vector<BYTE>{65, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    DWORD kind = 0;
    ASSERT_TRUE(ParseVMidiChannelRecord(record, kVMidiChannelRecordSize, 65, &kind));
    EXPECT_EQ(kind, VMidiChannelRecord::GiveBack);
    // Never taken for a read record, nor a read record for it.
    DWORD count = 0;
    EXPECT_FALSE(ParseVMidiReadRecord(record, kVMidiChannelRecordSize, 65, &count));

    struct Case {
        const char* what;
        DWORD identifier, count;
        size_t size;
    };
    const std::vector<Case> refused = {
        {"another port's identifier", 67, 0, 12},
        {"cut", 65, 0, 11},
        {"longer", 65, 0, 13},
        {"a byte count", 65, 4, 12},
    };
    for (const Case& c : refused) {
        VMidiPut32(record, 65);
        VMidiPut32(record + 4, c.count);
        EXPECT_FALSE(ParseVMidiChannelRecord(record, c.size, c.identifier, &kind)) << c.what;
    }
    EXPECT_FALSE(ParseVMidiChannelRecord(nullptr, kVMidiChannelRecordSize, 65, &kind));
}

TEST(VMidiControlTest, NamesAreCutToTheirLimitAndAlwaysTerminated)
{
    BYTE area[8 * 2];
    // The limit counts characters and includes the terminator, so "ABCDEFGHIJ" keeps 7 characters
    // and a zero goes in bytes 14 and 15.
    VMidiPutName(area, 8, u"ABCDEFGHIJ");
    EXPECT_EQ(VMidiGetName(area, 8, 60), u"ABCDEFG");
    EXPECT_EQ(VMidiGet16(area + 14), 0);
    // An area without a terminator ends at its size or at the character limit.
    BYTE full[4 * 2] = {'W', 0, 'X', 0, 'Y', 0, 'Z', 0};
    EXPECT_EQ(VMidiGetName(full, 4, 60), u"WXYZ");
    // The last argument is a character limit that cuts even a full area, here after 2 characters.
    EXPECT_EQ(VMidiGetName(full, 4, 2), u"WX");
}

} // namespace
