// Parameters between two engines on the fake network manager: engine 0 sends modifier, selector
// and text messages from an output, engine 1's input routes them to its parameters. Relative
// steps, normalised selectors, stored values and the sweep that reports them, values sent back
// upstream with their flags and texts, the learn announcement and the information lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParameterTestSupport.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Parameter.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "protocol/wire/MessagesAPP.h"

using ZTest::ControllerLog;
using ZTest::InputLog;
using ZTest::OutputRecorder;
using ZTest::ParameterLog;
using ZTest::SentSignal;

namespace {

// Parameter numbers of the four parameters made in SetUp, in creation order 5, 6, 7, 8; the
// chain-order and lookup tests rely on that order.
constexpr uint16_t kValueNumber = 5;
constexpr uint16_t kSelectorNumber = 6;
constexpr uint16_t kTextNumber = 7;
constexpr uint16_t kArrayNumber = 8;
// Length of the array parameter's index list; its items are numbered 1 to 3 in the sweep and
// refresh tests, so kArrayItems + 1 (4) is the first item past the list.
constexpr uint16_t kArrayItems = 3;

// Item names of the array parameter, asked on demand.
class ItemNames : public ZVNS::IIndexList_NotificationHandler {
public:
    // Asked by the index list for each index it needs a name for, counting from 0: index 2 yields
    // "item2", which the list-text test expects.
    void GetItemText(CIndexList*, uint16_t index, ZVNS::UTF8String& text) override
    {
        text = "item";
        text.AppendDecimal(index);
    }
};

// Fixed selector table whose values 10, 20, 30 differ from the item indices 0, 1, 2, so the
// selector tests can tell an index from a value.
const ZVNS::SelectorItem kLevels[] = {{ZVNS::UTF8String("Low"), 10}, {ZVNS::UTF8String("Mid"), 20},
                                      {ZVNS::UTF8String("High"), 30}};

// Engine 1 holds one input with four parameters and two lists, and engine 0 holds an output
// connected to that input; what the output sends reaches the input only after rig.Pump().
class ParameterTest : public ZTest::TwoEnginePorts {
protected:
    void SetUp() override
    {
        TwoEnginePorts::SetUp();
        input = NewInput(0);
        ASSERT_NE(input, nullptr);
        // Parameter notifications go to log and the rest go to general, so a test can tell whether
        // a parameter took a message by which of the two recorded it.
        input->AddParameterNotificationHandler(&log);
        input->AddNotificationHandler(&general);
        // The lists are made on engine 1, the input's engine, before the parameters that refer to
        // them.
        levels = Core(1).CreateSelectorItemListFromTexts(3, kLevels);
        items = Core(1).CreateIndexList(kArrayItems, &names);
        ASSERT_NE(levels, nullptr);
        ASSERT_NE(items, nullptr);
        // The three trailing numbers are attributes that AnswerInfo reports later, e.g. this
        // parameter's 3 comes back as attributes[2] and the selector's 4 as attributes[0].
        value = input->CreateValueParameter(ZVNS::UTF8String("Level"), kValueNumber, nullptr, 1, 2, 3);
        // A selector parameter needs its item list; SetUp passes levels, and the creation test
        // shows that passing none yields nullptr.
        selector = input->CreateSelectorParameter(ZVNS::UTF8String("Range"), kSelectorNumber, levels, nullptr, 4, 5, 6);
        // The kind of this parameter is reported as CParameter::kKindText by the lookup and
        // information tests.
        text = input->CreateKind4Parameter(ZVNS::UTF8String("Label"), kTextNumber, nullptr, 7, 8, 9);
        // Passing the index list makes this a list parameter with one value for each of the
        // kArrayItems items.
        array = input->CreateValueParameter(ZVNS::UTF8String("Gain"), kArrayNumber, items, 0, 0, 0);
        ASSERT_TRUE(value && selector && text && array);
        output = NewOutput(0);
        ASSERT_NE(output, nullptr);
        output->AddNotificationHandler(&outputLog);
        // The output's handler is attached before connecting, so nothing the connection reports is
        // missed.
        Connect(output, input);
    }
    void TearDown() override
    {
        // The application's references on its lists.
        ZVG::CTrashCanItem::Release(levels);
        // Only the fixture's own references are dropped here; inputs and parameters end with the
        // engine, as the last tests describe.
        ZVG::CTrashCanItem::Release(items);
    }

    // A message from engine 0's output, delivered.
    void SendModifier(uint16_t number, uint16_t item, uint16_t v, uint32_t type)
    {
        // word0 carries the raw 16-bit number; for relative types it is read as a signed step,
        // e.g. uint16_t(-10) is 0xFFF6.
        ZVNS::Value val;
        val.word0 = v;
        AppModifierMessage* m = Core(0).CreateModifierMessage(number, item, val, type);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(output->SendAppMessage(m, true), kResultOK);
        // Each helper drops its own reference once the message is sent, then pumps, so the input's
        // handlers have run before the helper returns.
        m->Release();
        rig.Pump();
    }
    void SendSelector(uint16_t item, uint16_t v, uint32_t type, bool normalised = false)
    {
        // Every selector message targets kSelectorNumber; v is a value when absolute, a step in
        // items when relative, and a fraction of the list when normalised.
        AppSelectorMessage* m = Core(0).CreateSelectorMessage(kSelectorNumber, item, v, type);
        ASSERT_NE(m, nullptr);
        // Normalised: v is read as a share of 0x10000, so 0x8000 on a three-item list is item 1.
        if (normalised)
            m->words[AppControlWords::kFlags] |= AppControlWords::kFlagNormalised;
        EXPECT_EQ(output->SendAppMessage(m, true), kResultOK);
        m->Release();
        rig.Pump();
    }
    void SendText(uint16_t number, uint16_t item, const char* t)
    {
        AppTextMessage* m = AppTextMessage::Create(&Core(0));
        ASSERT_NE(m, nullptr);
        m->words[AppControlWords::kNumber] = number;
        // Only a nonzero item sets kFlagItem and the item word; with 0, the message names the
        // parameter alone.
        if (item) {
            m->words[AppControlWords::kFlags] |= AppControlWords::kFlagItem;
            m->words[AppControlWords::kItem] = item;
        }
        m->text = t;
        EXPECT_EQ(output->SendAppMessage(m, true), kResultOK);
        m->Release();
        rig.Pump();
    }
    // Lets the worker's device sweep run.
    void Sweep() { rig.Advance(2 * CVESKCore::kSweepPeriodMs + 10); }

