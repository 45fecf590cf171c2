// Editing through the Edit tab between two engines on the fake network manager: engine 1 runs a
// program whose device has an input with a value, a selector and a text parameter; engine 0 runs
// the tab. The user opens the device and the input, the parameter items appear with the values the
// program holds, a change made in an editor reaches the program, and what the program reports
// back shows in the editor. Engine time runs on the rig's clock; the tab's messages are delivered
// by the message loop between steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"
#include "engine/messages/AppMessage.h"
#include "manager/app/FocusKeeper.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ParamComponent.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/tabs/edit/ParamsComponent.h"
#include "manager/widgets/SelectorComponent.h"
#include "manager/widgets/TextComponent.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/Packet.h"
#include "tests/engine/EngineNetworkRig.h"

namespace {

constexpr uint16_t kProgramMinor = 0x31;
constexpr uint32_t kProgramSerial = 0x5EED;
constexpr uint16_t kLevel = 5;
constexpr uint16_t kRange = 6;
constexpr uint16_t kLabel = 7;

std::string Text(const ZVNS::UTF8String& t) { return t.GetText() ? std::string(t.GetText(), t.GetLength()) : ""; }

const ZVNS::SelectorItem kRanges[] = {{ZVNS::UTF8String("Low"), 10},
                                      {ZVNS::UTF8String("Mid"), 20},
                                      {ZVNS::UTF8String("High"), 30}};

// The remote program: it takes what the user sends, keeps it, and reports its values to whoever
// asks (a refresh) or after a change (the engine's sweep).
class Program : public ZVNS::IInput_ParameterNotificationHandler {
public:
    void OnParameterValueChanged(CParameter* p, uint16_t item) override
    {
        switch (p->GetParameterKind()) {
        case CParameter::kKindValue: {
            ZVNS::Value v;
            v.word0 = p->GetValue(item);
            // The outcome shows in what the test checks next.
            (void)p->SendValue(item, v, ZVNS::UTF8String(std::to_string(v.word0).c_str()), 0);
            break;
        }
        case CParameter::kKindSelector:
            // The outcome shows in what the test checks next.
            (void)p->SendSelectorValue(item, p->GetValue(item), 0);
            break;
        default:
            // The outcome shows in what the test checks next.
            (void)p->SendKind4Value(item, ZVNS::UTF8String(label.c_str()), 0);
            break;
        }
    }
    void OnParameterModifier(CParameter* p, uint16_t value, BaseAppMessage*) override
    {
        modifiers.push_back(value);
        p->SetValue(0, value);
    }
    void OnParameterSelector(CParameter* p, uint16_t value, const ZVNS::UTF8String*, BaseAppMessage*) override
    {
        selectors.push_back(value);
        p->SetValue(0, value);
    }
    void OnParameterText(CParameter* p, BaseAppMessage* message) override
    {
        if (auto* m = dynamic_cast<AppTextMessage*>(message))
            label = Text(m->text);
        texts.push_back(label);
        // The outcome shows in what the test checks next.
        (void)p->SendKind4Value(0, ZVNS::UTF8String(label.c_str()), 0);
    }

    std::string label = "Init";
    std::vector<uint16_t> modifiers, selectors;
    std::vector<std::string> texts;
};

// The network manager's side of a device search: the program's device has no sub-devices.
class NoSubDevices {
public:
    explicit NoSubDevices(ZTest::FakeNetworkManager& m) : manager(m)
    {
        manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) {
            for (ZVG::CZVMessage_Generic* g = frame.GetFirstMessage(); g; g = ZVG::CMessageList::Next(g)) {
                if (auto* request = dynamic_cast<ZVG::CZVMessage_SM_DeviceEnumerationRequest*>(g)) {
                    ZVG::CPacket reply;
                    reply.BuildSM_DeviceEnumerationDoneReply(request->device, request->transactionId, 0);
                    manager.GetLink(engine).Deliver(reply);
                }
            }
        });
    }
    ~NoSubDevices() { manager.SetObserver(nullptr); }

private:
    ZTest::FakeNetworkManager& manager;
};

class ParamsEditingTest : public ::testing::Test, public ZVNS::IRemoteDevice_NotificationHandler {
protected:
    void OnRemoteDeviceReady(RemoteDevice*, bool success) override { ready = success; }

