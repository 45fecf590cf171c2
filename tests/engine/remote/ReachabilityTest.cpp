// The peer-device tables of a local device: entries, references and sizes, and the reachability
// of destination devices (first probe, keep-alives, probe rounds, unreachable after 60 rounds).
#include <gtest/gtest.h>

#include <vector>

#include "PeerTableTestSupport.h"
#include "engine/local/DeviceIDCollection.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"

namespace {

using Table = CDeviceIDDestinationCollection;

const ZVNS::DeviceID kPeer(1, 7, 0x1000, 0);
const ZVNS::DeviceID kPeerSub(1, 7, 0x1000, 3);
const ZVNS::DeviceID kOther(1, 8, 0x2000, 0);

class ReachabilityTest : public ZTest::PeerTableTest {
protected:
    // Runs the owner's tick steps every `stepMs` for `totalMs`; answers the times (ms after the
    // start) at which frames of each sub-code left.
    struct Departures {
        std::vector<uint32_t> keepAlives;
        std::vector<uint32_t> probes;
        std::vector<std::vector<ZVNS::Endpoint>> keepAliveTargets;
        std::vector<std::vector<ZVNS::Endpoint>> probeTargets;
    };
    Departures RunFor(uint32_t totalMs, uint32_t stepMs)
    {
        Departures d;
        const uint32_t start = ZVG::GetMilliseconds32();
        for (uint32_t t = 0; t <= totalMs; t += stepMs) {
            table->RunCycles(start + t, keepAliveStamp, probeStamp);
            for (const auto& frame : TakeFrames()) {
                const auto* m = OnlyMessage<ZVG::CZVMessage_SM_ServiceDevice>(*frame);
                EXPECT_NE(m, nullptr);
                if (!m)
                    continue;
                EXPECT_EQ(frame->GetFlags(), Table::kServiceFrameFlags);
                EXPECT_EQ(frame->GetSource(), ZVNS::Endpoint(owner->GetID(), 0));
                if (m->service == Table::kServiceKeepAlive) {
                    d.keepAlives.push_back(t);
                    d.keepAliveTargets.push_back(DestinationsOf(*frame));
                } else {
                    EXPECT_EQ(m->service, Table::kServiceProbe);
                    d.probes.push_back(t);
                    d.probeTargets.push_back(DestinationsOf(*frame));
                }
            }
            clock.AdvanceMs(stepMs);
        }
        return d;
    }

    uint32_t keepAliveStamp = 0;
    uint32_t probeStamp = 0;
};

} // namespace

TEST_F(ReachabilityTest, AcquiringANewDeviceSendsExactlyOneProbeAndLaterAcquiresNone)
{
    const uint16_t index = table->Acquire(kPeer);
    ASSERT_NE(index, kDeviceIDNoEntry);
    EXPECT_EQ(table->GetState(index), kDestinationStateProbing);
    EXPECT_EQ(table->GetProbeCycles(index), 0);

    auto frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    const ZVG::CPacket& probe = *frames[0];
    EXPECT_EQ(probe.GetFlags(), 0x2384);
    EXPECT_EQ(probe.GetSource(), ZVNS::Endpoint(owner->GetID(), 0));
    EXPECT_EQ(DestinationsOf(probe), std::vector<ZVNS::Endpoint>{ZVNS::Endpoint(kPeer, 0)});
    const auto* request = OnlyMessage<ZVG::CZVMessage_SM_GetDeviceInfoRequest>(probe);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->transactionId, 0);
    EXPECT_EQ(request->request, 0x0101);
    EXPECT_EQ(request->operand1 | request->operand2 | request->operand3 | request->operand4, 0);

    // A device already in the table: one more reference, same entry, no probe.
    EXPECT_EQ(table->Acquire(kPeer), index);
    EXPECT_EQ(table->GetRefCount(index), 2);
    EXPECT_TRUE(TakeFrames().empty());

    // A sub-device is a device of its own.
    const uint16_t sub = table->Acquire(kPeerSub);
    EXPECT_NE(sub, index);
    EXPECT_EQ(TakeFrames().size(), 1u);
}

