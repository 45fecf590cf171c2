// The destination and transport caches on their own, with a recording sender and the fake clock:
// where-is requests, resolution by answers and by declarations from the network, aging, refresh by
// presence checks, reuse when full, identity changes and discards that sub-devices follow.
#include "zuz/core/DestinationCache.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/wire/MessagesNCM.h"
#include "support/FakeClock.h"
#include "zuz/links/Sender.h"

namespace {

using namespace ZUZ;
using ZVNS::DeviceID;

ZVG::CTransportAddress Mac(uint8_t last)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    ZVG::CTransportAddress a;
    a.SetMAC(mac, 64);
    return a;
}

struct Sent {
    uint32_t code;
    DeviceID device;
    ZVG::CTransportAddress to; // none for a broadcast
};

class RecordingSender : public ISender, public IDestinationCacheNotificationHandler {
public:
    bool SendBroadcast(ZVG::CPacket& frame) override { return Record(frame, ZVG::CTransportAddress()); }
    bool SendToAddress(ZVG::CPacket& frame, const ZVG::CTransportAddress& address) override
    {
        return Record(frame, address);
    }
    bool SendToLink(ZVG::CPacket&, CBaseMessageLinkZUZ*) override { return true; }
    bool SendToLinks(ZVG::CPacket&) override { return true; }
    bool SendOutOfMemoryWarning() override { return true; }
    ZVNS::UTF8String GetMachineName() override { return ZVNS::UTF8String(); }
    void OnDestinationUnresolved(const DeviceID& device, uint16_t reason) override
    {
        unresolved.push_back({device, reason});
    }

    bool Record(ZVG::CPacket& frame, const ZVG::CTransportAddress& to)
    {
        ZVG::CZVMessage_Generic* m = frame.GetFirstMessage();
        DeviceID device;
        if (m && m->code == ZVG::kCodeNCM_WhereIsDeviceIDRequest)
            device = static_cast<ZVG::CZVMessage_NCM_WhereIsDeviceIDRequest*>(m)->device;
        else if (m && m->code == ZVG::kCodeNCM_DevicePresenceRequest)
            device = static_cast<ZVG::CZVMessage_NCM_DevicePresenceRequest*>(m)->device;
        sent.push_back({m ? m->code : 0, device, to});
        return true;
    }
    uint32_t Count(uint32_t code) const
    {
        uint32_t n = 0;
        for (const Sent& s : sent)
            n += s.code == code;
        return n;
    }

    std::vector<Sent> sent;
    std::vector<std::pair<DeviceID, uint16_t>> unresolved;
};

class DestinationCacheTest : public ::testing::Test {
protected:
    uint32_t Now() { return uint32_t(clock.Milliseconds()); }
    // Runs the aging once a second for `seconds` seconds.
    void AgeFor(uint32_t seconds)
    {
        for (uint32_t i = 0; i < seconds; ++i) {
            clock.AdvanceMs(1000);
            cache.Age(Now());
        }
    }
    // Asks for the device and answers from the node at the address.
    CDestinationEntry* Resolved(const DeviceID& d, const ZVG::CTransportAddress& at, const DeviceID& root = {})
    {
        EXPECT_EQ(cache.Resolve(ZVNS::Endpoint(d, 0)), nullptr);
        EXPECT_TRUE(cache.OnWhereIsReply(d, root, at));
        return cache.Resolve(ZVNS::Endpoint(d, 0));
    }

    ZTest::FakeClock clock;
    RecordingSender sender;
    CDestinationCache cache{&sender, &sender};
};

TEST_F(DestinationCacheTest, UnknownDeviceIsAskedForOnceAndResolvedByTheAnswer)
{
    const DeviceID d(0x10, 1, 5);
    EXPECT_EQ(cache.Resolve(ZVNS::Endpoint(d, 0)), nullptr);
    EXPECT_EQ(cache.Resolve(ZVNS::Endpoint(d, 3)), nullptr); // still waiting: no second request
    ASSERT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 1u);
    EXPECT_EQ(sender.sent[0].device, d);
    EXPECT_EQ(sender.sent[0].to.type, ZVG::CTransportAddress::kTypeNone);

    // An answer for a device nobody asked for is refused.
    EXPECT_FALSE(cache.OnWhereIsReply(DeviceID(0x10, 1, 6), DeviceID(), Mac(3)));
    ASSERT_TRUE(cache.OnWhereIsReply(d, DeviceID(), Mac(3)));
    EXPECT_FALSE(cache.OnWhereIsReply(d, DeviceID(), Mac(4))); // only while requesting
    CDestinationEntry* e = cache.Resolve(ZVNS::Endpoint(d, 0));
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->transport, nullptr);
    EXPECT_EQ(e->transport->address, Mac(3));
    EXPECT_EQ(cache.GetTransportCount(), 1u);
}