    void SetUp() override
    {
        // The program's device exists before the engines connect, so that it is registered then.
        CVESKCore& remote = *rig[1].core;
        device = remote.CreateLocalDevice(kProgramMinor, kProgramSerial, kIdentityPolicyFixed, false, 0,
                                          ZVNS::UTF8String("Synth"));
        ASSERT_NE(device, nullptr);
        ranges = remote.CreateSelectorItemListFromTexts(3, kRanges);
        ASSERT_NE(ranges, nullptr);
        {
            CVESKCoreLock lock(remote);
            input = device->CreateInput(ParamsComponent::kExplorable, ZVNS::UTF8String("Voice"), ZVNS::SectionID());
            ASSERT_NE(input, nullptr);
            input->AddParameterNotificationHandler(&program);
            level = input->CreateValueParameter(ZVNS::UTF8String("Level"), kLevel, nullptr, 0, 0, 0);
            range = input->CreateSelectorParameter(ZVNS::UTF8String("Range"), kRange, ranges, nullptr, 0, 0, 0);
            label = input->CreateKind4Parameter(ZVNS::UTF8String("Label"), kLabel, nullptr, 0, 0, 0);
            ASSERT_TRUE(level && range && label);
            level->SetValue(0, 1234);
            range->SetValue(0, 20);
            ASSERT_NO_FATAL_FAILURE(AddParameters(remote, *input));
        }
        // The tab's editor device too: the manager registers both with the engines' roots.
        tab.setSize(1600, 900);
        tab.Initialise();
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(3 * CVESKCore::kSweepPeriodMs);
    }
    void TearDown() override
    {
        tab.Reset();
        {
            CVESKCoreLock lock(*rig[0].core);
            ZVG::CTrashCanItem::Release(proxy);
        }
        CVESKCoreLock lock(*rig[1].core);
        if (input)
            input->RemoveParameterNotificationHandler(&program);
        ZVG::CTrashCanItem::Release(ranges);
    }

    // Further parameters of the program's input, made before the engines connect.
    virtual void AddParameters(CVESKCore&, Input&) {}

    // Moves the engines' time and lets the message loop deliver, until done() holds.
    bool Settle(const std::function<bool()>& done, int steps = 600)
    {
        for (int i = 0; i < steps; ++i) {
            if (done())
                return true;
            Step();
            if (i % kStepsPerPump == 0)
                ZTest::PumpMessages(1);
        }
        return done();
    }
    // One step of the rig's clock with a bounded number of delivery rounds: a list fetched item
    // by item answers frames with frames for longer than the rig's own pump allows.
    void Step()
    {
        rig.clock.AdvanceMs(ZTest::EngineNetworkRig::kStepMs);
        for (size_t i = 0; i < rig.size(); ++i)
            rig[i].core->OnThreadTimeout();
        for (int round = 0; round < kRoundsPerStep; ++round) {
            bool any = false;
            for (size_t i = 0; i < rig.size(); ++i) {
                if (rig[i].link->GetQueuedCount() == 0)
                    continue;
                any = true;
                rig[i].core->ReceiveFrames();
            }
            if (!any)
                break;
        }
    }
    static constexpr int kRoundsPerStep = 32;
    static constexpr int kStepsPerPump = 4;

    DeviceComponent* DeviceItem()
    {
        for (SurfaceItem* s = tab.GetFirstItem(); s; s = s->GetNextSibling())
            if (auto* d = dynamic_cast<DeviceComponent*>(s); d && d->GetDeviceKey() == device->GetID())
                return d;
        return nullptr;
    }
    InputComponent* InputItem()
    {
        DeviceComponent* d = DeviceItem();
        for (SurfaceItem* s = d ? d->GetFirstChild() : nullptr; s; s = s->GetNextSibling())
            if (auto* in = dynamic_cast<InputComponent*>(s))
                return in;
        return nullptr;
    }
    ParamComponent* Param(uint16_t number)
    {
        InputComponent* in = InputItem();
        for (SurfaceItem* s = in ? in->GetFirstChild() : nullptr; s; s = s->GetNextSibling())
            if (auto* p = dynamic_cast<ParamComponent*>(s); p && p->GetParamKey().number == number)
                return p;
        return nullptr;
    }
    // Opens the program's device and its input as the user would, and waits for the items.
    void OpenInput()
    {
        // The program's device as the engine declares it to the tab.
        {
            CVESKCoreLock lock(*rig[0].core);
            proxy = rig[0].core->GetRemoteDevice(device->GetID(), this);
        }
        ASSERT_NE(proxy, nullptr);
        ASSERT_TRUE(Settle([&] { return ready; })) << [&] {
            std::string known;
            for (const auto& e : rig.manager.GetDevices())
                known += e.device.ToString() + std::string(" ");
            return known + " wanted " + device->GetID().ToString();
        }();
        tab.OnDeviceDeclared(proxy);
        ASSERT_TRUE(Settle([&] { return DeviceItem() != nullptr; }))
            << "the program's device is not listed: flags " << proxy->flags << ", inputs " << proxy->allInputFlags;
        DeviceItem()->Select(true);
        ASSERT_TRUE(Settle([&] { return InputItem() != nullptr; })) << "its input is not listed";
        InputItem()->Select(true);
        // The control output's destination is probed through the network manager, whose answer
        // the fake one does not give: the program's device is reported reachable here, once the
        // destination exists and before the parameters ask for their values.
        ASSERT_TRUE(Settle([&] {
            CVESKCoreLock lock(*rig[0].core);
            return tab.GetControlOutput()->GetDestinationCount() == 1;
        }));
        {
            CVESKCoreLock lock(*rig[0].core);
            tab.GetEditorDevice()->OnPeerReachable(device->GetID(), true);
        }
        ASSERT_TRUE(Settle([&] { return Param(kLevel) && Param(kRange) && Param(kLabel); }))
            << "the parameters are not listed";
    }
    uint16_t Remote(CParameter* p)
    {
        CVESKCoreLock lock(*rig[1].core);
        return p->GetValue(0);
    }

