#include "protocol/runtime/RefPtr.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "protocol/runtime/TrashCan.h"
#include "protocol/wire/Packet.h"

using ZVG::CRefPtr;

namespace {

// Counts like the system's objects do and records its own end, so a test sees every reference
// taken and dropped; a release past zero or after the end fails the test.
class Counted {
public:
    explicit Counted(bool* ended) : m_ended(ended) {}
    virtual ~Counted() { *m_ended = true; }
    void AddRef()
    {
        EXPECT_GT(count, 0) << "AddRef on an ended object";
        ++count;
    }
    void Release()
    {
        ASSERT_GT(count, 0) << "Release past zero";
        if (--count == 0)
            delete this;
    }
    int count = 1;

private:
    bool* m_ended;
};

class Derived : public Counted {
public:
    using Counted::Counted;
};

} // namespace

TEST(RefPtr, CopiesAddAReferenceAndEveryHolderReleasesItsOwn)
{
    bool ended = false;
    Counted* object = new Counted(&ended);
    {
        CRefPtr<Counted> first = CRefPtr<Counted>::Adopt(object);
        EXPECT_EQ(object->count, 1); // adopting takes the creator's reference, adds none
        CRefPtr<Counted> second(first);
        EXPECT_EQ(object->count, 2);
        CRefPtr<Counted> third;
        third = second;
        EXPECT_EQ(object->count, 3);
        EXPECT_TRUE(first == second && second == object);
        std::vector<CRefPtr<Counted>> held(4, first);
        EXPECT_EQ(object->count, 7);
        held.clear();
        EXPECT_EQ(object->count, 3);
        second = nullptr;
        EXPECT_EQ(object->count, 2);
        EXPECT_FALSE(second);
    }
    EXPECT_TRUE(ended);
}

TEST(RefPtr, MovesHandTheReferenceOverWithoutCounting)
{
    bool ended = false;
    Counted* object = new Counted(&ended);
    CRefPtr<Counted> a = CRefPtr<Counted>::Adopt(object);
    CRefPtr<Counted> b(std::move(a));
    EXPECT_EQ(object->count, 1);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Get(), object);

    CRefPtr<Counted> c;
    c = std::move(b);
    EXPECT_EQ(object->count, 1);
    EXPECT_FALSE(b);

    // Moving onto a holder of another object releases that one.
    bool otherEnded = false;
    CRefPtr<Counted> d = CRefPtr<Counted>::Adopt(new Counted(&otherEnded));
    d = std::move(c);
    EXPECT_TRUE(otherEnded);
    EXPECT_FALSE(ended);
    EXPECT_EQ(object->count, 1);

    // A derived holder converts to a base holder, by copy and by move.
    bool derivedEnded = false;
    CRefPtr<Derived> derived = CRefPtr<Derived>::Adopt(new Derived(&derivedEnded));
    CRefPtr<Counted> base(derived);
    EXPECT_EQ(derived->count, 2);
    CRefPtr<Counted> moved(std::move(derived));
    EXPECT_EQ(moved->count, 2);
    EXPECT_FALSE(derived);
    base.Reset();
    moved.Reset();
    EXPECT_TRUE(derivedEnded);

    d.Reset();
    EXPECT_TRUE(ended);
}

TEST(RefPtr, AssigningAHolderToItselfKeepsTheObject)
{
    bool ended = false;
    Counted* object = new Counted(&ended);
    CRefPtr<Counted> only = CRefPtr<Counted>::Adopt(object);
    CRefPtr<Counted>& alias = only; // hides the self-assignment from the compiler's warning
    only = alias;
    EXPECT_FALSE(ended);
    EXPECT_EQ(object->count, 1);
    only = std::move(alias);
    EXPECT_FALSE(ended);
    EXPECT_EQ(only.Get(), object);
    EXPECT_EQ(object->count, 1);

    // Reset to the object already held: the new reference is taken before the old one goes.
    only.Reset(object);
    EXPECT_FALSE(ended);
    EXPECT_EQ(object->count, 1);
    only.Reset();
    EXPECT_TRUE(ended);
}

TEST(RefPtr, AttachAndDetachPassTheReferenceAcrossTheRawPointer)
{
    bool ended = false;
    Counted* object = new Counted(&ended);
    CRefPtr<Counted> holder;
    holder.Attach(object);
    EXPECT_EQ(object->count, 1);

    Counted* raw = holder.Detach();
    EXPECT_EQ(raw, object);
    EXPECT_FALSE(holder);
    EXPECT_EQ(object->count, 1); // the caller holds it now
    EXPECT_FALSE(ended);

    // Attach over a held object releases the one held before.
    bool otherEnded = false;
    holder.Attach(new Counted(&otherEnded));
    holder.Attach(raw);
    EXPECT_TRUE(otherEnded);
    EXPECT_FALSE(ended);

    // Reset(raw) takes a reference of its own: the caller's stays the caller's.
    raw = holder.Detach();
    holder.Reset(raw);
    EXPECT_EQ(object->count, 2);
    raw->Release();
    holder.Reset();
    EXPECT_TRUE(ended);
}

// The system's own counted types: a leaked or doubly released reference shows under the sanitizers.
TEST(RefPtr, HoldsFrameBuffersAndTrashCanItems)
{
    ZVG::CRefCountedBuffer* raw = ZVG::CRefCountedBuffer::Create(16);
    ASSERT_NE(raw, nullptr);
    CRefPtr<ZVG::CRefCountedBuffer> buffer = CRefPtr<ZVG::CRefCountedBuffer>::Adopt(raw);
    {
        std::vector<CRefPtr<ZVG::CRefCountedBuffer>> queue{buffer, buffer};
        EXPECT_TRUE(buffer->IsShared());
    }
    EXPECT_FALSE(buffer->IsShared());

    struct Item : ZVG::CTrashCanItem {
        Item() : CTrashCanItem(1, 0) {}
    };
    CRefPtr<Item> item = CRefPtr<Item>::Adopt(new Item);
    CRefPtr<ZVG::CTrashCanItem> base(item);
    EXPECT_EQ(item->GetRefCount(), 2);
    item.Reset();
    EXPECT_EQ(base->GetRefCount(), 1);
}
