// The Edit tab end to end against a program on another computer. Two computers joined by
// Ethernet, each a network namespace with its own ZVVNM; a program with an engine of its own runs
// on the second and offers a device whose input has a numeric, a list and a text parameter. On
// the first, ZelvorManager runs under a private Xvfb: with the real pointer and keyboard the user
// opens the program's device and input in the Edit tab, drags the numeric bar, picks another list
// item and types a text. Each change reaches the program over the network, and what the program
// then reports (its own text for the number, and values it sets itself) shows in the tab. The
// program's state file tells what the window shows; a screenshot is kept in the build folder.
// Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"
#include "engine/messages/AppMessage.h"
#include "MIDINodePair.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/tabs/edit/ParamsComponent.h"
#include "ManagerE2E.h"

namespace {

using namespace ZE2E;
using ZManagerE2E::BoundsOf;
using ZManagerE2E::ClickOnScreenPart;
using ZManagerE2E::FindLine;
using ZManagerE2E::Subtree;

constexpr int kWaitMs = 60000;
// How long one try of a gesture may take to reach the program before the user tries again.
constexpr int kGestureMs = 8000;
constexpr int kGestureAttempts = 4;

constexpr uint16_t kProgramMinor = 0x43;
constexpr uint32_t kProgramSerial = 0xED17;
constexpr uint16_t kLevel = 0x51;
constexpr uint16_t kRange = 0x52;
constexpr uint16_t kLabel = 0x53;
constexpr uint16_t kInitialLevel = 1234;

const ZVNS::SelectorItem kRanges[] = {{ZVNS::UTF8String("Low"), 10},
                                      {ZVNS::UTF8String("Mid"), 20},
                                      {ZVNS::UTF8String("High"), 30}};

std::string Text(const ZVNS::UTF8String& t) { return t.GetText() ? std::string(t.GetText(), t.GetLength()) : ""; }
// The text the program reports with a level: its own wording, so that the tab showing it proves
// the value came back from the program.
std::string LevelText(uint16_t v) { return "lvl " + std::to_string(v); }

// The program: it takes what the user sends, keeps it, and reports its values after a change
// (the engine's sweep) or when asked. Its handlers run on engine threads under the core lock.
class Program : public ZVNS::IInput_ParameterNotificationHandler {
public:
    ~Program() override { Close(); }

    // The engine inside the namespace (its threads and socket stay there), connected to the node,
    // with the device and its parameters. Empty on success, else why not.
    std::string Open(const std::string& ns, uint16_t port)
    {
        // The device and its parameters exist before the engine connects, so that its first
        // declaration already carries the explorable input.
        std::string made;
        const bool entered = ZTest::CNetnsPair::RunIn(ns, [&] {
            core = CTCPIPVESKCore::Create(port);
            if (!core)
                return;
            made = MakeDevice();
            core->Connect();
        });
        if (!entered)
            return "cannot enter " + ns;
        if (!core)
            return "the program's engine did not start";
        if (!made.empty())
            return made;
        const bool up = WaitUntil(
            [&] {
                CVESKCoreLock lock(*core);
                return core->GetConnectionState() == kConnectionEstablished;
            },
            kMIDIEngineConnectMs, 20);
        return up ? std::string() : "the program did not connect to its node";
    }
    std::string MakeDevice()
    {
        device = core->CreateLocalDevice(kProgramMinor, kProgramSerial, kIdentityPolicyFixed, false, 0,
                                         ZVNS::UTF8String("E2E Synth"));
        ranges = core->CreateSelectorItemListFromTexts(3, kRanges);
        if (!device || !ranges)
            return "the program's device was not made";
        CVESKCoreLock lock(*core);
        input = device->CreateInput(ParamsComponent::kExplorable, ZVNS::UTF8String("Voice"), ZVNS::SectionID());
        if (!input)
            return "the program's input was not made";
        input->AddParameterNotificationHandler(this);
        level = input->CreateValueParameter(ZVNS::UTF8String("Level"), kLevel, nullptr, 0, 0, 0);
        range = input->CreateSelectorParameter(ZVNS::UTF8String("Range"), kRange, ranges, nullptr, 0, 0, 0);
        label = input->CreateKind4Parameter(ZVNS::UTF8String("Label"), kLabel, nullptr, 0, 0, 0);
        if (!level || !range || !label)
            return "the program's parameters were not made";
        level->SetValue(0, kInitialLevel);
        range->SetValue(0, 20);
        return {};
    }
    void Close()
    {
        if (!core)
            return;
        {
            CVESKCoreLock lock(*core);
            if (input)
                input->RemoveParameterNotificationHandler(this);
            ZVG::CTrashCanItem::Release(ranges);
        }
        core->Destroy();
        core = nullptr;
    }

