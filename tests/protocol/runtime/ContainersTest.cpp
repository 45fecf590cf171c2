/*
 * Tests the intrusive AA tree and the intrusive list. Each item carries its own link members, and
 * the containers hold pointers to items the test owns. NodeTraits tells the tree where an item's
 * links are, how to read its key and how to compare keys. The random test runs the tree beside a
 * std::set model and checks each result, the count, both ordered walks and CheckInvariants. The
 * list tests check that one element can sit in two lists through separate link members.
 */
#include "protocol/runtime/RTAATree.h"
#include "protocol/runtime/ZVList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

struct Key32Item {
    uint32_t key = 0;
    ZVG::CRTAANode<Key32Item> links;
};

struct NodeTraits {
    using Key = uint32_t;
    static ZVG::CRTAANode<Key32Item>& Node(Key32Item& n) { return n.links; }
    static uint32_t KeyOf(const Key32Item& n) { return n.key; }
    // Three-way result from explicit comparisons; a - b on uint32_t would wrap instead of going
    // negative.
    static int Compare(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

using Tree = ZVG::CRTAATree<Key32Item, NodeTraits>;

// Walks in ascending order from First. Next is static and needs only the node, while Previous is
// called through the tree.
std::vector<uint32_t> Walk(const Tree& t)
{
    std::vector<uint32_t> keys;
    for (Key32Item* n = t.First(); n; n = Tree::Next(n))
        keys.push_back(n->key);
    return keys;
}

std::vector<uint32_t> WalkBackwards(const Tree& t)
{
    std::vector<uint32_t> keys;
    for (Key32Item* n = t.Last(); n; n = t.Previous(n))
        keys.push_back(n->key);
    return keys;
}

TEST(RTAATree, AgreesWithStdSetUnderRandomOperations)
{
    constexpr uint32_t kKeySpace = 512; // small, so inserts collide and removals hit
    constexpr int kOperations = 20000;
    // One item per key for the whole test. A removed item is inserted again later, so its links
    // must be usable after Remove.
    std::vector<std::unique_ptr<Key32Item>> pool(kKeySpace);
    for (uint32_t k = 0; k < kKeySpace; ++k) {
        pool[k] = std::make_unique<Key32Item>();
        pool[k]->key = k;
    }

    for (uint32_t seed : {1u, 7u, 20261212u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Tree tree;
        std::set<uint32_t> model;
        for (int op = 0; op < kOperations; ++op) {
            uint32_t k = rng() % kKeySpace;
            // Values 0 and 1 insert, 2 removes and 3 queries, so half of all operations insert and
            // the tree settles at a mixed size.
            switch (rng() % 4) {
            case 0:
            case 1: {
                bool inserted = model.insert(k).second;
                // Insert returns true only for a new key, matching the second member of
                // std::set::insert.
                ASSERT_EQ(tree.Insert(pool[k].get()), inserted) << "insert " << k;
                break;
            }
            case 2: {
                bool erased = model.erase(k) == 1;
                Key32Item* removed = tree.Remove(k);
                ASSERT_EQ(removed != nullptr, erased) << "remove " << k;
                if (removed) {
                    EXPECT_EQ(removed, pool[k].get());
                }
                break;
            }
            default: {
                Key32Item* found = tree.Find(k);
                ASSERT_EQ(found != nullptr, model.count(k) == 1);
                auto above = model.upper_bound(k);
                Key32Item* fa = tree.FindAbove(k);
                // FindAbove must give the smallest key strictly greater than k, like upper_bound;
                // -1 stands for none. With {3, 8}, k=3 gives 8 and k=8 gives -1.
                ASSERT_EQ(fa ? int64_t(fa->key) : -1, above == model.end() ? -1 : int64_t(*above));
                if (!model.empty()) {
                    // GetAt takes a 0-based position in key order, compared with the model's
                    // element at the same position.
                    uint32_t index = rng() % uint32_t(model.size());
                    Key32Item* at = tree.GetAt(index);
                    ASSERT_NE(at, nullptr);
                    EXPECT_EQ(at->key, *std::next(model.begin(), index));
                }
                break;
            }
            }
            ASSERT_EQ(tree.GetCount(), model.size());
            // Full walks and invariant checks cost time in proportion to the tree's size, so they
            // run only every 97 operations.
            if (op % 97 == 0) {
                ASSERT_TRUE(tree.CheckInvariants()) << "after op " << op;
                ASSERT_EQ(Walk(tree), std::vector<uint32_t>(model.begin(), model.end()));
            }
        }
        ASSERT_TRUE(tree.CheckInvariants());
        EXPECT_EQ(Walk(tree), std::vector<uint32_t>(model.begin(), model.end()));
        EXPECT_EQ(WalkBackwards(tree), std::vector<uint32_t>(model.rbegin(), model.rend()));
        // A position equal to the count lies past the end and returns null.
        EXPECT_EQ(tree.GetAt(uint32_t(model.size())), nullptr);

        // Empty it completely in random order: every removal keeps the threads right.
        std::vector<uint32_t> rest(model.begin(), model.end());
        std::shuffle(rest.begin(), rest.end(), rng);
        for (uint32_t k : rest) {
            ASSERT_NE(tree.Remove(k), nullptr);
            ASSERT_TRUE(tree.CheckInvariants());
        }
        EXPECT_TRUE(tree.IsEmpty());
        EXPECT_EQ(tree.First(), nullptr);
    }
}

TEST(RTAATree, AscendingAndDescendingInsertionStayBalanced)
{
    // Sequential keys are the engine's common case (handles, port indices).
    constexpr uint32_t kItems = 4096;
    // Vectors of fixed size keep each item's address stable while the tree points at it. Keys in
    // the second vector run from 4096 down to 1.
    std::vector<Key32Item> up(kItems), down(kItems);
    Tree a, b;
    for (uint32_t i = 0; i < kItems; ++i) {
        up[i].key = i;
        ASSERT_TRUE(a.Insert(&up[i]));
        down[i].key = kItems - i;
        ASSERT_TRUE(b.Insert(&down[i]));
    }
    EXPECT_TRUE(a.CheckInvariants());
    EXPECT_TRUE(b.CheckInvariants());
    EXPECT_EQ(a.GetCount(), kItems);
    EXPECT_EQ(b.GetCount(), kItems);
}

TEST(RTAATree, DuplicateKeyLeavesTreeUnchanged)
{
    Key32Item n1{5, {}}, n2{9, {}}, dup{5, {}};
    Tree tree;
    ASSERT_TRUE(tree.Insert(&n1));
    ASSERT_TRUE(tree.Insert(&n2));
    EXPECT_FALSE(tree.Insert(&dup));
    EXPECT_FALSE(tree.Insert(&n1)); // the same item again must not disturb its links
    // A null item is refused like a duplicate.
    EXPECT_FALSE(tree.Insert(nullptr));
    EXPECT_EQ(tree.GetCount(), 2u);
    EXPECT_EQ(tree.Find(5), &n1);
    EXPECT_TRUE(tree.CheckInvariants());
    EXPECT_EQ(Walk(tree), (std::vector<uint32_t>{5, 9}));
    // Removing an absent key returns null and leaves the count alone.
    EXPECT_EQ(tree.Remove(7), nullptr);
    EXPECT_EQ(tree.GetCount(), 2u);
}

// ListA and ListB are bound to the members a and b, so membership in one list is independent of
// the other.
struct Elem {
    int id = 0;
    ZVG::ZVListLinks<Elem> a;
    ZVG::ZVListLinks<Elem> b;
};
using ListA = ZVG::ZVList<Elem, &Elem::a>;
using ListB = ZVG::ZVList<Elem, &Elem::b>;

// Comparing the forward and backward walks catches a broken previous link that a forward walk
// alone would miss.
std::vector<int> Ids(const ListA& l)
{
    std::vector<int> ids;
    for (Elem* e = l.GetFirst(); e; e = ListA::Next(e))
        ids.push_back(e->id);
    std::vector<int> back;
    for (Elem* e = l.GetLast(); e; e = ListA::Previous(e))
        back.insert(back.begin(), e->id);
    EXPECT_EQ(ids, back) << "forward and backward links disagree";
    EXPECT_EQ(ids.size(), l.GetCount());
    return ids;
}

TEST(ZVList, UnlinkFromEveryPositionKeepsBothDirections)
{
    struct Case {
        int unlink;
        std::vector<int> rest;
    };
    // Unlinks the head, the middle and the tail in turn.
    const Case cases[] = {{1, {2, 3}}, {2, {1, 3}}, {3, {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unlink);
        Elem e[4];
        ListA list;
        for (int i = 1; i <= 3; ++i) {
            e[i].id = i;
            list.AddTail(&e[i]);
        }
        ASSERT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(list.Unlink(&e[c.unlink]));
        EXPECT_EQ(Ids(list), c.rest);
        // Unlink clears both links of the removed element.
        EXPECT_EQ(e[c.unlink].a.next, nullptr);
        EXPECT_EQ(e[c.unlink].a.previous, nullptr);
        EXPECT_FALSE(list.Unlink(&e[c.unlink])) << "second unlink must be refused";
        EXPECT_EQ(Ids(list), c.rest);
    }
}

TEST(ZVList, EmptyListAndSeparateLinkMembers)
{
    Elem x, y;
    x.id = 1;
    y.id = 2;
    ListA la;
    ListB lb;
    // An element that was never added is refused.
    EXPECT_FALSE(la.Unlink(&x));
    la.AddTail(&x);
    la.AddTail(&y);
    lb.AddTail(&y); // the same element in a second list through its other links
    EXPECT_EQ(lb.GetCount(), 1u);
    EXPECT_TRUE(la.Unlink(&x));
    EXPECT_TRUE(la.Unlink(&y));
    EXPECT_TRUE(la.IsEmpty());
    EXPECT_EQ(la.GetLast(), nullptr);
    // Unlinking y from la leaves its b links, and so lb, intact.
    EXPECT_EQ(lb.GetFirst(), &y);
    EXPECT_TRUE(lb.Contains(&y));
    lb.Reset();
    EXPECT_EQ(lb.GetCount(), 0u);
    EXPECT_EQ(lb.GetFirst(), nullptr);
}

} // namespace
