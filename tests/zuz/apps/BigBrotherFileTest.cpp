// The device watcher's file "bb.dta" byte for byte: the layout of a written list, reading it back,
// and the ways a damaged file ends the reading without an overread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuz/apps/BigBrotherFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

ZUZ::BigBrotherRecord Record(ZVNS::DeviceID id, uint32_t sightings, std::vector<std::string> texts)
{
    ZUZ::BigBrotherRecord r;
    r.device = id;
    r.sightings = sightings;
    for (size_t i = 0; i < texts.size() && i < r.texts.size(); ++i)
        r.texts[i] = ZVNS::UTF8String(texts[i].c_str());
    return r;
}

Bytes Image(const std::vector<ZUZ::BigBrotherRecord>& records, uint32_t count)
{
    Bytes image;
    ZUZ::WriteBigBrotherHeader(image, count);
    for (const auto& r : records)
        ZUZ::AppendBigBrotherEntry(image, r);
    return image;
}

std::vector<ZUZ::BigBrotherRecord> Read(const Bytes& image, bool* whole = nullptr)
{
    std::vector<ZUZ::BigBrotherRecord> out;
    const uint32_t n = ZUZ::ReadBigBrotherFile(
        image.data(), image.size(), [&](ZUZ::BigBrotherRecord&& r) { out.push_back(std::move(r)); }, whole);
    EXPECT_EQ(n, out.size());
    return out;
}

std::vector<std::string> Texts(const ZUZ::BigBrotherRecord& r)
{
    std::vector<std::string> t;
    for (const auto& s : r.texts)
        t.emplace_back(s.GetText());
    return t;
}

TEST(BigBrotherFile, WritesTheLayoutByteForByte)
{
    // Odd-length texts take a pad byte, even ones none, empty ones only their length.
    const Bytes image = Image({Record({1, 0x0203, 0x04050607, 0x0809}, 0x0A0B0C0D, {"Syn", "ab", "", "-", "x", ""})}, 1);
    const Bytes expected = {
        1, 0, 0, 0,                                     // version
        1, 0, 0, 0,                                     // count
        0x0D, 0x0C, 0x0B, 0x0A,                         // sightings
        1, 0, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x09, 0x08, // identifier
        3, 0, 'S', 'y', 'n', 0,                         // text 1, padded
        2, 0, 'a', 'b',                                 // text 2
        0, 0,                                           // text 3
        1, 0, '-', 0,                                   // text 4
        1, 0, 'x', 0,                                   // text 5
        0, 0,                                           // text 6
    };
    EXPECT_EQ(image, expected);
}

TEST(BigBrotherFile, ReadsBackWhatItWrote)
{
    const std::vector<ZUZ::BigBrotherRecord> records = {
        Record({1, 4, 9, 0}, 0, {"Synth", "Maker", "-", "1.0", "Synth 9", ""}),
        Record({2, 7, 0xFFFFFFFF, 3}, 0xFFFFFFFE, {"a", "bb", "ccc", "dddd", "", "opt"}),
    };
    const auto read = Read(Image(records, 2));
    ASSERT_EQ(read.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read[i].device, records[i].device);
        EXPECT_EQ(read[i].sightings, records[i].sightings);
        EXPECT_EQ(Texts(read[i]), Texts(records[i]));
    }
}

TEST(BigBrotherFile, DamagedFilesAreReadWithoutOverreadAndSaidToBeDamaged)
{
    const auto a = Record({1, 4, 9, 0}, 1, {"Synth", "Maker", "Model", "1.0", "Name", "Extra"});
    const auto b = Record({1, 5, 10, 0}, 2, {"Drum", "", "", "", "", ""});
    const Bytes whole = Image({a, b}, 2);
    const size_t secondStart = Image({a}, 1).size();

    struct Case {
        const char* what;
        Bytes image;
        size_t expected;
        bool whole;
    };
    Bytes longText = whole;
    // The first text of the second entry claims more bytes than remain.
    longText[secondStart + 14] = 0xFF;
    longText[secondStart + 15] = 0xFF;
    Bytes lengthCutOff(whole.begin(), whole.begin() + long(secondStart + 14 + 1));
    // Enough bytes for an entry's fixed part, but one more than the 25-byte rule lets through.
    Bytes cutAfterFixed(whole.begin(), whole.begin() + long(secondStart + 26));
    Bytes zerosBehind = whole;
    zerosBehind.resize(whole.size() + 300, 0);
    const std::vector<Case> cases = {
        {"empty", {}, 0, true},
        {"header only, two entries stated", Bytes(whole.begin(), whole.begin() + 8), 0, false},
        {"no entries", Image({}, 0), 0, true},
        {"short header", Bytes(whole.begin(), whole.begin() + 5), 0, false},
        {"count larger than the entries", Image({a, b}, 1000), 2, false},
        // Entries behind a count that fell short are still found.
        {"count smaller than the entries", Image({a, b}, 1), 2, false},
        {"count zero", Image({a, b}, 0), 2, false},
        {"zeros behind the entries", zerosBehind, 2, true},
        {"text length past the end", longText, 1, false},
        {"cut inside a length", lengthCutOff, 1, false},
        {"cut inside the texts", cutAfterFixed, 1, false},
        {"25 bytes or fewer left", Bytes(whole.begin(), whole.begin() + long(secondStart + 25)), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the bytes, so that the sanitizer sees any read past them.
        const Bytes exact = c.image;
        bool wasWhole = !c.whole;
        const auto read = Read(exact, &wasWhole);
        EXPECT_EQ(read.size(), c.expected);
        EXPECT_EQ(wasWhole, c.whole);
        if (!read.empty()) {
            EXPECT_EQ(Texts(read[0]), Texts(a));
        }
    }
}

// The entries behind a damaged one are found again: a text length ruined in the middle entry of
// three, and junk and zeros between entries.
TEST(BigBrotherFile, EntriesBehindTheDamageAreFoundAgain)
{
    const auto a = Record({1, 4, 9, 0}, 1, {"Synth", "Maker", "Model", "1.0", "Name", "Extra"});
    const auto b = Record({1, 5, 10, 0}, 2, {"Drum", "", "", "", "", ""});
    const auto c = Record({2, 6, 11, 1}, 3, {"Pad", "x", "", "", "", ""});
    Bytes ruined = Image({a, b, c}, 3);
    const size_t secondStart = Image({a}, 1).size();
    ruined[secondStart + 14] = 0xF0;
    ruined[secondStart + 15] = 0x7F;

    Bytes withJunk = Image({a}, 3);
    // An entry's head whose first text claims more than there is.
    const Bytes junk = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F};
    withJunk.insert(withJunk.end(), junk.begin(), junk.end());
    withJunk.resize(withJunk.size() + 4000, 0);
    const Bytes tail = Image({b, c}, 0);
    withJunk.insert(withJunk.end(), tail.begin() + 8, tail.end());

    for (const Bytes* image : {&ruined, &withJunk}) {
        bool whole = true;
        const auto read = Read(*image, &whole);
        EXPECT_FALSE(whole);
        ASSERT_EQ(read.size(), image == &ruined ? 2u : 3u);
        EXPECT_EQ(Texts(read.front()), Texts(a));
        EXPECT_EQ(read.back().device, c.device);
        EXPECT_EQ(Texts(read.back()), Texts(c));
    }
}

} // namespace
