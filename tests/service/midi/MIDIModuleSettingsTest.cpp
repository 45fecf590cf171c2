/*
 * Tests the per-port MIDI module settings: identifier allocation, defaults, saving and reloading a
 * setup blob, logging of load and save failures, and registry key paths. Before each test the
 * fixture writes the default values back into both identifier counters. Port sub-keys from earlier
 * tests stay behind, so test ports carry a run number.
 */
#include "service/midi/MIDIModuleSettings.h"

#include "platform/settings/EventLog.h"
#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "protocol/os/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ZUZ;

namespace {

// Each test starts from a machine that has never seen a module.
class MIDIModuleSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Restoring the defaults puts the next physical identifiers at the bases the first test
        // expects, whatever an earlier test allocated.
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kZV2MIDIMaxModuleIDValue, kDefaultZV2MIDIMaxModuleID);
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kMIDI2ZVMaxModuleIDValue, kDefaultMIDI2ZVMaxModuleID);
        ++m_run;
    }
    // Port names unique to the test, so that no sub-key of another test is found.
    std::string Port(const char* name) const { return std::string(name) + " #" + std::to_string(m_run); }

    // Static, so it keeps counting across the fresh fixture object each test builds; Port() then
    // yields names no earlier test has written.
    static inline int m_run = 0;
};

} // namespace

TEST_F(MIDIModuleSettingsTest, IdentifiersRunFromTheirBasesAndStayWithThePortAcrossRestarts)
{
    // Virtual identifiers are expected at base plus index: base 1 for ZV2MIDI, base 129 for
    // MIDI2ZV, so index 3 gives 132.
    EXPECT_EQ(LoadMIDIModuleSettings(EMIDIModuleKind::VirtualZV2MIDI, "VMidi 1", 0).moduleId, 1);
    EXPECT_EQ(LoadMIDIModuleSettings(EMIDIModuleKind::VirtualMIDI2ZV, "VMidi 1", 0).moduleId, 129);
    EXPECT_EQ(LoadMIDIModuleSettings(EMIDIModuleKind::VirtualMIDI2ZV, "VMidi 4", 3).moduleId, 132);

    // Inputs and outputs are interleaved, yet each direction numbers on its own: 4097, 4098 out
    // and 20481, 20482 in.
    const SMIDIModuleSettings out1 = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalZV2MIDI, Port("Synth:1"), 0);
    const SMIDIModuleSettings in1 = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, Port("Keys:1"), 0);
    const SMIDIModuleSettings out2 = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalZV2MIDI, Port("Drums:1"), 0);
    const SMIDIModuleSettings in2 = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, Port("Pads:1"), 0);
    EXPECT_EQ(out1.moduleId, 4097);
    EXPECT_EQ(in1.moduleId, 20481);
    EXPECT_EQ(out2.moduleId, 4098);
    EXPECT_EQ(in2.moduleId, 20482);

    // A restart reads the same ports again: same identifiers, counters untouched.
    EXPECT_EQ(LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalZV2MIDI, Port("Synth:1"), 0).moduleId, 4097);
    EXPECT_EQ(LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, Port("Keys:1"), 0).moduleId, 20481);
    // The counter still holds 20482, so the repeated loads found their stored identifiers instead
    // of allocating new ones.
    DWORD max = 0;
    ASSERT_TRUE(ZVG::RegReadDword(max, ZVG::kServiceRegistryKey, kMIDI2ZVMaxModuleIDValue));
    EXPECT_EQ(max, 20482u);
}

TEST_F(MIDIModuleSettingsTest, SavedSettingsAndSetupComeBack)
{
    const std::string port = Port("Keys:Port 1");
    // On the first load of an unseen port, the display name falls back to the port name.
    SMIDIModuleSettings settings = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, port, 0);
    EXPECT_EQ(settings.displayName, port);
    EXPECT_TRUE(settings.active) << "a port seen for the first time is bridged";
    EXPECT_TRUE(ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalMIDI2ZV, port).empty());

    settings.displayName = "Stage keys";
    settings.active = false;
    SMIDI2ZVSetup setup;
    setup.deviceSetup = {1, 2, 3, 4, 5, 6, 7};
    const MIDIBytes blob = BuildMIDI2ZVSetup(setup);
    ASSERT_TRUE(SaveMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, settings, blob));

    const SMIDIModuleSettings back = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, port, 0);
    EXPECT_EQ(back.displayName, "Stage keys");
    EXPECT_FALSE(back.active);
    // The identifier allocated on the first load survives the save and reload.
    EXPECT_EQ(back.moduleId, settings.moduleId);
    EXPECT_EQ(ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalMIDI2ZV, port), blob);
    // The other direction of the same port has a key of its own.
    EXPECT_TRUE(ReadMIDIModuleSetup(EMIDIModuleKind::PhysicalZV2MIDI, port).empty());
}

