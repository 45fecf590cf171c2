// Flag-name tables of the developer details and the engine spy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/shell/FlagNames.h"

namespace {

// Converts a juce::StringArray to std::vector<std::string>, so gtest can compare it with V
// literals and print both sides when they differ.
std::vector<std::string> Names(const juce::StringArray& a)
{
    std::vector<std::string> out;
    for (const juce::String& s : a)
        out.push_back(s.toStdString());
    return out;
}

using V = std::vector<std::string>;

TEST(FlagNames, DeviceClass)
{
    // A zero word names nothing.
    EXPECT_EQ(Names(GetDeviceClassNames(0)), V{});
    // Table order, not bit order.
    EXPECT_EQ(Names(GetDeviceClassNames(0x80000001 | 0x8000 | 0x1000000)),
              (V{"DC_Hidden", "DC_VESK", "DC_SharedDisplay", "DC_Effect"}));
    // With every bit set, only 15 names come back, so bits without a table entry add nothing.
    EXPECT_EQ(GetDeviceClassNames(0xFFFFFFFF).size(), 15);
}

TEST(FlagNames, ExtendedDeviceClass)
{
    struct Case {
        uint32_t word;
        V names;
    };
    // Bits 23 to 27 hold an index that picks one category name, and the low bits each add a flag
    // name. Index 0 adds an empty name (seen in the 0x1F case), while indices 25 and 31 add no
    // entry at all.
    const std::vector<Case> cases = {
        {0x3 | (4u << 23), {"EDC_Embedded", "EDC_FlowControl", "Percussion controller"}},
        {24u << 23, {"System controller+target"}},
        {1u << 23, {"Instrument controller"}},
        {2u << 23, {"Instrument target"}},
        {0x1F, {"EDC_Embedded", "EDC_FlowControl", "EDC_SupportsNameGenericChange",
                 "EDC_SupportsDuplicateGenericChange", "EDC_SupportsGroupsGenericChange", ""}},
        {25u << 23, {}},
        {31u << 23, {}},
        {0x10000000u | (13u << 23), {"Public address controller"}}, // bit 28 lies outside the index
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(GetExtDeviceClassNames(c.word)), c.names) << std::hex << c.word;
}

TEST(FlagNames, IOCapabilities)
{
    EXPECT_EQ(Names(GetIOCapabilityNames(0x80000000 | 0x8000 | 0x80000 | 0x1)),
              (V{"IOC_Msg_Event", "IOC_ClockControl", "IOC_Clock", "IOC_MIDIChannel"}));
    // Bit 1 has no entry, so a word holding only that bit gives an empty list.
    EXPECT_EQ(Names(GetIOCapabilityNames(0x2)), V{}); // no name for 0x2
    EXPECT_EQ(GetIOCapabilityNames(0xFFFFFFFF).size(), 19);
}

TEST(FlagNames, Sections)
{
    // Mask of the low 60 bits, where the flag bits sit; the top four bits select the family name.
    constexpr uint64_t kLow60 = (uint64_t(1) << 60) - 1;
    struct Case {
        uint64_t code;
        V names;
    };
    // Families 0 to 5 each have a name, and 6 or 15 give "Unknown" with no flag names. Family 0
    // names no flags even when bits 0 and 1 are set.
    const std::vector<Case> cases = {
        {0x3, {"None"}},
        {(uint64_t(1) << 60) | 0x22, {"Music", "SECT_MIDI", "SECT_Drum"}},
        {(uint64_t(2) << 60) | 0x3, {"CLock", "SECT_Clock"}},
        {(uint64_t(3) << 60) | 0x1, {"Settings", "SECT_Settings"}},
        {(uint64_t(4) << 60) | kLow60, {"Control", "SECT_Multipurpose"}},
        {(uint64_t(4) << 60) | 0x1 | (uint64_t(1) << 24) | (uint64_t(1) << 25) | (uint64_t(1) << 59),
         {"Control", "SECT_Master", "SECT_PerfExpr", "SECT_Essential", "SECT_Other"}},
        {(uint64_t(4) << 60) | (uint64_t(1) << 26), {"Control"}},
        {(uint64_t(5) << 60) | 0x1, {"Show Control", "SECT_DMX"}},
        {(uint64_t(6) << 60) | 0x1, {"Unknown"}},
        {(uint64_t(15) << 60) | kLow60, {"Unknown"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(GetSectionNames(c.code)), c.names) << std::hex << c.code;
    // Bits 0 to 24 under Control each add a name, giving 25 names plus the family name, 26 in all.
    EXPECT_EQ(GetSectionNames((uint64_t(4) << 60) | ((uint64_t(1) << 25) - 1)).size(), 26);
}

TEST(FlagNames, SpyCodeNames)
{
    EXPECT_EQ(GetNetworkNotificationName(4), "CNT_NetworkStable");
    EXPECT_EQ(GetNetworkNotificationName(17), "CNT_SnapshotRestoreComplete");
    // Codes without an entry, including the negative -1, give an empty string rather than failing.
    for (int unnamed : {9, 12, 13, 18, -1})
        EXPECT_EQ(GetNetworkNotificationName(unnamed), "") << unnamed;
    EXPECT_EQ(GetDeclarationKindName(2), "DDNT_DeviceRedeclared");
    EXPECT_EQ(GetDeclarationKindName(3), "");
    EXPECT_EQ(GetDisappearanceReasonName(48), "DDR_DeviceNotFound");
    EXPECT_EQ(GetDisappearanceReasonName(19), "DDR_DuplicateNotUnique");
    EXPECT_EQ(GetDisappearanceReasonName(5), "");
}

} // namespace