TEST_F(DestinationCacheTest, NoAnswerWithinTwoSecondsIsReportedUnresolvedOnce)
{
    const DeviceID d(0x10, 1, 5);
    cache.Resolve(ZVNS::Endpoint(d, 0));
    AgeFor(2); // exactly 2000 ms: not yet
    EXPECT_TRUE(sender.unresolved.empty());
    AgeFor(1);
    ASSERT_EQ(sender.unresolved.size(), 1u);
    EXPECT_EQ(sender.unresolved[0], std::make_pair(d, kDestinationNoAnswer));
    EXPECT_EQ(cache.GetDestinationCount(), 0u);
    AgeFor(3);
    EXPECT_EQ(sender.unresolved.size(), 1u);
}

// A where-is request is a broadcast nothing repeats: unanswered after a second, the device is asked
// again, so one lost request does not have a device that is there reported gone. The deadline is
// that of the first request.
TEST_F(DestinationCacheTest, AnUnansweredWhereIsIsAskedAgainUntilTheDeadline)
{
    const DeviceID d(0x10, 1, 5), other(0x10, 1, 6);
    ASSERT_NE(Resolved(other, Mac(4)), nullptr);
    sender.sent.clear();
    cache.Resolve(ZVNS::Endpoint(d, 0)); // this request is lost
    clock.AdvanceMs(999);
    cache.Age(Now());
    EXPECT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 1u) << "an answer may still be on its way";
    clock.AdvanceMs(1);
    cache.Age(Now());
    ASSERT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 2u);
    for (const Sent& s : sender.sent)
        if (s.code == ZVG::kCodeNCM_WhereIsDeviceIDRequest) {
            EXPECT_EQ(s.device, d) << "only the device awaited is asked for";
            EXPECT_EQ(s.to.type, ZVG::CTransportAddress::kTypeNone);
        }
    ASSERT_TRUE(cache.OnWhereIsReply(d, DeviceID(), Mac(3)));
    AgeFor(3);
    EXPECT_TRUE(sender.unresolved.empty());
    EXPECT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 2u) << "an answered device is not asked again";
    ASSERT_NE(cache.Resolve(ZVNS::Endpoint(d, 0)), nullptr);

    // Never answered: asked again at each step from the first second on, then reported once.
    const DeviceID absent(0x10, 1, 7);
    sender.sent.clear();
    cache.Resolve(ZVNS::Endpoint(absent, 0));
    AgeFor(2);
    EXPECT_TRUE(sender.unresolved.empty());
    EXPECT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 3u);
    AgeFor(1);
    ASSERT_EQ(sender.unresolved.size(), 1u);
    EXPECT_EQ(sender.unresolved[0], std::make_pair(absent, kDestinationNoAnswer));
    EXPECT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 3u);
}

TEST_F(DestinationCacheTest, TenDevicesOnOneNodeShareOneTransportEntryAndAFrameLeavesOnce)
{
    for (uint32_t i = 0; i < 10; ++i) {
        CDestinationEntry* e = Resolved(DeviceID(0x10, 1, 100 + i), Mac(7));
        ASSERT_NE(e, nullptr);
        e->transport->status |= kTransportEntryMark;
    }
    EXPECT_EQ(cache.GetTransportCount(), 1u);
    sender.sent.clear();
    ZVG::CPacket frame;
    ASSERT_TRUE(frame.BuildNCM_DevicePresenceRequest(DeviceID(1, 1, 1)));
    EXPECT_TRUE(cache.SendToMarked(frame));
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].to, Mac(7));
    // The marks are gone: nothing goes the second time.
    EXPECT_FALSE(cache.SendToMarked(frame));
}