    ZTest::EngineNetworkRig rig{2};
    NoSubDevices searches{rig.manager};
    ParamsComponent tab{rig[0].core, false};
    RemoteDevice* proxy = nullptr;
    bool ready = false;
    Program program;
    CLocalDevice* device = nullptr;
    Input* input = nullptr;
    CParameter* level = nullptr;
    CParameter* range = nullptr;
    CParameter* label = nullptr;
    CSelectorItemList* ranges = nullptr;
};

TEST_F(ParamsEditingTest, TheOpenedInputsParametersShowTheProgramsValuesAndChangesReachIt)
{
    ASSERT_NO_FATAL_FAILURE(OpenInput());
    InputComponent* in = InputItem();
    // The control output now serves exactly the opened input.
    {
        CVESKCoreLock lock(*rig[0].core);
        ASSERT_EQ(tab.GetControlOutput()->GetDestinationCount(), 1);
        EXPECT_EQ(tab.GetControlOutput()->GetDestination(0), in->GetEndpoint());
    }
    ParamComponent* levelItem = Param(kLevel);
    ParamComponent* rangeItem = Param(kRange);
    ParamComponent* labelItem = Param(kLabel);
    ASSERT_NE(levelItem->GetModifier(), nullptr);
    ASSERT_NE(rangeItem->GetSelector(), nullptr);
    ASSERT_NE(labelItem->GetTextEditor(), nullptr);

    // The values the program holds, read back once the parameters are listed; the selector's
    // texts come from the tab's list cache.
    EXPECT_TRUE(Settle([&] { return levelItem->GetModifier()->GetBar().value == 1234; }))
        << levelItem->GetModifier()->GetBar().value;
    EXPECT_TRUE(Settle([&] { return rangeItem->GetSelector()->GetCurrentIdentifier() == 20; }))
        << rangeItem->GetSelector()->GetCurrentIdentifier();
    EXPECT_TRUE(Settle([&] { return rangeItem->GetSelector()->GetItemCount() == 3; }));
    if (rangeItem->GetSelector()->GetItemCount() == 3) {
        EXPECT_EQ(rangeItem->GetSelector()->GetItemText(0), "Low");
        EXPECT_EQ(rangeItem->GetSelector()->GetItemText(2), "High");
    }
    EXPECT_TRUE(Settle([&] { return labelItem->GetTextEditor()->getText() == "Init"; }))
        << labelItem->GetTextEditor()->getText();

    // The user's changes, one per editor: each reaches the program, which reports the new value.
    levelItem->ModifierValueChanged(levelItem->GetModifier(), 777);
    EXPECT_TRUE(Settle([&] { return Remote(level) == 777; })) << Remote(level);
    EXPECT_TRUE(Settle([&] { return levelItem->GetModifier()->GetBar().value == 777; }));

    // The selector lays out its choices when it is drawn.
    rangeItem->GetSelector()->createComponentSnapshot(rangeItem->GetSelector()->getLocalBounds());
    juce::ComboBox* choices = nullptr;
    for (juce::Component* c : rangeItem->GetSelector()->getChildren())
        if (auto* box = dynamic_cast<juce::ComboBox*>(c))
            choices = box;
    ASSERT_NE(choices, nullptr) << "three choices are offered in a list";
    choices->setSelectedItemIndex(2, juce::sendNotificationSync);
    EXPECT_TRUE(Settle([&] { return Remote(range) == 30; })) << Remote(range);
    EXPECT_EQ(program.selectors, std::vector<uint16_t>({30}));
    EXPECT_TRUE(Settle([&] { return rangeItem->GetSelector()->GetCurrentIdentifier() == 30; }));

    labelItem->GetTextEditor()->setText("Brass pad", juce::dontSendNotification);
    labelItem->GetTextEditor()->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_TRUE(Settle([&] { return program.label == "Brass pad"; })) << program.label;
    EXPECT_EQ(program.texts, std::vector<std::string>({"Brass pad"}));

    // A change made on the program's side shows as well.
    {
        CVESKCoreLock lock(*rig[1].core);
        level->SetValue(0, 42);
        program.label = "Strings";
        // The outcome shows in what the test checks next.
        (void)label->SendKind4Value(0, ZVNS::UTF8String("Strings"), 0);
    }
    EXPECT_TRUE(Settle([&] { return levelItem->GetModifier()->GetBar().value == 42; }));
    EXPECT_TRUE(Settle([&] { return labelItem->GetTextEditor()->getText() == "Strings"; }));
    EXPECT_EQ(program.modifiers, std::vector<uint16_t>({777}));
}

