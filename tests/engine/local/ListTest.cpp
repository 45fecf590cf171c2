// Index and selector-item lists on a core: ids, deletion, texts from tables and handlers, change
// notices reaching every local device, value lookup and stepping, the end values a handler is
// asked for once, and the references to lists of remote devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/devices/EngineSectionsMaker.h"

using ZTest::EngineNetworkRig;

namespace {

// Copies a UTF8String's text into a std::string so the checks can compare it with string literals.
std::string Text(const ZVNS::UTF8String& s)
{
    return s.GetText();
}

// Answers item i with the text "item<i>" and the value 10 * (i + 1), counting the questions.
class ItemHandler : public ZVNS::IIndexList_NotificationHandler, public ZVNS::ISelectorItemList_NotificationHandler {
public:
    // Records which list asked and counts the question, so a test can show which lookups reached
    // the handler and which the list answered or refused on its own; index 3 answers "item3".
    void GetItemText(CIndexList* list, uint16_t index, ZVNS::UTF8String& text) override
    {
        lists.push_back(list);
        ++asked;
        text = ("item" + std::to_string(index)).c_str();
    }
    // Item 0 gets the value 10 and each later item 10 more, so a list of four items holds 10, 20,
    // 30 and 40, with 10 the first value and 40 the last.
    void GetItem(CSelectorItemList* list, uint16_t index, ZVNS::UTF8String& text, uint16_t& value) override
    {
        selectorLists.push_back(list);
        ++asked;
        text = ("item" + std::to_string(index)).c_str();
        value = uint16_t(10 * (index + 1));
    }
    // Counts the questions of both kinds together, so a test compares it with the lookups the
    // lists could not answer by themselves.
    int asked = 0;
    std::vector<CIndexList*> lists;
    std::vector<CSelectorItemList*> selectorLists;
};

// A core that records which devices hear of a changed list.
class ListWatchingCore : public CVESKCore {
public:
    using CVESKCore::CVESKCore;
    // Records each notice instead of passing it on, so a test sees which local device heard of
    // which list and, for selector-item lists, the item number that came with it.
    void NotifyInputsListChanged(CLocalDevice* device, CSelectorItemList* list, uint16_t item) override
    {
        selectorNotices.push_back({device, list, item});
    }
    void NotifyInputsIndexListChanged(CLocalDevice* device, CIndexList* list) override
    {
        indexNotices.push_back({device, list});
    }
    struct SelectorNotice {
        CLocalDevice* device;
        CSelectorItemList* list;
        uint16_t item;
    };
    struct IndexNotice {
        CLocalDevice* device;
        CIndexList* list;
    };
    std::vector<SelectorNotice> selectorNotices;
    std::vector<IndexNotice> indexNotices;
};

// A one-node network rig whose core is a ListWatchingCore, one handler shared by the lists, and
// the application references the tests keep.
class Lists : public ::testing::Test {
protected:
    Lists()
        : rig(1,
              [](ZVG::CThreadManager* threads) {
                  // The rig's factory builds the core of node 0, which is why core() can cast it
                  // back to ListWatchingCore.
                  return new ListWatchingCore(EngineNetworkRig::kMode, threads, kEngineSectionsMaker);
              })
    {
    }
    // The destructor body runs before any member is destroyed, so every kept reference is dropped
    // while the rig and its core still exist.
    ~Lists() override
    {
        for (ZVG::CTrashCanItem*& item : held)
            ZVG::CTrashCanItem::Release(item);
    }
    ListWatchingCore& core() { return static_cast<ListWatchingCore&>(*rig[0].core); }
    // Stores the item among the application's references and hands it back, so a test can create
    // and keep a list in one expression.
    template <class T>
    T* Keep(T* item)
    {
        held.push_back(item);
        return item;
    }

    EngineNetworkRig rig;
    ItemHandler handler;
    std::vector<ZVG::CTrashCanItem*> held; // the application's references, dropped before the core
};

} // namespace