// Neither a damaged module key nor a save that cannot be written passes in silence: the event log
// names the port and the place.
TEST_F(MIDIModuleSettingsTest, ADamagedKeyAndAFailedSaveAreLogged)
{
    std::vector<std::string> logged;
    // Collects each event log message so the test can count and match them. The hook is cleared at
    // the end.
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) { logged.push_back(r.message); });
    const std::string port = Port("Keys:Port 2");
    SMIDIModuleSettings settings = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, port, 0);
    settings.displayName = "Stage keys";
    // Saving an empty setup is valid and must log nothing.
    ASSERT_TRUE(SaveMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, settings, {}));
    EXPECT_TRUE(logged.empty());

    // Finds the on-disk folder backing the module's key, so the test can damage its .values file
    // directly.
    const std::string folder = ZPlatform::CSettingsStore(ZPlatform::GetRegistryFolder())
                                   .KeyFolder(MIDIModuleKeyPath(EMIDIModuleKind::PhysicalMIDI2ZV, port));
    ASSERT_FALSE(folder.empty());
    const std::string values = folder + "/.values";
    { std::ofstream(values, std::ios::trunc) << "not a values file"; }
    // A damaged key loads as defaults, logs one message and is moved aside with a .damaged suffix.
    const SMIDIModuleSettings damaged = LoadMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, port, 0);
    EXPECT_EQ(damaged.displayName, port) << "defaults";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("MIDI module settings of port \"" + port + "\" damaged: kept as " + values + ".damaged"),
              std::string::npos)
        << logged[0];
    EXPECT_TRUE(std::filesystem::exists(values + ".damaged"));

    // The values file cannot be replaced (a folder stands in its place): the save says so.
    logged.clear();
    std::filesystem::remove(values);
    // A directory at the values path makes replacing the file fail.
    std::filesystem::create_directories(values);
    // The failure shows both as a false return and as exactly one message naming the key folder.
    EXPECT_FALSE(SaveMIDIModuleSettings(EMIDIModuleKind::PhysicalMIDI2ZV, settings, {}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "MIDI module settings of port \"" + port + "\" could not be saved in " + folder);
    std::filesystem::remove_all(values);
    ZPlatform::SetEventLogHook({});
}

TEST(MIDIModuleKeyPath, NamesTheKindAndPortAndStaysOneKeyLevelDeep)
{
    EXPECT_EQ(MIDIModuleKeyPath(EMIDIModuleKind::VirtualZV2MIDI, "VMidi 1"), "Software\\Zelvor\\ZVVNM\\VZV2MIDI\\VMidi 1");
    EXPECT_EQ(MIDIModuleKeyPath(EMIDIModuleKind::VirtualMIDI2ZV, "a"), "Software\\Zelvor\\ZVVNM\\VMIDI2ZV\\a");
    EXPECT_EQ(MIDIModuleKeyPath(EMIDIModuleKind::PhysicalZV2MIDI, "a"), "Software\\Zelvor\\ZVVNM\\ZV2MIDI\\a");
    // Backslashes in a port name become forward slashes, so the name cannot add key levels.
    EXPECT_EQ(MIDIModuleKeyPath(EMIDIModuleKind::PhysicalMIDI2ZV, "a\\..\\b"), "Software\\Zelvor\\ZVVNM\\MIDI2ZV\\a/../b");
    const std::string longName(600, 'x');
    // The 600-character name is cut so the whole path is exactly kMaxModuleKeyChars long.
    EXPECT_EQ(MIDIModuleKeyPath(EMIDIModuleKind::PhysicalMIDI2ZV, longName).size(), kMaxModuleKeyChars);
}
