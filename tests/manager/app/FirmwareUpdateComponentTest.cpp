// The firmware-upgrade dialog against a boot-loader manager server played by the test on loopback:
// devices are announced through it, the frames the manager sends to them are checked, and the
// dialog's pages are driven through its buttons inside a scripted modal run. Time-outs are run by
// calling the dialog's timer at once after checking the interval it was set to.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "manager/app/FirmwareUpdateComponent.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/upgrade/DevicePayloads.h"
#include "manager/upgrade/FirmwareImageBuilder.h"
#include "manager/upgrade/ScriptedBLMServer.h"

using namespace ZTest;

namespace {

// Two device addresses differing only in the last byte, so the frames sent to each can be told
// apart.
const Mac kDeviceA = {0x00, 0x50, 0xC2, 0x00, 0x00, 0x0A};
const Mac kDeviceB = {0x00, 0x50, 0xC2, 0x00, 0x00, 0x0B};
// The revision written into the image and advertised by the table row; devices are compared
// against it.
constexpr uint16_t kFirmwareRevision = 0x0107;

// The frame type is bytes 2 and 3, low byte first: bytes 0x05,0x00 give 0x0005; a payload shorter
// than four bytes counts as type 0.
uint16_t TypeOf(const Bytes& payload) { return payload.size() >= 4 ? uint16_t(payload[2] | (payload[3] << 8)) : 0; }

// One slot of 2048+512 = 2560 bytes from Pattern; PlayUpgrade's total and the 0.75 progress figure
// both depend on this size.
SImageSpec Recipe(uint16_t modelID = 0x0033)
{
    SImageSpec recipe;
    recipe.modelID = modelID;
    recipe.revision = kFirmwareRevision;
    recipe.flags = ZVBLM::kFirmwareFlagEnciphered;
    recipe.slots = {SSlotSpec{Pattern(2048 + 512, 7), 0, 1}};
    return recipe;
}

class FirmwareUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The row keeps only a pointer into image, so image is a fixture member that outlives the
        // rows and the dialog built from them.
        image = BuildFirmwareImage(Recipe());
        rows.push_back({0x0101, 0x0033, kFirmwareRevision, "Synth X", "Faster start-up", "support@zelvor.test",
                        image.data(), image.size()});
    }
    void TearDown() override
    {
        // The dialog goes first and messages are pumped, so its pending callbacks run before the
        // scripted server is destroyed.
        dialog.reset();
        PumpMessages(10);
    }

    // Counts taken before creation let Make wait for one new connection and one more frame (the
    // discovery), so it also works when a test calls it a second time.
    void Make(bool force = false)
    {
        const int accepted = server.Accepted();
        const size_t frames = server.Frames().size();
        dialog = std::make_unique<FirmwareUpdateComponent>(nullptr, rows, force, server.Port());
        dialog->StartBootLoaderManager();
        ASSERT_TRUE(Eventually([&] { return server.Accepted() > accepted; }));
        ASSERT_TRUE(server.WaitForFrames(frames + 1)); // discovery
    }

    // Frames sent to an address, of a type.
    std::vector<Bytes> SentTo(const Mac& address, uint16_t type)
    {
        // All frames ever received are scanned, so the counts are cumulative across a test.
        std::vector<Bytes> out;
        for (const SClientFrame& f : server.Frames())
            if (f.address == address && TypeOf(f.payload) == type)
                out.push_back(f.payload);
        return out;
    }
    bool WaitSent(const Mac& address, uint16_t type, size_t count = 1)
    {
        return PumpUntil([&] { return SentTo(address, type).size() >= count; });
    }

    // The device answers its upgrade: one request per 1024 bytes, each once its block came, then
    // the end with the status.
    void PlayUpgrade(const Mac& address, uint32_t endStatus)
    {
        // The identity the device reports while it is being upgraded, already carrying the new
        // revision.
        const SDeviceIdentity fw{2, 0x0101, 0x0033, kFirmwareRevision, 0x1};
        const uint32_t total = 2048 + 512;
        size_t blocks = 0;
        // For 2560 bytes the offsets are 0, 1024 and 2048: three requests, each followed by a wait
        // for the 1st, 2nd and 3rd type-0x0005 frame to that address.
        for (uint32_t offset = 0; offset < total; offset += 1024) {
            ASSERT_TRUE(server.SendFrame(address, DataRequestBytes(fw, 0x1, offset, 1024)));
            ASSERT_TRUE(WaitSent(address, 0x0005, ++blocks));
        }
        // The end frame carries the status word; 0 is logged as "Done" and 9, in another test, as
        // "Failed".
        ASSERT_TRUE(server.SendFrame(address, PayloadBytes(0x8006, fw, WordBody(endStatus))));
    }

    // Shows the dialog (the offer delay run at once) and runs the script inside its modal run.
    void Offer(const std::function<void(FirmwareUpdateComponent&)>& script)
    {
        // The offer waits for a device and for the timer being armed with kOfferDelayMs;
        // timerCallback is then called at once instead of waiting that long.
        ASSERT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() > 0; }));
        EXPECT_TRUE(PumpUntil([&] { return dialog->getTimerInterval() == FirmwareUpdateComponent::kOfferDelayMs; }));
        int runs = 0;
        // The runner takes the place of the modal run: it checks the title and content, runs the
        // script on the offer page and returns 0 as the modal result.
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            ++runs;
            EXPECT_EQ(title, "Hardware firmware upgrade");
            EXPECT_EQ(&content, dialog.get());
            EXPECT_TRUE(PumpUntil([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageOffer; }));
            script(*dialog);
            return 0;
        });
        dialog->timerCallback();
        EXPECT_TRUE(PumpUntil([&] { return runs == 1; }));
    }

    void Click(juce::Button& b)
    {
        // The button must be visible, as a user could not click a hidden one; the pump lets the
        // click's effects run.
        ASSERT_TRUE(b.isVisible()) << b.getButtonText();
        b.triggerClick();
        PumpMessages(5);
    }

    CScriptedBLMServer server;
    Bytes image;
    std::vector<ZVBLM::SFirmwareTableRow> rows;
    std::unique_ptr<FirmwareUpdateComponent> dialog;
};