    Input* input = nullptr;
    Output* output = nullptr;
    CParameter* value = nullptr;
    CParameter* selector = nullptr;
    CParameter* text = nullptr;
    CParameter* array = nullptr;
    CSelectorItemList* levels = nullptr;
    CIndexList* items = nullptr;
    // Must outlive items, which calls it for names; as a member it is destroyed after TearDown has
    // released the list.
    ItemNames names;
    // Records the parameter callbacks; Only(kind) filters them, and ChangedItems() lists the items
    // the sweep reported.
    ParameterLog log;
    InputLog general;
    OutputRecorder outputLog;
};

TEST_F(ParameterTest, CreationNumbersClassBitsAndChainOrder)
{
    // The mask keeps other flag bits out of the comparison; all three class bits are set once a
    // parameter of each kind exists.
    EXPECT_EQ(input->GetFlags() & (Input::kClassValueParameter | Input::kClassSelectorParameter |
                                   Input::kClassKind4Parameter),
              Input::kClassValueParameter | Input::kClassSelectorParameter | Input::kClassKind4Parameter);
    std::vector<uint16_t> ids;
    // The chain is walked from the input's head through GetNext, and it follows creation order.
    for (CParameter* p = input->GetParameters(); p; p = p->GetNext())
        ids.push_back(p->GetId());
    EXPECT_EQ(ids, (std::vector<uint16_t>{kValueNumber, kSelectorNumber, kTextNumber, kArrayNumber}));
    EXPECT_EQ(array->GetItemCount(), kArrayItems);
    // A parameter without a list has an item count of 0.
    EXPECT_EQ(value->GetItemCount(), 0);
    // A selector parameter without a selector list is refused.
    EXPECT_EQ(input->CreateSelectorParameter(ZVNS::UTF8String("none"), 9, nullptr, nullptr, 0, 0, 0), nullptr);

    // Default parameters take their numbers from 0x8000 on, and again after a removal.
    CParameter* d1 = input->CreateDefaultParameter(ZVNS::UTF8String("d1"), 3);
    CParameter* d2 = input->CreateDefaultParameter(ZVNS::UTF8String("d2"), 3);
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(d1->GetId(), Input::kFirstAutomaticParameter);
    EXPECT_EQ(d2->GetId(), Input::kFirstAutomaticParameter + 1);
    ParameterInfoAnswer info;
    // A default parameter answers as a text-kind parameter whose first attribute is the number
    // given at creation (3) and whose second is 1024.
    d1->AnswerInfo(info);
    EXPECT_EQ(info.attributes[0], 3);
    EXPECT_EQ(info.attributes[1], 1024);
    EXPECT_EQ(info.identity.kind, CParameter::kKindText);
    // After removing every parameter, automatic numbering starts over, so d3 gets the first
    // automatic number again.
    input->RemoveAllParameters();
    EXPECT_EQ(input->GetParameters(), nullptr);
    CParameter* d3 = input->CreateDefaultParameter(ZVNS::UTF8String("d3"), 0);
    ASSERT_NE(d3, nullptr);
    EXPECT_EQ(d3->GetId(), Input::kFirstAutomaticParameter);
}

TEST_F(ParameterTest, RelativeStepsClampOrWrapAndLeaveTheStoredValue)
{
    // step is signed; it is sent as its 16-bit pattern, and the type decides whether that pattern
    // is a step or a plain value.
    struct Case {
        uint16_t stored;
        int16_t step;
        uint32_t type;
        uint16_t expected;
    };
    // Wrap does not carry the remainder: 5 - 10 goes below 0 and lands on the other end, 0xFFFF,
    // not 0xFFFB, while 100 - 100 reaches 0 exactly and stays there; clamp stops at 0 or 0xFFFF.
    const std::vector<Case> cases = {
        {5, -10, CVESKCore::kAppValueTypeClamp, 0},
        {5, -10, CVESKCore::kAppValueTypeWrap, 0xFFFF},
        {0xFFF8, 10, CVESKCore::kAppValueTypeClamp, 0xFFFF},
        {0xFFF8, 10, CVESKCore::kAppValueTypeWrap, 0},
        {100, 3, CVESKCore::kAppValueTypeClamp, 103},
        {100, -100, CVESKCore::kAppValueTypeWrap, 0},
        {0, -32768, CVESKCore::kAppValueTypeClamp, 0},
        {0xFFFF, 0, CVESKCore::kAppValueTypeWrap, 0xFFFF},
        {100, -2, 0, 0xFFFE}, // absolute: the value as it is
    };
    for (const Case& c : cases) {
        // The stored value is the base the relative step starts from.
        value->SetValue(0, c.stored);
        // The log is cleared so each case sees only its own modifier.
        log.entries.clear();
        SendModifier(kValueNumber, 0, uint16_t(c.step), c.type);
        const auto modifiers = log.Only("modifier");
        ASSERT_EQ(modifiers.size(), 1u) << c.stored << " " << c.step;
        EXPECT_EQ(modifiers[0].parameter, value);
        EXPECT_EQ(modifiers[0].value, c.expected) << c.stored << " " << c.step << " type " << c.type;
        EXPECT_EQ(value->GetValue(0), c.stored) << "the application decides whether to take the value";
    }
    EXPECT_TRUE(general.Only("message").empty()) << "messages a parameter takes skip the general handlers";
}

TEST_F(ParameterTest, ListItemsAndTheWholeListOnRelativeChanges)
{
    // The array's items are numbered 1 to 3, so item 0 is not used here.
    array->SetValue(1, 100);
    array->SetValue(2, 200);
    array->SetValue(3, 300);

    // Item 2 holds 200, and a clamped step of 5 reports 205.
    SendModifier(kArrayNumber, 2, 5, CVESKCore::kAppValueTypeClamp);
    // An absolute value for every item is passed on as it is (7).
    SendModifier(kArrayNumber, CParameter::kAnyItem, 7, 0);
    // A relative change of "every item" has no current value to step from: rejected.
    SendModifier(kArrayNumber, CParameter::kAnyItem, 5, CVESKCore::kAppValueTypeClamp);
    // Wrap is refused for every item just as clamp is.
    SendModifier(kArrayNumber, CParameter::kAnyItem, 5, CVESKCore::kAppValueTypeWrap);
    const auto modifiers = log.Only("modifier");
    ASSERT_EQ(modifiers.size(), 2u);
    EXPECT_EQ(modifiers[0].value, 205u);
    EXPECT_EQ(modifiers[1].value, 7u);
    // The refused relative messages do not fall through to the general handlers either.
    EXPECT_TRUE(general.Only("message").empty());

    // An item past the list matches no parameter: the general handlers get it.
    SendModifier(kArrayNumber, kArrayItems + 1, 1, 0);
    EXPECT_EQ(log.Only("modifier").size(), 2u);
    EXPECT_EQ(general.Only("message").size(), 1u);
    // So does a number no parameter has, and a modifier for the selector's number.
    SendModifier(99, 0, 1, 0);
    // A modifier to the selector's number matches no parameter, because a selector takes selector
    // messages only.
    SendModifier(kSelectorNumber, 0, 1, 0);
    EXPECT_EQ(general.Only("message").size(), 3u);
    EXPECT_TRUE(log.Only("selector").empty());
}

TEST_F(ParameterTest, SelectorsNormalisedAbsoluteAndStepping)
{
    struct Case {
        uint16_t stored;
        uint16_t v;
        uint32_t type;
        bool normalised;
        bool found;
        uint16_t value;
        const char* text;
    };
    // 0xFFFF x 3 / 65536 = 2.99, giving item 2. Relative steps move by items: from High (index 2),
    // +1 clamps at High and wraps to Low; from Low, -5 clamps at Low and wraps to High. From 25,
    // no item's value, there is no item to step from.
    const std::vector<Case> cases = {
        {10, 0x8000, 0, true, true, 20, "Mid"}, // 0x8000 x 3 / 65536 = item 1
        {10, 0xFFFF, 0, true, true, 30, "High"},
        {10, 0, 0, true, true, 10, "Low"},
        {10, 30, 0, false, true, 30, "High"}, // absolute: the item holding the value
        {10, 2, 0, false, false, 2, ""},      // an index, not a value: no item holds it
        {30, 1, CVESKCore::kAppValueTypeClamp, false, true, 30, "High"},
        {30, 1, CVESKCore::kAppValueTypeWrap, false, true, 10, "Low"},
        {10, uint16_t(-5), CVESKCore::kAppValueTypeClamp, false, true, 10, "Low"},
        {10, uint16_t(-5), CVESKCore::kAppValueTypeWrap, false, true, 30, "High"},
        {20, 1, CVESKCore::kAppValueTypeClamp, false, true, 30, "High"},
        {25, 1, CVESKCore::kAppValueTypeClamp, false, false, 1, ""}, // the stored value is no item's
    };
    for (const Case& c : cases) {
        // The stored value picks the item that relative steps start from.
        selector->SetValue(0, c.stored);
        log.entries.clear();
        SendSelector(0, c.v, c.type, c.normalised);
        const auto selections = log.Only("selector");
        ASSERT_EQ(selections.size(), 1u) << c.v;
        // hasText false means no item matched; then the value reported is v unchanged (2 or 1) and
        // the text is empty.
        EXPECT_EQ(selections[0].hasText, c.found) << c.v << " from " << c.stored;
        EXPECT_EQ(selections[0].value, c.value) << c.v << " from " << c.stored;
        EXPECT_EQ(selections[0].text, c.text) << c.v << " from " << c.stored;
    }
}

TEST_F(ParameterTest, TextsReachTheParameterOrTheGeneralHandlers)
{
    SendText(kTextNumber, 0, "hello");
    // kAnyItem is taken even by a parameter without a list.
    SendText(kTextNumber, CParameter::kAnyItem, "all");
    SendText(kTextNumber, 1, "no list"); // item 1 on a parameter without list matches nothing
    const auto texts = log.Only("text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "hello");
    EXPECT_EQ(texts[0].parameter, text);
    EXPECT_EQ(texts[1].text, "all");
    // Only the unmatched "no list" text reaches the general handlers.
    EXPECT_EQ(general.Only("message").size(), 1u);
}

TEST_F(ParameterTest, SetValueMarksAndTheSweepReportsInItemOrder)
{
    // Nothing is reported before the sweep, and the stored value is readable at once.
    array->SetValue(3, 30);
    array->SetValue(1, 10);
    EXPECT_EQ(array->GetValue(3), 30);
    EXPECT_TRUE(array->IsValueValid(1));
    // Item 2 was never set, so it has no valid value.
    EXPECT_FALSE(array->IsValueValid(2));
    EXPECT_TRUE(log.ChangedItems().empty());
    Sweep();
    // The sweep reports in item order, 1 then 3, although item 3 was set first.
    EXPECT_EQ(log.ChangedItems(), (std::vector<uint32_t>{1, 3}));

    // The same value again marks nothing; every item (-1) marks all, even the equal ones.
    log.entries.clear();
    array->SetValue(3, 30);
    Sweep();
    EXPECT_TRUE(log.ChangedItems().empty());
    array->SetValue(CParameter::kAllItems, 30);
    Sweep();
    // Every item is marked, including item 3, which already held 30.
    EXPECT_EQ(log.ChangedItems(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(array->GetValue(1), 30);

    // Items past the list are ignored; without list the single value is item 0.
    log.entries.clear();
    array->SetValue(kArrayItems + 1, 5);
    // -2 is neither an item nor kAllItems, so it marks nothing either.
    array->SetValue(-2, 5);
    // value has no list, so item 1 lands on item 0 (42), while item 2 is past it and dropped;
    // GetValue(0) stays 42 and item 0 is reported once.
    value->SetValue(1, 42);
    value->SetValue(2, 43);
    Sweep();
    ASSERT_EQ(log.ChangedItems(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(log.entries[0].parameter, value);
    EXPECT_EQ(value->GetValue(0), 42);
}

TEST_F(ParameterTest, ARemoteValueAcceptedByTheApplicationIsReportedWithinTheSweep)
{
    // The handler stores what it receives, as an application taking the value would.
    log.onModifier = [&](CParameter* p, uint16_t v) { p->SetValue(0, v); };
    SendModifier(kValueNumber, 0, 1234, 0);
    ASSERT_EQ(log.Only("modifier").size(), 1u);
    EXPECT_EQ(value->GetValue(0), 1234);
    // Storing the value inside the handler reports nothing at once; the report waits for the
    // sweep.
    EXPECT_TRUE(log.ChangedItems().empty());
    // One sweep period plus the longest tick delay is enough for that report to arrive.
    rig.Advance(CVESKCore::kSweepPeriodMs + CVESKCore::kMaxTickDelayMs);
    EXPECT_EQ(log.ChangedItems(), (std::vector<uint32_t>{0}));
}

TEST_F(ParameterTest, ARefreshRequestReportsEveryItemOfEveryParameter)
{
    // Nothing was set in this test, yet every item is reported, valid or not, in chain order.
    EXPECT_EQ(output->SendParameterRefreshRequest(), kResultOK);
    rig.Pump();
    // value, selector, text: item 0 each; the array: items 1 to 3.
    EXPECT_EQ(log.ChangedItems(), (std::vector<uint32_t>{0, 0, 0, 1, 2, 3}));
}

TEST_F(ParameterTest, ValuesGoBackUpstreamWithTheirRangeFlagsAndTexts)
{
    // The three callbacks are recorded as uniform lines: the value callback's extra word, the
    // selector callback's a word and the kind-4 callback's number all land in flags.
    struct Seen : OutputRecorder {
        void OnParameterValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& p, const ZVNS::Value& v,
                              const ZVNS::UTF8String& t, uint16_t extra) override
        {
            lines.push_back({p, v.word0, extra, ZTest::Text(t)});
        }
        void OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& p, uint16_t v,
                                      const ZVNS::UTF8String& t, uint16_t a, uint16_t) override
        {
            lines.push_back({p, v, a, ZTest::Text(t)});
        }
        void OnParameterKind4Value(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& p,
                                   const ZVNS::UTF8String& t, uint16_t v) override
        {
            // A kind-4 value carries no number, so 0 stands in value and the number given by the
            // sender goes to flags.
            lines.push_back({p, 0, v, ZTest::Text(t)});
        }
        struct Line {
            ZVNS::ParameterID parameter;
            uint16_t value;
            uint16_t flags;
            std::string text;
        };
        std::vector<Line> lines;
    } seen;
    output->AddNotificationHandler(&seen);

    auto valueOf = [](uint16_t w) {
        ZVNS::Value v;
        v.word0 = w;
        return v;
    };
    // 0 is the bottom of the range, so only CanIncrease is set; 0xFFFF, the top, sets only
    // CanDecrease.
    EXPECT_EQ(value->SendValue(0, valueOf(0), ZVNS::UTF8String("0 dB"), 0), kResultOK);
    EXPECT_EQ(value->SendValue(0, valueOf(0xFFFF), ZVNS::UTF8String("max"), 0), kResultOK);
    // The caller's 0x0100 is kept, and both range flags are added because 77 lies inside the
    // range.
    EXPECT_EQ(array->SendValue(2, valueOf(77), ZVNS::UTF8String(), 0x0100), kResultOK);
    // Selector values are given as item values; 25 is no item's value.
    EXPECT_EQ(selector->SendSelectorValue(0, 10, 0), kResultOK);
    EXPECT_EQ(selector->SendSelectorValue(0, 20, 0), kResultOK);
    EXPECT_EQ(selector->SendSelectorValue(0, 30, 0), kResultOK);
    EXPECT_EQ(selector->SendSelectorValue(0, 25, 0), kResultOK);
    EXPECT_EQ(text->SendKind4Value(0, ZVNS::UTF8String("Piano"), 3), kResultOK);
    // One pump delivers all eight, and they arrive in sending order.
    rig.Pump();

    ASSERT_EQ(seen.lines.size(), 8u);
    // The identity holds kind, input index, parameter number and item.
    const ZVNS::ParameterID valueId{CParameter::kKindValue, input->GetIndex(), kValueNumber, 0};
    EXPECT_EQ(seen.lines[0].parameter, valueId);
    EXPECT_EQ(seen.lines[0].flags, CParameter::kSendFlagCanIncrease);
    EXPECT_EQ(seen.lines[0].text, "0 dB");
    EXPECT_EQ(seen.lines[1].flags, CParameter::kSendFlagCanDecrease);
    EXPECT_EQ(seen.lines[2].parameter.item, 2);
    EXPECT_EQ(seen.lines[2].flags, 0x0100 | CParameter::kSendFlagCanDecrease | CParameter::kSendFlagCanIncrease);
    EXPECT_EQ(seen.lines[2].value, 77);
    // Selector values carry their item's text; the ends of the list drop a range flag.
    EXPECT_EQ(seen.lines[3].text, "Low");
    EXPECT_EQ(seen.lines[3].flags, CParameter::kSendFlagCanIncrease);
    EXPECT_EQ(seen.lines[4].text, "Mid");
    EXPECT_EQ(seen.lines[4].flags, CParameter::kSendFlagCanDecrease | CParameter::kSendFlagCanIncrease);
    EXPECT_EQ(seen.lines[5].flags, CParameter::kSendFlagCanDecrease);
    EXPECT_EQ(seen.lines[6].text, CParameter::kUnknownValueText);
    EXPECT_EQ(seen.lines[6].value, 25);
    // A value no item holds gets the unknown-value text and flag, plus both range flags.
    EXPECT_EQ(seen.lines[6].flags, CParameter::kSendFlagUnknownValue | CParameter::kSendFlagCanDecrease |
                                       CParameter::kSendFlagCanIncrease);
    EXPECT_EQ(seen.lines[7].text, "Piano");
    // Kind-4 flags are exactly the number passed (3), with no range flags added.
    EXPECT_EQ(seen.lines[7].flags, 3);
    EXPECT_EQ(seen.lines[7].parameter.kind, CParameter::kKindText);
}

TEST_F(ParameterTest, SendResults)
{
    ZVNS::Value v;
    // Each send checks the parameter's kind first, so a send of the wrong kind returns
    // kResultWrongKind.
    EXPECT_EQ(value->SendSelectorValue(0, 1, 0), kResultWrongKind);
    EXPECT_EQ(value->SendKind4Value(0, ZVNS::UTF8String("x"), 0), kResultWrongKind);
    EXPECT_EQ(selector->SendValue(0, v, ZVNS::UTF8String(), 0), kResultWrongKind);
    // Value entries can be added to value parameters only.
    EXPECT_EQ(value->AddValueEntry(1, v, v, v), kResultOK);
    EXPECT_EQ(selector->AddValueEntry(1, v, v, v), kResultWrongKind);

    // This input is never passed to Connect, so it has no source and a send returns
    // kResultNoSource.
    Input* lonely = NewInput(0);
    ASSERT_NE(lonely, nullptr);
    CParameter* p = lonely->CreateValueParameter(ZVNS::UTF8String("p"), 1, nullptr, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->SendValue(0, v, ZVNS::UTF8String(), 0), kResultNoSource);
}

TEST_F(ParameterTest, AUserGestureWhileADeviceLearnsIsAnnouncedEvenWithoutSource)
{
    std::vector<SentSignal> signals;
    // Every signal the rig's engines send is recorded, so learn announcements can be picked out by
    // code.
    ZTest::WatchSignals(rig, signals);
    // Created directly on engine 1's root, so it belongs to engine 1 and has no source.
    Input* lonely = rig.Root(1)->CreateInput(0, ZVNS::UTF8String("Synth"), ZVNS::SectionID());
    ASSERT_NE(lonely, nullptr);
    // Given the index list, so item 2 exists on this parameter.
    CParameter* p = lonely->CreateValueParameter(ZVNS::UTF8String("Cutoff"), 12, items, 0, 0, 0);
    ASSERT_NE(p, nullptr);
    ZVNS::Value v;

    // Not learning: no announcement.
    EXPECT_EQ(p->SendValue(2, v, ZVNS::UTF8String(), CParameter::kSendFlagUserGesture), kResultNoSource);
    EXPECT_TRUE(ZTest::SignalsWithCode(signals, CParameter::kSignalLearnCapture).empty());

    {
        // The lock is scoped, so it is released before the sends below.
        CVESKCoreLock lock(Core(1));
        // Learning is switched on with an endpoint on engine 0's root.
        Core(1).SetGlobalLearning(true, ZVNS::Endpoint(rig.Root(0)->GetID(), 0));
    }
    // Without the gesture bit: no announcement either.
    EXPECT_EQ(p->SendValue(2, v, ZVNS::UTF8String(), 0), kResultNoSource);
    EXPECT_TRUE(ZTest::SignalsWithCode(signals, CParameter::kSignalLearnCapture).empty());
    // Learning plus the gesture bit announces, although the send itself still fails with
    // kResultNoSource.
    EXPECT_EQ(p->SendValue(2, v, ZVNS::UTF8String(), CParameter::kSendFlagUserGesture), kResultNoSource);
    // The wrong kind still announces.
    EXPECT_EQ(p->SendKind4Value(0, ZVNS::UTF8String(), CParameter::kSendFlagUserGesture), kResultWrongKind);
    // Announcements are recorded only after the pump.
    rig.Pump();
    const auto announced = ZTest::SignalsWithCode(signals, CParameter::kSignalLearnCapture);
    // Two announcements are expected: the gestured value send and the gestured send of the wrong
    // kind.
    ASSERT_EQ(announced.size(), 2u);
    const SentSignal& s = announced[0];
    // The announcement comes from engine 1's root; words 1 to 4 carry the input index, the kind,
    // the parameter number (12) and the item (2).
    EXPECT_EQ(s.engine, 1u);
    EXPECT_EQ(s.source.device, rig.Root(1)->GetID());
    EXPECT_EQ(s.words[1], lonely->GetIndex());
    EXPECT_EQ(s.words[2], CParameter::kKindValue);
    EXPECT_EQ(s.words[3], 12);
    EXPECT_EQ(s.words[4], 2);
    // The text is the input's full name, "|", then the parameter name, with the item in brackets
    // when it is nonzero.
    EXPECT_EQ(s.text, ZTest::Text(lonely->GetFullName()) + "|Cutoff[2]");
    EXPECT_EQ(announced[1].text, ZTest::Text(lonely->GetFullName()) + "|Cutoff");
}

TEST_F(ParameterTest, LookupsByModeAndTheInformationOfEachKind)
{
    struct Case {
        uint32_t mode;
        uint32_t kind;
        uint16_t id;
        CParameter* expected;
    };
    // First and Last get kind and id 0. Next from value (5) is selector, and Previous from text is
    // selector. Previous from the head and Next from the tail find nothing, as does an unknown
    // mode such as 9.
    const std::vector<Case> cases = {
        {CParameter::kFindFirst, 0, 0, value},
        {CParameter::kFindLast, 0, 0, array},
        {CParameter::kFindNext, CParameter::kKindValue, kValueNumber, selector},
        {CParameter::kFindPrevious, CParameter::kKindText, kTextNumber, selector},
        {CParameter::kFindPrevious, CParameter::kKindValue, kValueNumber, nullptr},
        {CParameter::kFindNext, CParameter::kKindValue, kArrayNumber, nullptr},
        {CParameter::kFindExact, CParameter::kKindText, kTextNumber, text},
        {CParameter::kFindExact, CParameter::kKindValue, kTextNumber, nullptr}, // kind must match too
        {9, CParameter::kKindText, kTextNumber, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CParameter::Find(input->GetParameters(), c.mode, c.kind, c.id), c.expected) << c.mode << " " << c.id;

    // Three texts in order; AnswerInfo returns them in texts[0..2].
    value->SetTexts(ZVNS::UTF8String("a"), ZVNS::UTF8String("b"), ZVNS::UTF8String("c"));
    value->SetValueAttributes(11, 12);
    ParameterInfoAnswer info;
    value->AnswerInfo(info);
    EXPECT_EQ(info.identity, (ZVNS::ParameterID{CParameter::kKindValue, input->GetIndex(), kValueNumber, 0}));
    EXPECT_EQ(ZTest::Text(info.name), "Level");
    EXPECT_EQ(ZTest::Text(info.texts[2]), "c");
    EXPECT_EQ(info.valueAttributes[1], 12);
    EXPECT_EQ(info.attributes[2], 3);
    // A parameter without an index list reports list id 0.
    EXPECT_EQ(info.listId, 0);
    // The same info object is reused; the fields checked after each call are the ones that call
    // fills.
    selector->AnswerInfo(info);
    EXPECT_EQ(info.selectorListId, levels->GetId());
    // The last index of the three-item table is 2.
    EXPECT_EQ(info.selectorLastIndex, 2);
    EXPECT_EQ(info.attributes[0], 4);
    array->AnswerInfo(info);
    EXPECT_EQ(info.listId, items->GetId());
    // For a list parameter, identity.item reports the item count (3).
    EXPECT_EQ(info.identity.item, kArrayItems);
}

TEST_F(ParameterTest, AnotherEngineReadsTheParametersThroughItsProxy)
{
    // Receives both the proxy's readiness and its parameter-information answers; each answer
    // becomes one text line, so the order of answers can be compared at once.
    struct Answers : ZVNS::IRemoteDevice_NotificationHandler, ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler {
        void OnRemoteDeviceReady(RemoteDevice*, bool success) override { ready = success; }
        void OnValueParameterInfo(ZVG::CRequestHandle, const ZVNS::SectionID&, const ZVNS::ParameterID& p,
                                  const ZVNS::UTF8String& name, CRemoteListReference*, uint16_t short1,
                                  const ZVNS::UTF8String& textB, const ZVNS::UTF8String&, const ZVNS::UTF8String&,
                                  uint16_t short2, uint16_t short3, uint16_t, uint16_t) override
        {
            lines.push_back("value " + std::to_string(p.number) + " " + ZTest::Text(name) + " " +
                            std::to_string(short1) + " " + ZTest::Text(textB) + " " + std::to_string(short2) + " " +
                            std::to_string(short3));
        }
        void OnSelectorParameterInfo(ZVG::CRequestHandle, const ZVNS::SectionID&, const ZVNS::ParameterID& p,
                                     const ZVNS::UTF8String& name, CRemoteListReference*, uint16_t short1,
                                     CRemoteListReference* selectorList, uint16_t short2, uint16_t, uint16_t) override
        {
            lines.push_back("selector " + std::to_string(p.number) + " " + ZTest::Text(name) + " " +
                            std::to_string(short1) + " " + std::to_string(selectorList ? selectorList->listId : 0) +
                            " " + std::to_string(short2));
        }
        void OnTextParameterInfo(ZVG::CRequestHandle, const ZVNS::SectionID&, const ZVNS::ParameterID& p,
                                 const ZVNS::UTF8String& name, CRemoteListReference*, uint16_t short1, uint16_t,
                                 uint16_t) override
        {
            lines.push_back("text " + std::to_string(p.number) + " " + ZTest::Text(name) + " " + std::to_string(short1));
        }
        void OnParameterInfoFailed(ZVG::CRequestHandle, const ZVNS::SectionID&) override { lines.push_back("failed"); }
        bool ready = false;
        std::vector<std::string> lines;
    } answers;
    value->SetTexts(ZVNS::UTF8String("dB"), ZVNS::UTF8String(), ZVNS::UTF8String());
    value->SetValueAttributes(11, 12);

    // Engine 0 asks for a proxy of engine 1's root device, and answers gets its notifications.
    RemoteDevice* proxy = Core(0).GetRemoteDevice(rig.Root(1)->GetID(), &answers);
    ASSERT_NE(proxy, nullptr);
    // The proxy must report itself ready, waiting up to 3000 ms, before any query is made.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return answers.ready; }, 3000));
    const uint16_t index = input->GetIndex();
    ZVNS::ParameterID asked{CParameter::kKindValue, index, kValueNumber, 0};
    const uint32_t kFirst = 1, kNext = 2, kExact = 5;
    // First answers the first parameter of the input (value); the identity passed along does not
    // change that.
    ASSERT_NE(proxy->GetParameterInfo(&answers, kFirst, ZVNS::SectionID(), index, asked), nullptr);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return answers.lines.size() == 1; }, 3000));
    // Next from the value parameter answers the selector.
    ASSERT_NE(proxy->GetParameterInfo(&answers, kNext, ZVNS::SectionID(), index, asked), nullptr);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return answers.lines.size() == 2; }, 3000));
    asked = ZVNS::ParameterID{CParameter::kKindText, index, kTextNumber, 0};
    ASSERT_NE(proxy->GetParameterInfo(&answers, kExact, ZVNS::SectionID(), index, asked), nullptr);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return answers.lines.size() == 3; }, 3000));
    asked.number = 99;
    // No parameter has number 99, so the query ends in OnParameterInfoFailed.
    ASSERT_NE(proxy->GetParameterInfo(&answers, kExact, ZVNS::SectionID(), index, asked), nullptr);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return answers.lines.size() == 4; }, 3000));
    // The value line reads: number, name, valueAttributes[1] (12), first text ("dB"),
    // valueAttributes[0] (11), attributes[0] (1); the selector line reads: last index 2, list id,
    // attributes[0] 4; the text line ends with attributes[0] 7.
    const std::vector<std::string> expected = {
        "value 5 Level 12 dB 11 1",
        "selector 6 Range 2 " + std::to_string(levels->GetId()) + " 4",
        "text 7 Label 7",
        "failed",
    };
    EXPECT_EQ(answers.lines, expected);
    // The test drops its own reference on the proxy.
    proxy->Release();
}

