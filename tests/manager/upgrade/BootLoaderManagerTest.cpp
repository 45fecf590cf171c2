// The boot-loader manager against a server scripted by the test on loopback: discovery, the
// device list, every device state change, data blocks, both time-outs on the injected clock, and
// the client transport's own edge cases.
#include "manager/upgrade/BootLoaderManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevicePayloads.h"
#include "ScriptedBLMServer.h"
#include "support/FakeClock.h"

using namespace ZVBLM;
using namespace ZTest;

namespace {

// Discovery is addressed to this all-ones MAC, and the first test expects it as the address of the
// discovery frame.
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// kDeviceLow sorts below kDeviceHigh at the fourth byte (0x00 against 0x01). The first test
// announces the high one first, so its list order shows the list is sorted by address, not by
// arrival.
const Mac kDeviceLow = {0x00, 0x50, 0xC2, 0x00, 0x01, 0x02};
const Mac kDeviceHigh = {0x00, 0x50, 0xC2, 0x01, 0x00, 0x01};
// Every client stream begins with these four greeting bytes, so byte-for-byte checks of the
// server's stream start with them.
const Bytes kGreeting(kClientGreeting, kClientGreeting + 4);

// One handler callback as recorded. The defaulted comparison lets EXPECT_EQ match device, event
// and value in one check.
struct SEvent {
    IRemoteDevice* device;
    int event;
    uint32_t value;
    bool operator==(const SEvent&) const = default;
};

// Records what the manager reports; keeps a reference to every added device.
class CRecorder : public IBootLoaderManagerHandler, public IRemoteDeviceHandler {
public:
    // Releases the reference OnDeviceAdded took for each device. This runs after the fixture's
    // TearDown has already released the manager, so held devices outlive it, as the last list test
    // relies on.
    ~CRecorder() override
    {
        for (IRemoteDevice* d : added)
            d->Release();
    }
    // Takes a reference so every pointer in added stays usable after the manager drops the device,
    // for example after Refresh empties the list.
    void OnDeviceAdded(IBootLoaderManager*, IRemoteDevice* device) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        device->AddRef();
        // With handleNewDevices false the device gets no handler. The time-out test shows such a
        // device raises no events and stays lost when it speaks again.
        if (handleNewDevices)
            device->SetHandler(this);
        added.push_back(device);
        // Wakes any WaitForDevices or WaitForEvents blocked on the condition variable. The notify
        // happens while the mutex is still held, so the waiter rechecks the count only after the
        // push.
        changed.notify_all();
    }
    void OnDeviceEvent(IRemoteDevice* device, int event, uint32_t value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({device, event, value});
        changed.notify_all();
    }
    // Waits at most 5 s for at least n devices and returns false on time-out, so an ASSERT fails
    // instead of the test hanging.
    bool WaitForDevices(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return added.size() >= n; });
    }
    bool WaitForEvents(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
    }
    // Returns a copy taken under the lock, so the test can inspect it while the manager's receive
    // thread keeps appending.
    std::vector<SEvent> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // at() throws if fewer than i+1 devices have been added, rather than reading past the vector.
    IRemoteDevice* Added(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return added.at(i);
    }

    // Read inside OnDeviceAdded. Tests change it only before sending the announcement it is meant
    // to affect.
    bool handleNewDevices = true;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IRemoteDevice*> added;
    std::vector<SEvent> events;
};

// Copies the device's 6-byte address into a Mac so it can be compared with EXPECT_EQ.
Mac AddressOf(IRemoteDevice* device)
{
    Mac m;
    std::memcpy(m.data(), device->GetAddress(), 6);
    return m;
}

// Each test gets a fresh scripted server, recorder and manager connected over loopback. The clock
// member is the one the time-out tests advance before driving OnThreadTimeout by hand.
class BootLoaderManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manager reports to the recorder and connects to the scripted server's port. Start
        // must succeed before the server can see a client.
        manager = CreateBootLoaderManager(&recorder, server.Port());
        ASSERT_TRUE(manager->Start());
        // Tests send frames only after the server has accepted the manager's connection, so
        // nothing sent early is lost.
        ASSERT_TRUE(server.WaitForClient());
    }
    void TearDown() override { manager->Release(); }

    // Reaches members not on the interface, such as OnThreadTimeout, which the tests call directly
    // instead of waiting for the manager's own thread.
    CBootLoaderManager& Concrete() { return *dynamic_cast<CBootLoaderManager*>(manager); }

    // A device announces itself and the test waits until the manager has taken it in.
    IRemoteDevice* Announce(const Mac& from, uint16_t type, const SDeviceIdentity& id, const std::string& name = "Dev")
    {
        // The new device lands at index before, because announcements are handled in stream order
        // and each one from a new address adds exactly one device.
        const size_t before = recorder.added.size();
        EXPECT_TRUE(server.SendFrame(from, AnnouncementBytes(type, id, name)));
        EXPECT_TRUE(recorder.WaitForDevices(before + 1));
        // The recorder holds this reference, so the test does not release it.
        return recorder.Added(before);
    }

    // A frame from a device, then a marker frame from a device the manager does not know, so the
    // test knows the first one has been handled when the marker has (one stream, in order).
    void DeviceSays(const Mac& from, const Bytes& payload)
    {
        // Sends the payload, then waits for the marker device. Because both arrive on one ordered
        // stream, the payload has been processed once the marker has.
        ASSERT_TRUE(server.SendFrame(from, payload));
        Sync();
    }
    void Sync()
    {
        // Static, so markers across all tests in the process differ in their last byte. Each
        // marker is therefore a new address, and each adds a new device.
        static uint8_t counter = 0;
        // Marker addresses start with 0x02, unlike every device address the tests use, so a marker
        // never lands on a test device.
        const Mac marker = {0x02, 0xEE, 0xEE, 0xEE, 0xEE, ++counter};
        const size_t before = recorder.added.size();
        // The 0x8041 announcement creates a device in normal state. This is why device counts
        // after DeviceSays include one extra device per marker.
        ASSERT_TRUE(server.SendFrame(marker, AnnouncementBytes(0x8041, SDeviceIdentity{}, "marker")));
        ASSERT_TRUE(recorder.WaitForDevices(before + 1));
    }

    // The firmware of the upgrades below: three slots of 2000, 48 and 0 bytes.
    CFirmware* MakeFirmware(const SImageSpec& recipe)
    {
        const Bytes image = BuildFirmwareImage(recipe);
        CFirmware* fw = nullptr;
        // EXPECT rather than ASSERT, since the helper returns a value; on failure the test goes on
        // with a null firmware.
        EXPECT_EQ(CreateFirmware(&fw, image.data(), image.size()), kFirmwareLoadOk);
        return fw;
    }

    // Declared first, so it is constructed before the server and recorder and destroyed after
    // them.
    FakeClock clock;
    CScriptedBLMServer server;
    CRecorder recorder;
    IBootLoaderManager* manager = nullptr;
};

