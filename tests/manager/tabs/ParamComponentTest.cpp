// A remote input's parameters on the component tree: the enumeration (administrative parameters
// left out unless asked, the first one met again ends the list and is shown as a duplicate,
// separators between sections), the editor each kind of parameter gets and where it sits, the
// path text of a controller's target, and results that arrive for an input that left or stopped
// listening.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/surface/items/DestinationComponents.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ParamComponent.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/tabs/connect/ConnectionComponent.h"

namespace {

ZVNS::UTF8String U(const juce::String& s) { return ZVNS::UTF8String(s.toRawUTF8()); }

ZVNS::SectionID Section(uint16_t index)
{
    ZVNS::SectionID s;
    s.SetType(2, 0x10000000);
    s.index = index;
    return s;
}

ParamView View(bool developer)
{
    ParamView v;
    v.developer = developer;
    return v;
}

ZVNS::ParameterID Param(uint32_t kind, uint16_t number, uint16_t items = 0) { return {kind, 1, number, items}; }

class ParamItemTest : public ::testing::Test {
protected:
    ParamItemTest()
    {
        core = CTCPIPVESKCore::Create(1);
        tab = std::make_unique<ConnectionComponent>(core, false);
        tab->setSize(1200, 800);
        tab->Initialise();
        {
            CVESKCoreLock lock(*core);
            device = RemoteDevice::Create(core);
            device->device = {1, 0x40, 9, 0};
            device->name = ZVNS::UTF8String("Synth");
            device->hostName = ZVNS::UTF8String("studio");
            device->allOutputFlags = 0x8000000D;
            device->state = RemoteDevice::kStateIdentified;
        }
        tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), device));
        tab->DeliverPending();
        deviceItem = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
        input = new InputComponent(*deviceItem, ConnectionComponent::kModeParameters, 1, 0x00040000, Section(0),
                                   "Voice", "Voice section", tab.get());
        input->AddToParent(deviceItem, SurfaceRelation::kRight, 8, 0, false);
        tab->DeliverPending();
    }
    ~ParamItemTest() override
    {
        tab.reset();
        {
            CVESKCoreLock lock(*core);
            ZVG::CTrashCanItem::Release(device);
        }
        core->Destroy();
    }

    // The engine's answers, as its protocol thread gives them: under the core lock.
    void Value(const ZVNS::ParameterID& id, const juce::String& name, uint16_t flags, uint16_t section = 0,
               uint16_t origin = 0)
    {
        CVESKCoreLock lock(*core);
        input->OnValueParameterInfo(nullptr, Section(section), id, U(name), nullptr, 0, U("Level"), U("dB"), U(""),
                                    origin, 0, flags, 1);
    }
    void Selector(const ZVNS::ParameterID& id, const juce::String& name, uint16_t flags, uint16_t typeCode,
                  uint16_t section = 0)
    {
        CVESKCoreLock lock(*core);
        input->OnSelectorParameterInfo(nullptr, Section(section), id, U(name), nullptr, 3, nullptr, 0, flags,
                                       typeCode);
    }
    void Text(const ZVNS::ParameterID& id, const juce::String& name, uint16_t flags, uint16_t section = 0)
    {
        CVESKCoreLock lock(*core);
        input->OnTextParameterInfo(nullptr, Section(section), id, U(name), nullptr, 0, flags, 0);
    }
    // The input's "parameters loaded" messages waiting in the tab's queue (looked at, none voided).
    int LoadedQueued()
    {
        int n = 0;
        tab->VoidQueuedMessages([&](const MessengerBaseMessage& m) {
            auto* b = dynamic_cast<const BaseMessage*>(&m);
            n += b && b->type == ItemMessage::kParametersLoaded && b->target.get() == input ? 1 : 0;
            return false;
        });
        return n;
    }
    std::vector<ParamComponent*> Parameters() const
    {
        std::vector<ParamComponent*> items;
        for (SurfaceItem* s = input->GetFirstChild(); s; s = s->GetNextSibling())
            if (auto* p = dynamic_cast<ParamComponent*>(s))
                items.push_back(p);
        return items;
    }

    CTCPIPVESKCore* core = nullptr;
    RemoteDevice* device = nullptr;
    std::unique_ptr<ConnectionComponent> tab;
    DeviceComponent* deviceItem = nullptr;
    InputComponent* input = nullptr;
};