TEST_F(ParameterTest, ValueEntriesByMode)
{
    ZVNS::Value a, b, c;
    // Keys 1 to 3, each with the key as word0 of its first value, so a found entry can be checked
    // against its key.
    for (uint32_t key = 1; key <= 3; ++key) {
        a.word0 = uint16_t(key);
        ASSERT_EQ(value->AddValueEntry(key, a, b, c), kResultOK);
    }
    // Newest first: 3, 2, 1.
    struct Case {
        uint32_t mode;
        uint32_t key;
        bool found;
        uint32_t expected;
    };
    // With order 3, 2, 1: Next from 3 is 2, Previous from 2 is 3, and Next from 1, the oldest,
    // finds nothing; Exact 9 is no key.
    const std::vector<Case> cases = {
        {CParameter::kFindFirst, 0, true, 3}, {CParameter::kFindLast, 0, true, 1},
        {CParameter::kFindNext, 3, true, 2},  {CParameter::kFindPrevious, 2, true, 3},
        {CParameter::kFindNext, 1, false, 0}, {CParameter::kFindExact, 2, true, 2},
        {CParameter::kFindExact, 9, false, 0},
    };
    for (const Case& t : cases) {
        ParameterValueEntry entry;
        ASSERT_EQ(value->AnswerValueEntry(t.mode, t.key, entry), t.found) << t.mode << " " << t.key;
        if (t.found) {
            EXPECT_EQ(entry.key, t.expected);
            // values[0] is the first value passed to AddValueEntry.
            EXPECT_EQ(entry.values[0].word0, t.expected);
        }
    }
}