// A device elsewhere learning a controller waits for the user to move a parameter: the tab's
// changes must still go out while the network is in learn mode.
TEST_F(ParamsEditingTest, ChangesReachTheProgramWhileTheNetworkLearns)
{
    ASSERT_NO_FATAL_FAILURE(OpenInput());
    ParamComponent* levelItem = Param(kLevel);
    ParamComponent* labelItem = Param(kLabel);
    ASSERT_TRUE(levelItem && levelItem->GetModifier() && labelItem && labelItem->GetTextEditor());
    const ZVNS::Endpoint learner(ZVNS::DeviceID(1, 0x77, 0x4242, 0), 0);
    auto learn = [&] {
        CVESKCoreLock lock(*rig[0].core);
        rig[0].core->SetGlobalLearning(true, learner);
        return rig[0].core->GetDeviceManager()->m_learningExpiry != 0;
    };

    ASSERT_TRUE(learn());
    levelItem->ModifierValueChanged(levelItem->GetModifier(), 2024);
    EXPECT_TRUE(Settle([&] { return Remote(level) == 2024; })) << Remote(level);

    ASSERT_TRUE(learn());
    labelItem->GetTextEditor()->setText("Learnt", juce::dontSendNotification);
    labelItem->GetTextEditor()->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_TRUE(Settle([&] { return program.label == "Learnt"; })) << program.label;
}

// The input's parameters asked for again (its device declared anew) while the GUI thread lags:
// the tab's queue is delivered before the input's, as a busy message loop may. The values the
// tab asks for must still reach parameter items that exist, and show.
TEST_F(ParamsEditingTest, ValuesAskedWhileTheInputsItemsAreQueuedStillShow)
{
    ASSERT_NO_FATAL_FAILURE(OpenInput());
    InputComponent* in = InputItem();
    tab.PostMessage(new BaseMessage(ItemMessage::kInputOpened, in));
    tab.DeliverPending();
    ASSERT_EQ(Param(kRange), nullptr) << "opening again asks for the parameters anew";

    // The engines answer every parameter and the end of the list; the GUI thread has delivered
    // nothing yet.
    constexpr int kParameters = 3;
    for (int i = 0; i < 200 && in->GetQueuedCount() < kParameters; ++i)
        Step();
    ASSERT_GE(in->GetQueuedCount(), kParameters);
    for (int i = 0; i < 20; ++i)
        Step();
    // The tab's queue first, then time for any value it asked for to come back, then the input's.
    tab.DeliverPending();
    for (int i = 0; i < 20; ++i)
        Step();
    in->DeliverPending();

    ASSERT_TRUE(Settle([&] { return Param(kLevel) && Param(kRange) && Param(kLabel); }));
    SelectorComponent* rangeSelector = Param(kRange)->GetSelector();
    ASSERT_NE(rangeSelector, nullptr);
    EXPECT_TRUE(Settle([&] { return rangeSelector->GetCurrentIdentifier() == 20; }))
        << rangeSelector->GetCurrentIdentifier();
    EXPECT_TRUE(Settle([&] { return Param(kLevel)->GetModifier()->GetBar().value == 1234; }))
        << Param(kLevel)->GetModifier()->GetBar().value;
    EXPECT_TRUE(Settle([&] { return Param(kLabel)->GetTextEditor()->getText() == "Init"; }));
}