TEST_F(ParamItemTest, EnumerationEndsAtTheFirstParameterMetAgainAndSeparatesSections)
{
    {
        // The engine ends the requests this test leaves unanswered only once it has the lock.
        CVESKCoreLock lock(*core);
        // The first parameter is asked for: the request waits in the pool for the device's answer.
        input->RequestParameterInfo(false);
        EXPECT_EQ(input->GetPool().GetCount(), 1u);
        Value(Param(1, 1), "Gain", 0, 0);
        Value(Param(1, 2), "Service level", ParameterResult::kAdministrative, 0); // left out, the list goes on
        Selector(Param(2, 3), "Wave", 0, 9, 0);
        Text(Param(4, 4), "Filter", ParameterResult::kFineMode, 1); // a heading
        Text(Param(4, 5), "Patch", ParameterResult::kDisabled | ParameterResult::kCentred, 1);
        Value(Param(1, 6), "Cutoff", 0, 2);
        Value(Param(1, 1), "Gain", 0, 0); // met again: the end, shown once more as a duplicate
    }
    // "Parameters loaded" reaches the tab only behind the items, once they listen for values
    // (the requests the test leaves unanswered end as failures, each ending the list too).
    EXPECT_EQ(LoadedQueued(), 0);
    input->DeliverPending();
    EXPECT_GE(LoadedQueued(), 1);

    const std::vector<ParamComponent*> items = Parameters();
    ASSERT_EQ(items.size(), 6u);
    // Listed for a controller's target: narrow items, read-only ones marked so.
    const juce::String names[] = {"Gain", "Wave", "Filter", "Patch (Read-only!)", "Cutoff", "Gain"};
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]->GetItemName(), names[i]);
        EXPECT_EQ(items[i]->GetType(), SurfaceItemType::kParameter);
        EXPECT_EQ(items[i]->getWidth(), ParamComponent::kControllerTargetWidth);
        EXPECT_FALSE(items[i]->IsSelectable());
        EXPECT_FALSE(items[i]->IsLevelSelect());
        EXPECT_EQ(items[i]->GetDeviceItem(), deviceItem);
    }
    // Right of the input, then stacked.
    EXPECT_EQ(items[0]->getX(), input->getRight() + InputComponent::kChildGap);
    EXPECT_EQ(items[1]->getY(), items[0]->getBottom());
    EXPECT_EQ(items[1]->getX(), items[0]->getX());
    // Section changes: Wave -> heading and heading -> Patch draw no line (a heading is its own);
    // Patch -> Cutoff and Cutoff -> the duplicate do.
    const bool separators[] = {false, false, false, true, true, false};
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i]->HasSeparator(), separators[i]) << names[i];
    EXPECT_TRUE(items[2]->IsTitleStyle());
    EXPECT_EQ(items[2]->GetEditor(), nullptr);
    EXPECT_FALSE(items[5]->OffersEditing());
    ASSERT_NE(items[5]->GetLabel(), nullptr);
    EXPECT_TRUE(items[5]->GetLabel()->getText().startsWith("Duplicate parameter: Type(Modifier) ParamID: "))
        << items[5]->GetLabel()->getText();
    EXPECT_EQ(input->GetLastParameter(), items[5]);
}