// The slots hold 2000 + 48 + 0 = 2048 bytes in all, the total every progress value in the
// data-request test divides by (512 × 100 / 2048 = 25).
SImageSpec UpgradeImage()
{
    SImageSpec recipe;
    recipe.flags = kFirmwareFlagEnciphered;
    recipe.name = "New firmware";
    recipe.revision = 0x0200;
    recipe.slots = {SSlotSpec{Pattern(2000, 1), 0, 0x11},
                  SSlotSpec{Pattern(48, 2), 0x0202, 0x22}, SSlotSpec{Bytes(), 0x0303, 0x33}};
    return recipe;
}

// The identity the device uses once upgrading: the firmware's protocol, vendor, model and
// revision, with mask 0x7 for its three slots. Requests naming another revision or model go
// unanswered.
SDeviceIdentity FirmwareId(const SImageSpec& recipe)
{
    return SDeviceIdentity{recipe.protocolVersion, recipe.vendorID, recipe.modelID, recipe.revision, 0x7};
}

} // namespace

TEST_F(BootLoaderManagerTest, DiscoveryIsBroadcastAndAnnouncementsFillTheListInAddressOrder)
{
    // Refresh sends one broadcast discovery frame. WaitForFrames(1) makes sure it has crossed the
    // socket before the stream is compared.
    ASSERT_TRUE(manager->Refresh());
    ASSERT_TRUE(server.WaitForFrames(1));
    // The whole stream so far: the greeting, then the discovery frame, byte for byte.
    Bytes expected = kGreeting;
    const Bytes discovery = PipeFrameBytes(kBroadcast, kDiscoveryBytes);
    expected.insert(expected.end(), discovery.begin(), discovery.end());
    EXPECT_EQ(server.Stream(), expected);

    // The higher address answers first; the list is still in address order.
    const SDeviceIdentity inLoader{2, 0x0101, 0x0033, 0x0100, 0x3};
    // A 70-character name is cut to 63 characters plus the terminating zero, as checked below.
    IRemoteDevice* high = Announce(kDeviceHigh, 0x8001, inLoader, std::string(70, 'N'));
    const SDeviceIdentity running{2, 0x0101, 0x0034, 0x0105, 0x1};
    IRemoteDevice* low = Announce(kDeviceLow, 0x8041, running, "Running");
    EXPECT_EQ(manager->GetDeviceCount(), 2u);
    EXPECT_EQ(high->GetState(), kDeviceStateBootLoaderReady);
    EXPECT_EQ(low->GetState(), kDeviceStateNormal);
    EXPECT_EQ(high->GetModelID(), 0x0033);
    // The image mask is the last field of the announced identity, 0x3 here.
    EXPECT_EQ(high->GetImageMask(), 0x3u);
    EXPECT_EQ(low->GetRevision(), 0x0105);
    EXPECT_EQ(low->GetProtocolVersion(), 2);
    EXPECT_EQ(low->GetVendorID(), 0x0101);
    EXPECT_STREQ(low->GetName(), "Running");
    EXPECT_EQ(std::string(high->GetName()), std::string(63, 'N')); // the last byte is forced to 0
    EXPECT_EQ(AddressOf(high), kDeviceHigh);

    // GetFirstDevice and GetNextDevice hand out references, released at the end of this block.
    // Walking them yields low before high, by address.
    IRemoteDevice* first = manager->GetFirstDevice();
    ASSERT_EQ(first, low);
    IRemoteDevice* second = manager->GetNextDevice(first);
    EXPECT_EQ(second, high);
    EXPECT_EQ(manager->GetNextDevice(second), nullptr);
    first->Release();
    second->Release();

    // Only announcements create devices; nothing else from an unknown address does.
    DeviceSays({0x00, 0x50, 0xC2, 0x09, 0x09, 0x09}, PayloadBytes(0x8006, inLoader, WordBody(0)));
    // The unknown address created nothing. The third device is the marker from DeviceSays, which
    // is itself an announcement.
    EXPECT_EQ(manager->GetDeviceCount(), 3u); // the two and the sync marker
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(BootLoaderManagerTest, ARunningDeviceIsSentToItsBootLoaderAndCanThenBeUpgraded)
{
    const SImageSpec recipe = UpgradeImage();
    CFirmware* fw = MakeFirmware(recipe);
    const SDeviceIdentity running{recipe.protocolVersion, recipe.vendorID, recipe.modelID, 0x0100, 0x7};
    IRemoteDevice* device = Announce(kDeviceLow, 0x8041, running);
    // Refused while the device is in normal operation. The device must first reach its boot
    // loader.
    EXPECT_FALSE(device->StartUpgrade(fw)); // not in its boot loader

    // EnterBootLoader only sends a 0x0042 payload carrying the device's own identity and an empty
    // body. The state stays normal until the device announces from its boot loader.
    ASSERT_TRUE(device->EnterBootLoader());
    ASSERT_TRUE(server.WaitForFrames(1));
    EXPECT_EQ(server.Frames()[0].address, kDeviceLow);
    EXPECT_EQ(server.Frames()[0].payload, PayloadBytes(0x0042, running, {}));
    EXPECT_EQ(device->GetState(), kDeviceStateNormal);

    // The device's 0x8001 announcement is what moves it to boot-loader-ready and raises the
    // EnteredBootLoader event.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8001, running, "Loader"));
    ASSERT_TRUE(recorder.WaitForEvents(1));
    EXPECT_EQ(recorder.Events()[0], (SEvent{device, kDeviceEventEnteredBootLoader, 0}));
    EXPECT_EQ(device->GetState(), kDeviceStateBootLoaderReady);
    EXPECT_FALSE(device->EnterBootLoader()); // only from normal operation

    // StartUpgrade moves the device to upgrading at once. It sends one 472-byte start payload,
    // identical to what BuildUpgradeStartPayload makes from the same firmware.
    ASSERT_TRUE(device->StartUpgrade(fw));
    EXPECT_EQ(device->GetState(), kDeviceStateUpgrading);
    ASSERT_TRUE(server.WaitForFrames(2));
    const Bytes start = server.Frames()[1].payload;
    ASSERT_EQ(start.size(), 472u);
    uint8_t expected[kMaxBuiltPayloadSize];
    BuildUpgradeStartPayload(expected, sizeof expected, *fw);
    EXPECT_EQ(start, Bytes(expected, expected + 472));
    // A second start during an upgrade is refused and sends nothing more.
    EXPECT_FALSE(device->StartUpgrade(fw)); // already upgrading
    fw->Release();
}

TEST_F(BootLoaderManagerTest, DataRequestsAreAnsweredFromTheStoredPayloadUntilTheUpgradeEnds)
{
    const SImageSpec recipe = UpgradeImage();
    const Bytes image = BuildFirmwareImage(recipe);
    CFirmware* fw = MakeFirmware(recipe);
    const SDeviceIdentity fwId = FirmwareId(recipe);
    IRemoteDevice* device = Announce(kDeviceHigh, 0x8001, SDeviceIdentity{2, recipe.vendorID, recipe.modelID, 0x0100, 0x7});
    ASSERT_TRUE(device->StartUpgrade(fw));
    ASSERT_TRUE(server.WaitForFrames(1));

    // Slot 0's data sits at offset 100 of the image. Blocks are answered with these stored bytes
    // unchanged, still enciphered.
    const Bytes slot0(image.begin() + 100, image.begin() + 100 + 2000); // enciphered, as stored
    // Slot 1's data begins 84 bytes past the start of its slot header in the image.
    const size_t slot1At = SlotHeaderOffset(recipe, 1) + 84;
    const Bytes slot1(image.begin() + long(slot1At), image.begin() + long(slot1At + 48));
    struct SCase {
        const char* what;
        Bytes request;
        bool answered;
        Bytes block;
        uint32_t progress;
    };
    // Worked numbers: asking 5000 bytes at offset 512 returns only 1024 (512..1536), giving
    // progress 1536 × 100 / 2048 = 75. The tail of slot 0 is 464 bytes, giving 97. Offsets at or
    // past the slot's end get an empty block, and progress stays at 97. Slot 1 from offset 32
    // carries the last 16 bytes, making 2048 of 2048, so 100.
    const SCase cases[] = {
        {"first block", DataRequestBytes(fwId, 0x1, 0, 512), true,
         ExpectedDataBlock(fwId, 0x1, 0, 512, Bytes(slot0.begin(), slot0.begin() + 512)), 512 * 100 / 2048},
        {"5000 bytes asked, 1024 sent", DataRequestBytes(fwId, 0x1, 512, 5000), true,
         ExpectedDataBlock(fwId, 0x1, 512, 5000, Bytes(slot0.begin() + 512, slot0.begin() + 1536)), 1536 * 100 / 2048},
        {"the rest of slot 0", DataRequestBytes(fwId, 0x1, 1536, 1024), true,
         ExpectedDataBlock(fwId, 0x1, 1536, 1024, Bytes(slot0.begin() + 1536, slot0.end())), 2000 * 100 / 2048},
        {"at the end", DataRequestBytes(fwId, 0x1, 2000, 16), true, ExpectedDataBlock(fwId, 0x1, 2000, 16, {}), 2000 * 100 / 2048},
        {"past the end", DataRequestBytes(fwId, 0x1, 0xFFFFFFF0, 16), true,
         ExpectedDataBlock(fwId, 0x1, 0xFFFFFFF0, 16, {}), 2000 * 100 / 2048}, // never past the slot
        {"slot 1", DataRequestBytes(fwId, 0x2, 32, 64), true,
         ExpectedDataBlock(fwId, 0x2, 32, 64, Bytes(slot1.begin() + 32, slot1.end())), 100},
        {"empty slot 2", DataRequestBytes(fwId, 0x4, 0, 64), true, ExpectedDataBlock(fwId, 0x4, 0, 64, {}), 100},
        {"two bits", DataRequestBytes(fwId, 0x3, 0, 16), false, {}, 0},
        {"a slot the firmware lacks", DataRequestBytes(fwId, 0x8, 0, 16), false, {}, 0},
        {"no bit", DataRequestBytes(fwId, 0x0, 0, 16), false, {}, 0},
        {"another revision", DataRequestBytes(SDeviceIdentity{fwId.protocolVersion, fwId.vendorID, fwId.modelID, 0x0201, 7}, 0x1, 0, 16),
         false, {}, 0},
        {"another model", DataRequestBytes(SDeviceIdentity{fwId.protocolVersion, fwId.vendorID, 0x0099, fwId.revision, 7}, 0x1, 0, 16),
         false, {}, 0},
    };
    // Starts at 1 for the upgrade-start payload already received. Each answered request adds
    // exactly one frame and one progress event.
    size_t frames = 1;
    size_t events = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSays(kDeviceHigh, c.request);
        // Because DeviceSays waits for its marker, unchanged counts here prove the request was
        // dropped rather than still in flight.
        if (!c.answered) {
            EXPECT_EQ(server.Frames().size(), frames);
            EXPECT_EQ(recorder.Events().size(), events);
            continue;
        }
        ASSERT_TRUE(server.WaitForFrames(++frames));
        EXPECT_EQ(server.Frames().back().address, kDeviceHigh);
        EXPECT_EQ(server.Frames().back().payload, c.block);
        // One progress event per answered block, including empty blocks at or past the slot's end.
        ASSERT_EQ(recorder.Events().size(), ++events);
        EXPECT_EQ(recorder.Events().back(), (SEvent{device, kDeviceEventProgress, c.progress}));
    }
    EXPECT_EQ(device->GetState(), kDeviceStateUpgrading);

    // The end: the device takes on the firmware's identity, words and name.
    DeviceSays(kDeviceHigh, PayloadBytes(0x8006, fwId, WordBody(0)));
    // An 0x8006 payload with word 0 ends the upgrade with value 0. The device is then done, and
    // takes on the firmware's revision and name.
    EXPECT_EQ(recorder.Events().back(), (SEvent{device, kDeviceEventUpgradeEnded, 0}));
    EXPECT_EQ(device->GetState(), kDeviceStateUpgradeDone);
    EXPECT_EQ(device->GetRevision(), recipe.revision);
    EXPECT_STREQ(device->GetName(), "New firmware");
    // Requests after the end are not answered.
    DeviceSays(kDeviceHigh, DataRequestBytes(fwId, 0x1, 0, 16));
    // Still the same frame count: once the upgrade is done, data requests get no reply.
    EXPECT_EQ(server.Frames().size(), frames);

    // The device restarts its boot loader: back in boot-loader mode (it has a handler).
    DeviceSays(kDeviceHigh, AnnouncementBytes(0x8001, fwId, "Loader again"));
    // From upgrade-done, a boot-loader announcement raises BackInBootLoader, because this device
    // has a handler.
    EXPECT_EQ(recorder.Events().back(), (SEvent{device, kDeviceEventBackInBootLoader, 0}));
    EXPECT_EQ(device->GetState(), kDeviceStateBootLoaderReady);
    fw->Release();
}

