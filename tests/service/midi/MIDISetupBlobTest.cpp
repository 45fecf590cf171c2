/*
 * Checks the byte layouts of the controller-data blob, the setup blob and the snapshot. Expected
 * bytes are built piece by piece with Cat, compared with the Build functions' output, then parsed
 * back and compared with the source. Table-driven cases pass cut or overlong inputs through
 * exact-size heap copies and expect OtherTag or Malformed with the output left as it was. The last
 * tests cut data with SnapshotPiece, reassemble it with CMIDISnapshotGather, and check continuity,
 * refusal and a size cap.
 */
#include "service/midi/MIDISetupBlob.h"

#include <gtest/gtest.h>

using namespace ZUZ;

namespace {

// Joins the parts in the given order, so an expected blob reads field by field as tag, count,
// records, padding, length and payload.
MIDIBytes Cat(std::initializer_list<MIDIBytes> parts)
{
    MIDIBytes out;
    for (const MIDIBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The offsets used below (the count's low byte at index 8) take these tags to be eight bytes long.
const MIDIBytes kSetupTag(kMIDI2ZVSetupTag, kMIDI2ZVSetupTag + kMIDISetupTagSize);
const MIDIBytes kControllerTag(kControllerDataTag, kControllerDataTag + kMIDISetupTagSize);

} // namespace

TEST(ControllerData, LayoutIsFieldByFieldLittleEndianWithPaddingBeforeTheSetupLength)
{
    SControllerData data;
    data.controllers = {{0xB007, 7, 0x1234, 1}};
    data.deviceSetup = {0xAA, 0xBB, 0xCC};
    // Each two-byte field is little-endian, so the record is eight bytes. 8 tag + 2 count + 8
    // record = 18, which the zeros raise to the next multiple of four (20) before the four-byte
    // setup length m.
    const MIDIBytes expected = Cat({kControllerTag,
                                    {0x01, 0x00},
                                    {0x07, 0xB0, 0x07, 0x00, 0x34, 0x12, 0x01, 0x00},
                                    {0x00, 0x00},             // 18 bytes padded to 20
                                    {0x03, 0x00, 0x00, 0x00}, // m
                                    {0xAA, 0xBB, 0xCC}});
    EXPECT_EQ(BuildControllerData(data), expected);

    SControllerData back;
    ASSERT_EQ(ParseControllerData(expected.data(), expected.size(), &back), EBlobParse::Ok);
    EXPECT_EQ(back, data);
}

TEST(ControllerData, LengthsThatRunPastTheBytesAreRefusedAndLeaveTheOutputAlone)
{
    SControllerData three;
    three.controllers = {{0xB001, 1, 0, 1}, {0xB102, 2, 0, 1}, {0xB203, 3, 0, 0}};
    three.deviceSetup = {1, 2, 3, 4, 5};
    const MIDIBytes good = BuildControllerData(three);

    struct Case {
        const char* what;
        MIDIBytes bytes;
        EBlobParse expected;
    };
    MIDIBytes countTooBig = good;
    // Index 8 is the low byte of the record count that follows the tag.
    countTooBig[8] = 4; // four records announced, three present
    MIDIBytes hugeCount = good;
    hugeCount[8] = 0xFF;
    hugeCount[9] = 0xFF;
    MIDIBytes setupTooLong = good;
    // 8 tag + 2 count + 24 (three 8-byte records) = 34, padded to 36, so index 36 is m's low byte
    // and 5 becomes 6.
    setupTooLong[8 + 2 + 24 + 2] = 6; // m = 6 with five bytes present
    MIDIBytes setupHuge = good;
    // Index 39 is m's high byte, giving m = 0xFF000005, far beyond the five bytes present.
    setupHuge[8 + 2 + 24 + 2 + 3] = 0xFF; // m near 4 GiB
    const std::vector<Case> cases = {
        {"other tag", Cat({kSetupTag, {0, 0}}), EBlobParse::OtherTag},
        {"tag only", kControllerTag, EBlobParse::Malformed},
        {"count cut", Cat({kControllerTag, {0x01}}), EBlobParse::Malformed},
        {"count beyond records", countTooBig, EBlobParse::Malformed},
        {"count 65535", hugeCount, EBlobParse::Malformed},
        {"setup length beyond bytes", setupTooLong, EBlobParse::Malformed},
        {"setup length near 4 GiB", setupHuge, EBlobParse::Malformed},
        {"setup length missing", MIDIBytes(good.begin(), good.begin() + 36), EBlobParse::Malformed},
        {"whole blob minus one byte", MIDIBytes(good.begin(), good.end() - 1), EBlobParse::Malformed},
        {"whole blob", good, EBlobParse::Ok},
        {"empty list, empty setup", Cat({kControllerTag, {0, 0, 0, 0, 0, 0, 0, 0}}), EBlobParse::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SControllerData out;
        // A sentinel record is placed in the output so that a refused parse that wrote anything
        // fails the comparison below.
        out.controllers = {{0x1111, 1, 1, 1}};
        const SControllerData before = out;
        // Exact-size copies, so that a read past the end shows under the address sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        EXPECT_EQ(ParseControllerData(exact.get(), c.bytes.size(), &out), c.expected);
        // Only refused inputs must leave the output unchanged; an Ok parse replaces it.
        if (c.expected != EBlobParse::Ok) {
            EXPECT_EQ(out, before);
        }
    }
    SControllerData out;
    EXPECT_EQ(ParseControllerData(good.data(), good.size(), &out), EBlobParse::Ok);
    EXPECT_EQ(out, three);
}

TEST(MIDI2ZVSetup, CarriesControllerDataAndDeviceSetupWithPaddingBetween)
{
    SMIDI2ZVSetup setup;
    // Here the header is 8 tag + 4 n = 12; 12 + 5 = 17 is padded with three zeros to 20 before the
    // four-byte m.
    setup.controllerData = {9, 8, 7, 6, 5}; // 12 + 5 padded to 20
    setup.deviceSetup = {0x42, 0x43};
    const MIDIBytes expected = Cat({kSetupTag,
                                    {0x05, 0, 0, 0},
                                    {9, 8, 7, 6, 5},
                                    {0, 0, 0},
                                    {0x02, 0, 0, 0},
                                    {0x42, 0x43}});
    EXPECT_EQ(BuildMIDI2ZVSetup(setup), expected);
    SMIDI2ZVSetup back;
    ASSERT_EQ(ParseMIDI2ZVSetup(expected.data(), expected.size(), &back), EBlobParse::Ok);
    EXPECT_EQ(back, setup);

    // A virtual module's blob: no controller data.
    SMIDI2ZVSetup routingOnly;
    // With empty controller data n is 0, so no padding comes before m.
    routingOnly.deviceSetup = {1, 2, 3};
    const MIDIBytes blob = BuildMIDI2ZVSetup(routingOnly);
    ASSERT_EQ(ParseMIDI2ZVSetup(blob.data(), blob.size(), &back), EBlobParse::Ok);
    EXPECT_EQ(back, routingOnly);
}

TEST(MIDI2ZVSetup, UntaggedValuesAreForTheDeviceAndBadLengthsAreRefused)
{
    struct Case {
        const char* what;
        MIDIBytes bytes;
        EBlobParse expected;
    };
    // Inputs shorter than the tag or not starting with it are OtherTag, not Malformed. "n near 4
    // GiB" uses 0xFFFFFFFC, where adding n to the offset and padding can pass 32 bits; it must
    // still be refused. "padding cut" has n = 1 but stops before the three pad bytes.
    const std::vector<Case> cases = {
        {"five bytes", {1, 2, 3, 4, 5}, EBlobParse::OtherTag},
        {"seven bytes of the tag", MIDIBytes(kSetupTag.begin(), kSetupTag.begin() + 7), EBlobParse::OtherTag},
        {"tag only", kSetupTag, EBlobParse::Malformed},
        {"n beyond bytes", Cat({kSetupTag, {0x10, 0, 0, 0}, {1, 2, 3, 4}}), EBlobParse::Malformed},
        {"n near 4 GiB", Cat({kSetupTag, {0xFC, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}}), EBlobParse::Malformed},
        {"m missing", Cat({kSetupTag, {0x01, 0, 0, 0}, {7, 0, 0, 0}}), EBlobParse::Malformed},
        {"padding cut", Cat({kSetupTag, {0x01, 0, 0, 0}, {7}}), EBlobParse::Malformed},
        {"m beyond bytes", Cat({kSetupTag, {0, 0, 0, 0}, {0x03, 0, 0, 0}, {1, 2}}), EBlobParse::Malformed},
        {"empty parts", Cat({kSetupTag, {0, 0, 0, 0}, {0, 0, 0, 0}}), EBlobParse::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SMIDI2ZVSetup out;
        // Sentinel device bytes show whether a refused parse touched the output.
        out.deviceSetup = {0xEE};
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        EXPECT_EQ(ParseMIDI2ZVSetup(exact.get(), c.bytes.size(), &out), c.expected);
        if (c.expected != EBlobParse::Ok) {
            EXPECT_EQ(out.deviceSetup, MIDIBytes{0xEE});
        }
    }
}

TEST(MIDI2ZVSnapshot, HoldsTheTagAndTheControllerDataOnly)
{
    const MIDIBytes controllerData = {1, 2, 3};
    const MIDIBytes snapshot = BuildMIDI2ZVSnapshot(controllerData);
    // A snapshot is only the tag, n and the controller data, with no padding and no m.
    EXPECT_EQ(snapshot, Cat({kSetupTag, {3, 0, 0, 0}, {1, 2, 3}}));
    MIDIBytes back;
    ASSERT_EQ(ParseMIDI2ZVSnapshot(snapshot.data(), snapshot.size(), &back), EBlobParse::Ok);
    EXPECT_EQ(back, controllerData);

    const MIDIBytes cut(snapshot.begin(), snapshot.end() - 1);
    EXPECT_EQ(ParseMIDI2ZVSnapshot(cut.data(), cut.size(), &back), EBlobParse::Malformed);
    // The controller data alone does not start with the tag, so it is OtherTag.
    EXPECT_EQ(ParseMIDI2ZVSnapshot(controllerData.data(), controllerData.size(), &back), EBlobParse::OtherTag);
}

TEST(MIDI2ZVSnapshot, CollectedPiecesGatherBackToTheSameBytes)
{
    // The wrapping i * 7 pattern makes a piece placed at the wrong offset show in the final
    // comparison.
    MIDIBytes data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    CMIDISnapshotGather gather;
    uint32_t offset = 0;
    std::vector<size_t> lengths;
    for (;;) {
        // The piece is capped by the smaller limit, 1024, not 1500. For 2500 bytes that gives
        // 1024, 1024 and then the remaining 452, which is marked last.
        const SSnapshotPiece piece = SnapshotPiece(data.size(), offset, 1500, 1024);
        ASSERT_GT(piece.length, 0u);
        lengths.push_back(piece.length);
        // Each piece is added at the offset where it was cut; piece.next gives the start of the
        // following piece.
        const auto result = gather.Add(offset, data.data() + offset, piece.length, piece.last);
        offset = piece.next;
        if (piece.last) {
            EXPECT_EQ(result, CMIDISnapshotGather::EPiece::Complete);
            break;
        }
        ASSERT_EQ(result, CMIDISnapshotGather::EPiece::More);
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(gather.Bytes(), data);

    struct Case {
        const char* what;
        uint32_t offset;
        size_t maximum;
        size_t length;
        bool last;
    };
    // An offset at or past the end, or a zero maximum, yields an empty non-last piece. A maximum
    // that exactly covers the rest (2400 + 100) yields the last piece.
    const std::vector<Case> cases = {
        {"at the end", 2500, 100, 0, false},
        {"past the end", 9000, 100, 0, false},
        {"no room", 0, 0, 0, false},
        {"exactly the rest", 2400, 100, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SSnapshotPiece piece = SnapshotPiece(data.size(), c.offset, c.maximum, 1024);
        EXPECT_EQ(piece.length, c.length);
        EXPECT_EQ(piece.last, c.last);
    }
}

TEST(MIDI2ZVSnapshot, GatheringRefusesPiecesThatDoNotContinueOrGrowPastTheLargestData)
{
    const MIDIBytes piece(100, 0x55);
    CMIDISnapshotGather gather;
    EXPECT_EQ(gather.Add(0, piece.data(), piece.size(), false), CMIDISnapshotGather::EPiece::More);
    // Offset 50 does not continue the 100 bytes already gathered, so the piece is refused and the
    // gathered bytes are cleared.
    EXPECT_EQ(gather.Add(50, piece.data(), piece.size(), true), CMIDISnapshotGather::EPiece::Refused);
    EXPECT_TRUE(gather.Bytes().empty());
    EXPECT_EQ(gather.Add(200, piece.data(), piece.size(), true), CMIDISnapshotGather::EPiece::Refused)
        << "a refused restore takes nothing until it starts again";
    // Only a piece at offset 0 starts a new gathering after a refusal.
    EXPECT_EQ(gather.Add(0, piece.data(), piece.size(), true), CMIDISnapshotGather::EPiece::Complete);

    // A peer announcing ever more pieces is stopped at the largest data a module can have.
    const MIDIBytes big(64 * 1024, 0);
    CMIDISnapshotGather flood;
    uint32_t offset = 0;
    CMIDISnapshotGather::EPiece result = CMIDISnapshotGather::EPiece::More;
    // Feeds 64 KiB non-last pieces until the gatherer stops answering More. The bound below allows
    // at most one piece beyond kMaxMIDI2ZVSnapshotSize to have been offered before the refusal.
    while (result == CMIDISnapshotGather::EPiece::More) {
        result = flood.Add(offset, big.data(), big.size(), false);
        offset += uint32_t(big.size());
    }
    EXPECT_EQ(result, CMIDISnapshotGather::EPiece::Refused);
    EXPECT_LE(offset, kMaxMIDI2ZVSnapshotSize + big.size());
}