TEST_F(ParamItemTest, AdministrativeParametersShownWhenAsked)
{
    input->RequestParameterInfo(true);
    Value(Param(1, 2), "Service level", ParameterResult::kAdministrative);
    input->DeliverPending();
    ASSERT_EQ(Parameters().size(), 1u);
    // Asking again starts from nothing: the earlier items go, the seen list is new.
    input->RequestParameterInfo(false);
    EXPECT_TRUE(Parameters().empty());
    Value(Param(1, 2), "Service level", ParameterResult::kAdministrative);
    Value(Param(1, 7), "Volume", 0);
    input->DeliverPending();
    ASSERT_EQ(Parameters().size(), 1u);
    EXPECT_EQ(Parameters()[0]->GetItemName(), "Volume");
    EXPECT_FALSE(Parameters()[0]->GetResult().alreadySeen);
}

TEST_F(ParamItemTest, ResultsForAnInputThatStoppedListeningOrLeftAreDropped)
{
    input->RequestParameterInfo(false);
    Value(Param(1, 1), "Gain", 0);
    // Deselected before the results are delivered: nothing is added.
    input->OnDeselectedHook();
    input->DeliverPending();
    EXPECT_TRUE(Parameters().empty());

    // A failed query ends the list for the tab as well, behind what the input still holds.
    const int loadedBefore = LoadedQueued();
    {
        CVESKCoreLock lock(*core);
        input->OnParameterInfoFailed(nullptr, Section(0));
    }
    EXPECT_EQ(LoadedQueued(), loadedBefore);
    input->DeliverPending();
    EXPECT_EQ(LoadedQueued(), loadedBefore + 1);

    // The device leaves while its parameters are shown and more are on their way: its items go,
    // the queued results with them.
    input->RequestParameterInfo(false);
    Value(Param(1, 1), "Gain", 0);
    input->DeliverPending();
    Value(Param(1, 2), "Pan", 0);
    ASSERT_EQ(Parameters().size(), 1u);
    tab->PostMessage(new BaseMessage(tab.get(), ItemMessage::kDeviceGone, device->device));
    tab->DeliverPending();
    EXPECT_EQ(tab->GetFirstItem(), nullptr);
}

// Each answer form ends with the parameter's three attributes: its creator's word, its flags and
// its type code. The creator's word here holds bits that, taken for flags, would make every
// parameter read-only and administrative.
TEST_F(ParamItemTest, FlagsAndTypeCodeComeFromTheirPlaceInEachAnswerForm)
{
    constexpr uint16_t kCreatorWord = ParameterResult::kDisabled | ParameterResult::kAdministrative | 0x4000;
    {
        CVESKCoreLock lock(*core);
        input->RequestParameterInfo(false);
        input->OnValueParameterInfo(nullptr, Section(0), Param(1, 1), U("Level"), nullptr, 5, U("0"), U("127"), U(""),
                                    64, kCreatorWord, ParameterResult::kFineMode, 0x103);
        input->OnSelectorParameterInfo(nullptr, Section(0), Param(2, 2), U("Wave"), nullptr, 3, nullptr, kCreatorWord,
                                       ParameterResult::kDisabled, 7);
        input->OnTextParameterInfo(nullptr, Section(0), Param(4, 3), U("Learned"), nullptr, kCreatorWord,
                                   ParameterResult::kDisabled, 0x408);
        input->OnTextParameterInfo(nullptr, Section(0), Param(4, 4), U("Patch"), nullptr, kCreatorWord, 0, 0);
    }
    input->DeliverPending();
    const std::vector<ParamComponent*> items = Parameters();
    ASSERT_EQ(items.size(), 4u); // none taken for administrative
    struct Expected {
        uint16_t flags, typeCode, stepCount;
        bool readOnly;
    };
    const Expected expected[] = {{ParameterResult::kFineMode, 0x103, 64, false},
                                 {ParameterResult::kDisabled, 7, 0, true},
                                 {ParameterResult::kDisabled, 0x408, 0, true},
                                 {0, 0, 0, false}};
    for (size_t i = 0; i < items.size(); ++i) {
        const ParameterResult& r = items[i]->GetResult();
        EXPECT_EQ(r.flags, expected[i].flags) << r.name;
        EXPECT_EQ(r.typeCode, expected[i].typeCode) << r.name;
        EXPECT_EQ(r.stepCount, expected[i].stepCount) << r.name;
        EXPECT_EQ(r.IsReadOnly(), expected[i].readOnly) << r.name;
    }
    EXPECT_EQ(items[0]->GetResult().lastIndex, 5);
    EXPECT_EQ(items[1]->GetResult().lastIndex, 3);
}

