// Server-side index and selector lists, uploaded by the application and asked by the engine.
#include "linkserver/calls/ServerLists.h"

#include <gtest/gtest.h>

#include <string>

#include "LinkServerRig.h"
#include "engine/core/VESKCore.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

// Little-endian encoders, matching ReadU32.
Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Appends the zero byte that ends every text in the list payloads.
Bytes Text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// Decodes a little-endian word. It gives 0 when fewer than four bytes came back, so a failed
// Create returns handle 0.
uint32_t ReadU32(const Bytes& b) { return b.size() < 4 ? 0 : uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24)); }

class ServerListsTest : public LinkServerRig {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
    }
    // List calls are addressed to handle 0 and name their list in the payload. Create expects OK
    // with a four-byte handle and returns that handle.
    uint32_t Create(uint16_t id, const Bytes& payload)
    {
        SReply r = CallOne(Message(0, id, payload));
        EXPECT_EQ(r.result, kZRResultOK);
        EXPECT_EQ(r.payload.size(), 4u);
        return ReadU32(r.payload);
    }
    template <class List>
    List* Find(uint32_t handle)
    {
        // LookupOfKind finds the item only when both handle and kind match. The dynamic_cast also
        // yields nullptr for an item of another class.
        ZVG::CTrashCanItem* item = core->GetTrashCan().LookupOfKind(handle, List::kKind);
        auto* list = dynamic_cast<List*>(item);
        // The returned pointer is only used while the application's reference or another one still
        // holds the list.
        ZVG::CTrashCanItem::Release(item); // the application's reference keeps it alive
        return list;
    }
    std::string IndexText(CZRSIndexList* list, uint16_t index)
    {
        // Starts as "unset", so a slot that clears the text shows as empty and not as leftover
        // text. A null text reads as "".
        ZVNS::UTF8String text("unset");
        list->GetItemText(list->GetEngineList(), index, text);
        return text.GetText() ? text.GetText() : "";
    }
};

TEST_F(ServerListsTest, IndexListAnswersTheEngine)
{
    const uint32_t before = core->GetTrashCan().GetCount();
    const uint32_t handle = Create(0x86C0, U16(3));
    ASSERT_NE(handle, 0u);
    CZRSIndexList* list = Find<CZRSIndexList>(handle);
    ASSERT_NE(list, nullptr);
    // The engine list reports its full capacity before anything is appended.
    EXPECT_EQ(list->GetEngineList()->GetItemCount(), 3u);

    EXPECT_EQ(CallOne(Message(0, 0x86C1, Join({U32(handle), U16(2), Text("Sine"), Text("Saw")}))).result, kZRResultOK);
    // Through the engine's list, as a parameter would ask: two items, the third slot empty.
    ZVNS::UTF8String text;
    ASSERT_TRUE(list->GetEngineList()->GetItemText(1, text));
    EXPECT_EQ(std::string(text.GetText()), "Saw");
    EXPECT_EQ(IndexText(list, 0), "Sine");
    // Slot 2 is within capacity but unfilled, and slot 7 is beyond capacity. Both read as empty.
    EXPECT_EQ(IndexText(list, 2), "");
    EXPECT_EQ(IndexText(list, 7), "");

    // A text cut by the end of the payload: the items before it stay.
    EXPECT_EQ(CallOne(Message(0, 0x86C1, Join({U32(handle), U16(2), Text("Square"), {'T', 'r'}}))).result,
              kZRResultBadLength);
    // Trace: 2 from the first append plus "Square" makes 3. The cut "Tr" is not added, although
    // the call fails.
    EXPECT_EQ(list->GetFillCount(), 3u);
    EXPECT_EQ(IndexText(list, 2), "Square");
    // Beyond the capacity items are dropped without an error.
    EXPECT_EQ(CallOne(Message(0, 0x86C1, Join({U32(handle), U16(1), Text("Noise")}))).result, kZRResultOK);
    EXPECT_EQ(list->GetFillCount(), 3u);

    EXPECT_EQ(CallOne(Message(0, 0x86C2, U32(handle))).result, kZRResultOK);
    // Deleting the application's only reference removed the list from the trash can.
    EXPECT_EQ(core->GetTrashCan().GetCount(), before);
    // A second delete is refused because the list is gone.
    EXPECT_EQ(CallOne(Message(0, 0x86C2, U32(handle))).result, kZRResultNoSuchObject);
}