    ZVNS::DeviceID Device()
    {
        CVESKCoreLock lock(*core);
        return device->GetID();
    }
    uint16_t InputIndex()
    {
        CVESKCoreLock lock(*core);
        return input->GetIndex();
    }
    uint16_t Value(CParameter* p)
    {
        CVESKCoreLock lock(*core);
        return p->GetValue(0);
    }
    std::string Label()
    {
        CVESKCoreLock lock(*core);
        return labelText;
    }
    size_t TextsReceived()
    {
        CVESKCoreLock lock(*core);
        return texts.size();
    }
    // A change the program makes itself, as another controller of it would.
    void Set(CParameter* p, uint16_t value)
    {
        CVESKCoreLock lock(*core);
        p->SetValue(0, value);
    }
    void SetLabel(const std::string& text)
    {
        CVESKCoreLock lock(*core);
        labelText = text;
        // The outcome shows in what the test checks next.
        (void)label->SendKind4Value(0, ZVNS::UTF8String(text.c_str()), 0);
    }

    void OnParameterValueChanged(CParameter* p, uint16_t item) override
    {
        switch (p->GetParameterKind()) {
        case CParameter::kKindValue: {
            ZVNS::Value v;
            v.word0 = p->GetValue(item);
            // The outcome shows in what the test checks next.
            (void)p->SendValue(item, v, ZVNS::UTF8String(LevelText(v.word0).c_str()), 0);
            break;
        }
        case CParameter::kKindSelector:
            // The outcome shows in what the test checks next.
            (void)p->SendSelectorValue(item, p->GetValue(item), 0);
            break;
        default:
            // The outcome shows in what the test checks next.
            (void)p->SendKind4Value(item, ZVNS::UTF8String(labelText.c_str()), 0);
            break;
        }
    }
    void OnParameterModifier(CParameter* p, uint16_t value, BaseAppMessage*) override { p->SetValue(0, value); }
    void OnParameterSelector(CParameter* p, uint16_t value, const ZVNS::UTF8String*, BaseAppMessage*) override
    {
        p->SetValue(0, value);
    }
    void OnParameterText(CParameter* p, BaseAppMessage* message) override
    {
        if (auto* m = dynamic_cast<AppTextMessage*>(message))
            labelText = Text(m->text);
        texts.push_back(labelText);
        // The outcome shows in what the test checks next.
        (void)p->SendKind4Value(0, ZVNS::UTF8String(labelText.c_str()), 0);
    }

