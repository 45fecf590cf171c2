// Source and watcher lists over the device's source table: refresh and ageing, expiry by device,
// and the destination lists they build for frames.
#include <gtest/gtest.h>

#include <vector>

#include "engine/local/DeviceIDCollection.h"
#include "engine/local/SourceCollection.h"
#include "protocol/wire/Packet.h"

namespace {

// kPeerSub matches kPeer in its first three fields and differs only in the last, and kOther
// differs from both in the second and third; the device-based refresh and expiry tests below
// depend on this.
const ZVNS::DeviceID kPeer(1, 7, 0x1000, 0);
const ZVNS::DeviceID kPeerSub(1, 7, 0x1000, 2);
const ZVNS::DeviceID kOther(1, 8, 0x2000, 0);
const ZVNS::Endpoint kSource(ZVNS::DeviceID(1, 3, 0x33, 0), 0x8001);

ZVNS::Endpoint At(const ZVNS::DeviceID& d, uint16_t port) { return ZVNS::Endpoint(d, port); }

// Copies the frame's destinations in list order, so a whole list can be checked against an
// expected vector in one comparison.
std::vector<ZVNS::Endpoint> DestinationsOf(const ZVG::CPacket& frame)
{
    std::vector<ZVNS::Endpoint> list;
    for (uint16_t i = 0; i < frame.GetDestinations().GetCount(); ++i)
        list.push_back(frame.GetDestinations().GetAt(i));
    return list;
}

class SourceCollectionTest : public ::testing::Test {
protected:
    // The owner's sweep: expired items go, then the rest age. Answers what went.
    std::vector<ZVNS::Endpoint> Sweep()
    {
        std::vector<ZVNS::Endpoint> gone;
        // PopExpired answers an endpoint with a null device once no expired item is left, and that
        // ends the loop.
        for (ZVNS::Endpoint e = list.PopExpired(); !e.device.IsNull(); e = list.PopExpired())
            gone.push_back(e);
        list.Age();
        return gone;
    }

    // Declared before list so it is built first and destroyed last, since list keeps a pointer to
    // it and takes a reference in it for each source it holds.
    CDeviceIDSourceCollection table;
    CSourceCollection list{&table};
};

} // namespace

TEST_F(SourceCollectionTest, ASilentPeerGoesAtTheFifthSweepAfterItWasLastHeardOf)
{
    EXPECT_TRUE(list.AddSource(At(kPeer, 1)));
    EXPECT_TRUE(list.AddSource(At(kOther, 2)));
    // The first source added carries the upstream flag without SetUpstream being called.
    EXPECT_EQ(list.GetItem(0)->flags, CSourceCollection::kSourceFlagUpstream);
    // Only kOther is heard of again, so kPeer's age runs down untouched through four sweeps and it
    // goes at the fifth while kOther stays.
    for (int sweep = 1; sweep <= 4; ++sweep) {
        EXPECT_TRUE(Sweep().empty()) << sweep;
        EXPECT_FALSE(list.AddSource(At(kOther, 2))); // heard of again: refreshed, not added
    }
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(Sweep(), std::vector<ZVNS::Endpoint>{At(kPeer, 1)});
    EXPECT_EQ(list.GetCount(), 1);
    // Slot 0 of the table is kPeer's entry, as kPeer was the first device added to the list.
    EXPECT_EQ(table.GetRefCount(0), 0) << "the expired item's reference was released";

    // Nothing expired: the null endpoint and no change.
    EXPECT_TRUE(list.PopExpired().device.IsNull());
    EXPECT_EQ(list.GetCount(), 1);
}

TEST_F(SourceCollectionTest, RefreshAndExpiryGoByDevice)
{
    list.AddSource(At(kPeer, 1));
    list.AddSource(At(kPeerSub, 1));
    list.AddSource(At(kOther, 1));
    for (int i = 0; i < 4; ++i)
        list.Age();
    // Refresh needs the identifier in all four fields.
    EXPECT_TRUE(list.RefreshDevice(kPeerSub));
    // Four Age calls took kPeer to age 0, so ages count down from kFreshAge; only the item whose
    // identifier matches kPeerSub exactly is set back to it.
    EXPECT_EQ(list.GetItem(0)->age, 0);
    EXPECT_EQ(list.GetItem(1)->age, CSourceCollection::kFreshAge);
    EXPECT_FALSE(list.RefreshDevice(ZVNS::DeviceID(1, 9, 9)));

    // Expiry by a root identifier takes its sub-devices along.
    list.RefreshDevice(kPeer);
    list.RefreshDevice(kOther);
    // ExpireDevice only marks the items: they leave the list in the Sweep that follows, in their
    // list order.
    EXPECT_TRUE(list.ExpireDevice(kPeer));
    EXPECT_EQ(Sweep(), (std::vector<ZVNS::Endpoint>{At(kPeer, 1), At(kPeerSub, 1)}));
    EXPECT_EQ(list.GetAt(0), At(kOther, 1));
    // kPeerSub's item has already gone, so nothing is left to expire and the answer is false.
    EXPECT_FALSE(list.ExpireDevice(kPeerSub));
}