// With the real pointer and keyboard on the test's display: a choice made in a drop-down list
// with the mouse, then a click into the next text field. What is typed goes into that field, and
// Return commits it there instead of opening the list again.
TEST_F(ParamsEditingTest, AfterChoosingFromAListTheNextClickedFieldTakesTheTyping)
{
    ZELVOR_REQUIRE_DISPLAY();
    ZELVOR_REQUIRE_PROGRAM("xdotool");
    ASSERT_NO_FATAL_FAILURE(OpenInput());
    ParamComponent* rangeItem = Param(kRange);
    ParamComponent* labelItem = Param(kLabel);
    ASSERT_TRUE(rangeItem && rangeItem->GetSelector() && labelItem && labelItem->GetTextEditor());
    ASSERT_TRUE(Settle([&] { return rangeItem->GetSelector()->GetItemCount() == 3; }));
    ASSERT_TRUE(Settle([&] { return labelItem->GetTextEditor()->getText() == "Init"; }));

    tab.addToDesktop(0);
    tab.setTopLeftPosition(0, 0);
    tab.setVisible(true);
    tab.toFront(true);
    struct OffDesktop {
        juce::Component& c;
        ~OffDesktop() { c.removeFromDesktop(); }
    } offDesktop{tab};
    // As the program's main window does.
    FocusKeeper keeper;
    ASSERT_TRUE(keeper.IsActive());
    // The message loop runs on real time here (the X server's events); the engines' clock keeps
    // pace with it, a step per 10 ms.
    const auto pump = [&](const std::function<bool()>& done) {
        auto last = juce::Time::getMillisecondCounter();
        return ZTest::PumpUntil(
            [&] {
                const auto now = juce::Time::getMillisecondCounter();
                if (now - last >= ZTest::EngineNetworkRig::kStepMs) {
                    last = now;
                    Step();
                }
                return done();
            },
            15000);
    };
    // The selector lays out its list when it is first drawn.
    ASSERT_TRUE(pump([&] { return tab.isShowing() && rangeItem->GetSelector()->GetList() != nullptr; }))
        << "selector at " << rangeItem->GetSelector()->getScreenBounds().toString() << ", showing "
        << rangeItem->GetSelector()->isShowing();
    juce::ComboBox& list = *rangeItem->GetSelector()->GetList();
    TextComponent& field = *labelItem->GetTextEditor();
    const juce::Rectangle<int> screen = juce::Desktop::getInstance().getDisplays().getTotalBounds(true);
    // The items sit where the surface put them, towards the tab's right: the tab is moved left
    // until both are on the display.
    const int right = juce::jmax(list.getScreenBounds().getRight(), field.getScreenBounds().getRight());
    if (right > screen.getRight() - 10)
        tab.setTopLeftPosition(tab.getX() - (right - screen.getRight() + 10), 0);
    ASSERT_TRUE(pump([&] { return screen.contains(list.getScreenBounds()); }));
    // The window holds the X focus once the server has mapped it where it was moved (asking the
    // server which window holds the focus waits for it to carry out what was sent before).
    ASSERT_TRUE(pump([&] {
        if (!tab.getPeer()->isFocused())
            tab.toFront(true);
        return tab.getPeer()->isFocused();
    }));
    for (juce::Component* c : {static_cast<juce::Component*>(&list), static_cast<juce::Component*>(&field)})
        ASSERT_TRUE(screen.contains(c->getScreenBounds()) && c->isShowing())
            << c->getScreenBounds().toString() << " not on " << screen.toString();
    const auto click = [](juce::Point<int> p) {
        return ZTest::RunXTool("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1");
    };

    // The list opens under the pointer; "High" is chosen in it with the mouse.
    ASSERT_EQ(click(list.getScreenBounds().getCentre()), 0);
    ASSERT_TRUE(pump([&] { return list.isPopupActive(); }));
    juce::Component* high = nullptr;
    ASSERT_TRUE(pump([&] {
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents() && !high; ++i) {
            juce::Component* window = juce::Desktop::getInstance().getComponent(i);
            if (window == &tab || !window->isShowing())
                continue;
            // The menu's rows, one child each, in item order.
            if (window->getNumChildComponents() >= 3)
                high = window->getChildComponent(2);
        }
        return high != nullptr;
    }));
    // A menu takes no release in its first 250 ms (that release could be the one that opened it),
    // counted from its creation, before it was found here. Once that is over, the choice is
    // pressed, and released once the menu has heard the press.
    const juce::uint32 found = juce::Time::getMillisecondCounter();
    ASSERT_TRUE(pump([&] { return juce::Time::getMillisecondCounter() > found + 250; }));
    struct MenuPresses : juce::MouseListener {
        juce::ComponentPeer* menu = nullptr;
        int downs = 0;
        void mouseDown(const juce::MouseEvent& e) override { downs += e.eventComponent->getPeer() == menu ? 1 : 0; }
    } presses;
    presses.menu = high->getPeer();
    juce::Desktop::getInstance().addGlobalMouseListener(&presses);
    struct Unlisten {
        juce::MouseListener& l;
        ~Unlisten() { juce::Desktop::getInstance().removeGlobalMouseListener(&l); }
    } unlisten{presses};
    const juce::Point<int> highCentre = high->getScreenBounds().getCentre();
    ASSERT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(highCentre.x) + " " + std::to_string(highCentre.y) +
                              " mousedown 1"),
              0);
    ASSERT_TRUE(pump([&] { return presses.downs > 0; }));
    ASSERT_EQ(ZTest::RunXTool("xdotool mouseup 1"), 0);
    ASSERT_TRUE(pump([&] { return !list.isPopupActive() && Remote(range) == 30; })) << Remote(range);
    // The menu's window goes; asking the server which window holds the focus waits for it to carry
    // out what was sent before, so the window is gone there too and the next click cannot land on
    // it. The press in the menu left the X focus, and the keyboard, where they were.
    const auto otherWindowShows = [&] {
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            if (juce::Component* window = juce::Desktop::getInstance().getComponent(i); window != &tab && window->isShowing())
                return true;
        return false;
    };
    ASSERT_TRUE(pump([&] { return !otherWindowShows(); }));
    EXPECT_TRUE(tab.getPeer()->isFocused()) << "the press in the menu took the X focus";
    EXPECT_TRUE(list.hasKeyboardFocus(false));
    EXPECT_GE(keeper.RefusedRequests(), 1);

    // The menu may go on the pointer's state before the release reaches its window; the pointer
    // moved to the next field tells the program the button is up.
    ASSERT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(field.getScreenBounds().getCentreX()) + " " +
                              std::to_string(field.getScreenBounds().getCentreY())),
              0);
    ASSERT_TRUE(pump([] {
        return !juce::Desktop::getInstance().getMainMouseSource().getCurrentModifiers().isAnyMouseButtonDown();
    }));
    // The next field, clicked: the typing lands there, and Return commits it.
    ASSERT_EQ(click(field.getScreenBounds().getCentre()), 0);
    ASSERT_TRUE(pump([&] { return field.hasKeyboardFocus(false); }));
    ASSERT_EQ(ZTest::RunXTool("xdotool type --delay 20 Brass"), 0);
    EXPECT_TRUE(pump([&] { return field.getText() == "Brass"; }))
        << "typed into '" << field.getText() << "', focus on the list: " << list.hasKeyboardFocus(true);
    ASSERT_EQ(ZTest::RunXTool("xdotool key Return"), 0);
    EXPECT_TRUE(pump([&] { return program.label == "Brass"; })) << program.label;
    EXPECT_FALSE(list.isPopupActive()) << "Return opened the list again";
    EXPECT_EQ(Remote(range), 30);

    // The list opened with a click and closed with Escape keeps the keyboard: the next key moves
    // its choice.
    ASSERT_EQ(click(list.getScreenBounds().getCentre()), 0);
    ASSERT_TRUE(pump([&] { return list.isPopupActive(); }));
    ASSERT_EQ(ZTest::RunXTool("xdotool key Escape"), 0);
    ASSERT_TRUE(pump([&] { return !list.isPopupActive() && list.hasKeyboardFocus(false); }))
        << "focus on the field: " << field.hasKeyboardFocus(false);
    ASSERT_EQ(ZTest::RunXTool("xdotool key Up"), 0);
    EXPECT_TRUE(pump([&] { return Remote(range) == 20; })) << Remote(range);
    if (ZTest::HaveProgram("import")) {
        EXPECT_EQ(ZTest::RunXTool("import -window root edit-focus-after-list.png"), 0);
    }
    list.hidePopup();
}