TEST_F(BootLoaderManagerTest, RefusalsAndFailedEndsLeaveTheDeviceFailedAndOnlyDuringAnUpgrade)
{
    const SImageSpec recipe = UpgradeImage();
    CFirmware* fw = MakeFirmware(recipe);
    const SDeviceIdentity loader{2, recipe.vendorID, recipe.modelID, 0x0100, 0x7};
    IRemoteDevice* device = Announce(kDeviceLow, 0x8001, loader);

    // Out of an upgrade, refusals and ends change nothing.
    DeviceSays(kDeviceLow, PayloadBytes(0x8003, loader, WordBody(9)));
    DeviceSays(kDeviceLow, PayloadBytes(0x8006, loader, WordBody(0)));
    // Outside an upgrade, the 0x8003 refusal and the 0x8006 end change no state and raise no
    // events.
    EXPECT_EQ(device->GetState(), kDeviceStateBootLoaderReady);
    EXPECT_TRUE(recorder.Events().empty());

    ASSERT_TRUE(device->StartUpgrade(fw));
    // Its own announcement does not end an upgrade.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8001, loader, "Loader"));
    // A boot-loader announcement during an upgrade leaves the device upgrading.
    EXPECT_EQ(device->GetState(), kDeviceStateUpgrading);
    // A refusal during the upgrade fails it and reports the refusal word, 0x1234 here, as the
    // event value.
    DeviceSays(kDeviceLow, PayloadBytes(0x8003, loader, WordBody(0x1234)));
    EXPECT_EQ(device->GetState(), kDeviceStateUpgradeFailed);
    ASSERT_EQ(recorder.Events().size(), 1u);
    EXPECT_EQ(recorder.Events()[0], (SEvent{device, kDeviceEventUpgradeRefused, 0x1234}));

    // A failed device that announces again is back in boot-loader mode and can start a new
    // upgrade.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8001, loader, "Loader"));
    EXPECT_EQ(recorder.Events().back(), (SEvent{device, kDeviceEventBackInBootLoader, 0}));
    ASSERT_TRUE(device->StartUpgrade(fw));
    // An end with a nonzero word (7) reports that word and leaves the device failed. Unlike an end
    // with 0, the firmware's revision is not taken on.
    DeviceSays(kDeviceLow, PayloadBytes(0x8006, loader, WordBody(7)));
    EXPECT_EQ(recorder.Events().back(), (SEvent{device, kDeviceEventUpgradeEnded, 7}));
    EXPECT_EQ(device->GetState(), kDeviceStateUpgradeFailed);
    EXPECT_EQ(device->GetRevision(), 0x0100); // not the firmware's

    // The application announcement puts any device back in normal operation, without an event.
    const size_t before = recorder.Events().size();
    // 0x8041 returns the device to normal from any state, with no event raised.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8041, loader, "Running"));
    EXPECT_EQ(device->GetState(), kDeviceStateNormal);
    EXPECT_EQ(recorder.Events().size(), before);
    fw->Release();
}

