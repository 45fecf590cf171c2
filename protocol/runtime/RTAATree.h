#pragma once
// Right-threaded AA tree whose links live inside the items, so inserting and finding allocate
// nothing. A node's right link is either a real child or, when the thread bit of its level byte is
// set, a thread to its in-order successor (null for the last node); that makes the in-order walk
// need neither a stack nor parent links.
//
// The tree never owns its items. Each use supplies a traits class:
//   using Key = ...;
//   static CRTAANode<Item>& Node(Item&);            the links inside the item
//   static Key KeyOf(const Item&);                   (or a const reference)
//   static int Compare(const Key& a, const Key& b);  <0, 0, >0
#include <cstdint>

namespace ZVG {

template <class Item>
struct CRTAANode {
    Item* left = nullptr;
    Item* right = nullptr;
    // Low seven bits: AA level (leaves 1, 0 while unlinked). Top bit: right is a thread.
    uint8_t level = 0;
};

template <class Item, class Traits>
class CRTAATree {
public:
    using Key = typename Traits::Key;

    // The insertion path is a fixed array; a deeper insertion fails. An AA tree of n items is at
    // most about 2*log2(n) deep, so this bounds a tree to about 65535 items.
    static constexpr int kMaxPath = 32;
    static constexpr uint8_t kThreadBit = 0x80;
    static constexpr uint8_t kLevelMask = 0x7F;

    uint32_t GetCount() const { return count; }
    Item* GetRoot() const { return root; }
    bool IsEmpty() const { return root == nullptr; }

    // Forgets every item without touching their links (the owner is discarding them anyway).
    void Reset()
    {
        count = 0;
        root = nullptr;
    }

    Item* Find(const Key& key) const
    {
        Item* t = root;
        while (t) {
            int c = Traits::Compare(key, Traits::KeyOf(*t));
            if (c == 0)
                return t;
            if (c < 0)
                t = N(t).left;
            else
                t = RightChild(t); // null when the right link is a thread
        }
        return nullptr;
    }

    // The item with the smallest key greater than key; none when there is none.
    Item* FindAbove(const Key& key) const
    {
        Item* best = nullptr;
        Item* t = root;
        while (t) {
            if (Traits::Compare(key, Traits::KeyOf(*t)) < 0) {
                best = t;
                t = N(t).left;
            } else {
                t = RightChild(t);
            }
        }
        return best;
    }

    // False (nothing changed) for none, for a key already present, or when the path would be
    // longer than kMaxPath.
    bool Insert(Item* item)
    {
        if (!item)
            return false;
        CRTAANode<Item>& n = N(item);
        if (!root) {
            n.left = nullptr;
            n.right = nullptr;
            n.level = 1 | kThreadBit;
            root = item;
            ++count;
            return true;
        }

        Item* path[kMaxPath];
        bool wentLeft[kMaxPath];
        int depth = 0;
        const auto& key = Traits::KeyOf(*item);
        Item* t = root;
        for (;;) {
            int c = Traits::Compare(key, Traits::KeyOf(*t));
            if (c == 0)
                return false;
            if (depth == kMaxPath)
                return false;
            path[depth] = t;
            wentLeft[depth] = c < 0;
            ++depth;
            Item* next = c < 0 ? N(t).left : RightChild(t);
            if (!next)
                break;
            t = next;
        }

        // Only now, after the duplicate check, so that an item already in the tree stays intact.
        n.left = nullptr;
        Item* parent = path[depth - 1];
        if (wentLeft[depth - 1]) {
            n.right = parent; // thread to the parent, its successor
            n.level = 1 | kThreadBit;
            N(parent).left = item;
        } else {
            n.right = N(parent).right; // takes over the parent's thread
            n.level = 1 | kThreadBit;
            N(parent).right = item;
            N(parent).level &= kLevelMask;
        }

        for (int i = depth - 1; i >= 0; --i) {
            Item* sub = Split(Skew(path[i]));
            if (i == 0)
                root = sub;
            else if (wentLeft[i - 1])
                N(path[i - 1]).left = sub;
            else
                N(path[i - 1]).right = sub; // the parent already had a real right child here
        }
        ++count;
        return true;
    }