TEST_F(DestinationCacheTest, UnusedEntryAgesOutAndItsTransportEntryWithIt)
{
    const DeviceID d(0x10, 1, 5);
    ASSERT_NE(Resolved(d, Mac(3)), nullptr);
    // The refresh turns come and go meanwhile; silence keeps the device.
    AgeFor(10);
    EXPECT_EQ(cache.GetDestinationCount(), 1u);
    // More than 10 s since the last lookup: it goes at the next step that finds it resolved (a
    // probe in progress holds it for up to two steps more).
    uint32_t steps = 0;
    while (cache.GetDestinationCount() != 0 && steps < 4) {
        AgeFor(1);
        ++steps;
    }
    EXPECT_EQ(cache.GetDestinationCount(), 0u);
    // The transport entry counts only the destinations that stayed in the pass: nothing else
    // refers to it, so it goes in the same pass.
    EXPECT_EQ(cache.GetTransportCount(), 0u);
    EXPECT_TRUE(sender.unresolved.empty());
}

TEST_F(DestinationCacheTest, FlowControlledBitSurvivesAgingUntilCleared)
{
    CDestinationEntry* e = Resolved(DeviceID(0x10, 1, 5), Mac(3));
    ASSERT_NE(e, nullptr);
    e->transport->status |= kTransportEntryFlowControlled | kTransportEntryMark;
    EXPECT_TRUE(cache.HasFlowControlledTransport());
    AgeFor(3);
    CTransportEntry* t = cache.FindTransport(Mac(3));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status, kTransportEntryFlowControlled); // count and mark cleared, bit 30 kept
    t->status &= ~kTransportEntryFlowControlled;
    EXPECT_FALSE(cache.HasFlowControlledTransport());
}

TEST_F(DestinationCacheTest, ResolvedDevicesAreProbedInTurnAndAnAbsentOneIsReported)
{
    const DeviceID d1(0x10, 1, 1), d2(0x10, 1, 2);
    ASSERT_NE(Resolved(d1, Mac(3)), nullptr);
    ASSERT_NE(Resolved(d2, Mac(4)), nullptr);
    sender.sent.clear();
    AgeFor(2); // first aging picks d1, the second sends its check
    ASSERT_EQ(sender.Count(ZVG::kCodeNCM_DevicePresenceRequest), 1u);
    EXPECT_EQ(sender.sent.back().device, d1);
    EXPECT_EQ(sender.sent.back().to, Mac(3));
    EXPECT_TRUE(cache.OnPresenceReply(d1, true));
    EXPECT_FALSE(cache.OnPresenceReply(d1, true)); // only while refreshing
    AgeFor(2);
    ASSERT_EQ(sender.Count(ZVG::kCodeNCM_DevicePresenceRequest), 2u);
    EXPECT_EQ(sender.sent.back().device, d2);
    EXPECT_TRUE(cache.OnPresenceReply(d2, false));
    ASSERT_EQ(sender.unresolved.size(), 1u);
    EXPECT_EQ(sender.unresolved[0], std::make_pair(d2, kDestinationNoAnswer));
    EXPECT_EQ(cache.Find(d2), nullptr);
}

TEST_F(DestinationCacheTest, LostAddressReportsEveryDeviceBehindItWithReasonTwenty)
{
    ASSERT_NE(Resolved(DeviceID(0x10, 1, 1), Mac(3)), nullptr);
    ASSERT_NE(Resolved(DeviceID(0x10, 1, 2), Mac(3)), nullptr);
    ASSERT_NE(Resolved(DeviceID(0x10, 1, 3), Mac(4)), nullptr);
    EXPECT_EQ(cache.OnAddressLost(Mac(3)), 2u);
    EXPECT_TRUE(sender.unresolved.empty()); // reported at the next aging
    AgeFor(1);
    ASSERT_EQ(sender.unresolved.size(), 2u);
    for (const auto& u : sender.unresolved)
        EXPECT_EQ(u.second, kDestinationAddressLost);
    EXPECT_EQ(cache.GetDestinationCount(), 1u);
}