TEST_F(BootLoaderManagerTest, SilentDevicesAreLostAfterTheirTimeOutsOnTheInjectedClock)
{
    const SImageSpec recipe = UpgradeImage();
    CFirmware* fw = MakeFirmware(recipe);
    const SDeviceIdentity loader{2, recipe.vendorID, recipe.modelID, 0x0100, 0x7};
    // The first device gets no handler, to show what a lost device without one does.
    recorder.handleNewDevices = false;
    IRemoteDevice* quiet = Announce(kDeviceLow, 0x8001, loader);
    recorder.handleNewDevices = true;
    IRemoteDevice* upgrading = Announce(kDeviceHigh, 0x8001, loader);
    ASSERT_TRUE(upgrading->StartUpgrade(fw));
    // Releasing here leaves the upgrade running, since the device holds its own reference to the
    // firmware.
    fw->Release(); // the device keeps its own reference

    // Both devices were last heard at clock 0. At 3000 ms the quiet one is still ready; at 3001 it
    // is lost, so the limit is strictly more than 3000 ms.
    clock.AdvanceMs(3000);
    Concrete().OnThreadTimeout();
    EXPECT_EQ(quiet->GetState(), kDeviceStateBootLoaderReady);
    clock.AdvanceMs(1);
    Concrete().OnThreadTimeout();
    EXPECT_EQ(quiet->GetState(), kDeviceStateLost);
    EXPECT_TRUE(recorder.Events().empty()); // it has no handler to tell
    // Without a handler nobody would hear it come back: it stays lost.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8001, loader, "Back"));
    EXPECT_EQ(quiet->GetState(), kDeviceStateLost);
    // Giving the lost device a handler now is what lets its later announcement bring it back to
    // boot-loader-ready.
    EXPECT_EQ(quiet->SetHandler(&recorder), nullptr);

    // The upgrading one is still within its 10 s, then falls silent past them.
    EXPECT_EQ(upgrading->GetState(), kDeviceStateUpgrading);
    // The clock stands at 3001 ms, so this takes it to exactly 10000 ms. The upgrading device
    // survives that and is lost at 10001, reported as an upgrade end with kUpgradeEndSilent.
    clock.AdvanceMs(10000 - 3001);
    Concrete().OnThreadTimeout();
    EXPECT_EQ(upgrading->GetState(), kDeviceStateUpgrading);
    clock.AdvanceMs(1);
    Concrete().OnThreadTimeout();
    EXPECT_EQ(upgrading->GetState(), kDeviceStateLost);
    ASSERT_EQ(recorder.Events().size(), 1u);
    EXPECT_EQ(recorder.Events()[0], (SEvent{upgrading, kDeviceEventUpgradeEnded, kUpgradeEndSilent}));

    // A lost device in boot-loader mode with a handler hears of it, and comes back when it speaks.
    DeviceSays(kDeviceHigh, AnnouncementBytes(0x8001, loader, "Back"));
    EXPECT_EQ(recorder.Events().back(), (SEvent{upgrading, kDeviceEventBackInBootLoader, 0}));
    clock.AdvanceMs(3001);
    Concrete().OnThreadTimeout();
    EXPECT_EQ(recorder.Events().back(), (SEvent{upgrading, kDeviceEventLost, 0}));

    // Any payload counts as heard: a silent period restarts with it.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8001, loader, "Back"));
    EXPECT_EQ(quiet->GetState(), kDeviceStateBootLoaderReady);
    // The 0x800A payload at 2000 ms restarts the silent period. At 4000 ms only 2000 ms have
    // passed since it arrived, so the device is not lost.
    clock.AdvanceMs(2000);
    DeviceSays(kDeviceLow, PayloadBytes(0x800A, loader, WordBody(0)));
    clock.AdvanceMs(2000);
    Concrete().OnThreadTimeout();
    EXPECT_EQ(quiet->GetState(), kDeviceStateBootLoaderReady);
}