TEST(FirmwareUpdateRules, RevisionsCompareWithoutBit15)
{
    struct Case {
        uint16_t device, row;
        bool older;
    };
    // Bit 15 is dropped on both sides: 0x8100 becomes 0x0100, older than 0x0107; a row of 0x8000
    // becomes 0x0000, so 0x7FFF is not older.
    const Case cases[] = {
        {0x0100, 0x0107, true}, {0x0107, 0x0107, false}, {0x0108, 0x0107, false},
        {0x8100, 0x0107, true}, // bit 15 set: compared on 0x0100
        {0x0107, 0x8107, false}, {0x7FFF, 0x8000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareUpdateComponent::IsOlder(c.device, c.row), c.older) << std::hex << c.device << " " << c.row;
}

TEST_F(FirmwareUpdateTest, AnOlderDeviceIsOfferedEnteredIntoItsBootLoaderAndUpgraded)
{
    Make();
    // Revision 0x0100 is older than 0x0107; type 0x8041 announces a device running its
    // application.
    const SDeviceIdentity running{2, 0x0101, 0x0033, 0x0100, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8041, running, "Synth")));
    Offer([&](FirmwareUpdateComponent& d) {
        EXPECT_EQ(d.GetTitleLabel().getText(), FirmwareUpdateComponent::kOfferTitle);
        EXPECT_EQ(d.GetTextLabel().getText(), "Synth X:Faster start-up\n");
        EXPECT_EQ(d.GetQuestionLabel().getText(), FirmwareUpdateComponent::kOfferQuestion);
        EXPECT_EQ(d.GetPostponeButton().getButtonText(), "No");
        EXPECT_TRUE(d.GetYesButton().isVisible());
        // With a width of 500, Yes sits at 500/4-40 = 85 and the postpone button at 1500/4-40 =
        // 335.
        EXPECT_EQ(d.GetYesButton().getX(), 500 / 4 - 40);
        EXPECT_EQ(d.GetPostponeButton().getX(), 500 * 3 / 4 - 40);

        Click(d.GetYesButton());
        EXPECT_EQ(d.GetMessageLabel().getText(), FirmwareUpdateComponent::kInProgressText);
        EXPECT_TRUE(d.GetProgressBar().isVisible());
        EXPECT_FALSE(d.GetViewport().isVisible());
        // Running its application, the device is asked to enter its boot loader first.
        ASSERT_TRUE(WaitSent(kDeviceA, 0x0042));
        EXPECT_EQ(d.GetQuestionLabel().getText(), "Upgrading Synth X");
        EXPECT_EQ(d.getTimerInterval(), FirmwareUpdateComponent::kBootLoaderWaitMs);
        // No data transfer (type 0x0002) starts while the device is still in its application.
        EXPECT_TRUE(SentTo(kDeviceA, 0x0002).empty());

        SDeviceIdentity loader = running;
        // The same identity announced with type 0x8001 is the device in its boot loader, which
        // starts the transfer and stops the wait timer.
        ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8001, loader, "Loader")));
        ASSERT_TRUE(WaitSent(kDeviceA, 0x0002));
        EXPECT_TRUE(PumpUntil([&] { return !d.isTimerRunning(); }));
        PlayUpgrade(kDeviceA, 0);

        ASSERT_TRUE(PumpUntil([&] { return d.GetPage() == FirmwareUpdateComponent::kPageCompleted; }));
        EXPECT_DOUBLE_EQ(d.GetProgress(), 1.0);
        EXPECT_EQ(d.GetTitleLabel().getText(), FirmwareUpdateComponent::kCompletedTitle);
        EXPECT_EQ(d.GetTextLabel().getText(), "Upgrading Synth X: Done\n");
        EXPECT_TRUE(d.GetViewport().isVisible());
        EXPECT_FALSE(d.GetProgressBar().isVisible());
        EXPECT_FALSE(d.GetQuestionLabel().isVisible());
        EXPECT_EQ(d.GetPostponeButton().getButtonText(), "Close");
        EXPECT_EQ(d.GetPendingCount(), 0u); // nothing left to offer
        Click(d.GetPostponeButton());
        EXPECT_TRUE(PumpUntil([&] { return d.GetPage() == FirmwareUpdateComponent::kPageNone; }));
    });
    // The device now carries the image's identity.
    ZVBLM::IRemoteDevice* device = dialog->GetManager()->GetFirstDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetRevision(), kFirmwareRevision);
    device->Release();
}