    // Unlinks the item with that key and answers it with cleared links; none when absent.
    Item* Remove(const Key& key)
    {
        Item* target = Find(key);
        if (!target)
            return nullptr;
        // Only the predecessor's successor changes; its thread is fixed once the shape is final.
        Item* pred = PreviousOf(key);
        Item* succ = Next(target);
        Item* removed = nullptr;
        root = RemoveFrom(root, key, removed);
        if (pred && (N(pred).level & kThreadBit))
            N(pred).right = succ;
        CRTAANode<Item>& rn = N(removed);
        rn.left = rn.right = nullptr;
        rn.level = 0;
        --count;
        return removed;
    }

    Item* First() const { return root ? LeftMost(root) : nullptr; }

    Item* Last() const
    {
        Item* t = root;
        while (t && RightChild(t))
            t = RightChild(t);
        return t;
    }

    static Item* Next(Item* item)
    {
        if (!item)
            return nullptr;
        const CRTAANode<Item>& n = N(item);
        if (n.level & kThreadBit)
            return n.right;
        return LeftMost(n.right);
    }

    // Descends from the root, since the left links carry no threads.
    Item* Previous(Item* item) const { return item ? PreviousOf(Traits::KeyOf(*item)) : nullptr; }

    Item* GetAt(uint32_t index) const
    {
        if (index >= count)
            return nullptr;
        Item* t = First();
        while (t && index--)
            t = Next(t);
        return t;
    }

    // Checks the AA levels, the key order, the threads and the count; for tests.
    bool CheckInvariants() const
    {
        uint32_t seen = 0;
        if (!CheckSubtree(root, seen))
            return false;
        if (seen != count)
            return false;
        // The walk through the threads visits exactly count items in strictly rising order.
        uint32_t walked = 0;
        Item* prev = nullptr;
        for (Item* t = First(); t; t = Next(t)) {
            if (prev && Traits::Compare(Traits::KeyOf(*prev), Traits::KeyOf(*t)) >= 0)
                return false;
            prev = t;
            if (++walked > count)
                return false;
        }
        return walked == count;
    }

private:
    static CRTAANode<Item>& N(Item* item) { return Traits::Node(*item); }
    static uint8_t Level(Item* t) { return t ? uint8_t(N(t).level & kLevelMask) : 0; }
    static void SetLevel(Item* t, uint8_t level) { N(t).level = uint8_t((N(t).level & kThreadBit) | level); }
    static Item* RightChild(Item* t) { return (N(t).level & kThreadBit) ? nullptr : N(t).right; }

    // A non-null child clears the thread bit. A null child leaves a thread in place, or makes one
    // that Remove points at the right successor once the tree has its final shape.
    static void SetRightChild(Item* t, Item* child)
    {
        if (child) {
            N(t).right = child;
            N(t).level &= kLevelMask;
        } else if (!(N(t).level & kThreadBit)) {
            N(t).right = nullptr;
            N(t).level |= kThreadBit;
        }
    }

    static Item* LeftMost(Item* t)
    {
        while (t && N(t).left)
            t = N(t).left;
        return t;
    }

    Item* PreviousOf(const Key& key) const
    {
        Item* best = nullptr;
        Item* t = root;
        while (t) {
            int c = Traits::Compare(key, Traits::KeyOf(*t));
            if (c > 0) {
                best = t;
                t = RightChild(t);
            } else if (c < 0) {
                t = N(t).left;
            } else {
                Item* l = N(t).left;
                if (l) {
                    while (RightChild(l))
                        l = RightChild(l);
                    return l;
                }
                return best;
            }
        }
        return best;
    }

    // A left child of equal level rises above its parent.
    static Item* Skew(Item* t)
    {
        if (!t)
            return t;
        Item* l = N(t).left;
        if (!l || Level(l) != Level(t))
            return t;
        // l has no right subtree only when its thread points at t.
        N(t).left = RightChild(l);
        N(l).right = t;
        N(l).level &= kLevelMask;
        return l;
    }