TEST_F(ParameterTest, ListTextsFromAnItemOnStoppingWhenFullOrSingle)
{
    std::vector<std::string> texts;
    std::vector<bool> lasts;
    // Returning 0 tells the walk there is still room in the reply.
    auto collect = [&](const ZVNS::UTF8String& t, bool last) {
        texts.push_back(ZTest::Text(t));
        lasts.push_back(last);
        return 0;
    };
    // From index 1 the walk runs to the end of the list, and only the final text is flagged last.
    EXPECT_TRUE(CParameter::AnswerIndexListTexts(items, 1, false, collect));
    EXPECT_EQ(texts, (std::vector<std::string>{"item1", "item2"}));
    EXPECT_EQ(lasts, (std::vector<bool>{false, true}));
    texts.clear();
    lasts.clear();
    // Single gives only the starting item, flagged last.
    EXPECT_TRUE(CParameter::AnswerIndexListTexts(items, 0, true, collect));
    EXPECT_EQ(texts, (std::vector<std::string>{"item0"}));
    EXPECT_EQ(lasts, (std::vector<bool>{true}));
    // Index 3 is past the list: false, and nothing is called.
    EXPECT_FALSE(CParameter::AnswerIndexListTexts(items, kArrayItems, false, collect));
    // A full reply stops the walk.
    int calls = 0;
    EXPECT_TRUE(CParameter::AnswerIndexListTexts(items, 0, false, [&](const ZVNS::UTF8String&, bool) {
        ++calls;
        return 8;
    }));
    EXPECT_EQ(calls, 1);

    std::vector<uint16_t> values;
    auto collectValues = [&](uint16_t v, const ZVNS::UTF8String&, bool) {
        values.push_back(v);
        return 0;
    };
    // Selector lists are asked by item index; each answer carries the item's value.
    EXPECT_TRUE(CParameter::AnswerSelectorTexts(levels, 1, false, collectValues));
    EXPECT_EQ(values, (std::vector<uint16_t>{20, 30}));
    values.clear();
    EXPECT_TRUE(CParameter::AnswerSelectorTexts(levels, 2, true, collectValues));
    EXPECT_EQ(values, (std::vector<uint16_t>{30}));
    // A number that is some item's value but no index has no item.
    EXPECT_FALSE(CParameter::AnswerSelectorTexts(levels, 20, false, collectValues));
    // Index 3 is past the three-item table.
    EXPECT_FALSE(CParameter::AnswerSelectorTexts(levels, 3, false, collectValues));
}