TEST_F(BootLoaderManagerTest, RefreshEmptiesTheListButHeldDevicesStayUsable)
{
    const SDeviceIdentity loader{2, 0x0101, 0x0033, 0x0100, 0x7};
    IRemoteDevice* held = Announce(kDeviceLow, 0x8001, loader);
    // Refresh empties the list. The held device keeps its state but is no longer in the list, so
    // GetNextDevice on it returns null.
    ASSERT_TRUE(manager->Refresh());
    EXPECT_EQ(manager->GetDeviceCount(), 0u);
    EXPECT_EQ(manager->GetFirstDevice(), nullptr);
    EXPECT_EQ(held->GetState(), kDeviceStateBootLoaderReady);
    EXPECT_EQ(manager->GetNextDevice(held), nullptr);

    // The same address announces again: a new device object.
    IRemoteDevice* again = Announce(kDeviceLow, 0x8001, loader);
    EXPECT_NE(again, held);
    EXPECT_EQ(manager->GetDeviceCount(), 1u);
    // Payloads for the address go to the listed device only.
    DeviceSays(kDeviceLow, AnnouncementBytes(0x8041, loader, "Running"));
    EXPECT_EQ(again->GetState(), kDeviceStateNormal);
    EXPECT_EQ(held->GetState(), kDeviceStateBootLoaderReady);
}