TEST_F(ParamItemTest, EditorsByKindAndAttributes)
{
    struct Case {
        const char* what;
        int form;
        uint16_t flags;
        uint16_t typeCode;
        int subKind;
        bool modifier, selector, textEditor, label, offersEditing;
    };
    const int plain = ConnectionComponent::kModeSenders;
    const int target = ParamComponent::kControllerTargetSubKind;
    const Case cases[] = {
        {"value", ParameterResult::kValue, 0, 1, plain, true, false, false, false, true},
        {"disabled value", ParameterResult::kValue, ParameterResult::kDisabled, 1, plain, true, false, false, false,
         false},
        {"selector", ParameterResult::kSelector, 0, 9, plain, false, true, false, false, true},
        {"text", ParameterResult::kText, 0, 0, plain, false, false, true, false, true},
        {"read-only text", ParameterResult::kText, 0x4000, 0, plain, false, false, false, true, false},
        {"heading", ParameterResult::kText, ParameterResult::kFineMode, 0, plain, false, false, false, false, false},
        {"target value", ParameterResult::kValue, 0, 1, target, false, false, false, false, true},
        {"read-only target", ParameterResult::kSelector, ParameterResult::kDisabled, 2, target, false, false, false,
         false, true},
    };
    for (const Case& c : cases) {
        ParameterResult r;
        r.form = c.form;
        r.flags = c.flags;
        r.typeCode = c.typeCode;
        r.name = "Param";
        ParamComponent item(r, deviceItem, c.subKind, View(false), tab.get());
        EXPECT_EQ(item.GetModifier() != nullptr, c.modifier) << c.what;
        EXPECT_EQ(item.GetSelector() != nullptr, c.selector) << c.what;
        EXPECT_EQ(item.GetTextEditor() != nullptr, c.textEditor) << c.what;
        EXPECT_EQ(item.GetLabel() != nullptr, c.label) << c.what;
        EXPECT_EQ(item.OffersEditing(), c.offersEditing) << c.what;
        EXPECT_EQ(item.getWidth(), c.subKind == target ? ParamComponent::kControllerTargetWidth : ParamComponent::kWidth)
            << c.what;
        EXPECT_EQ(item.GetItemName().endsWith(ParamComponent::kReadOnlyMark), juce::String(c.what) == "read-only target")
            << c.what;
        if (auto* editor = item.GetEditor()) {
            // The editor takes the right part of the content area, vertically centred.
            auto& content = item.GetSubContent();
            const int x = int(0.4f * float(content.getWidth())) + 4;
            EXPECT_EQ(editor->getBounds(),
                      juce::Rectangle<int>(x, (content.getHeight() - ParamComponent::kEditorHeight) / 2,
                                           content.getWidth() - x - 4, ParamComponent::kEditorHeight))
                << c.what;
        }
        // Opening a parameter offered for editing asks the tab to take it; the others do not.
        const int queuedBefore = tab->GetQueuedCount();
        item.OnSelectedHook();
        EXPECT_EQ(tab->GetQueuedCount(), queuedBefore + (c.offersEditing ? 1 : 0)) << c.what;
        tab->DeliverPending();
    }
}