// The program's odd parameters: lists past what the manager fetches, exactly at it, and an
// array with more indexes than it lists.
constexpr uint16_t kHuge = 20;
constexpr uint16_t kThousand = 21;
constexpr uint16_t kVoices = 22;
constexpr uint16_t kHugeCount = 1500;
constexpr uint16_t kVoiceCount = 1200;

class VoiceNames : public ZVNS::IIndexList_NotificationHandler {
public:
    void GetItemText(CIndexList*, uint16_t index, ZVNS::UTF8String& text) override
    {
        text = ZVNS::UTF8String(("voice" + std::to_string(index)).c_str());
    }
};

class ParamsBadInputTest : public ParamsEditingTest {
protected:
    void AddParameters(CVESKCore& core, Input& in) override
    {
        for (uint16_t i = 0; i < kHugeCount; ++i)
            hugeItems.push_back({ZVNS::UTF8String(("v" + std::to_string(i)).c_str()), i});
        for (uint16_t i = 0; i < 1000; ++i)
            thousandItems.push_back({ZVNS::UTF8String(("w" + std::to_string(i)).c_str()), i});
        huge = core.CreateSelectorItemListFromTexts(kHugeCount, hugeItems.data());
        thousand = core.CreateSelectorItemListFromTexts(1000, thousandItems.data());
        voices = core.CreateIndexList(kVoiceCount, &voiceNames);
        ASSERT_TRUE(huge && thousand && voices);
        ASSERT_NE(in.CreateSelectorParameter(ZVNS::UTF8String("Huge"), kHuge, huge, nullptr, 0, 0, 0), nullptr);
        ASSERT_NE(in.CreateSelectorParameter(ZVNS::UTF8String("Thousand"), kThousand, thousand, nullptr, 0, 0, 0),
                  nullptr);
        ASSERT_NE(in.CreateValueParameter(ZVNS::UTF8String("Voices"), kVoices, voices, 0, 0, 0), nullptr);
    }
    void TearDown() override
    {
        {
            CVESKCoreLock lock(*rig[1].core);
            ZVG::CTrashCanItem::Release(huge);
            ZVG::CTrashCanItem::Release(thousand);
            ZVG::CTrashCanItem::Release(voices);
        }
        ParamsEditingTest::TearDown();
    }

    static juce::StringArray Texts(SelectorComponent& s)
    {
        juce::StringArray out;
        for (int i = 0; i < s.GetItemCount(); ++i)
            out.add(s.GetItemText(i));
        return out;
    }
    static juce::StringArray Texts(juce::ComboBox& box)
    {
        juce::StringArray out;
        for (int i = 0; i < box.getNumItems(); ++i)
            out.add(box.getItemText(i));
        return out;
    }

