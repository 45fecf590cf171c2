// The application's ledger of references, against trash-can items whose counts the test watches:
// a record refused lets go of exactly the reference it was given, and what the ledger holds goes
// back with it.
#include "linkserver/server/ReferenceLedger.h"

#include <gtest/gtest.h>

#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"

namespace {

using ItemRef = ZVG::CRefPtr<ZVG::CTrashCanItem>;

constexpr uint16_t kTestKind = 0x7E00;

ItemRef MakeItem() { return ItemRef::Adopt(new ZVG::CTrashCanItem(kTestKind, 0)); }

// A reference of the caller's own, handed over as the ledger's calls take it.
ZVG::CTrashCanItem* NewReference(const ItemRef& item) { return ItemRef(item).Detach(); }

} // namespace

TEST(ReferenceLedger, RefusedRecordsLetGoOfTheReferenceGivenAndNothingElse)
{
    // Declared first so that it ends last, empty: every item has gone by then.
    ZVG::CTrashCan can;
    ZRS::CReferenceLedger ledger;
    const ItemRef recorded = MakeItem();
    ASSERT_TRUE(can.Add(recorded.Get()));
    const uint32_t handle = recorded->GetHandle();

    EXPECT_FALSE(ledger.Record(nullptr));
    ASSERT_TRUE(ledger.Record(NewReference(recorded)));
    ASSERT_TRUE(ledger.Record(NewReference(recorded)));
    EXPECT_EQ(ledger.CountOf(handle), 2u);
    EXPECT_EQ(recorded->GetRefCount(), 3);

    // Another object under the same handle (the first one taken out of the can, so that its
    // number is free again) is a foreign pointer to the ledger: refused, its reference dropped.
    ASSERT_TRUE(can.Remove(recorded.Get()));
    ZVG::CTrashCan::SetNextHandle(handle);
    const ItemRef foreign = MakeItem();
    ASSERT_TRUE(can.Add(foreign.Get()));
    ASSERT_EQ(foreign->GetHandle(), handle);
    EXPECT_FALSE(ledger.Record(NewReference(foreign)));
    EXPECT_EQ(foreign->GetRefCount(), 1);
    EXPECT_EQ(ledger.CountOf(handle), 2u);
    EXPECT_EQ(recorded->GetRefCount(), 3);

    ledger.ReleaseAll();
    EXPECT_FALSE(ledger.Holds(handle));
    EXPECT_EQ(recorded->GetRefCount(), 1);
    EXPECT_EQ(foreign->GetRefCount(), 1);
}
