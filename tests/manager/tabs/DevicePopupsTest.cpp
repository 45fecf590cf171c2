// The device item's pop-ups: the rows of the information pop-up, the property rows' titles and
// values, the duplicate number as typed, what Apply sends, and a device that leaves the network
// while its pop-up is open.
#include <gtest/gtest.h>

#include <memory>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/surface/items/DevicePopups.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/tabs/connect/ConnectionComponent.h"

namespace {

// Fixture for one connection tab on a TCP/IP core. Teardown runs in reverse of setup: the tab and
// its items go first, then the device is released under the core lock it was created under, and
// the core is destroyed last.
class DevicePopupsTest : public ::testing::Test {
protected:
    DevicePopupsTest()
    {
        core = CTCPIPVESKCore::Create(1);
        tab = std::make_unique<ConnectionComponent>(core, false);
        tab->setSize(1000, 700);
        tab->Initialise();
    }
    ~DevicePopupsTest() override
    {
        tab.reset();
        {
            CVESKCoreLock lock(*core);
            ZVG::CTrashCanItem::Release(device);
        }
        core->Destroy();
    }
    // Builds the device under the core lock, then posts kDeviceFound and delivers it at once so
    // the item exists on return. It yields nullptr if the tab's first item is not a
    // DeviceComponent. Each call overwrites `device`, so a test that adds a second device releases
    // the previous one itself.
    DeviceComponent* AddDevice(uint32_t flags)
    {
        {
            CVESKCoreLock lock(*core);
            device = RemoteDevice::Create(core);
            // The third field, 0x1A, is what the information pop-up shows as 0x0000001a and the
            // duplicate pop-up as "0x1a".
            device->device = ZVNS::DeviceID(1, 0x40, 0x1A, 0);
            device->name = ZVNS::UTF8String("Keys");
            device->hostName = ZVNS::UTF8String("studio");
            device->flags = flags;
            device->allOutputFlags = 0x8000000D;
            device->state = RemoteDevice::kStateIdentified;
        }
        tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), device));
        tab->DeliverPending();
        return dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
    }
    // Only title-and-label rows are collected; rows of any other kind are skipped, so the list
    // holds titles in row order.
    static juce::StringArray RowTitles(SettingsBox& box)
    {
        juce::StringArray titles;
        for (auto* row : box.GetItems().GetRows())
            if (auto* label = dynamic_cast<SettingsBoxTitleAndLabel*>(row))
                titles.add(label->getName());
        return titles;
    }

    CTCPIPVESKCore* core = nullptr;
    RemoteDevice* device = nullptr;
    std::unique_ptr<ConnectionComponent> tab;
};

// Each round adds a fresh device. A plain device (flags 0) gets 8 rows, and a kParent device 11,
// because "Cons caps:", "Cons Inp caps:" and "Cons Out caps:" each follow their "Own"/"Ext"
// counterpart.
TEST_F(DevicePopupsTest, InformationRowsWithAndWithoutSubDevices)
{
    for (const uint32_t flags : {0u, DeviceClass::kParent}) {
        DeviceComponent* item = AddDevice(flags);
        ASSERT_NE(item, nullptr);
        juce::StringArray titles;
        juce::String id;
        // The runner hands the lambda the box's title and content in place of running it modally;
        // the lambda's return value, 0 here, is taken as the box's result.
        BaseDialogWindow::ScopedModalRunner runner([&](const juce::String& title, juce::Component& content) {
            EXPECT_EQ(title, "Device info");
            auto& box = dynamic_cast<SettingsBox&>(content);
            for (auto* row : box.GetItems().GetRows())
                if (auto* label = dynamic_cast<SettingsBoxTitleAndLabel*>(row)) {
                    titles.add(label->getName());
                    if (label->getName() == "Device ID:")
                        id = label->GetText();
                }
            return 0;
        });
        item->OnBubbleAction(ItemAction::kInfo);
        juce::StringArray want = {"Display name:", "Machine name:", "Device ID:", "Groups:", "Own caps:"};
        if (flags)
            want.add("Cons caps:");
        want.addArray(juce::StringArray{"Ext caps:", "Own Inp caps:"});
        if (flags)
            want.add("Cons Inp caps:");
        want.add("Own Out caps:");
        if (flags)
            want.add("Cons Out caps:");
        EXPECT_EQ(titles, want);
        // Each ID field is printed in lower-case hex, padded to 4 or 8 digits by field: 1, 0x40,
        // 0x1A, 0 become 0x0001, 0x0040, 0x0000001a, 0x0000.
        EXPECT_EQ(id, "[0x0001,0x0040,0x0000001a,0x0000]");
        tab->Refresh();
        CVESKCoreLock lock(*core);
        ZVG::CTrashCanItem::Release(device);
    }
}