TEST_F(BootLoaderManagerTest, FindDeviceWalksTheDevicesTheFirmwareFits)
{
    SImageSpec recipe;
    recipe.vendorID = 0x0101;
    recipe.modelID = 0x0033;
    recipe.slots = {SSlotSpec{Pattern(16, 1)}, SSlotSpec{Pattern(16, 2)}};
    CFirmware* fw = MakeFirmware(recipe);
    // a matches vendor, model and mask. The second device has another model. c is blank (protocol
    // and vendor 0) with the same mask, and fits on its mask alone.
    IRemoteDevice* a = Announce({0, 0, 0, 0, 0, 1}, 0x8001, SDeviceIdentity{2, 0x0101, 0x0033, 1, 0x3});
    Announce({0, 0, 0, 0, 0, 2}, 0x8001, SDeviceIdentity{2, 0x0101, 0x0034, 1, 0x3}); // another model
    IRemoteDevice* c = Announce({0, 0, 0, 0, 0, 3}, 0x8001, SDeviceIdentity{0, 0, 0x0777, 0, 0x3}); // blank
    // FindFirstDevice and FindNextDevice skip devices the firmware does not fit, in address order.
    // A null firmware finds nothing, and returned references are released below.
    IRemoteDevice* first = manager->FindFirstDevice(fw);
    EXPECT_EQ(first, a);
    IRemoteDevice* next = manager->FindNextDevice(fw, first);
    EXPECT_EQ(next, c);
    EXPECT_EQ(manager->FindNextDevice(fw, next), nullptr);
    EXPECT_EQ(manager->FindFirstDevice(nullptr), nullptr);
    first->Release();
    next->Release();
    fw->Release();
}

TEST(BootLoaderManagerFit, FirmwareFitsByIdentityAndSlotsAndVendorOneOnlyItsOwnModel)
{
    SImageSpec recipe;
    recipe.vendorID = 0x0101;
    recipe.modelID = 0x0033;
    // Two slots give the firmware mask 0x3, which the device's last field must equal unless the
    // firmware is vendor 1's.
    recipe.slots = {SSlotSpec{Pattern(16, 1)}, SSlotSpec{Pattern(16, 2)}}; // mask 0x3
    SImageSpec vendorOne = recipe;
    vendorOne.vendorID = 1;
    const Bytes image = BuildFirmwareImage(recipe);
    const Bytes imageOne = BuildFirmwareImage(vendorOne);
    CFirmware* fw = nullptr;
    CFirmware* fwOne = nullptr;
    ASSERT_EQ(CreateFirmware(&fw, image.data(), image.size()), kFirmwareLoadOk);
    ASSERT_EQ(CreateFirmware(&fwOne, imageOne.data(), imageOne.size()), kFirmwareLoadOk);
    struct SCase {
        const char* what;
        const CFirmware* firmware;
        SBootLoaderIdentity device;
        bool fits;
    };
    // Vendor-1 firmware fits any device of its own model, whatever the device's vendor or mask,
    // and no device of another model.
    const SCase cases[] = {
        {"same vendor, model and slots", fw, {2, 0x0101, 0x0033, 9, 0x3}, true},
        {"other slots", fw, {2, 0x0101, 0x0033, 9, 0x1}, false},
        {"other model", fw, {2, 0x0101, 0x0034, 9, 0x3}, false},
        {"other vendor", fw, {2, 0x0102, 0x0033, 9, 0x3}, false},
        {"blank device, same slots", fw, {0, 0, 0x0999, 0, 0x3}, true},
        {"blank device, other slots", fw, {0, 0, 0x0999, 0, 0x7}, false},
        {"vendor 1, same model, other slots", fwOne, {2, 0x0101, 0x0033, 9, 0x7}, true},
        {"vendor 1, other model", fwOne, {2, 0x0101, 0x0034, 9, 0x3}, false},
        {"vendor 1, other model and vendor", fwOne, {2, 0x0555, 0x0100, 9, 0x1}, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(FirmwareFits(*c.firmware, c.device), c.fits) << c.what;
    fw->Release();
    fwOne->Release();
}

TEST(BootLoaderManagerProgress, ProgressIsComputedWideAndIsWholeForAnEmptyImage)
{
    SImageSpec empty;
    empty.slots = {SSlotSpec{}};
    const Bytes emptyImage = BuildFirmwareImage(empty);
    CFirmware* fw = nullptr;
    ASSERT_EQ(CreateFirmware(&fw, emptyImage.data(), emptyImage.size()), kFirmwareLoadOk);
    // An image with no bytes at all reports 100 rather than dividing by a zero total.
    EXPECT_EQ(UpgradeProgress(*fw, 0, 0, 0), 100u);
    fw->Release();

    // 45 MiB: sent x 100 no longer fits in 32 bits near the end.
    SImageSpec large;
    large.slots = {SSlotSpec{Bytes(45u << 20, 0x5A)}, SSlotSpec{Bytes(16, 1)}};
    const Bytes largeImage = BuildFirmwareImage(large);
    ASSERT_EQ(CreateFirmware(&fw, largeImage.data(), largeImage.size()), kFirmwareLoadOk);
    // The total is 47185936 bytes. Multiplying the 47185920 bytes sent near the end of slot 0 by
    // 100 gives 4718592000, above 2^32, so the expected values are computed in 64 bits.
    const uint32_t total = (45u << 20) + 16;
    EXPECT_EQ(UpgradeProgress(*fw, 0, (45u << 20) - 1024, 1024), uint32_t(uint64_t(45u << 20) * 100 / total));
    // The last 16 bytes of slot 1 bring the count to the whole total, 100.
    EXPECT_EQ(UpgradeProgress(*fw, 1, 0, 16), 100u);
    EXPECT_EQ(UpgradeProgress(*fw, 0, 0, 1024), uint32_t(1024ull * 100 / total));
    fw->Release();
}

namespace {

// A manager that is never connected (port 1), fed payloads as its receive thread would.
class BootLoaderManagerList : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder.handleNewDevices = false;
        // Port 1 is never connected and Start is not called. The tests call OnFrame on their own
        // thread, as the receive thread would.
        manager = CreateBootLoaderManager(&recorder, 1);
        concrete = dynamic_cast<CBootLoaderManager*>(manager);
    }
    void TearDown() override
    {
        if (manager)
            manager->Release();
    }

    FakeClock clock;
    CRecorder recorder;
    IBootLoaderManager* manager = nullptr;
    CBootLoaderManager* concrete = nullptr;
};

} // namespace

