/*
 * Turns numeric codes from the network into readable names for the manager's views. Flag words go
 * through NamesOfSetFlags, which lists the name of every table entry whose mask has a bit set, in
 * table order. Single codes go through NameOfCode, which returns the first matching name or an
 * empty string. Section codes are first split by their top four bits into a group, and only then
 * are the lower bits named with that group's table; the extended device class also carries a
 * five-bit category field.
 */
#include "manager/shell/FlagNames.h"

#include <initializer_list>
#include <iterator>

namespace {

struct FlagName {
    uint64_t mask;
    const char* name;
};

struct CodeName {
    int code;
    const char* name;
};

// An entry matches when any of its mask bits is set in the word, and the output keeps table order
// rather than bit order.
juce::StringArray NamesOfSetFlags(uint64_t word, std::initializer_list<FlagName> table)
{
    juce::StringArray names;
    for (const FlagName& f : table)
        if (word & f.mask)
            names.add(f.name);
    return names;
}

// Codes missing from the table, such as 9 for network notifications, give an empty string.
juce::String NameOfCode(int code, std::initializer_list<CodeName> table)
{
    for (const CodeName& c : table)
        if (c.code == code)
            return c.name;
    return {};
}

constexpr uint64_t Bit(int n) { return uint64_t(1) << n; }

// Section codes keep their group in bits 60 to 63 and the group's flags in bits 0 to 59.
constexpr int kSectionGroupShift = 60;
constexpr uint64_t kSectionBitsMask = Bit(kSectionGroupShift) - 1; // bits 0 to 59

// Indexed by bit number: entry n names bit n of a control section code, so the 25 entries cover
// bits 0 to 24.
const char* const kControlSectionNames[] = {
    "SECT_Master",        "SECT_Envelope",       "SECT_LFO_ModGen",  "SECT_VCO_WaveGen",  "SECT_VCF_Filter_Wah",
    "SECT_VCA_LevCtrl_Tremolo", "SECT_RingModulator", "SECT_Equalizer", "SECT_DynProc",   "SECT_Dist_Overdrv",
    "SECT_StepSequ",      "SECT_Mixer",          "SECT_Delay",       "SECT_Reverb",       "SECT_Arpeg",
    "SECT_Chorus_Flanger", "SECT_Noise",         "SECT_Harmonizer",  "SECT_Spatializer",  "SECT_Sampler",
    "SECT_Enhancer",      "SECT_Switcher",       "SECT_Tempo_Timing", "SECT_Melody",      "SECT_PerfExpr",
};

} // namespace

juce::StringArray GetDeviceClassNames(uint32_t deviceClass)
{
    // Names follow the table's order: the lowest flag 0x1 first, then the others from bit 31
    // downwards.
    return NamesOfSetFlags(deviceClass, {
                                            {0x1, "DC_Hidden"},
                                            {0x80000000, "DC_VESK"},
                                            {0x40000000, "DC_ZV2MIDI"},
                                            {0x20000000, "DC_MIDI2ZV"},
                                            {0x8000000, "DC_SupportSnapshot"},
                                            {0x4000000, "DC_SupportInternalSnapshot"},
                                            {0x2000000, "DC_Parent"},
                                            {0x1000000, "DC_SharedDisplay"},
                                            {0x800000, "DC_SmartConnectSource"},
                                            {0x400000, "DC_SmartConnectTarget"},
                                            {0x80000, "DC_ZVMusic"},
                                            {0x40000, "DC_VMIDILink"},
                                            {0x20000, "DC_Instrument"},
                                            {0x10000, "DC_Percussion"},
                                            {0x8000, "DC_Effect"},
                                        });
}

juce::StringArray GetExtDeviceClassNames(uint32_t extendedClass)
{
    // The five low bits are plain flags; bits 23 to 27 are read separately below as a category
    // field.
    juce::StringArray names = NamesOfSetFlags(extendedClass, {
                                                                 {0x1, "EDC_Embedded"},
                                                                 {0x2, "EDC_FlowControl"},
                                                                 {0x4, "EDC_SupportsNameGenericChange"},
                                                                 {0x8, "EDC_SupportsDuplicateGenericChange"},
                                                                 {0x10, "EDC_SupportsGroupsGenericChange"},
                                                             });
    static const char* const kCategories[] = {"Instrument", "Percussion",     "Effect",    "Sound production",
                                              "Public address", "Lighting", "Theatrical", "System"};
    static const char* const kRoles[] = {" controller", " target", " controller+target"};
    // One value for "none" plus eight categories with three roles each, so field values 1 to 24
    // are named and 25 to 31 add nothing.
    constexpr uint32_t kCategoryCount = 1 + 8 * 3;
    // Example: 0x03800000 gives field 7, category (7 - 1) / 3 = 2 "Effect" and role (7 - 1) % 3 =
    // 0, so "Effect controller".
    const uint32_t index = (extendedClass >> 23) & 31;
    // Field 0 still adds an entry, an empty string, so the list is one longer than for field
    // values 25 to 31.
    if (index == 0)
        names.add({});
    else if (index < kCategoryCount)
        names.add(juce::String(kCategories[(index - 1) / 3]) + kRoles[(index - 1) % 3]);
    return names;
}