    CTCPIPVESKCore* core = nullptr;
    CLocalDevice* device = nullptr;
    CSelectorItemList* ranges = nullptr;
    Input* input = nullptr;
    CParameter* level = nullptr;
    CParameter* range = nullptr;
    CParameter* label = nullptr;

private:
    std::string labelText = "Init";
    std::vector<std::string> texts;
};

juce::String Id(const std::string& id) { return "id=\"" + juce::String(id) + "\""; }
juce::StringArray ParamItem(uint16_t number)
{
    return {"ParamComponent", "id=\"param|", "|" + juce::String(number) + "\""};
}

class EditRemoteProgramNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        const std::string skip = ZManagerE2E::NetnsSkipReason(net);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        const std::string why = pair.Start(net.nsA, net.ifA, net.nsB, net.ifB);
        ASSERT_TRUE(why.empty()) << why << pair.Logs();
        state = juce::File(pair.nodes[0].root).getChildFile("manager-state.txt");
        home = juce::File(pair.nodes[0].root).getChildFile("home");
        home.createDirectory();
        // The automatic help pages and tips would cover the items the pointer goes for.
        ASSERT_TRUE(ZManagerE2E::QuietHelp(home));
    }
    void TearDown() override
    {
        manager.Kill();
        program.Close();
        pair.Stop();
    }

    juce::String Dump() const { return state.loadFileAsString(); }
    juce::String ManagerLog() const { return juce::File(managerLog).loadFileAsString().getLastCharacters(4000); }
    // Waits for a showing line with the texts; empty when none comes.
    juce::String Showing(const juce::StringArray& texts, int ms = kWaitMs)
    {
        juce::StringArray all = texts;
        all.add("showing=1");
        juce::String line;
        WaitUntil(
            [&] {
                line = FindLine(Dump(), all);
                return line.isNotEmpty();
            },
            ms, 100);
        return line;
    }
    // The showing widget line with the texts inside the parameter's item; empty when none.
    juce::String Widget(uint16_t parameter, const juce::StringArray& texts)
    {
        juce::StringArray all = texts;
        all.add("showing=1");
        return FindLine(Subtree(Dump(), ParamItem(parameter)), all);
    }
    bool WaitWidget(uint16_t parameter, const juce::StringArray& texts, int ms = kWaitMs)
    {
        return WaitUntil([&] { return Widget(parameter, texts).isNotEmpty(); }, ms, 100);
    }

    // Opens the program's device and its input with the pointer unless its three parameters
    // already show. A click lost under load is made again, from the device down: clicking the
    // input once more would close it while its parameters are still on their way.
    bool OpenInput()
    {
        const std::string device = program.Device().ToString();
        const std::string input = device + "|in" + std::to_string(program.InputIndex());
        auto listed = [&] {
            const juce::String dump = Dump();
            for (uint16_t p : {kLevel, kRange, kLabel}) {
                juce::StringArray item = ParamItem(p);
                item.add("showing=1");
                if (FindLine(dump, item).isEmpty())
                    return false;
            }
            return true;
        };
        for (int attempt = 0; attempt < kGestureAttempts; ++attempt) {
            if (WaitUntil(listed, 2000, 100))
                return true;
            const juce::String deviceItem = Showing({"DeviceComponent", Id(device)}, kWaitMs / kGestureAttempts);
            if (deviceItem.isEmpty())
                continue;
            ClickOnScreenPart(deviceItem);
            const juce::String inputItem = Showing({"InputComponent", Id(input)}, kOpenMs);
            if (inputItem.isEmpty())
                continue;
            ClickOnScreenPart(inputItem);
            if (WaitUntil(listed, kOpenMs, 100))
                return true;
        }
        return listed();
    }
    // How long an opened item may take to show what it holds: a query over both nodes.
    static constexpr int kOpenMs = 20000;

    ZTest::CNetnsPair net{"zvep-"};
    CMIDINodePair pair;
    Program program;
    CNodeProcess manager;
    std::string managerLog;
    juce::File state, home;
};