TEST_F(BootLoaderManagerList, AnnouncementsFromMoreAddressesThanTheListHoldsAreDropped)
{
    const Bytes announcement = AnnouncementBytes(0x8001, SDeviceIdentity{}, "x");
    // Each address differs in its low three bytes. Past kMaxRemoteDevices the extra 5 are refused
    // and counted, not listed.
    for (uint32_t i = 0; i < kMaxRemoteDevices + 5; ++i) {
        const uint8_t address[6] = {0, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        concrete->OnFrame(announcement.data(), uint16_t(announcement.size()), address);
    }
    EXPECT_EQ(manager->GetDeviceCount(), kMaxRemoteDevices);
    EXPECT_EQ(concrete->GetDevicesRefused(), 5u);
    // Payloads that fail the receive check are counted, not taken.
    const uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    // One byte short fails the receive check: it is counted as dropped and creates no device.
    concrete->OnFrame(announcement.data(), uint16_t(announcement.size() - 1), address);
    EXPECT_EQ(concrete->GetPayloadsDropped(), 1u);
    // Without a connection nothing can be sent.
    EXPECT_FALSE(manager->Refresh());
    EXPECT_EQ(manager->GetDeviceCount(), 0u);
}

TEST_F(BootLoaderManagerList, ADeviceHeldPastItsManagerFailsItsOperationsSafely)
{
    const Bytes announcement = AnnouncementBytes(0x8041, SDeviceIdentity{}, "x");
    const uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    concrete->OnFrame(announcement.data(), uint16_t(announcement.size()), address);
    ASSERT_EQ(recorder.added.size(), 1u);
    // Only the recorder's reference keeps the device alive once the manager is gone. Its state can
    // still be read, but EnterBootLoader returns false.
    manager->Release();
    manager = nullptr;
    IRemoteDevice* device = recorder.added[0];
    EXPECT_EQ(device->GetState(), kDeviceStateNormal);
    EXPECT_FALSE(device->EnterBootLoader());
}

// ---- the client transport on its own ----------------------------------------------------------

namespace {

// Copies each frame the client delivers, under a lock, since delivery runs on the client's own
// thread.
class CFrameSink : public IEthBLManagerClientHandler {
public:
    void OnFrame(const uint8_t* payload, uint16_t length, const uint8_t* address) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        SClientFrame f;
        std::memcpy(f.address.data(), address, 6);
        f.payload.assign(payload, payload + length);
        frames.push_back(std::move(f));
    }
    std::vector<SClientFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    std::mutex mutex;
    std::vector<SClientFrame> frames;
};

} // namespace

