/*
 * Checks a doubly linked list of untyped pointers that keeps insertion order, allows duplicates
 * and removes only the first matching node. Items walks the nodes forward, checking each back
 * link, the tail and the count, and returns the items for comparison.
 */
#include "protocol/runtime/PtrList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<void*> Items(const ZVG::CPtrList& list)
{
    std::vector<void*> items;
    const ZVG::CPtrList::Node* previous = nullptr;
    for (ZVG::CPtrList::Node* node = list.GetHead(); node; node = node->next) {
        EXPECT_EQ(node->previous, previous);  // the back links agree with the forward ones
        previous = node;
        items.push_back(node->item);
    }
    EXPECT_EQ(list.GetTail(), previous);
    EXPECT_EQ(items.size(), list.GetCount());
    return items;
}

TEST(PtrList, KeepsInsertionOrderAndRemovesTheFirstMatch)
{
    int a = 0, b = 0, c = 0;
    ZVG::CPtrList list;
    // An empty list answers a lookup with null and a removal with false.
    EXPECT_EQ(list.GetAt(0), nullptr);
    EXPECT_FALSE(list.Remove(&a));
    for (void* item : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&c),
                       static_cast<void*>(&b)})
        ASSERT_TRUE(list.AddTail(item));
    EXPECT_EQ(Items(list), (std::vector<void*>{&a, &b, &c, &b}));
    EXPECT_EQ(list.GetAt(2), &c);
    // Index 4 is one past the last of four items, so the lookup gives null.
    EXPECT_EQ(list.GetAt(4), nullptr);

    EXPECT_TRUE(list.Remove(&b));  // middle: only the first b goes
    EXPECT_EQ(Items(list), (std::vector<void*>{&a, &c, &b}));
    EXPECT_TRUE(list.Remove(&b));  // tail
    EXPECT_TRUE(list.Remove(&a));  // head
    EXPECT_EQ(Items(list), (std::vector<void*>{&c}));
    EXPECT_TRUE(list.Contains(&c));
    EXPECT_FALSE(list.Contains(&a));
    EXPECT_TRUE(list.Remove(&c));
    // Removing the only remaining node clears both head and tail.
    EXPECT_EQ(Items(list), std::vector<void*>{});
    EXPECT_EQ(list.GetHead(), nullptr);

    ASSERT_TRUE(list.AddTail(&a));
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0u);
}

} // namespace
