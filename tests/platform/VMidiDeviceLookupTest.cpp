// Device records and the virtual MIDI device lookup that the driver library and the driver
// installer share.
#include "platform/driverstore/DeviceRecords.h"
#include "platform/vmidi/VMidiDeviceLookup.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

using namespace ZPlatform;

namespace {

// Records built here are found by the lookup as they stand (the "as registered" case); active
// defaults to true.
CDeviceRecord VMidiRecord(const std::string& instanceId, const std::string& path, bool active = true)
{
    return MakeVMidiDeviceRecord(instanceId, path, active);
}

// Two-call size pattern: the first call with no buffer returns the size needed including the
// terminating NUL, and 0 means nothing was found.
std::string Lookup()
{
    const DWORD needed = GetVMidiDevicePath(nullptr, 0);
    if (!needed)
        return "";
    // Filling with '?' makes a short write show; after the checks the NUL is popped, so
    // "/d/VMIDI01" (needed 11) comes back as its 10 characters.
    std::string path(needed, '?');
    EXPECT_EQ(GetVMidiDevicePath(path.data(), needed), needed);
    EXPECT_EQ(path.back(), '\0');
    path.pop_back();
    return path;
}

TEST(VMidiDeviceLookupTest, RecordRoundTripsThroughItsFileAndKeepsInstanceNamesInsideTheFolder)
{
    ZTest::TempRoot root;
    // Backslashes are written as %5C and dots as %2E in the file name, so the ".." cannot step out
    // of the records folder, as checked below.
    CDeviceRecord record = VMidiRecord("ROOT\\MEDIA\\..\\0000", "/dev/x/VMIDI01");
    // The path is the last field of an Interface line; comparing the formatted texts shows its '|'
    // characters come back whole.
    record.interfaces.push_back({"{other}", "/p|with|bars", false});
    ASSERT_TRUE(WriteDeviceRecord(record));
    const std::vector<CDeviceRecord> listed = ListDeviceRecords();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(FormatDeviceRecord(listed[0]), FormatDeviceRecord(record));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "devices/records/ROOT%5CMEDIA%5C%2E%2E%5C0000.dev"));
    EXPECT_TRUE(RemoveDeviceRecord(record.instanceId));
    EXPECT_TRUE(ListDeviceRecords().empty());
    EXPECT_TRUE(RemoveDeviceRecord(record.instanceId)); // already gone is fine
}

TEST(VMidiDeviceLookupTest, MalformedRecordTextsAreRefused)
{
    // A known-good text; each bad entry below adds one fault to it or stands alone, so a failure
    // points at one rule.
    const std::string good = FormatDeviceRecord(VMidiRecord("ROOT\\MEDIA\\0000", "/d/VMIDI01"));
    CDeviceRecord parsed;
    ASSERT_TRUE(ParseDeviceRecord(good, &parsed));
    std::string tooManyInterfaces = good;
    // The good record already has one interface, so this makes one more than kMaxDeviceInterfaces.
    for (size_t i = 0; i < kMaxDeviceInterfaces; ++i)
        tooManyInterfaces += "Interface={a}|1|/p\n";
    const std::vector<std::string> bad = {
        "",
        "InstanceId=X\n",                          // no class
        "ClassGuid={x}\n",                         // no instance
        good + "Unknown=1\n",
        good + "no equals sign\n",
        good + "Present=yes\n",
        good + "Interface={a}|2|/p\n",             // active neither 0 nor 1
        good + "Interface={a}|1\n",                // no path
        good + "Interface=|1|/p\n",                // no class
        tooManyInterfaces,
        std::string(kMaxDeviceRecordBytes + 1, 'x'),
    };
    // Only the first 80 characters are shown, keeping the oversized text out of the failure
    // message.
    for (const std::string& text : bad)
        EXPECT_FALSE(ParseDeviceRecord(text, &parsed)) << text.substr(0, 80);
}