    // The engine keeps pointers to the tables: they outlive the lists.
    std::vector<ZVNS::SelectorItem> hugeItems, thousandItems;
    VoiceNames voiceNames;
    CSelectorItemList* huge = nullptr;
    CSelectorItemList* thousand = nullptr;
    CIndexList* voices = nullptr;
};

TEST_F(ParamsBadInputTest, ListsTooLongTextsTooLongAndCountsThatWrapStayBounded)
{
    ASSERT_NO_FATAL_FAILURE(OpenInput());
    ASSERT_TRUE(Settle([&] { return Param(kHuge) && Param(kThousand) && Param(kVoices); }));
    const juce::String marker = RemoteListCache::kTooManyItemsText;
    SelectorComponent& hugeSelector = *Param(kHuge)->GetSelector();
    SelectorComponent& thousandSelector = *Param(kThousand)->GetSelector();
    // Fetched item by item: the lists take a while of engine time.
    for (CRemoteListReference* list : {Param(kHuge)->GetResult().selectorList.Get(), Param(kThousand)->GetResult().selectorList.Get()})
        ASSERT_TRUE(Settle([&] { return tab.GetListCache().GetSelectorState(list) == RemoteListCache::kStateComplete; },
                           20000));
    ASSERT_TRUE(Settle([&] { return Texts(hugeSelector).contains(marker); })) << Texts(hugeSelector).size();
    ASSERT_TRUE(Settle([&] { return thousandSelector.GetItemCount() == 1000; }))
        << thousandSelector.GetItemCount();
    juce::ComboBox& indexes = *Param(kVoices)->GetIndexBox();
    ASSERT_TRUE(Settle([&] { return indexes.getItemText(0) == "voice1"; }, 20000)) << indexes.getItemText(0);

    // What each list shows: its items up to the limit, then the marker where the list goes on.
    struct Case {
        const char* what;
        juce::StringArray shown;
        int minCount, maxCount;
        juce::String first, beforeLast, last;
    };
    const Case cases[] = {
        {"a selector of 1500 items", Texts(hugeSelector), 1001, 1003, "v0", "", marker},
        {"a selector of exactly 1000 items", Texts(thousandSelector), 1000, 1000, "w0", "w998", "w999"},
        {"1200 indexes", Texts(indexes), 1002, 1002, "voice1", marker, ParamComponent::kAllIndexText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GE(c.shown.size(), c.minCount);
        EXPECT_LE(c.shown.size(), c.maxCount);
        EXPECT_EQ(c.shown[0], c.first);
        if (c.beforeLast.isNotEmpty()) {
            EXPECT_EQ(c.shown[c.shown.size() - 2], c.beforeLast);
        }
        EXPECT_EQ(c.shown[c.shown.size() - 1], c.last);
        const bool cut = c.last == marker || c.beforeLast == marker;
        EXPECT_EQ(int(std::count(c.shown.begin(), c.shown.end(), marker)), cut ? 1 : 0) << "the marker shows once";
    }
    EXPECT_EQ(indexes.getItemText(999), "voice1000");

    // The markers carry no value: choosing one sends nothing and keeps the index shown.
    hugeSelector.createComponentSnapshot(hugeSelector.getLocalBounds());
    juce::ComboBox* hugeList = nullptr;
    for (juce::Component* c : hugeSelector.getChildren())
        if (auto* box = dynamic_cast<juce::ComboBox*>(c))
            hugeList = box;
    ASSERT_NE(hugeList, nullptr);
    hugeList->setSelectedItemIndex(hugeList->getNumItems() - 1, juce::sendNotificationSync);
    const int markerIndex = Texts(indexes).indexOf(marker);
    EXPECT_FALSE(indexes.isItemEnabled(indexes.getItemId(markerIndex)));
    indexes.setSelectedItemIndex(markerIndex, juce::sendNotificationSync);
    EXPECT_EQ(Param(kVoices)->GetSelectedIndex(), 1);
    for (int i = 0; i < 20; ++i)
        Step();
    EXPECT_TRUE(program.selectors.empty());

    // The program says the huge list changed, with a count of 0: the count wraps, and the list
    // is fetched again no further than before.
    {
        CVESKCoreLock lock(*rig[0].core);
        tab.OnSelectorListChanged(tab.GetControlOutput(), Param(kHuge)->GetResult().selectorList.Get(), 0);
    }
    ASSERT_TRUE(Settle([&] {
        return tab.GetListCache().GetSelectorState(Param(kHuge)->GetResult().selectorList.Get()) ==
               RemoteListCache::kStateComplete;
    }, 20000));
    ASSERT_TRUE(Settle([&] { return Texts(hugeSelector).contains(marker); }));
    EXPECT_LE(hugeSelector.GetItemCount(), 1003);

    // Texts past what one message holds are cut where typed, at a character boundary, and what
    // is sent arrives whole.
    TextComponent& text = *Param(kLabel)->GetTextEditor();
    text.setText({}, juce::dontSendNotification);
    text.insertTextAtCaret(juce::String::repeatedString("x", 1500));
    EXPECT_EQ(text.getText().length(), ParamComponent::kMaxTextBytes);
    text.setText({}, juce::dontSendNotification);
    const juce::String wide = juce::String::repeatedString(juce::CharPointer_UTF8("\xe6\x97\xa5"), 400);
    text.insertTextAtCaret(wide);
    EXPECT_EQ(text.getText().length(), ParamComponent::kMaxTextBytes / 3);
    text.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_TRUE(Settle([&] { return !program.texts.empty(); }));
    EXPECT_EQ(program.label, text.getText().toStdString());
}

// A selector whose values are small counts (4, 8, ... 32): several of the values are also indexes
// of the list, so the list's texts must be asked and kept by index, never looked up by value.
constexpr uint16_t kPorts = 23;
constexpr uint16_t kPortStep = 4;
constexpr uint16_t kPortChoices = 8;

class ParamsCountListTest : public ParamsEditingTest {
protected:
    void AddParameters(CVESKCore& core, Input& in) override
    {
        for (uint16_t i = 0; i < kPortChoices; ++i)
            countTexts.push_back(std::to_string((i + 1) * kPortStep));
        for (uint16_t i = 0; i < kPortChoices; ++i)
            countItems.push_back({ZVNS::UTF8String(countTexts[i].c_str()), uint16_t((i + 1) * kPortStep)});
        counts = core.CreateSelectorItemListFromTexts(kPortChoices, countItems.data());
        ASSERT_NE(counts, nullptr);
        ports = in.CreateSelectorParameter(ZVNS::UTF8String("Number of ports"), kPorts, counts, nullptr, 0, 0, 0);
        ASSERT_NE(ports, nullptr);
        ports->SetValue(0, kPortStep);
    }
    void TearDown() override
    {
        {
            CVESKCoreLock lock(*rig[1].core);
            ZVG::CTrashCanItem::Release(counts);
        }
        ParamsEditingTest::TearDown();
    }

    // The engine keeps pointers to the table: it outlives the list.
    std::vector<std::string> countTexts;
    std::vector<ZVNS::SelectorItem> countItems;
    CSelectorItemList* counts = nullptr;
    CParameter* ports = nullptr;
};

TEST_F(ParamsCountListTest, ACountListShowsEveryCountInOrderAndChoicesSendTheChosenCount)
{
    ASSERT_NO_FATAL_FAILURE(OpenInput());
    ASSERT_TRUE(Settle([&] { return Param(kPorts) != nullptr; }));
    ParamComponent& item = *Param(kPorts);
    SelectorComponent& selector = *item.GetSelector();
    ASSERT_TRUE(Settle([&] {
        return tab.GetListCache().GetSelectorState(item.GetResult().selectorList.Get()) == RemoteListCache::kStateComplete &&
               selector.GetItemCount() == kPortChoices;
    }, 5000)) << selector.GetItemCount();
    ASSERT_TRUE(Settle([&] { return selector.GetCurrentIdentifier() == kPortStep; }))
        << selector.GetCurrentIdentifier();

    // Each item in list order, with its own value: none is replaced by the item whose value
    // equals its index (index 4 holds 20, not the 4 of index 0).
    juce::StringArray shown, expected;
    std::vector<int> identifiers, values;
    for (int i = 0; i < selector.GetItemCount(); ++i) {
        shown.add(selector.GetItemText(i));
        identifiers.push_back(selector.GetItemIdentifier(i));
    }
    for (uint16_t i = 0; i < kPortChoices; ++i) {
        expected.add(juce::String((i + 1) * kPortStep));
        values.push_back((i + 1) * kPortStep);
    }
    EXPECT_EQ(shown.joinIntoString("|"), expected.joinIntoString("|"));
    EXPECT_EQ(identifiers, values);

    // The list shows the program's count selected, and the user's choices send the counts chosen.
    selector.createComponentSnapshot(selector.getLocalBounds());
    juce::ComboBox* choices = selector.GetList();
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(choices->getSelectedItemIndex(), 0);
    for (const int index : {4, 1, 0}) {
        SCOPED_TRACE(index);
        choices->setSelectedItemIndex(index, juce::sendNotificationSync);
        const uint16_t count = uint16_t((index + 1) * kPortStep);
        EXPECT_TRUE(Settle([&] { return Remote(ports) == count; })) << Remote(ports);
        EXPECT_TRUE(Settle([&] { return selector.GetCurrentIdentifier() == count; }));
    }
    EXPECT_EQ(program.selectors, std::vector<uint16_t>({20, 8, 4}));
}

} // namespace