TEST_F(DestinationCacheTest, FullCacheReusesTheLeastRecentlyUsedResolvedEntry)
{
    const DeviceID oldest(0x10, 2, 0);
    ASSERT_NE(Resolved(oldest, Mac(3)), nullptr);
    clock.AdvanceMs(5);
    for (uint32_t i = 1; i < kDestinationCacheMaxEntries; ++i) {
        ASSERT_NE(Resolved(DeviceID(0x10, 2, i), Mac(3)), nullptr);
    }
    ASSERT_EQ(cache.GetDestinationCount(), kDestinationCacheMaxEntries);
    const DeviceID newcomer(0x10, 3, 1);
    EXPECT_EQ(cache.Resolve(ZVNS::Endpoint(newcomer, 0)), nullptr);
    EXPECT_EQ(cache.GetDestinationCount(), kDestinationCacheMaxEntries);
    EXPECT_EQ(cache.Find(oldest), nullptr);
    ASSERT_NE(cache.Find(newcomer), nullptr);
    // Nothing waited for the resolved device, so nothing is reported; it is asked for again.
    AgeFor(1);
    EXPECT_TRUE(sender.unresolved.empty());
    sender.sent.clear();
    EXPECT_EQ(cache.Resolve(ZVNS::Endpoint(oldest, 0)), nullptr);
    EXPECT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 1u);
}

TEST_F(DestinationCacheTest, RequestingEntryReusedWhenFullIsReportedUnresolvedAtTheNextAging)
{
    // Every entry waits for an answer: the first in key order gives way, and the frames queued for
    // it must not wait for ever.
    for (uint32_t i = 0; i < kDestinationCacheMaxEntries; ++i)
        cache.Resolve(ZVNS::Endpoint(DeviceID(0x10, 2, i), 0));
    const DeviceID newcomer(0x10, 3, 1);
    cache.Resolve(ZVNS::Endpoint(newcomer, 0));
    EXPECT_EQ(cache.Find(DeviceID(0x10, 2, 0)), nullptr);
    EXPECT_TRUE(sender.unresolved.empty()); // not from inside the lookup
    cache.Age(Now());
    ASSERT_EQ(sender.unresolved.size(), 1u);
    EXPECT_EQ(sender.unresolved[0], std::make_pair(DeviceID(0x10, 2, 0), kDestinationNoAnswer));
}