TEST_F(ParameterTest, ListChangesAreAnnouncedToTheSources)
{
    struct Dynamic : ZVNS::ISelectorItemList_NotificationHandler {
        // Items are made on demand: text "d" and value index x 2.
        void GetItem(CSelectorItemList*, uint16_t index, ZVNS::UTF8String& t, uint16_t& v) override
        {
            t = "d";
            v = uint16_t(index * 2);
        }
    } dynamicItems;
    // A list built through a handler, with 2 items, so its count can change; levels, built from a
    // fixed table, cannot.
    CSelectorItemList* dynamic = Core(1).CreateSelectorItemList(2, &dynamicItems);
    ASSERT_NE(dynamic, nullptr);
    ASSERT_NE(input->CreateSelectorParameter(ZVNS::UTF8String("dyn"), 30, dynamic, nullptr, 0, 0, 0), nullptr);

    std::vector<std::vector<uint32_t>> sent; // code, p1, p2 of engine 1's control messages
    // Only engine 1's frames are kept; their APP records are rebuilt as messages on engine 0's
    // core, and internal control messages keep their code, p1 and p2.
    rig.manager.SetObserver([&](size_t engine, const ZVG::CPacket& frame) {
        if (engine != 1)
            return;
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(m);
            // The rebuilt message is owned here and released once it has been read.
            BaseAppMessage* built = record ? BaseAppMessage::CreateFromRecord(*record, &Core(0)) : nullptr;
            if (auto* control = dynamic_cast<CAppInternalControlMessage*>(built))
                sent.push_back({control->code, control->p1, control->p2});
            if (built)
                built->Release();
        }
    });
    // 0 is the success result of both list calls.
    EXPECT_EQ(items->NotifyItemsChanged(), 0);
    EXPECT_EQ(dynamic->SetItemCount(3), 0);
    EXPECT_EQ(levels->SetItemCount(4), kListResultFixed); // a fixed table cannot change
    rig.Pump();
    // The index list's change carries 0 as p2, the selector list's change carries its new count 3,
    // and the fixed table's refused change sends nothing.
    const std::vector<std::vector<uint32_t>> expected = {
        {CAppInternalControlMessage::kCodeIndexListChanged, items->GetId(), 0},
        {CAppInternalControlMessage::kCodeSelectorListChanged, dynamic->GetId(), 3},
    };
    EXPECT_EQ(sent, expected);
    // The test created dynamic, so it drops that reference itself.
    dynamic->Release();
}