TEST_F(ParamItemTest, OddValuesTextsAndIndexes)
{
    // The bar's origin at either end of its range, a name of 2000 characters, a read-only text
    // shown centred, and indexes that make room for their list on a second line.
    for (uint16_t origin : {uint16_t(0), uint16_t(0xFFFF)}) {
        ParameterResult r;
        r.form = ParameterResult::kValue;
        r.stepCount = origin;
        r.name = juce::String::repeatedString("n", 2000);
        ParamComponent item(r, deviceItem, ConnectionComponent::kModeSenders, View(false), tab.get());
        ASSERT_NE(item.GetModifier(), nullptr);
        EXPECT_EQ(item.GetModifier()->GetBar().origin, int(origin));
        EXPECT_EQ(item.GetItemName().length(), 2000);
        EXPECT_EQ(item.getWidth(), ParamComponent::kWidth);
    }
    ParameterResult text;
    text.form = ParameterResult::kText;
    text.flags = ParameterResult::kDisabled | ParameterResult::kCentred;
    text.textB = juce::CharPointer_UTF8("\xe6\x97\xa5\xe6\x9c\xac");
    text.id = Param(4, 0x12, 3);
    ParamComponent item(text, deviceItem, ConnectionComponent::kModeSenders, View(true), tab.get());
    ASSERT_NE(item.GetLabel(), nullptr);
    EXPECT_EQ(item.GetLabel()->getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(item.GetLabel()->getText(), text.textB);
    EXPECT_EQ(item.GetSecondLine(), " ");
    // Developer mode shows the parameter number.
    EXPECT_EQ(item.GetItemName(), " [0x0012]");
}

TEST_F(ParamItemTest, PathTextOfAControllersTarget)
{
    // A search result: device B under a link, its input, the parameter.
    auto* out = new OutputComponent(*deviceItem, SurfaceItemType::kOutput, 2, 0x8000000D, {}, "Ch1", "", tab.get(), 0);
    out->AddToParent(deviceItem, SurfaceRelation::kRight, 8, 0, false);
    tab->PostMessage(new BaseMessage(ItemMessage::kAddDestination, out));
    tab->DeliverPending();
    RemoteDevice* b = nullptr;
    {
        CVESKCoreLock lock(*core);
        b = RemoteDevice::Create(core);
        b->device = {1, 0x40, 10, 0};
        b->name = ZVNS::UTF8String("Keys");
        b->allOutputFlags = 0x8000000D;
        b->state = RemoteDevice::kStateIdentified;
    }
    tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), b));
    tab->DeliverPending();
    auto* target = dynamic_cast<DeviceComponent*>(tab->FindDeviceItem(b->device, ConnectionComponent::kModeDestinations));
    ASSERT_NE(target, nullptr);
    auto* in = new InputComponent(*target, ConnectionComponent::kModeParameters, 1, 0x00040000, {}, "Part 1", "",
                                  tab.get());
    in->AddToParent(target, SurfaceRelation::kRight, 8, 0, false);
    ParameterResult r;
    r.name = "Cutoff";
    r.id = Param(1, 0x21);
    auto* p = new ParamComponent(r, target, ParamComponent::kControllerTargetSubKind, View(true), tab.get());
    p->AddToParent(in, SurfaceRelation::kRight, 8, 0, false);
    EXPECT_EQ(p->GetItemName(), "Cutoff [0x0021]");
    EXPECT_EQ(ParamComponent::GetItemPathText(*p), "Keys/Part 1|Cutoff");
    // Under a top-level device the device's name is left out.
    auto* p2 = new ParamComponent(r, deviceItem, ConnectionComponent::kModeSenders, View(false), tab.get());
    p2->AddToParent(input, SurfaceRelation::kRight, 8, 0, false);
    EXPECT_EQ(ParamComponent::GetItemPathText(*p2), "Voice|Cutoff");
    tab->Refresh();
    CVESKCoreLock lock(*core);
    ZVG::CTrashCanItem::Release(b);
}