TEST(VMidiDeviceLookupTest, FindsTheFirstActiveVMidiInterfaceOfTheFirstMatchingDevice)
{
    struct Case {
        const char* what;
        std::function<void(CDeviceRecord&)> change;
        bool found;
    };
    // Each case changes one field of a record that is found as registered: class and path ending
    // match regardless of case, while presence, class, enumerator, service, identifier length,
    // interface activity, interface class and path ending must all hold.
    const std::vector<Case> cases = {
        {"as registered", [](CDeviceRecord&) {}, true},
        {"class compared without case", [](CDeviceRecord& r) { r.classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}"; }, true},
        {"path ending without case", [](CDeviceRecord& r) { r.interfaces[0].path = "/d/vmidi01"; }, true},
        {"not present", [](CDeviceRecord& r) { r.present = false; }, false},
        {"another class", [](CDeviceRecord& r) { r.classGuid = "{00000000-0000-0000-0000-000000000000}"; }, false},
        {"not root-enumerated", [](CDeviceRecord& r) { r.enumerator = "PCI"; }, false},
        {"another service", [](CDeviceRecord& r) { r.service = "ZVVMidiX"; }, false},
        {"instance identifier too long", [](CDeviceRecord& r) { r.instanceId = std::string(kMaxInstanceIdChars + 1, 'R'); }, false},
        {"interface inactive", [](CDeviceRecord& r) { r.interfaces[0].active = false; }, false},
        {"interface of another class", [](CDeviceRecord& r) { r.interfaces[0].classGuid = kMediaClassGuid; }, false},
        {"path with another ending", [](CDeviceRecord& r) { r.interfaces[0].path = "/d/VMIDI02"; }, false},
    };
    for (const Case& c : cases) {
        // A fresh root per case keeps earlier records out of the next lookup.
        ZTest::TempRoot root;
        CDeviceRecord record = VMidiRecord("ROOT\\MEDIA\\0000", "/d/VMIDI01");
        c.change(record);
        ASSERT_TRUE(WriteDeviceRecord(record));
        EXPECT_EQ(!Lookup().empty(), c.found) << c.what;
    }
}

TEST(VMidiDeviceLookupTest, SkipsUnsuitableInterfacesAndDevicesInOrder)
{
    ZTest::TempRoot root;
    CDeviceRecord first = VMidiRecord("ROOT\\MEDIA\\0001", "/first/VMIDI01");
    // After both inserts the first device lists an active audio interface without the VMIDI01
    // ending, then an inactive one with it, then its VMIDI interface; the lookup must pass over
    // the first two.
    first.interfaces.insert(first.interfaces.begin(), {kAudioInterfaceClassGuid, "/first/inactive/VMIDI01", false});
    first.interfaces.insert(first.interfaces.begin(), {kAudioInterfaceClassGuid, "/first/wave", true});
    CDeviceRecord second = VMidiRecord("ROOT\\MEDIA\\0002", "/second/VMIDI01");
    // The second device is written first, yet the first device's path is returned, so write order
    // does not decide the result.
    ASSERT_TRUE(WriteDeviceRecord(second));
    ASSERT_TRUE(WriteDeviceRecord(first));
    EXPECT_EQ(Lookup(), "/first/VMIDI01");
    EXPECT_EQ(FindVMidiDevices().size(), 2u);

    // A garbage file among the records is passed over.
    std::ofstream(root.path() / "devices/records/aaa.dev") << "garbage";
    // An unparsable file in the folder does not stop the lookup from reaching the valid records.
    EXPECT_EQ(Lookup(), "/first/VMIDI01");
}

TEST(VMidiDeviceLookupTest, CopiesThePathOnlyWhenItFits)
{
    ZTest::TempRoot root;
    EXPECT_EQ(GetVMidiDevicePath(nullptr, 0), 0u); // no records at all
    ASSERT_TRUE(WriteDeviceRecord(VMidiRecord("ROOT\\MEDIA\\0000", "/d/VMIDI01")));
    const DWORD needed = GetVMidiDevicePath(nullptr, 0);
    // sizeof a string literal counts its NUL: 11 bytes.
    ASSERT_EQ(needed, sizeof "/d/VMIDI01");
    char small[sizeof "/d/VMIDI01" - 1];
    std::memset(small, 'x', sizeof small);
    // One byte short: the needed size is still returned and nothing is written.
    EXPECT_EQ(GetVMidiDevicePath(small, sizeof small), needed);
    EXPECT_EQ(small[0], 'x');
    char exact[sizeof "/d/VMIDI01"];
    EXPECT_EQ(GetVMidiDevicePath(exact, sizeof exact), needed);
    EXPECT_STREQ(exact, "/d/VMIDI01");
}

} // namespace