TEST_F(FirmwareUpdateTest, DevicesOfOneModelMakeOneLineAndAreUpgradedOneAfterTheOther)
{
    Make();
    // Already in their boot loaders: no request to enter it, no power-cycle page.
    const SDeviceIdentity loader{2, 0x0101, 0x0033, 0x0100, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceB, AnnouncementBytes(0x8001, loader, "B")));
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8001, loader, "A")));
    // Two devices of one model give one text line but two pending entries.
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() == 2; }));
    Offer([&](FirmwareUpdateComponent& d) {
        EXPECT_EQ(d.GetTextLabel().getText(), "Synth X:Faster start-up\n");
        Click(d.GetYesButton());
        // In the order they were announced.
        ASSERT_TRUE(WaitSent(kDeviceB, 0x0002));
        EXPECT_TRUE(SentTo(kDeviceA, 0x0002).empty());
        PlayUpgrade(kDeviceB, 0);
        ASSERT_TRUE(WaitSent(kDeviceA, 0x0002));
        // Half of the second device is three quarters of the whole.
        const SDeviceIdentity fw{2, 0x0101, 0x0033, kFirmwareRevision, 0x1};
        // Each device counts as half: B done gives 0.5, and A's requests covering 1024+256 = 1280
        // of 2560 bytes add 0.25, giving 0.75.
        ASSERT_TRUE(server.SendFrame(kDeviceA, DataRequestBytes(fw, 0x1, 0, 1024)));
        ASSERT_TRUE(server.SendFrame(kDeviceA, DataRequestBytes(fw, 0x1, 1024, 256)));
        EXPECT_TRUE(PumpUntil([&] { return d.GetProgress() == 0.75; })) << d.GetProgress();
        // The device reports a failed end: logged, and the dialog completes.
        ASSERT_TRUE(server.SendFrame(kDeviceA, PayloadBytes(0x8006, fw, WordBody(9))));
        ASSERT_TRUE(PumpUntil([&] { return d.GetPage() == FirmwareUpdateComponent::kPageCompleted; }));
        EXPECT_EQ(d.GetLogText(), "Upgrading Synth X: Done\nUpgrading Synth X: Failed\n");
        // Devices already in their boot loaders are never asked to enter them.
        EXPECT_TRUE(SentTo(kDeviceA, 0x0042).empty());
        EXPECT_TRUE(SentTo(kDeviceB, 0x0042).empty());
        Click(d.GetPostponeButton());
    });
    EXPECT_EQ(dialog->GetPage(), FirmwareUpdateComponent::kPageNone);
}