TEST(EthBLManagerClient, SendsFramesUpToTheLargestPayloadAndConnectsOnce)
{
    CScriptedBLMServer server;
    CFrameSink sink;
    CEthBLManagerClient client;
    // Connect is refused before Init, and Send before a connection exists.
    EXPECT_FALSE(client.Connect()); // not initialised
    ASSERT_TRUE(client.Init(&sink, server.Port()));
    const uint8_t to[6] = {0, 1, 2, 3, 4, 5};
    const Bytes largest = Pattern(1200, 4);
    EXPECT_FALSE(client.Send(largest.data(), largest.size(), to)); // not connected
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(server.WaitForClient());
    // A second Connect while connected is refused, and the server still counts one accepted
    // connection.
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(client.Send(largest.data(), largest.size(), to));
    const Bytes tooLong = Pattern(1201, 4);
    // 1200 bytes is the largest payload Send takes; 1201 is refused and never reaches the stream
    // checked below.
    EXPECT_FALSE(client.Send(tooLong.data(), tooLong.size(), to));
    ASSERT_TRUE(server.WaitForFrames(1));
    Bytes expected = kGreeting;
    const Bytes frame = PipeFrameBytes({0, 1, 2, 3, 4, 5}, largest);
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(server.Stream(), expected);
    EXPECT_EQ(server.Accepted(), 1);

    // Frames from the server reach the handler; one that announces more than 1200 bytes never does.
    Bytes stream = PipeFrameBytes({9, 9, 9, 9, 9, 9}, Pattern(1201, 1));
    const Bytes good = PipeFrameBytes({7, 7, 7, 7, 7, 7}, Pattern(1200, 2));
    stream.insert(stream.end(), good.begin(), good.end());
    ASSERT_TRUE(server.Send(stream));
    ASSERT_TRUE(Eventually([&] { return !sink.Frames().empty(); }));
    EXPECT_EQ(sink.Frames().size(), 1u);
    EXPECT_EQ(sink.Frames()[0].payload, Pattern(1200, 2));
    EXPECT_EQ(sink.Frames()[0].address, (Mac{7, 7, 7, 7, 7, 7}));

    // After a disconnect the client connects again on a fresh stream.
    EXPECT_TRUE(client.Disconnect());
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return server.Accepted() == 2; }));
    client.Shutdown();
    EXPECT_FALSE(client.Connect());
}

TEST(EthBLManagerClient, TheServerClosingEndsTheConnectionWithoutReconnecting)
{
    CScriptedBLMServer server;
    CFrameSink sink;
    CEthBLManagerClient client;
    // Init with a null handler returns false. Connect after it still reaches the server's port.
    EXPECT_FALSE(client.Init(nullptr, server.Port())); // still enabled
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(server.WaitForClient());
    // Once the server closes its end, the client notices, sends fail, and no new connection
    // appears within 100 ms.
    server.CloseClient();
    ASSERT_TRUE(Eventually([&] { return !client.IsConnected(); }));
    const uint8_t to[6] = {};
    const uint8_t payload[4] = {};
    EXPECT_FALSE(client.Send(payload, sizeof payload, to));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(EthBLManagerClient, NobodyListeningMeansNoConnection)
{
    // The scripted server's port is read and then freed, so Connect finds nobody listening and
    // fails.
    CScriptedBLMServer* server = new CScriptedBLMServer;
    const uint16_t port = server->Port();
    delete server; // the port is free again
    CFrameSink sink;
    CEthBLManagerClient client;
    ASSERT_TRUE(client.Init(&sink, port));
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.IsConnected());
}

namespace {

// A server that accepts one connection and never reads from it.
class CDeafServer {
public:
    // Binds loopback on port 0, so the system picks a free port, which getsockname reads back.
    CDeafServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    // Closes the accepted connection if there is one, then the listening socket.
    ~CDeafServer()
    {
        if (m_client >= 0)
            ::close(m_client);
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    // The client has connected already: it waits in the backlog.
    bool Accept() { return (m_client = ::accept(m_listen, nullptr, nullptr)) >= 0; }

private:
    int m_listen = -1;
    // -1 until Accept succeeds; the destructor closes it only then.
    int m_client = -1;
    uint16_t m_port = 0;
};

} // namespace

// A server that stops reading: no send waits for it (every later one would wait as long). The first
// frame the socket cannot take whole gives the connection up, well within one stall time-out,
// while a client of a server that reads carries every frame.
TEST(EthBLManagerClient, AServerThatStopsReadingLosesTheConnectionAtTheFirstStall)
{
    CDeafServer deaf;
    CScriptedBLMServer reading;
    CFrameSink sink;
    CEthBLManagerClient stalled, healthy;
    ASSERT_TRUE(stalled.Init(&sink, deaf.Port()));
    ASSERT_TRUE(healthy.Init(&sink, reading.Port()));
    ASSERT_TRUE(stalled.Connect());
    ASSERT_TRUE(deaf.Accept());
    ASSERT_TRUE(healthy.Connect());
    ASSERT_TRUE(reading.WaitForClient());

    const uint8_t to[6] = {1, 2, 3, 4, 5, 6};
    const Bytes payload = Pattern(1200, 3);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    bool ok = true;
    // Far more than the socket buffers between the two ends hold.
    for (int i = 0; i < 100000 && ok; ++i) {
        ok = stalled.Send(payload.data(), payload.size(), to);
        sent += ok ? 1 : 0;
    }
    const auto sendingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(ok);
    EXPECT_GT(sent, 0);
    // Exactly one stall is counted: the first frame the socket cannot take whole ends sending on
    // that connection.
    EXPECT_EQ(stalled.GetSendStalls(), 1u);
    // The whole loop must finish in less than one stall time-out, which shows no Send waited for
    // the server.
    EXPECT_LT(sendingMs, ZVG::kSendStallTimeoutMs) << "a send waited for the server";
    ASSERT_TRUE(Eventually([&] { return !stalled.IsConnected(); })) << "the connection was not given up";
    EXPECT_FALSE(stalled.Send(payload.data(), payload.size(), to));

    constexpr size_t kFrames = 20;
    // The healthy client carries 20 full-size frames with no stall, and each arrives unchanged.
    for (size_t i = 0; i < kFrames; ++i)
        ASSERT_TRUE(healthy.Send(payload.data(), payload.size(), to)) << i;
    ASSERT_TRUE(reading.WaitForFrames(kFrames));
    for (const SClientFrame& f : reading.Frames())
        EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(healthy.GetSendStalls(), 0u);
    EXPECT_TRUE(healthy.IsConnected());
    healthy.Shutdown();
    stalled.Shutdown();
}