TEST_F(ParameterTest, ParametersHeldByTheApplicationOutliveTheirInput)
{
    // The extra references keep both parameters alive after their input lets go of them.
    value->AddRef();
    array->AddRef();
    input->RemoveAllParameters();
    // Detached: no handlers, no sweep, no crash.
    value->SetValue(0, 5);
    EXPECT_EQ(value->GetInput(), nullptr);
    ZVNS::Value v;
    // A detached parameter has no input and therefore no source.
    EXPECT_EQ(value->SendValue(0, v, ZVNS::UTF8String(), 0), kResultNoSource);
    Sweep();
    EXPECT_TRUE(log.ChangedItems().empty());
    // value's extra reference is dropped here, while array's is kept until the engine ends.
    value->Release();
    // Held through the engine's end, as is a parameter of a live input: the trash can ends them
    // whatever their counts, each leaving its chain first.
    Input* kept = NewInput(0);
    ASSERT_NE(kept, nullptr);
    CParameter* keptParameter = kept->CreateValueParameter(ZVNS::UTF8String("k"), 1, items, 0, 0, 0);
    ASSERT_NE(keptParameter, nullptr);
    // Held beyond the engine's own reference; per the comment above, the trash can ends it anyway.
    keptParameter->AddRef();
    // array stays detached from its former input.
    EXPECT_EQ(array->GetInput(), nullptr);
    EXPECT_EQ(keptParameter->GetInput(), kept);
}

} // namespace