TEST_F(FirmwareUpdateTest, ADeviceThatDoesNotEnterItsBootLoaderAsksForAPowerCycleThenFails)
{
    Make();
    const SDeviceIdentity running{2, 0x0101, 0x0033, 0x0100, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8041, running, "Synth")));
    Offer([&](FirmwareUpdateComponent& d) {
        Click(d.GetYesButton());
        ASSERT_TRUE(WaitSent(kDeviceA, 0x0042));
        ASSERT_EQ(d.getTimerInterval(), FirmwareUpdateComponent::kBootLoaderWaitMs);
        // Calling the timer simulates kBootLoaderWaitMs passing with no boot-loader announcement.
        d.timerCallback(); // ten seconds without the boot loader
        EXPECT_EQ(d.GetPage(), FirmwareUpdateComponent::kPagePowerCycle);
        EXPECT_EQ(d.GetMessageLabel().getText(),
                  "Failed to enter bootloader mode. Please turn off/turn on the Synth X");
        EXPECT_TRUE(d.GetMessageLabel().isVisible());
        // Continue takes the place of Yes on the power-cycle page.
        EXPECT_EQ(d.GetContinueButton().getPosition(), d.GetYesButton().getPosition());
        Click(d.GetContinueButton());
        EXPECT_FALSE(d.GetMessageLabel().isVisible());
        ASSERT_EQ(d.getTimerInterval(), FirmwareUpdateComponent::kPowerCycleWaitMs);
        d.timerCallback(); // and ten more after "Continue"
        ASSERT_TRUE(PumpUntil([&] { return d.GetPage() == FirmwareUpdateComponent::kPageCompleted; }));
        // The log gives the model, the identity's first field and the running revision in unpadded
        // hex, with the row's contact address.
        EXPECT_EQ(d.GetLogText(), "Upgrading Synth X: Failed to enter boot loader.\nPlease contact "
                                  "support@zelvor.test for support.\n  Information to provide:\n  ModelID: 0x33\n"
                                  "  ZVVersion: 0x2\n  Revision: 0x100\n");
        Click(d.GetPostponeButton());
    });
    EXPECT_TRUE(SentTo(kDeviceA, 0x0002).empty());
}

TEST_F(FirmwareUpdateTest, AnUpgradeWhoseWindowWasClosedFinishesAndLetsNewDevicesBeOffered)
{
    Make();
    const SDeviceIdentity loader{2, 0x0101, 0x0033, 0x0100, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8001, loader, "A")));
    // The window is closed (Escape) right after "Yes".
    Offer([&](FirmwareUpdateComponent& d) {
        Click(d.GetYesButton());
        ASSERT_TRUE(WaitSent(kDeviceA, 0x0002));
    });
    EXPECT_EQ(dialog->GetPage(), FirmwareUpdateComponent::kPageUpgrading);
    PlayUpgrade(kDeviceA, 0);
    // With the window closed, a finished upgrade leads to kPageNone rather than the completed
    // page.
    EXPECT_TRUE(PumpUntil([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageNone; }));
    EXPECT_EQ(dialog->GetLogText(), "Upgrading Synth X: Done\n");
    // The upgraded device is not offered again; a device announced now is taken up.
    EXPECT_EQ(dialog->GetPendingCount(), 0u);
    ASSERT_TRUE(server.SendFrame(kDeviceB, AnnouncementBytes(0x8001, loader, "B")));
    EXPECT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() == 1; }));
}