    // Two right links at the same level: the middle node rises one level.
    static Item* Split(Item* t)
    {
        if (!t)
            return t;
        Item* r = RightChild(t);
        if (!r)
            return t;
        Item* rr = RightChild(r);
        if (!rr || Level(rr) != Level(t))
            return t;
        Item* rl = N(r).left;
        if (rl) {
            N(t).right = rl;
        } else {
            N(t).right = r; // t's successor is now r
            N(t).level |= kThreadBit;
        }
        N(r).left = t;
        SetLevel(r, uint8_t(Level(r) + 1));
        return r;
    }

    static Item* Rebalance(Item* t)
    {
        Item* r = RightChild(t);
        uint8_t lv = Level(N(t).left);
        uint8_t rv = Level(r);
        uint8_t should = uint8_t((lv < rv ? lv : rv) + 1);
        if (should < Level(t)) {
            SetLevel(t, should);
            if (r && Level(r) > should)
                SetLevel(r, should);
        }
        t = Skew(t);
        if ((r = RightChild(t)) != nullptr) {
            r = Skew(r);
            SetRightChild(t, r);
            Item* rr = RightChild(r);
            if (rr)
                SetRightChild(r, Skew(rr));
        }
        t = Split(t);
        if ((r = RightChild(t)) != nullptr)
            SetRightChild(t, Split(r));
        return t;
    }

    static Item* RemoveMin(Item* t, Item*& min)
    {
        if (!N(t).left) {
            min = t;
            return RightChild(t);
        }
        N(t).left = RemoveMin(N(t).left, min);
        return Rebalance(t);
    }

    // Recursion depth is the tree height, which kMaxPath bounds.
    static Item* RemoveFrom(Item* t, const Key& key, Item*& removed)
    {
        if (!t)
            return nullptr;
        int c = Traits::Compare(key, Traits::KeyOf(*t));
        if (c < 0) {
            N(t).left = RemoveFrom(N(t).left, key, removed);
        } else if (c > 0) {
            Item* r = RightChild(t);
            if (!r)
                return t;
            SetRightChild(t, RemoveFrom(r, key, removed));
        } else {
            removed = t;
            Item* r = RightChild(t);
            if (!r)
                return N(t).left;
            if (!N(t).left)
                return r;
            // Two children: the successor takes the removed item's place and level.
            Item* s = nullptr;
            Item* newRight = RemoveMin(r, s);
            N(s).left = N(t).left;
            N(s).level = uint8_t((N(s).level & kThreadBit) | Level(t));
            SetRightChild(s, newRight);
            t = s;
        }
        return Rebalance(t);
    }

    bool CheckSubtree(Item* t, uint32_t& seen) const
    {
        if (!t)
            return true;
        ++seen;
        if (seen > count)
            return false;
        Item* l = N(t).left;
        Item* r = RightChild(t);
        uint8_t lv = Level(t);
        if (lv == 0)
            return false;
        if (!l && !r && lv != 1)
            return false; // leaves are at level 1
        if (l && Level(l) != lv - 1)
            return false; // a left child is one level lower
        if (r && Level(r) != lv && Level(r) != lv - 1)
            return false;
        if (r && RightChild(r) && Level(RightChild(r)) >= lv)
            return false; // no two right links at the same level
        if (lv > 1 && (!l || !r))
            return false; // inner levels have both children
        if (l && Traits::Compare(Traits::KeyOf(*l), Traits::KeyOf(*t)) >= 0)
            return false;
        if (r && Traits::Compare(Traits::KeyOf(*r), Traits::KeyOf(*t)) <= 0)
            return false;
        // A thread points at the in-order successor.
        if (!r) {
            Item* succ = FindAbove(Traits::KeyOf(*t));
            if (N(t).right != succ)
                return false;
        }
        return CheckSubtree(l, seen) && CheckSubtree(r, seen);
    }

    uint32_t count = 0;
    Item* root = nullptr;
};

} // namespace ZVG