// Each kind has its own id counter, which skips ids still linked in the core and goes from 0xFFFF
// back to 1.
TEST_F(Lists, IdsSkipThoseTakenWrapAndCountPerKind)
{
    CIndexList* one = Keep(core().CreateIndexList(3, &handler));
    CIndexList* two = Keep(core().CreateIndexList(3, &handler));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->GetId(), 1);
    EXPECT_EQ(two->GetId(), 2);
    EXPECT_EQ(one->GetKind(), CIndexList::kKind);

    // With 1 and 2 linked and the counter back at 1: 3, and the counter moves to 4.
    core().m_nextIndexListId = 1;
    CIndexList* three = Keep(core().CreateIndexList(1, &handler));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->GetId(), 3);
    EXPECT_EQ(core().m_nextIndexListId, 4);

    // The last id wraps the counter to 1, and the next list skips the ids in use.
    core().m_nextIndexListId = 0xFFFF;
    // After 0xFFFF is handed out the counter reads 1; the next list finds 1, 2 and 3 linked and
    // gets 4.
    CIndexList* last = Keep(core().CreateIndexList(1, &handler));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetId(), 0xFFFF);
    EXPECT_EQ(core().m_nextIndexListId, 1);
    CIndexList* wrapped = Keep(core().CreateIndexList(1, &handler));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->GetId(), 4);

    // Selector-item lists count on their own.
    CSelectorItemList* selector = Keep(core().CreateSelectorItemList(2, &handler));
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->GetId(), 1);
    EXPECT_EQ(selector->GetKind(), CSelectorItemList::kKind);
    // A lookup by id searches only that kind's chain: index list 1 and selector list 1 are
    // different objects, and selector id 2 has not been handed out.
    EXPECT_EQ(core().FindIndexList(1), one);
    EXPECT_EQ(core().FindSelectorItemList(1), selector);
    EXPECT_EQ(core().FindSelectorItemList(2), nullptr);
}

// Deleting unlinks the list and drops the chain's reference; the application's reference keeps the
// object, which is left with no items and no handler.
TEST_F(Lists, DeletingUnlinksAndEmptiesAListItsHoldersKeep)
{
    CIndexList* list = Keep(core().CreateIndexList(3, &handler));
    CIndexList* other = Keep(core().CreateIndexList(3, &handler));
    ASSERT_TRUE(list && other);
    EXPECT_EQ(list->GetRefCount(), 2); // the application's and the core's chain

    EXPECT_TRUE(core().DeleteIndexList(list));
    // A second delete finds the list unlinked and answers false, so the reference count stays at 1
    // instead of dropping again.
    EXPECT_FALSE(core().DeleteIndexList(list));
    EXPECT_EQ(list->GetRefCount(), 1);
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(list->GetHandler(), nullptr);
    EXPECT_EQ(core().FindIndexList(list->GetId()), nullptr);
    EXPECT_EQ(core().FindIndexList(other->GetId()), other);
    ZVNS::UTF8String text("untouched");
    // With no items, index 0 is out of range: the call answers false, leaves the text as it was
    // and never reaches the handler.
    EXPECT_FALSE(list->GetItemText(0, text));
    EXPECT_EQ(Text(text), "untouched");
    EXPECT_EQ(handler.asked, 0);

    CSelectorItemList* selector = Keep(core().CreateSelectorItemList(2, &handler));
    ASSERT_NE(selector, nullptr);
    EXPECT_TRUE(core().DeleteSelectorItemList(selector));
    EXPECT_EQ(selector->GetItemCount(), 0);
    // A deleted selector-item list answers no end value and refuses a new count with
    // kListResultFixed, as a list built from a table does.
    EXPECT_FALSE(selector->IsFirstValue(10));
    EXPECT_EQ(selector->SetItemCount(4), kListResultFixed);
    EXPECT_EQ(core().FindSelectorItemList(selector->GetId()), nullptr);
}

