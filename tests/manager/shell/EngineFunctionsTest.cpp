// Manager-only engine helpers: the hidden-name transform, named application messages, and the
// group-mask and identifier formatters.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/VESKCore.h"
#include "engine/messages/AppMessage.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "manager/shell/EngineFunctions.h"
#include "protocol/runtime/ThreadManager.h"

namespace {

TEST(EngineFunctions, ReverseLow7Bits)
{
    struct Case {
        uint8_t in, out;
    };
    // Per the expectations, bit 0 of 0x01 moves to bit 6 (giving 0x40), and bit 7 is dropped, so
    // 0x80 gives 0x00 and 0xFF gives 0x7F.
    const Case cases[] = {
        {0x41, 0x41}, {0x61, 0x43}, {0x01, 0x40}, {0x40, 0x01}, {0x08, 0x08},
        {0x7F, 0x7F}, {0x80, 0x00}, {0xFF, 0x7F}, {0x00, 0x00}, {0x03, 0x60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReverseLow7Bits(c.in), c.out) << int(c.in);
    // Applying it twice gives back every 7-bit byte.
    for (int b = 0; b < 0x80; ++b)
        EXPECT_EQ(ReverseLow7Bits(ReverseLow7Bits(uint8_t(b))), b);
}

TEST(EngineFunctions, ReverseLow7BitsText)
{
    EXPECT_EQ(ReverseLow7BitsText("Aa"), "AC");
    EXPECT_EQ(ReverseLow7BitsText(""), "");
    // The literal is split in two because "\x80cd" would be read as one hex escape. The
    // expectation requires the output to stop at the byte with bit 7 set, so "cd" after it is
    // lost.
    EXPECT_EQ(ReverseLow7BitsText(std::string("ab\x80" "cd")), ReverseLow7BitsText("ab"));
    // Because the byte transform undoes itself, encoding plain 7-bit text twice must give back the
    // text unchanged.
    EXPECT_EQ(ReverseLow7BitsText(ReverseLow7BitsText("Hidden name")), "Hidden name");
}

class NamedMessage : public ::testing::Test {
protected:
    // Declared before core because core is built with its address. Destroy runs in the destructor
    // body, while threads still exists.
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(3, &threads, kEngineSectionsMaker);
    ~NamedMessage() override { core->Destroy(); }
};

TEST_F(NamedMessage, CarriesNumberIndexAndName)
{
    // A non-zero item index (7) must set kFlagItem and store the index next to the message number.
    AppTextMessage* m = CreateNamedAppMessage(*core, 0x0123, 7, "Preset A");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->words[AppControlWords::kNumber], 0x0123);
    EXPECT_EQ(m->words[AppControlWords::kFlags], AppControlWords::kFlagItem);
    EXPECT_EQ(m->words[AppControlWords::kItem], 7);
    EXPECT_EQ(std::string(m->text.GetText(), m->text.GetLength()), "Preset A");
    m->Release();

    // Item index 0 leaves both the flag word and the item word at 0, so no item is marked.
    m = CreateNamedAppMessage(*core, 5, 0, "x");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->words[AppControlWords::kFlags], 0);
    EXPECT_EQ(m->words[AppControlWords::kItem], 0);
    m->Release();
}

TEST_F(NamedMessage, HiddenNameFlag)
{
    AppTextMessage* m = AppTextMessage::Create(core);
    ASSERT_NE(m, nullptr);
    SetObjectName(*m, "abc");
    EXPECT_EQ(std::string(m->text.GetText(), m->text.GetLength()), "abc");
    // With the hidden-name flag set, SetObjectName must store the transformed text instead of the
    // plain name.
    m->words[AppControlWords::kFlags] |= kAppMessageFlagHiddenName;
    SetObjectName(*m, "abc");
    EXPECT_EQ(std::string(m->text.GetText(), m->text.GetLength()), ReverseLow7BitsText("abc"));
    // Guards against a transform that would leave "abc" unchanged, which would let the check above
    // pass vacuously.
    EXPECT_NE(std::string(m->text.GetText(), m->text.GetLength()), "abc");
    m->Release();
}

TEST(EngineFunctions, GroupMaskToText)
{
    std::string all = "(S)";
    for (int i = 1; i <= 31; ++i)
        all += "," + std::to_string(i);
    struct Case {
        uint32_t mask;
        std::string text;
    };
    // Bit 31 prints as "(S)" ahead of the numbers, and bit n-1 prints as n; for example,
    // 0x80000005 has bits 31, 0 and 2 set and gives "(S),1,3". A zero mask gives an empty string.
    const Case cases[] = {
        {0, ""}, {0x80000000, "(S)"}, {0x00000001, "1"}, {0x40000000, "31"},
        {0x80000005, "(S),1,3"}, {0x00000006, "2,3"}, {0xFFFFFFFF, all},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GroupMaskToText(c.mask).toStdString(), c.text) << std::hex << c.mask;
}

TEST(EngineFunctions, IdentifierFormatters)
{
    ZVNS::ControllerID controller;
    controller.words[0] = 0x1;
    controller.words[1] = 0xABCD;
    controller.words[2] = 0x23;
    // words[1] prints first and words[0] second, each as four lower-case hex digits padded with
    // zeros.
    EXPECT_EQ(FormatHex16Triple(controller), "[0xabcd,0x0001,0x0023]");

    ZVNS::ParameterID parameter;
    parameter.kind = 0x12340002;
    parameter.inputIndex = 3;
    parameter.number = 0xFFFF;
    parameter.item = 0;
    // Only the low 16 bits of kind (0x0002) appear, and they come after inputIndex.
    EXPECT_EQ(FormatHex16Quad(parameter), "[0x0003,0x0002,0xffff,0x0000]");

    ZVNS::SectionID section;
    // The second argument fills the upper 32 bits of the 64-bit type and the first argument fills
    // the lower 32.
    section.SetType(0x00000001, 0x40000000);
    section.index = 0x12;
    EXPECT_EQ(FormatHex64AndHex16(section), "[0x4000000000000001,0x0012]");
}

} // namespace