TEST_F(DestinationCacheTest, DeclarationFromTheNetworkResolvesAWaitingEntryAndMovesSubDevices)
{
    const DeviceID root(0x10, 1, 5), sub(0x10, 1, 5, 1), other(0x10, 1, 9);
    bool resolvedNow = true;
    // Devices the cache never asked for are not followed.
    EXPECT_FALSE(cache.OnDeviceDeclared(Mac(3), other, false, &resolvedNow));
    EXPECT_FALSE(resolvedNow);

    cache.Resolve(ZVNS::Endpoint(root, 0));
    ASSERT_TRUE(cache.OnDeviceDeclared(Mac(3), root, false, &resolvedNow));
    EXPECT_TRUE(resolvedNow);
    CDestinationEntry* e = cache.Resolve(ZVNS::Endpoint(root, 0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->transport->address, Mac(3));

    ASSERT_NE(Resolved(sub, Mac(3), root), nullptr);
    // The device moved to another node: it and its sub-device follow; the re-announcement with a
    // sub-device starts a refresh of the root.
    ASSERT_TRUE(cache.OnDeviceDeclared(Mac(4), root, true, &resolvedNow));
    EXPECT_FALSE(resolvedNow);
    EXPECT_EQ(cache.Find(root)->transport->address, Mac(4));
    EXPECT_EQ(cache.Find(sub)->transport->address, Mac(4));
    EXPECT_EQ(cache.Find(root)->state, kDestinationRefreshing);
}

// The where-is answer is a sequenced frame and can wait behind the device's own frames past the
// deadline; those frames show where the device is, so it is neither asked for again nor reported.
TEST_F(DestinationCacheTest, FramesFromAWaitedDeviceResolveItBeforeTheDeadline)
{
    const DeviceID sub(0x10, 1, 5, 1), root(0x10, 1, 5), stranger(0x10, 1, 9);
    // Frames from devices the cache does not wait for change nothing.
    EXPECT_FALSE(cache.OnFrameFromDevice(Mac(3), stranger));
    EXPECT_EQ(cache.GetDestinationCount(), 0u);

    cache.Resolve(ZVNS::Endpoint(sub, 0));
    clock.AdvanceMs(1500);
    cache.Age(Now()); // asked a second time, still no answer
    ASSERT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 2u);
    ASSERT_TRUE(cache.OnFrameFromDevice(Mac(3), sub));
    EXPECT_FALSE(cache.OnFrameFromDevice(Mac(3), sub)) << "resolved once";
    CDestinationEntry* e = cache.Resolve(ZVNS::Endpoint(sub, 0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->transport->address, Mac(3));
    EXPECT_TRUE(e->rootDevice.IsNull());

    // A frame through another node does not move a resolved device; the late answer from the node
    // that serves it names its root, one from elsewhere does not.
    EXPECT_FALSE(cache.OnFrameFromDevice(Mac(4), sub));
    EXPECT_EQ(cache.Find(sub)->transport->address, Mac(3));
    EXPECT_FALSE(cache.OnWhereIsReply(sub, stranger, Mac(4)));
    EXPECT_TRUE(cache.Find(sub)->rootDevice.IsNull());
    EXPECT_FALSE(cache.OnWhereIsReply(sub, root, Mac(3))) << "nothing is waiting any more";
    EXPECT_EQ(cache.Find(sub)->rootDevice, root);
    EXPECT_FALSE(cache.OnWhereIsReply(sub, stranger, Mac(3)));
    EXPECT_EQ(cache.Find(sub)->rootDevice, root);

    AgeFor(3);
    EXPECT_TRUE(sender.unresolved.empty());
    EXPECT_EQ(sender.Count(ZVG::kCodeNCM_WhereIsDeviceIDRequest), 2u);
    // With its root known the sub-device follows the root when it moves.
    ASSERT_NE(Resolved(root, Mac(3)), nullptr);
    ASSERT_TRUE(cache.OnDeviceDeclared(Mac(4), root, false));
    EXPECT_EQ(cache.Find(sub)->transport->address, Mac(4));
}

TEST_F(DestinationCacheTest, IdentityChangeAndDiscardAreFollowedBySubDevices)
{
    const DeviceID root(0x10, 1, 5), sub(0x10, 1, 5, 1), renamed(0x10, 1, 77);
    ASSERT_NE(Resolved(root, Mac(3)), nullptr);
    ASSERT_NE(Resolved(sub, Mac(3), root), nullptr);
    EXPECT_FALSE(cache.OnIdentityChanged(Mac(3), DeviceID(0x10, 1, 6), renamed));
    ASSERT_TRUE(cache.OnIdentityChanged(Mac(3), root, renamed));
    EXPECT_EQ(cache.Find(root), nullptr);
    ASSERT_NE(cache.Find(renamed), nullptr);
    EXPECT_EQ(cache.Find(sub)->rootDevice, renamed);

    cache.OnDeviceDiscarded(renamed);
    EXPECT_EQ(cache.Find(renamed)->state, kDestinationDiscarded);
    EXPECT_EQ(cache.Find(sub)->state, kDestinationDiscarded);
    AgeFor(1);
    EXPECT_EQ(cache.GetDestinationCount(), 0u);
    EXPECT_TRUE(sender.unresolved.empty()); // discarded devices go silently
}

TEST_F(DestinationCacheTest, PrintListsBothCaches)
{
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    cache.Print(out);
    ASSERT_NE(Resolved(DeviceID(0x10, 1, 5), Mac(3)), nullptr);
    cache.Print(out);
    std::fclose(out);
    const std::string s(text, size);
    std::free(text);
    EXPECT_NE(s.find("Destination Cache:\nNo entries\nTransport Cache:\nNo entries\n"), std::string::npos);
    EXPECT_NE(s.find("[0x0010,0x0001,0x00000005,0x0000] -> [0x0000,0x0000,0x00000000,0x0000]  MAC[02:00:00:00:00:03]F:40 | 0 |"),
              std::string::npos);
    EXPECT_NE(s.find("MAC[02:00:00:00:00:03]F:40 00000000\n"), std::string::npos);
}

} // namespace