TEST_F(Lists, ReleasingEveryListLeavesTheApplicationsOnesAlive)
{
    // Two thousand lists check that ReleaseAllLists walks a long chain; each list starts with two
    // references, the application's and the chain's.
    constexpr int kCount = 2000;
    std::vector<CIndexList*> made;
    for (int i = 0; i < kCount; ++i) {
        made.push_back(core().CreateIndexList(1, &handler));
        ASSERT_NE(made.back(), nullptr);
    }
    CIndexList* kept = Keep(core().CreateIndexList(2, &handler));
    ASSERT_NE(kept, nullptr);
    for (CIndexList* list : made)
        list->Release(); // the chain's reference is the last
    // The 2000 unheld lists go with their chain references; kept, still held by the application,
    // is only unlinked and, unlike a deleted list, keeps its handler and both items.
    core().ReleaseAllLists();
    EXPECT_EQ(core().FindIndexList(kept->GetId()), nullptr);
    EXPECT_EQ(kept->GetRefCount(), 1);
    ZVNS::UTF8String text;
    // Item 1 of the two-item list is still in range, so the handler answers "item1".
    EXPECT_TRUE(kept->GetItemText(1, text));
    EXPECT_EQ(Text(text), "item1");
}

TEST_F(Lists, TextsComeFromTheTableOrTheHandler)
{
    // The null entry reads as an empty text that still counts as found.
    const char* const texts[] = {"zero", nullptr, "two"};
    CIndexList* table = Keep(new CIndexList(&core(), 3, texts, nullptr));
    CIndexList* asked = Keep(core().CreateIndexList(2, &handler));
    ASSERT_NE(asked, nullptr);

    struct Case {
        CIndexList* list;
        uint16_t index;
        bool ok;
        const char* text;
    };
    // Index 3 of the three-entry table and index 2 of the two-item handler list are out of range:
    // each answers false and leaves "-" in place.
    const Case cases[] = {
        {table, 0, true, "zero"}, {table, 1, true, ""},   {table, 2, true, "two"},
        {table, 3, false, "-"},   {asked, 1, true, "item1"}, {asked, 2, false, "-"},
    };
    for (const Case& c : cases) {
        ZVNS::UTF8String text("-");
        EXPECT_EQ(c.list->GetItemText(c.index, text), c.ok) << c.index;
        EXPECT_EQ(Text(text), c.text) << c.index;
    }
    // Only the in-range lookup of the handler list reached the handler; the table lookups and the
    // out-of-range index did not.
    EXPECT_EQ(handler.asked, 1);
    ASSERT_EQ(handler.lists.size(), 1u);
    EXPECT_EQ(handler.lists[0], asked);

    // The selector table is the caller's: a change to it shows.
    ZVNS::SelectorItem items[] = {{ZVNS::UTF8String("Low"), 1}, {ZVNS::UTF8String("High"), 9}};
    // The list reads its items from the caller's array at each lookup rather than from a copy,
    // which is why the text changed below shows up.
    CSelectorItemList* selector = Keep(core().CreateSelectorItemListFromTexts(2, items));
    ASSERT_NE(selector, nullptr);
    items[1].text = "Top";
    ZVNS::UTF8String text;
    uint16_t value = 0;
    EXPECT_TRUE(selector->GetItem(1, text, value));
    EXPECT_EQ(Text(text), "Top");
    EXPECT_EQ(value, 9);
    EXPECT_FALSE(selector->GetItem(2, text, value));
    // A null array is refused and no list is made.
    EXPECT_EQ(core().CreateSelectorItemListFromTexts(2, nullptr), nullptr);
}