TEST_F(SourceCollectionTest, RemoveAndClearReleaseTheirTableReferences)
{
    list.AddSource(At(kPeer, 1));
    list.AddSource(At(kPeer, 2));
    list.AddSource(At(kOther, 1));
    // The two kPeer endpoints share one table entry and count as two references to it.
    EXPECT_EQ(table.GetRefCount(0), 2);
    EXPECT_FALSE(list.Remove(At(kPeer, 3)));
    EXPECT_TRUE(list.Remove(At(kPeer, 1)));
    EXPECT_EQ(list.GetAt(0), At(kPeer, 2)); // later items moved down, order kept
    EXPECT_EQ(table.GetRefCount(0), 1);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    // Clear frees the storage as well as the items, and drops every table reference.
    EXPECT_EQ(list.GetCapacity(), 0);
    EXPECT_EQ(table.CountInUse(), 0);
}

TEST_F(SourceCollectionTest, SourceListsSkipPeersByUpstreamAndDevice)
{
    list.AddSource(At(kPeer, 1));
    list.AddSource(At(kPeer, 2));
    list.AddSource(At(kOther, 3));
    // With kPeer,1 marked not upstream: one-per-device keeps the first item of each device,
    // upstream-only drops kPeer,1, and with both the drop comes first, so kPeer,2 becomes kPeer's
    // first item.
    list.SetUpstream(At(kPeer, 1), false);
    struct Case {
        bool onePerDevice;
        bool onlyUpstream;
        std::vector<ZVNS::Endpoint> expected;
    };
    const Case cases[] = {
        {false, false, {At(kPeer, 1), At(kPeer, 2), At(kOther, 3)}},
        {true, false, {At(kPeer, 1), At(kOther, 3)}},
        {false, true, {At(kPeer, 2), At(kOther, 3)}},
        {true, true, {At(kPeer, 2), At(kOther, 3)}},
    };
    for (const auto& c : cases) {
        ZVG::CPacket frame;
        EXPECT_EQ(list.BuildSourceList(frame, 0x3700, 0x9, kSource, c.onePerDevice, c.onlyUpstream), kResultOK);
        EXPECT_EQ(frame.GetFlags(), 0x3744);
        EXPECT_EQ(frame.GetTag(), 0x9u);
        EXPECT_EQ(frame.GetSource(), kSource);
        EXPECT_EQ(DestinationsOf(frame), c.expected) << c.onePerDevice << c.onlyUpstream;
        // The reservation counts every item even when fewer are added.
        EXPECT_EQ(frame.GetDestinations().GetCapacity(), 3);
    }
}

TEST_F(SourceCollectionTest, WatcherListsGiveOneDestinationPerDeviceForTheMask)
{
    EXPECT_TRUE(list.AddWatcher(At(kPeer, 5), 0x4));
    EXPECT_TRUE(list.AddWatcher(At(kPeer, 6), 0x5));
    EXPECT_TRUE(list.AddWatcher(At(kOther, 7), 0x2));
    EXPECT_FALSE(list.AddWatcher(At(kPeer, 5), 0x2)); // existing: refreshed, mask kept
    EXPECT_EQ(list.GetItem(0)->flags, 0x4);

    ZVG::CPacket frame;
    // Mask 0x4 matches kPeer,5 (0x4) and kPeer,6 (0x5 & 0x4), but one destination per device keeps
    // only the first; with mask 0x3, kPeer,5 shares no bit, kPeer,6 matches by 0x1 and kOther,7 by
    // 0x2.
    EXPECT_EQ(list.BuildWatcherList(frame, 0, kSource, 0x4), kResultOK);
    EXPECT_EQ(frame.GetFlags(), 0x2344);
    EXPECT_EQ(DestinationsOf(frame), std::vector<ZVNS::Endpoint>{At(kPeer, 5)});
    ZVG::CPacket other;
    EXPECT_EQ(list.BuildWatcherList(other, 0, kSource, 0x3), kResultOK);
    EXPECT_EQ(DestinationsOf(other), (std::vector<ZVNS::Endpoint>{At(kPeer, 6), At(kOther, 7)}));
}

TEST_F(SourceCollectionTest, AListThatDoesNotFitTheFrameGives23AndAddsNothing)
{
    // 120 sources on distinct devices, more destinations than one frame can hold.
    for (uint32_t i = 0; i < 120; ++i)
        list.AddSource(At(ZVNS::DeviceID(1, 2, i + 1), 1));
    ZVG::CPacket frame;
    EXPECT_EQ(list.BuildSourceList(frame, 0x3700, 0, kSource, false, false), kResultTooManyDestinations);
    EXPECT_EQ(frame.GetDestinations().GetCount(), 0);
    ZVG::CPacket watchers;
    // The watcher list checks the same items against a mask; with 0xFFFF each source's flags
    // match, and as every item has its own device the one-per-device rule cuts nothing.
    EXPECT_EQ(list.BuildWatcherList(watchers, 0, kSource, 0xFFFF), kResultTooManyDestinations);
}