TEST_F(ReachabilityTest, AnAnswerMakesTheDeviceReachableAndALossProbesItAgain)
{
    const uint16_t peer = table->Acquire(kPeer);
    const uint16_t sub = table->Acquire(kPeerSub);
    const uint16_t other = table->Acquire(kOther);
    table->AdvanceProbing();
    ASSERT_EQ(table->GetProbeCycles(peer), 1);

    // The answer to the first probe (transaction 0) comes from the device itself.
    EXPECT_TRUE(table->MarkReachable(kPeer));
    EXPECT_EQ(table->GetState(peer), kDestinationStateReachable);
    EXPECT_EQ(table->GetProbeCycles(peer), 0);
    EXPECT_EQ(table->GetState(sub), kDestinationStateReachable); // the root identifier covers it
    EXPECT_EQ(table->GetState(other), kDestinationStateProbing);
    EXPECT_EQ(table->CountReachable(), 2);
    EXPECT_FALSE(table->MarkReachable(kPeer)); // nothing left to change

    // A sub-device identifier covers only itself.
    EXPECT_TRUE(table->MarkProbing(kPeerSub));
    EXPECT_EQ(table->GetState(sub), kDestinationStateProbing);
    EXPECT_EQ(table->GetState(peer), kDestinationStateReachable);
    EXPECT_FALSE(table->MarkProbing(kOther)); // probing entries are left alone

    // The null identifier covers every entry.
    EXPECT_TRUE(table->MarkReachable(ZVNS::DeviceID()));
    EXPECT_EQ(table->CountReachable(), 3);
    EXPECT_TRUE(table->MarkProbing(ZVNS::DeviceID()));
    EXPECT_EQ(table->CountInState(kDestinationStateProbing), 3);
    EXPECT_EQ(TakeFrames().size(), 3u); // the three first probes, nothing more
}

TEST_F(ReachabilityTest, KeepAlivesAndProbeRoundsLeaveAtTheirPeriods)
{
    table->Acquire(kPeer);
    table->Acquire(kOther);
    table->MarkReachable(kPeer);
    TakeFrames();
    // Stamps as if both steps had just run.
    keepAliveStamp = probeStamp = ZVG::GetMilliseconds32();

    const Departures d = RunFor(9000, 10);
    // "More than the period": with a 10 ms tick the steps run 1510 and 2010 ms apart.
    EXPECT_EQ(d.keepAlives, (std::vector<uint32_t>{1510, 3020, 4530, 6040, 7550}));
    EXPECT_EQ(d.probes, (std::vector<uint32_t>{2010, 4020, 6030, 8040}));
    for (const auto& targets : d.keepAliveTargets)
        EXPECT_EQ(targets, std::vector<ZVNS::Endpoint>{ZVNS::Endpoint(kPeer, 0)});
    for (const auto& targets : d.probeTargets)
        EXPECT_EQ(targets, std::vector<ZVNS::Endpoint>{ZVNS::Endpoint(kOther, 0)});
}

TEST_F(ReachabilityTest, NothingGoesOutWhileNoEntryIsInTheState)
{
    EXPECT_FALSE(table->SendKeepAlive());
    EXPECT_FALSE(table->RunProbeCycle());
    table->Acquire(kPeer);
    table->MarkReachable(kPeer);
    TakeFrames();
    EXPECT_FALSE(table->RunProbeCycle()); // reachable only: no probe frame
    EXPECT_TRUE(table->SendKeepAlive());
    EXPECT_EQ(TakeFrames().size(), 1u);
}

TEST_F(ReachabilityTest, AnUnansweredDeviceIsUnreachableAtTheSixtiethRoundAndStaysSoUntilItAnswers)
{
    const uint16_t peer = table->Acquire(kPeer);
    TakeFrames();
    keepAliveStamp = probeStamp = ZVG::GetMilliseconds32();

    // Rounds every 2010 ms on a 10 ms tick; 59 rounds probe, the 60th finds it unreachable.
    const Departures d = RunFor(59 * 2010 + 100, 10);
    EXPECT_EQ(d.probes.size(), 59u);
    EXPECT_EQ(table->GetState(peer), kDestinationStateProbing);
    EXPECT_EQ(table->GetProbeCycles(peer), 59);

    const Departures last = RunFor(2010, 10);
    EXPECT_TRUE(last.probes.empty());
    EXPECT_EQ(table->GetState(peer), kDestinationStateUnreachable);
    EXPECT_EQ(table->GetProbeCycles(peer), Table::kMaxProbeCycles);
    EXPECT_EQ(table->AdvanceProbing(), 0);
    EXPECT_EQ(table->GetProbeCycles(peer), Table::kMaxProbeCycles);

    // Another reference, or a loss notice, does not bring it back; only an answer does.
    EXPECT_EQ(table->Acquire(kPeer), peer);
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_FALSE(table->MarkProbing(kPeer));
    EXPECT_EQ(table->GetState(peer), kDestinationStateUnreachable);
    EXPECT_TRUE(table->MarkReachable(kPeer));
    EXPECT_EQ(table->GetState(peer), kDestinationStateReachable);
    EXPECT_EQ(table->GetProbeCycles(peer), 0);
}