TEST_F(EditRemoteProgramNetns, NumericListAndTextParametersOfAProgramElsewhereChangeAndReadBack)
{
    const CMIDINode& a = pair.nodes[0];
    const CMIDINode& b = pair.nodes[1];
    {
        const std::string why = program.Open(b.ns, b.tcpPort);
        ASSERT_TRUE(why.empty()) << why << pair.Logs();
    }
    managerLog = a.root + "/manager.log";
    const std::string why = manager.StartProgram(
        a.ns, "nodea", a.root, managerLog, ZELVOR_MANAGER_PATH, {}, false,
        {"DISPLAY=" + ZTest::DisplayName(), "HOME=" + home.getFullPathName().toStdString(),
         "ZELVOR_MANAGER_STATE_FILE=" + state.getFullPathName().toStdString()});
    ASSERT_TRUE(why.empty()) << why;

    const juce::String tab = Showing({"text=\"Edit\""});
    ASSERT_TRUE(tab.isNotEmpty()) << Dump() << ManagerLog();
    ClickOnScreenPart(tab);
    ASSERT_TRUE(OpenInput()) << Dump() << ManagerLog() << pair.Logs();

    // What the program holds, read over the network when the input opened.
    const juce::StringArray bar = {"ModifierComponent::MySlider2"};
    EXPECT_TRUE(WaitWidget(kLevel, {bar[0], "value=" + juce::String(kInitialLevel) + " ",
                                    "text=\"" + juce::String(LevelText(kInitialLevel)) + "\""}))
        << Subtree(Dump(), ParamItem(kLevel));
    EXPECT_TRUE(WaitWidget(kRange, {"juce::Label", "text=\"Mid\""})) << Subtree(Dump(), ParamItem(kRange));
    EXPECT_TRUE(WaitWidget(kLabel, {"TextComponent", "text=\"Init\""})) << Subtree(Dump(), ParamItem(kLabel));

    // The number: the bar dragged from its middle to a quarter of its length. The program takes
    // the value the pointer gave, and the bar shows the program's own text for it.
    uint16_t dragged = kInitialLevel;
    for (int attempt = 0; attempt < kGestureAttempts && dragged == kInitialLevel; ++attempt) {
        ASSERT_TRUE(OpenInput()) << Dump();
        const auto r = BoundsOf(Widget(kLevel, bar));
        if (r.isEmpty())
            continue;
        const int y = r.getCentreY();
        const int to = r.getX() + r.getWidth() / 4;
        EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(r.getCentreX()) + " " + std::to_string(y) +
                                  " sleep 0.3 mousedown 1 sleep 0.2 mousemove " + std::to_string(to + 2) + " " +
                                  std::to_string(y) + " sleep 0.2 mousemove " + std::to_string(to) + " " +
                                  std::to_string(y) + " sleep 0.3 mouseup 1"),
                  0);
        WaitUntil([&] { return program.Value(program.level) != kInitialLevel; }, kGestureMs, 100);
        dragged = program.Value(program.level);
    }
    ASSERT_NE(dragged, kInitialLevel) << "the drag never reached the program\n" << Subtree(Dump(), ParamItem(kLevel));
    // A quarter of the raw range, give or take the thumb's margins and a pixel of the pointer.
    EXPECT_GT(dragged, 8000);
    EXPECT_LT(dragged, 24000);
    EXPECT_TRUE(WaitWidget(kLevel, {bar[0], "value=" + juce::String(dragged) + " ",
                                    "text=\"" + juce::String(LevelText(dragged)) + "\""}))
        << dragged << "\n"
        << Subtree(Dump(), ParamItem(kLevel));

    // The list: it takes the focus with a click (its menu closed again), then one key down picks
    // the next item. The list is laid out again when the program reports, which may take the
    // focus: the user then clicks it again.
    for (int attempt = 0; attempt < kGestureAttempts && program.Value(program.range) != 30; ++attempt) {
        ASSERT_TRUE(OpenInput()) << Dump();
        const juce::String list = Widget(kRange, {"juce::ComboBox", "items=\"Low|Mid|High\""});
        if (list.isEmpty())
            continue;
        ClickOnScreenPart(list);
        EXPECT_EQ(ZTest::RunXTool("xdotool sleep 0.8 key Escape sleep 0.5 key Down"), 0);
        WaitUntil([&] { return program.Value(program.range) == 30; }, kGestureMs, 100);
    }
    ASSERT_EQ(program.Value(program.range), 30) << Subtree(Dump(), ParamItem(kRange));
    EXPECT_TRUE(WaitWidget(kRange, {"juce::Label", "text=\"High\""})) << Subtree(Dump(), ParamItem(kRange));

    // The text: clicked, replaced and committed with Return.
    const std::string typed = "Brass pad";
    for (int attempt = 0; attempt < kGestureAttempts && program.Label() != typed; ++attempt) {
        ASSERT_TRUE(OpenInput()) << Dump();
        const juce::String field = Widget(kLabel, {"TextComponent"});
        if (field.isEmpty())
            continue;
        // Click, select all and type in one go, Return right after: the field loses the focus
        // when an item is laid out again, and keys that came after that would go elsewhere.
        // "type" takes every word after it as text, so Return needs a command of its own.
        // Near the field's left end: a long field may run under the side bar.
        const auto r = BoundsOf(field);
        const juce::Point<int> at(r.getX() + std::min(40, r.getWidth() / 2), r.getCentreY());
        EXPECT_EQ(ZTest::RunXTool("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) +
                                  " sleep 0.3 click 1 sleep 0.3 key ctrl+a type '" + typed + "'"),
                  0);
        EXPECT_EQ(ZTest::RunXTool("xdotool key Return"), 0);
        WaitUntil([&] { return program.Label() == typed; }, kGestureMs, 100);
    }
    ASSERT_EQ(program.Label(), typed) << Subtree(Dump(), ParamItem(kLabel));
    EXPECT_GE(program.TextsReceived(), 1u);
    EXPECT_TRUE(WaitWidget(kLabel, {"TextComponent", "text=\"" + juce::String(typed) + "\""}))
        << Subtree(Dump(), ParamItem(kLabel));
    ZManagerE2E::Screenshot("edit-remote-program.png");

    // Values the program sets itself come back to the tab, each in its own editor.
    program.Set(program.level, 4321);
    program.Set(program.range, 10);
    program.SetLabel("Strings");
    EXPECT_TRUE(WaitWidget(kLevel, {bar[0], "value=4321 ", "text=\"" + juce::String(LevelText(4321)) + "\""}))
        << Subtree(Dump(), ParamItem(kLevel));
    EXPECT_TRUE(WaitWidget(kRange, {"juce::Label", "text=\"Low\""})) << Subtree(Dump(), ParamItem(kRange));
    EXPECT_TRUE(WaitWidget(kLabel, {"TextComponent", "text=\"Strings\""})) << Subtree(Dump(), ParamItem(kLabel));
}

} // namespace