namespace {

// What the engine's end does to an item whatever its count: out of the trash can, then destroyed.
void EndAsTheTrashCanDoes(ZVG::CTrashCan& trashCan, CParameter* parameter)
{
    // Remove must succeed, meaning the parameter was in the trash can; if it fails, the assertion
    // returns before the delete.
    ASSERT_TRUE(trashCan.Remove(parameter));
    // Deleted directly, whatever its count; the chain tests show that the parameter unlinks itself
    // from its input's chain.
    delete parameter;
}

// Copies the chain by walking from the input's head through GetNext, so it can be compared as a
// whole.
std::vector<CParameter*> ChainOf(const Input* input)
{
    std::vector<CParameter*> chain;
    for (CParameter* p = input->GetParameters(); p; p = p->GetNext())
        chain.push_back(p);
    return chain;
}

} // namespace

TEST_F(ParameterTest, AParameterEndedWhileChainedLeavesTheChainWhole)
{
    // The chain starts in creation order before anything is ended.
    ASSERT_EQ(ChainOf(input), (std::vector<CParameter*>{value, selector, text, array}));
    // From the middle: the one before now holds the one after.
    EndAsTheTrashCanDoes(Core(1).GetTrashCan(), selector);
    EXPECT_EQ(ChainOf(input), (std::vector<CParameter*>{value, text, array}));
    // The head, twice: the input's chain starts at the next.
    EndAsTheTrashCanDoes(Core(1).GetTrashCan(), value);
    EXPECT_EQ(ChainOf(input), (std::vector<CParameter*>{text, array}));
    EndAsTheTrashCanDoes(Core(1).GetTrashCan(), text);
    EXPECT_EQ(ChainOf(input), (std::vector<CParameter*>{array}));
    // The rest still works and ends with the input (a leak or a double release shows under ASan).
    array->SetValue(2, 20);
    Sweep();
    EXPECT_EQ(log.ChangedItems(), (std::vector<uint32_t>{2}));
}