TEST_F(ServerListsTest, SelectorItemsAreAlignedOnEvenOffsets)
{
    const uint32_t handle = Create(0x86C8, U16(4));
    CZRSSelectorList* list = Find<CZRSSelectorList>(handle);
    ASSERT_NE(list, nullptr);
    // "ab" with its zero byte is 3 bytes: its item (5 bytes) takes one padding byte; "abc" (4
    // bytes with the zero) makes a 6-byte item and none, and so does "x".
    const Bytes items = Join({U16(10), Text("ab"), {0xEE}, U16(20), Text("abc"), U16(30), Text("x"), U16(40), Text("")});
    EXPECT_EQ(CallOne(Message(0, 0x86C9, Join({U32(handle), U16(4), items}))).result, kZRResultOK);
    const std::pair<uint16_t, std::string> expected[] = {{10, "ab"}, {20, "abc"}, {30, "x"}, {40, ""}};
    for (uint16_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ZVNS::UTF8String text;
        uint16_t value = 0;
        // The padding byte's value is ignored: item 1 still reads as 20 and "abc".
        ASSERT_TRUE(list->GetEngineList()->GetItem(i, text, value));
        EXPECT_EQ(value, expected[i].first);
        EXPECT_EQ(std::string(text.GetText() ? text.GetText() : ""), expected[i].second);
    }
    ZVNS::UTF8String text("unset");
    uint16_t value = 9;
    // Index 9 is beyond capacity: the value 9 is reset to 0 and the text "unset" is cleared.
    list->GetItem(list->GetEngineList(), 9, text, value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(text.GetLength(), 0u);
}

TEST_F(ServerListsTest, SelectorAppendStopsAtTheFirstBadItem)
{
    const uint32_t handle = Create(0x86C8, U16(4));
    CZRSSelectorList* list = Find<CZRSSelectorList>(handle);
    ASSERT_NE(list, nullptr);
    struct Case {
        const char* name;
        Bytes items;
        uint16_t n;
        uint16_t filled; // by this call
    };
    const Case cases[] = {
        {"second item has only 2 bytes", Join({U16(1), Text("abc"), U16(2)}), 2, 1},
        {"text without its zero", Join({U16(1), {'a', 'b'}}), 1, 0},
        {"padding byte missing before the next item", Join({U16(1), Text("ab")}), 2, 1},
    };
    // Items from a failed call stay in the list, so the expected fill count adds up over the
    // cases.
    uint16_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallOne(Message(0, 0x86C9, Join({U32(handle), U16(c.n), c.items}))).result, kZRResultBadLength);
        // Trace: 1 from the first case, 0 from the second, 1 from the third gives fill counts 1, 1
        // and 2.
        total = uint16_t(total + c.filled);
        EXPECT_EQ(list->GetFillCount(), total);
    }
}

TEST_F(ServerListsTest, CallsCheckKindLengthAndHolder)
{
    // 0x86C3 takes a four-byte word ahead of the capacity, so its create payload is 6 bytes.
    const uint32_t index = Create(0x86C3, Join({U32(0xDEAD), U16(2)}));
    const uint32_t selector = Create(0x86C8, U16(2));
    ASSERT_NE(index, 0u);
    ASSERT_NE(selector, 0u);
    struct Case {
        const char* name;
        Bytes message;
        uint16_t result;
    };
    // Capacity 0 succeeds but makes no list, and its reply carries handle 0.
    const Case cases[] = {
        {"capacity 0 makes no list", Message(0, 0x86C0, U16(0)), kZRResultOK},
        {"create, short", Message(0, 0x86C0, {1}), kZRResultBadLength},
        {"create 0x86C3, short", Message(0, 0x86C3, U16(1)), kZRResultBadLength},
        {"append to a selector list as index list", Message(0, 0x86C1, Join({U32(selector), U16(1), Text("a")})),
         kZRResultNoSuchObject},
        {"append to an index list as selector list", Message(0, 0x86C9, Join({U32(index), U16(1), U16(1), Text("")})),
         kZRResultNoSuchObject},
        {"append, short", Message(0, 0x86C1, Join({U32(index), U16(1)})), kZRResultBadLength},
        {"0x86CA given an index list", Message(0, 0x86CA, U32(index)), kZRResultNoSuchObject},
        {"0x86C2 given a selector list", Message(0, 0x86C2, U32(selector)), kZRResultNoSuchObject},
        {"delete, long", Message(0, 0x86C2, Join({U32(index), {0}})), kZRResultBadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SReply r = CallOne(c.message);
        EXPECT_EQ(r.result, c.result);
        // Only the capacity-0 case succeeds, and its reply carries handle 0.
        if (r.result == kZRResultOK) {
            EXPECT_EQ(r.payload, U32(0));
        }
    }
    // Both lists survived the wrong-kind deletes.
    EXPECT_NE(Find<CZRSIndexList>(index), nullptr);
    EXPECT_NE(Find<CZRSSelectorList>(selector), nullptr);
}

TEST_F(ServerListsTest, ListsHeldByTheEngineOutliveTheApplicationsRelease)
{
    const uint32_t handle = Create(0x86C0, U16(2));
    CZRSIndexList* list = Find<CZRSIndexList>(handle);
    ASSERT_NE(list, nullptr);
    list->AddRef(); // as a parameter referring to it would hold it
    // The delete gives back only the application's reference. The AddRef above keeps the list
    // alive.
    EXPECT_EQ(CallOne(Message(0, 0x86C2, U32(handle))).result, kZRResultOK);
    EXPECT_NE(Find<CZRSIndexList>(handle), nullptr);
    // The application cannot release it again: its reference is gone, the engine's stays.
    EXPECT_EQ(CallOne(Message(0, 0x86C2, U32(handle))).result, kZRResultNoSuchObject);
    // Only the added reference is left, because Find took and gave back its own.
    EXPECT_EQ(list->GetRefCount(), 1);
    // That last release deletes the list, so a lookup of its handle finds nothing.
    list->Release();
    EXPECT_EQ(Find<CZRSIndexList>(handle), nullptr);
}

TEST_F(ServerListsTest, LinkLossReleasesTheApplicationsLists)
{
    const uint32_t before = core->GetTrashCan().GetCount();
    // One index list and one selector list, both held only by the application, so closing the link
    // must remove both.
    Create(0x86C0, U16(2));
    Create(0x86C8, U16(2));
    EXPECT_GT(core->GetTrashCan().GetCount(), before);
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_EQ(core->GetTrashCan().GetCount(), before);
}

} // namespace