TEST_F(Lists, ChangesOfHandlerBackedListsReachEveryLocalDevice)
{
    // A second local device next to the rig's root, so the notices can be seen to reach more than
    // one device.
    CLocalDevice* synth = core().CreateLocalDevice(4, 9, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("S"));
    ASSERT_NE(synth, nullptr);
    const CLocalDevice* root = rig.Root(0);
    CIndexList* index = Keep(core().CreateIndexList(2, &handler));
    CSelectorItemList* selector = Keep(core().CreateSelectorItemList(2, &handler));
    const ZVNS::SelectorItem items[] = {{ZVNS::UTF8String("a"), 1}};
    CSelectorItemList* fixed = Keep(core().CreateSelectorItemListFromTexts(1, items));
    const char* const texts[] = {"x"};
    CIndexList* fixedIndex = Keep(new CIndexList(&core(), 1, texts, nullptr));
    ASSERT_TRUE(index && selector && fixed);

    // Lists built from tables refuse change notices and new counts with kListResultFixed: the
    // count stays 1 and no device is told.
    EXPECT_EQ(fixedIndex->NotifyItemsChanged(), kListResultFixed);
    EXPECT_EQ(fixed->SetItemCount(5), kListResultFixed);
    EXPECT_EQ(fixed->GetItemCount(), 1);
    EXPECT_TRUE(core().indexNotices.empty());
    EXPECT_TRUE(core().selectorNotices.empty());

    // One notice per local device, the root's first, each carrying the list that changed.
    EXPECT_EQ(index->NotifyItemsChanged(), kVESKResultOK);
    ASSERT_EQ(core().indexNotices.size(), 2u);
    EXPECT_EQ(core().indexNotices[0].device, root); // tree order: the root's identity is the lowest
    EXPECT_EQ(core().indexNotices[1].device, synth);
    EXPECT_EQ(core().indexNotices[1].list, index);

    // A handler-backed selector-item list takes the new count and sends it as the notice's item,
    // 7, to each of the two devices.
    EXPECT_EQ(selector->SetItemCount(7), kVESKResultOK);
    EXPECT_EQ(selector->GetItemCount(), 7);
    ASSERT_EQ(core().selectorNotices.size(), 2u);
    EXPECT_EQ(core().selectorNotices[1].device, synth);
    EXPECT_EQ(core().selectorNotices[1].list, selector);
    EXPECT_EQ(core().selectorNotices[1].item, 7);
}

TEST_F(Lists, FindValueAndStepValue)
{
    const ZVNS::SelectorItem items[] = {
        {ZVNS::UTF8String("ten"), 10}, {ZVNS::UTF8String("twenty"), 20}, {ZVNS::UTF8String("thirty"), 30}};
    CSelectorItemList* table = Keep(core().CreateSelectorItemListFromTexts(3, items));
    // ItemHandler gives item i the value 10 * (i + 1), so the three items read 10, 20 and 30 as in
    // the table, and both lists must answer alike.
    CSelectorItemList* asked = Keep(core().CreateSelectorItemList(3, &handler)); // the same values
    ASSERT_TRUE(table && asked);

    for (CSelectorItemList* list : {table, asked}) {
        ZVNS::UTF8String text;
        uint16_t position = 99;
        EXPECT_TRUE(list->FindValue(30, text, position));
        EXPECT_EQ(position, 43690);
        EXPECT_TRUE(list->FindValue(10, text, position));
        EXPECT_EQ(position, 0);
        // A value missing from the list answers false and leaves position as the lookup before
        // left it, 0.
        EXPECT_FALSE(list->FindValue(25, text, position));
        EXPECT_EQ(position, 0);

        struct Step {
            uint32_t mode;
            uint16_t from;
            int16_t step;
            bool ok;
            uint16_t to;
        };
        // Mode 1 stops at the ends: 30 + 1 stays 30, 10 - 5 stays 10, and 20 + 7 stops at 30. Mode
        // 2 jumps to the other end once a step passes one: 30 + 1 gives 10, and 10 - 5 gives 30,
        // not the item five places round. A step of 0 keeps the value, and a start value missing
        // from the list (25) fails.
        const Step steps[] = {
            {1, 30, 1, true, 30},  {2, 30, 1, true, 10},  {1, 10, -5, true, 10}, {2, 10, -5, true, 30},
            {1, 20, 7, true, 30},  {2, 20, -1, true, 10}, {1, 20, 0, true, 20},  {1, 25, 1, false, 0},
        };
        for (const Step& s : steps) {
            uint16_t value = 0;
            ZVNS::UTF8String stepped;
            EXPECT_EQ(list->StepValue(s.mode, s.from, s.step, value, stepped), s.ok)
                << "mode " << s.mode << " from " << s.from << " step " << s.step;
            // value is checked only after a successful step, since a failed one promises nothing
            // about it.
            if (s.ok) {
                EXPECT_EQ(value, s.to) << "mode " << s.mode << " from " << s.from << " step " << s.step;
            }
        }
    }
    ZVNS::UTF8String text;
    uint16_t value = 0;
    // StepValue also hands back the text of the item it lands on: going past 30 in mode 2 reaches
    // "ten".
    ASSERT_TRUE(table->StepValue(2, 30, 1, value, text));
    EXPECT_EQ(Text(text), "ten");
}