// ValueText picks its source by property id. Id 129 shows the raw value in decimal ("18"),
// ignoring the text "0x12". Id 132 shows "Yes" for any nonzero value. Id 133 shows four hex
// digits. Id 999 is unknown, so it gets a numbered title and its text as given.
TEST_F(DevicePopupsTest, PropertyRowTitlesAndValues)
{
    using P = DeviceComponent::InfoPopup;
    struct Case {
        uint16_t id;
        uint64_t value;
        const char* text;
        const char* title;
        const char* shown;
    };
    const Case cases[] = {
        {1, 0, "1.2", "Zelvor versions:", "1.2"},  {129, 18, "0x12", "Number of outputs:", "18"},
        {132, 0, "0x0", "Has destinations:", "No"}, {132, 3, "0x3", "Has destinations:", "Yes"},
        {133, 0x21, "", "ZUZ Version:", "0x0021"},  {135, 1, "", "Duplicate mode:", "Auto"},
        {135, 0, "", "Duplicate mode:", "Fixed"},   {0x4000, 1234567890123ull, "", "ParameterSet UID:", "1234567890123"},
        {999, 0, "odd", "Property #999:", "odd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P::RowTitle(c.id), c.title) << c.id;
        EXPECT_EQ(P::ValueText(c.id, c.value, c.text), c.shown) << c.id;
    }
}

// Hex needs the 0x prefix (any case) and decimal has none; surrounding spaces are ignored. Empty
// text, a bare prefix or any stray character gives 0.
TEST_F(DevicePopupsTest, DuplicateNumberAsTyped)
{
    const std::pair<const char*, uint32_t> cases[] = {{"0x1A", 26}, {"26", 26}, {" 0x1a ", 26}, {"abc", 0},
                                                      {"0x", 0},    {"", 0},    {"12z", 0},     {"0xZZ", 0}};
    for (const auto& [typed, number] : cases)
        EXPECT_EQ(DeviceComponent::DuplicatePopup::ParseNumber(typed), number) << typed;
}

// The rename row is preset from the device's name. Setting the unreachable state bit under the
// lock makes Apply fail with the unreachable result instead of sending.
TEST_F(DevicePopupsTest, RenameIsPresetToTheNameAndApplyWithoutAReachableDeviceSaysSo)
{
    DeviceComponent* item = AddDevice(0);
    DeviceComponent::RenamePopup rename(*item);
    EXPECT_EQ(rename.GetNameRow().GetTextComponent().getText(), "Keys");
    {
        CVESKCoreLock lock(*core);
        device->state |= RemoteDevice::kStateUnreachable;
    }
    EXPECT_EQ(rename.Apply(), ToResultCode(RemoteDevice::kResultUnreachable));
    DeviceComponent::DuplicatePopup duplicate(*item);
    EXPECT_EQ(duplicate.GetNumberRow().GetTextComponent().getText(), "0x1a");
    EXPECT_EQ(duplicate.GetModeRow().GetComboBox().getNumItems(), 2);
}

// The device is removed from inside the modal callback, so the pop-up's owning item is gone before
// the callback returns.
TEST_F(DevicePopupsTest, ADeviceThatLeavesWhileItsPopupIsOpenTakesThePopupAlong)
{
    DeviceComponent* item = AddDevice(0);
    ASSERT_NE(item, nullptr);
    tab->TabShown();
    bool ran = false;
    BaseDialogWindow::ScopedModalRunner runner([&](const juce::String&, juce::Component&) {
        ran = true;
        // While the box is open the device leaves; the user then presses Apply.
        tab->OnDeviceDisappeared(device->device);
        tab->DeliverPending();
        EXPECT_EQ(tab->GetFirstItem(), nullptr);
        return 1;
    });
    item->OnBubbleAction(ItemAction::kRename);
    EXPECT_TRUE(ran);
    EXPECT_EQ(tab->GetFirstItem(), nullptr);
    // Lets any messages still queued by the removal run, with the item already destroyed.
    ZTest::PumpMessages(50);
}

} // namespace