juce::StringArray GetIOCapabilityNames(uint32_t capabilities)
{
    // Entries are listed out of bit order (0x8000 follows 0x80000), and the output keeps that
    // order; bits such as 0x2 have no entry and are never named.
    return NamesOfSetFlags(capabilities, {
                                             {0x1, "IOC_Msg_Event"},
                                             {0x4, "IOC_Msg_Modifier"},
                                             {0x8, "IOC_Msg_Selector"},
                                             {0x10, "IOC_Msg_DataTransfer"},
                                             {0x20, "IOC_Msg_Text"},
                                             {0x10000, "IOC_Hidden"},
                                             {0x20000, "IOC_Transaction"},
                                             {0x40000, "IOC_Explorable"},
                                             {0x80000, "IOC_ClockControl"},
                                             {0x8000, "IOC_Clock"},
                                             {0x100000, "IC_Recording"},
                                             {0x200000, "IC_NoDataConsumed"},
                                             {0x1000000, "OC_Locked"},
                                             {0x2000000, "OC_NoRefresh"},
                                             {0x4000000, "OC_SingleTarget"},
                                             {0x10000000, "IOC_TimeStamp"},
                                             {0x20000000, "IOC_TimeStampPreprocess"},
                                             {0x40000000, "IOC_MIDISys"},
                                             {0x80000000, "IOC_MIDIChannel"},
                                         });
}

juce::StringArray GetSectionNames(uint64_t sectionCode)
{
    juce::StringArray names;
    // The top four bits pick the group; its name always comes first, followed by the names of the
    // set flag bits that group's table knows.
    switch (unsigned(sectionCode >> kSectionGroupShift)) {
    case 0:
        names.add("None");
        break;
    case 1:
        names.add("Music");
        names.addArray(NamesOfSetFlags(sectionCode, {
                                                        {Bit(0), "SECT_EnhMusic"},
                                                        {Bit(1), "SECT_MIDI"},
                                                        {Bit(2), "SECT_MasterKeyboard"},
                                                        {Bit(3), "SECT_SecondaryKeyboard"},
                                                        {Bit(4), "SECT_Pedal"},
                                                        {Bit(5), "SECT_Drum"},
                                                    }));
        break;
    case 2:
        names.add("CLock");
        names.addArray(NamesOfSetFlags(sectionCode, {{Bit(0), "SECT_Clock"}}));
        break;
    case 3:
        names.add("Settings");
        names.addArray(NamesOfSetFlags(sectionCode, {{Bit(0), "SECT_Settings"}}));
        break;
    case 4:
        names.add("Control");
        // All 60 low bits set means multipurpose, which replaces the per-bit names; with any one
        // of them clear, each set bit is named instead.
        if ((sectionCode & kSectionBitsMask) == kSectionBitsMask) {
            names.add("SECT_Multipurpose");
            break;
        }
        // Bits 0 to 24 come from the indexed table, then bits 25 and 59 have their own names; bits
        // 26 to 58 are never named.
        for (int bit = 0; bit < int(std::size(kControlSectionNames)); ++bit)
            if (sectionCode & Bit(bit))
                names.add(kControlSectionNames[bit]);
        names.addArray(NamesOfSetFlags(sectionCode, {{Bit(25), "SECT_Essential"}, {Bit(59), "SECT_Other"}}));
        break;
    case 5:
        names.add("Show Control");
        names.addArray(NamesOfSetFlags(sectionCode, {{Bit(0), "SECT_DMX"}}));
        break;
    // Groups 6 to 15 give only "Unknown"; their lower bits are not read.
    default:
        names.add("Unknown");
        break;
    }
    return names;
}

juce::String GetNetworkNotificationName(int code)
{
    // Codes 9, 12 and 13 have no entry and give an empty name.
    return NameOfCode(code, {
                                {0, "CNT_Connected"},
                                {1, "CNT_Disconnected"},
                                {2, "CNT_LocalFixedDuplicateConflict"},
                                {3, "CNT_LocalDuplicateChanged"},
                                {4, "CNT_NetworkStable"},
                                {5, "CNT_NetworkChanged"},
                                {6, "CNT_ZUZNotEnoughMemory"},
                                {7, "CNT_ZUZNotCompatible"},
                                {8, "CNT_GroupsChanged"},
                                {10, "CNT_GlobalLearningModeRunning"},
                                {11, "CNT_GlobalLearningModeLeaved"},
                                {14, "CNT_SnapshotSavingRunning"},
                                {15, "CNT_SnapshotRestoreRunning"},
                                {16, "CNT_SnapshotSavingComplete"},
                                {17, "CNT_SnapshotRestoreComplete"},
                            });
}

juce::String GetDeclarationKindName(int kind)
{
    // Only 0 to 2 are named; any other kind gives an empty string.
    return NameOfCode(kind, {{0, "DDNT_DeviceDeclared"}, {1, "DDNT_DeviceModified"}, {2, "DDNT_DeviceRedeclared"}});
}

juce::String GetDisappearanceReasonName(int reason)
{
    // The codes fall in bands (0 to 4, 16 to 19, 32 to 34, 48 to 49); a code between bands gives
    // an empty name.
    return NameOfCode(reason, {
                                  {0, "DDR_None"},
                                  {1, "DDR_FixedDuplicateConflict"},
                                  {2, "DDR_LinkClosed"},
                                  {3, "DDR_DeviceRemoved"},
                                  {4, "DDR_LinkLost"},
                                  {16, "DDR_LocalFixedDuplicateConflict"},
                                  {17, "DDR_Timeout"},
                                  {18, "DDR_TooManyNodesInDeviceTable"},
                                  {19, "DDR_DuplicateNotUnique"},
                                  {32, "DDR_CannotModifyDevice"},
                                  {33, "DDR_CannotRemoveDevice"},
                                  {34, "DDR_CannotDeclareDevice"},
                                  {48, "DDR_DeviceNotFound"},
                                  {49, "DDR_DeviceMachineNotFound"},
                              });
}