TEST_F(Lists, AHandlerIsAskedForTheEndValuesOnlyOnce)
{
    // IsFirstValue and IsLastValue ask the handler once for each end and keep the answers, so the
    // twenty checks below cost two questions.
    CSelectorItemList* asked = Keep(core().CreateSelectorItemList(4, &handler)); // 10, 20, 30, 40
    ASSERT_NE(asked, nullptr);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(asked->IsFirstValue(10));
        EXPECT_FALSE(asked->IsFirstValue(20));
        EXPECT_TRUE(asked->IsLastValue(40));
        EXPECT_FALSE(asked->IsLastValue(30));
    }
    EXPECT_EQ(handler.asked, 2);
    // A list that grew has another last item: asked again, once.
    ASSERT_EQ(asked->SetItemCount(6), kVESKResultOK);
    EXPECT_FALSE(asked->IsLastValue(40));
    EXPECT_TRUE(asked->IsLastValue(60));
    EXPECT_TRUE(asked->IsFirstValue(10));
    EXPECT_EQ(handler.asked, 4);

    const ZVNS::SelectorItem items[] = {{ZVNS::UTF8String("a"), 3}, {ZVNS::UTF8String("b"), 5}};
    CSelectorItemList* table = Keep(core().CreateSelectorItemListFromTexts(2, items));
    ASSERT_NE(table, nullptr);
    // A list built from a table answers its ends from the table: 3 is the first value and 5 the
    // last.
    EXPECT_TRUE(table->IsFirstValue(3));
    EXPECT_TRUE(table->IsLastValue(5));
    EXPECT_FALSE(table->IsLastValue(3));
}

TEST_F(Lists, OneReferencePerDeviceKindAndId)
{
    // References are shared per device (major, minor, serial), list kind and list id; a repeated
    // request hands back the same object with one more reference.
    CRemoteListReference* a = Keep(core().GetListReference(ZVNS::DeviceID(1, 2, 7, 0), kListKindIndex, 5));
    CRemoteListReference* b = Keep(core().GetListReference(ZVNS::DeviceID(1, 2, 7, 4), kListKindIndex, 5));
    CRemoteListReference* c = Keep(core().GetListReference(ZVNS::DeviceID(1, 2, 7, 0), kListKindSelector, 5));
    CRemoteListReference* d = Keep(core().GetListReference(ZVNS::DeviceID(1, 2, 8, 0), kListKindIndex, 5));
    ASSERT_TRUE(a && c && d);
    EXPECT_EQ(a, b); // the sub-index is not part of it
    EXPECT_EQ(a->GetRefCount(), 2);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(a->GetKind(), CRemoteListReference::kKind);
    // The reference keeps the device's major, minor and serial and the list's kind and id; the
    // sub-index given in the DeviceID is not kept.
    EXPECT_EQ(a->major, 1);
    EXPECT_EQ(a->minor, 2);
    EXPECT_EQ(a->serial, 7u);
    EXPECT_EQ(a->listKind, kListKindIndex);
    EXPECT_EQ(a->listId, 5);
    EXPECT_NE(a->GetHandle(), 0u); // registered in the trash can
    // A null device ID is refused.
    EXPECT_EQ(core().GetListReference(ZVNS::DeviceID(), kListKindIndex, 5), nullptr);

    // Once released by all, it leaves the table: the next request makes a fresh one.
    ZVG::CTrashCanItem::Release(held[2]); // c
    // held[2] is c, the only holder of the selector reference, so releasing it ends the object;
    // the same key then builds a new one with a single reference.
    CRemoteListReference* again = Keep(core().GetListReference(ZVNS::DeviceID(1, 2, 7, 9), kListKindSelector, 5));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetRefCount(), 1);
}