TEST_F(FirmwareUpdateTest, ImagesThatCannotBeUsedAreRefusedBeforeTheDeviceHearsAnything)
{
    // A damaged image for one model, and an image whose slots do not match the other's device.
    Bytes damaged = BuildFirmwareImage(Recipe(0x0044));
    // One byte of the second image is altered; Make's row then holds no firmware, so that image
    // was refused when loaded.
    damaged[200] ^= 0x5A;
    rows.push_back({0x0101, 0x0044, kFirmwareRevision, "Drum Y", "Notes", "help@zelvor.test", damaged.data(),
                    damaged.size()});
    Make();
    EXPECT_EQ(dialog->FindRow(FirmwareUpdateComponent::KeyOf(0x0101, 0x0044))->firmware, nullptr);
    // This identity differs in its last field from the one the image was built for, and the log
    // reports that the image does not fit.
    const SDeviceIdentity twoSlots{2, 0x0101, 0x0033, 0x0100, 0x3};
    const SDeviceIdentity drum{2, 0x0101, 0x0044, 0x0100, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8001, twoSlots, "A")));
    ASSERT_TRUE(server.SendFrame(kDeviceB, AnnouncementBytes(0x8041, drum, "B")));
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() == 2; }));
    Offer([&](FirmwareUpdateComponent& d) {
        EXPECT_EQ(d.GetTextLabel().getText(), "Synth X:Faster start-up\nDrum Y:Notes\n");
        Click(d.GetYesButton());
        ASSERT_TRUE(PumpUntil([&] { return d.GetPage() == FirmwareUpdateComponent::kPageCompleted; }));
        const juce::String log = d.GetLogText();
        EXPECT_TRUE(log.startsWith("Upgrading Synth X: The firmware image does not fit this device.\nPlease contact "
                                   "support@zelvor.test for support."))
            << log;
        EXPECT_TRUE(log.contains("Upgrading Drum Y: The firmware image carried for this model is damaged and cannot "
                                 "be used.\nPlease contact help@zelvor.test for support.\n  Information to provide:\n"
                                 "  ModelID: 0x44\n"))
            << log;
        Click(d.GetPostponeButton());
    });
    // Only the discovery went out.
    for (const SClientFrame& f : server.Frames())
        EXPECT_EQ(TypeOf(f.payload), 0x0040);
}

TEST_F(FirmwareUpdateTest, OnlyOlderDevicesOfKnownModelsAreOfferedUnlessForced)
{
    Make();
    // A device at the row's own revision is not older, and model 0x0099 has no row at all.
    const SDeviceIdentity same{2, 0x0101, 0x0033, kFirmwareRevision, 0x1};
    const SDeviceIdentity unknown{2, 0x0101, 0x0099, 0x0001, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8041, same, "A")));
    ASSERT_TRUE(server.SendFrame(kDeviceB, AnnouncementBytes(0x8041, unknown, "B")));
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetManager()->GetDeviceCount() == 2; }));
    // Extra pumping gives any offer time to appear before checking that none is pending and no
    // timer runs.
    PumpMessages(20);
    EXPECT_EQ(dialog->GetPendingCount(), 0u);
    EXPECT_FALSE(dialog->isTimerRunning());

    // Forced, the same revision is offered; the unknown model never is.
    dialog.reset();
    // The second dialog is made with force set, so an equal revision is offered too.
    Make(true);
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8041, same, "A")));
    ASSERT_TRUE(server.SendFrame(kDeviceB, AnnouncementBytes(0x8041, unknown, "B")));
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetManager()->GetDeviceCount() == 2; }));
    EXPECT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() == 1; }));
}

TEST_F(FirmwareUpdateTest, PostponedDevicesAreDroppedWhenTheIdleTimerRunsAndTheNetworkIsSearchedAgain)
{
    Make();
    const SDeviceIdentity running{2, 0x0101, 0x0033, 0x0100, 0x1};
    ASSERT_TRUE(server.SendFrame(kDeviceA, AnnouncementBytes(0x8041, running, "A")));
    Offer([&](FirmwareUpdateComponent& d) {
        Click(d.GetPostponeButton()); // "No"
        EXPECT_TRUE(PumpUntil([&] { return d.GetPage() == FirmwareUpdateComponent::kPageNone; }));
    });
    // Postponing keeps the device pending.
    EXPECT_EQ(dialog->GetPendingCount(), 1u);
    // A click on the status bar's label offers them again.
    int runs = 0;
    {
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String&, juce::Component&) {
            ++runs;
            EXPECT_TRUE(PumpUntil([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageOffer; }));
            dialog->GetPostponeButton().triggerClick();
            EXPECT_TRUE(PumpUntil([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageNone; }));
            return 0;
        });
        // Poll brings the pending offer back in a new modal run, where it is postponed again.
        dialog->Poll();
        EXPECT_TRUE(PumpUntil([&] { return runs == 1; }));
    }
    // Discoveries go to the broadcast address; the count before the refresh lets the wait below
    // expect exactly one more.
    const size_t discoveries = SentTo({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0040).size();
    dialog->ScheduleRefresh(5000);
    EXPECT_EQ(dialog->getTimerInterval(), 5000);
    // Running the refresh timer at once drops the pending devices and sends a new discovery.
    dialog->timerCallback();
    EXPECT_EQ(dialog->GetPendingCount(), 0u);
    EXPECT_TRUE(WaitSent({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0040, discoveries + 1));
}

} // namespace