TEST_F(ParamItemTest, ReportedValuesForTheIndexShownOrAll)
{
    ParameterResult r;
    r.form = ParameterResult::kValue;
    r.name = "Level";
    r.id = Param(1, 0x30, 3);
    ParamComponent item(r, deviceItem, ConnectionComponent::kModeSenders, View(false), tab.get());
    juce::ComboBox* box = item.GetIndexBox();
    ASSERT_NE(box, nullptr);
    // No cache: every index by its number, then all of them.
    ASSERT_EQ(box->getNumItems(), 4);
    EXPECT_EQ(box->getItemText(0), "Index 1");
    EXPECT_EQ(box->getItemText(2), "Index 3");
    EXPECT_EQ(box->getItemText(3), ParamComponent::kAllIndexText);
    EXPECT_EQ(box->getSelectedItemIndex(), 0);
    EXPECT_EQ(item.GetSecondLine(), " ");
    EXPECT_EQ(box->getX(), 40);

    auto report = [&](ZVNS::ParameterID id, uint16_t raw, uint16_t extra) {
        CVESKCoreLock lock(*core);
        ZVNS::Value v;
        v.word0 = raw;
        item.OnParameterValue(nullptr, {}, id, v, U(juce::String(raw)), extra);
    };
    // Index 1 shown: a value for index 2 or for another parameter is ignored.
    report(Param(1, 0x30, 2), 100, 0);
    report(Param(1, 0x31, 1), 200, 0);
    report(Param(2, 0x30, 1), 300, 0);
    item.DeliverPending();
    EXPECT_EQ(item.GetModifier()->GetBar().value, 0);
    report(Param(1, 0x30, 1), 400, 0);
    item.DeliverPending();
    EXPECT_EQ(item.GetModifier()->GetBar().value, 400);
    // All Index: every index's value is taken.
    box->setSelectedItemIndex(3, juce::sendNotificationSync);
    report(Param(1, 0x30, 2), 500, ParamComponent::kFeedbackDisable);
    item.DeliverPending();
    EXPECT_EQ(item.GetModifier()->GetBar().value, 500);
    EXPECT_FALSE(item.GetModifier()->GetBar().isEnabled());
    report(Param(1, 0x30, 3), 600, ParamComponent::kFeedbackEnable | ParamComponent::kFeedbackHide);
    item.DeliverPending();
    EXPECT_TRUE(item.GetModifier()->GetBar().isEnabled());
    EXPECT_FALSE(item.isVisible());
    // A report still queued when the item stops listening is dropped.
    report(Param(1, 0x30, 3), 700, 0);
    item.OnDeselectedHook();
    item.DeliverPending();
    EXPECT_EQ(item.GetModifier()->GetBar().value, 600);

    // A duplicate takes no report at all, and a text shows the text reported.
    ParameterResult dup = r;
    dup.alreadySeen = true;
    ParamComponent twice(dup, deviceItem, ConnectionComponent::kModeSenders, View(false), tab.get());
    EXPECT_EQ(twice.GetIndexBox(), nullptr);
    {
        CVESKCoreLock lock(*core);
        twice.OnParameterValue(nullptr, {}, Param(1, 0x30, 1), {}, U("x"), 0);
    }
    EXPECT_EQ(twice.GetQueuedCount(), 0);
    ParameterResult text;
    text.form = ParameterResult::kText;
    text.id = Param(4, 0x40);
    ParamComponent t(text, deviceItem, ConnectionComponent::kModeSenders, View(false), tab.get());
    {
        CVESKCoreLock lock(*core);
        t.OnParameterKind4Value(nullptr, {}, Param(4, 0x40), U(juce::String::repeatedString("t", 5000)), 0);
    }
    t.DeliverPending();
    ASSERT_NE(t.GetTextEditor(), nullptr);
    EXPECT_EQ(t.GetTextEditor()->getText().length(), 5000);
}

} // namespace