TEST_F(ReachabilityTest, AProbeThatCannotBeSentLeavesTheEntryToTheNextRound)
{
    link.RefuseSend(true);
    const uint16_t peer = table->Acquire(kPeer); // the first probe is lost
    EXPECT_EQ(table->GetState(peer), kDestinationStateProbing);
    EXPECT_FALSE(table->RunProbeCycle());
    EXPECT_EQ(table->GetProbeCycles(peer), 1);
    link.RefuseSend(false);
    EXPECT_TRUE(table->RunProbeCycle());
    EXPECT_EQ(table->GetProbeCycles(peer), 2);
}

TEST_F(ReachabilityTest, ReleasingFreesEntriesAndShrinksAnUnusedTableToTwo)
{
    const ZVNS::DeviceID devices[] = {{1, 1, 1}, {1, 1, 2}, {1, 1, 3}, {1, 1, 4}, {1, 1, 5}, {1, 1, 6}};
    std::vector<uint16_t> index;
    for (const auto& d : devices)
        index.push_back(table->Acquire(d));
    EXPECT_EQ(index, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(table->GetCount(), 6);
    table->Acquire(devices[5]);

    // A freed entry is reused before the table grows.
    EXPECT_TRUE(table->Release(index[1]));
    EXPECT_TRUE(table->GetDevice(index[1]).IsNull());
    EXPECT_EQ(table->GetState(index[1]), kDestinationStateFree);
    EXPECT_EQ(table->Acquire(kOther), index[1]);

    // Entries 0 and 5 in use: shrinking keeps six entries, and the in-use ones do not move.
    for (uint16_t i : {1, 2, 3, 4})
        EXPECT_TRUE(table->Release(i));
    table->Resize(2);
    EXPECT_EQ(table->GetCount(), 6);
    EXPECT_EQ(table->GetDevice(5), devices[5]);

    // Wrong indexes change nothing.
    EXPECT_FALSE(table->Release(3));
    EXPECT_FALSE(table->Release(kDeviceIDNoEntry));
    EXPECT_FALSE(table->ReleaseDevice(kOther));

    EXPECT_TRUE(table->Release(0));
    EXPECT_FALSE(table->ReleaseDevice(devices[5])); // one of two references
    EXPECT_EQ(table->GetCount(), 6);
    EXPECT_TRUE(table->ReleaseDevice(devices[5])); // the last entry in use
    EXPECT_EQ(table->GetCount(), 2);
    EXPECT_EQ(table->CountInUse(), 0);
}

TEST(DeviceIDSourceCollectionTest, SharesEntriesByIdentityAndNeverProbes)
{
    CDeviceIDSourceCollection sources;
    EXPECT_EQ(sources.GetCount(), 0);
    EXPECT_EQ(sources.GetGrowStep(), 2);
    const uint16_t a = sources.Acquire(kPeer);
    EXPECT_EQ(sources.Acquire(kPeer), a);
    const uint16_t b = sources.Acquire(kPeerSub);
    const uint16_t c = sources.Acquire(kOther);
    EXPECT_EQ((std::vector<uint16_t>{a, b, c}), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(sources.GetCount(), 4);
    EXPECT_FALSE(sources.Release(a));
    EXPECT_TRUE(sources.Release(a));
    EXPECT_TRUE(sources.Release(b));
    EXPECT_EQ(sources.GetCount(), 4); // entry 2 still holds the table at three entries or more
    EXPECT_TRUE(sources.Release(c));
    EXPECT_EQ(sources.GetCount(), 2);
}

TEST(DeviceIDMatchTest, RootIdentifiersCoverTheirSubDevicesAndNullCoversAll)
{
    struct Case {
        ZVNS::DeviceID g;
        ZVNS::DeviceID d;
        bool match;
    };
    const Case cases[] = {
        {kPeer, kPeer, true},
        {kPeer, kPeerSub, true},      // root given: its sub-devices match
        {kPeerSub, kPeer, false},     // a sub-device identifier covers only itself
        {kPeerSub, kPeerSub, true},
        {ZVNS::DeviceID(), kOther, true},
        {kPeer, kOther, false},
        {ZVNS::DeviceID(2, 7, 0x1000, 0), kPeer, false}, // the major counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceIDMatches(c.g, c.d), c.match) << c.g.ToString() << " vs " << c.d.ToString();
}
