// The destination lists of outputs and pipes over the device's destination table: limits, null
// and duplicate endpoints, the rebuild mark, frame destination lists, the unreachable sweep and
// the codes the reachability reactions report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PeerTableTestSupport.h"
#include "engine/local/DestinationCollection.h"
#include "engine/core/FlowControl.h"
#include "engine/core/Warning.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"

namespace {

// kPeer and kPeerSub differ only in the last part (sub-index 0 and 2), kOther in the rest.
// Reachability reports on kPeerSub cover both kPeer items, while probing reports on kPeerSub cover
// only itself.
const ZVNS::DeviceID kPeer(1, 7, 0x1000, 0);
const ZVNS::DeviceID kPeerSub(1, 7, 0x1000, 2);
const ZVNS::DeviceID kOther(1, 8, 0x2000, 0);
// The bit each list ORs into state whenever its destinations change.
constexpr uint8_t kRebuild = 0x01;
// kPort and kPort + 1 give two destinations on one device entry.
constexpr uint16_t kPort = 0x8001;

ZVNS::Endpoint At(const ZVNS::DeviceID& d, uint16_t port) { return ZVNS::Endpoint(d, port); }

// Two lists over one device table and flow control: an ordinary one limited to 32 items and a
// recording one limited to 4.
class DestinationTest : public ZTest::PeerTableTest {
protected:
    void SetUp() override
    {
        PeerTableTest::SetUp();
        // The last argument picks the recording kind. It changes the limit, fills the frame's
        // recording destinations in AppendTo and adds 0x1000 to the reported codes.
        destinations = std::make_unique<CDestinationCollection>(table.get(), &core->GetFlowControl(), false);
        recording = std::make_unique<CDestinationCollection>(table.get(), &core->GetFlowControl(), true);
        // Both lists mark the same byte, so each check resets state to 0 and looks for kRebuild.
        destinations->SetRebuildMark(&state, kRebuild);
        recording->SetRebuildMark(&state, kRebuild);
    }
    // Releases both lists when the base fixture asks; they were built over table.get() and the
    // core's flow control.
    void DropLists() override
    {
        destinations.reset();
        recording.reset();
    }

    CDestinationCollection& List(bool isRecording) { return isRecording ? *recording : *destinations; }

    // The result starts at -1, so the check fails if Add returns without setting a code. Returns
    // whether the endpoint was stored.
    bool Add(CDestinationCollection& list, const ZVNS::Endpoint& endpoint, EEngineResult expectedResult = kResultOK)
    {
        EEngineResult result = static_cast<EEngineResult>(-1); // no code: Add must set one
        const bool added = list.Add(endpoint, result);
        EXPECT_EQ(result, expectedResult) << endpoint.ToString();
        return added;
    }

    // Probe rounds until every probing device of the table is unreachable.
    void LetProbesRunOut()
    {
        // kMaxProbeCycles rounds of AdvanceProbing leave every still-probing device of the table
        // unreachable.
        for (int i = 0; i < CDeviceIDDestinationCollection::kMaxProbeCycles; ++i)
            table->AdvanceProbing();
    }

    uint8_t state = 0;
    std::unique_ptr<CDestinationCollection> destinations;
    std::unique_ptr<CDestinationCollection> recording;
};

} // namespace

// Each list is filled to its limit with distinct devices, then one more is offered. It is refused
// with kResultTooManyDestinations, and the count, the rebuild mark, the probes sent and the last
// item all stay as they were.
TEST_F(DestinationTest, ListsStopAtTheirLimitWithResult23AndStayUnchanged)
{
    for (const bool isRecording : {false, true}) {
        CDestinationCollection& list = List(isRecording);
        const uint16_t limit = isRecording ? 4 : 32;
        EXPECT_EQ(list.GetMaxCount(), limit);
        for (uint16_t i = 0; i < limit; ++i)
            EXPECT_TRUE(Add(list, At(ZVNS::DeviceID(1, 9, 100u + i), 1)));
        // Drops the probes sent for the filling, so the later check sees only what the refused add
        // sent.
        TakeFrames();
        state = 0;
        EXPECT_FALSE(Add(list, At(kOther, 1), kResultTooManyDestinations));
        EXPECT_EQ(list.GetCount(), limit);
        EXPECT_EQ(state, 0) << "a refused add is no change";
        EXPECT_TRUE(TakeFrames().empty()) << "a refused add probes nobody";
        EXPECT_EQ(list.GetAt(uint16_t(limit - 1)), At(ZVNS::DeviceID(1, 9, 100u + limit - 1), 1));
    }
}

TEST_F(DestinationTest, NullAndDuplicateEndpointsAreRefusedWhateverTheDeviceState)
{
    // A null device is refused with kResultNullEndpoint before anything is stored.
    EXPECT_FALSE(Add(*destinations, At(ZVNS::DeviceID(), 3), kResultNullEndpoint));
    EXPECT_EQ(destinations->GetCount(), 0);

    // A duplicate while the device is probing, reachable or unreachable: one item, no error.
    ASSERT_TRUE(Add(*destinations, At(kPeer, kPort)));
    // The same entry goes through the three states in turn. Probing is where Add leaves it;
    // unreachable comes from probing again until the probes run out.
    const std::vector<std::pair<const char*, std::function<void()>>> states = {
        {"probing", [] {}},
        {"reachable", [&] { table->MarkReachable(kPeer); }},
        {"unreachable",
         [&] {
             table->MarkProbing(kPeer);
             LetProbesRunOut();
         }},
    };
    for (const auto& [name, enter] : states) {
        enter();
        state = 0;
        EXPECT_FALSE(Add(*destinations, At(kPeer, kPort))) << name;
        EXPECT_EQ(destinations->GetCount(), 1) << name;
        EXPECT_EQ(state, 0) << name;
    }
    // The refused duplicates took no table reference: the entry still counts 1.
    EXPECT_EQ(table->GetRefCount(0), 1);

    // Another port of the same device is another destination on the same table entry.
    EXPECT_TRUE(Add(*destinations, At(kPeer, kPort + 1)));
    EXPECT_EQ(table->GetRefCount(0), 2);
    EXPECT_EQ(TakeFrames().size(), 1u) << "one probe for the device, none for the second item";
}

TEST_F(DestinationTest, AnEndpointAddedTwiceWhileProbingIsInTheFrameOnce)
{
    ASSERT_TRUE(Add(*destinations, At(kPeer, kPort)));
    EXPECT_FALSE(Add(*destinations, At(kPeer, kPort)));
    table->MarkReachable(kPeer);

    ZVG::CPacket frame;
    // Tag 0x11, the owner as source, and false to take only reachable devices; kPeer appears once.
    EXPECT_EQ(destinations->BuildDestinationList(frame, CDestinationCollection::kClassApplication, 0x11,
                                                 At(owner->GetID(), 0), false),
              kResultOK);
    EXPECT_EQ(DestinationsOf(frame), std::vector<ZVNS::Endpoint>{At(kPeer, kPort)});
}

TEST_F(DestinationTest, EveryChangeOfTheListMarksTheFrameForRebuild)
{
    struct Step {
        const char* name;
        std::function<bool()> run; // whether the list changed
        bool marks;
    };
    // Each step resets state and checks the step's return against the mark. Duplicates, missing
    // items, an index past the end, an input class change and clearing an empty list all leave
    // state at 0.
    const std::vector<Step> steps = {
        {"add", [&] { return Add(*destinations, At(kPeer, 1)); }, true},
        {"add another", [&] { return Add(*destinations, At(kOther, 1)); }, true},
        {"add a duplicate", [&] { return Add(*destinations, At(kPeer, 1)); }, false},
        {"replace the port", [&] { return destinations->Replace(At(kPeer, 1), At(kPeer, 2)); }, true},
        {"replace the device", [&] { return destinations->Replace(At(kPeer, 2), At(kPeerSub, 2)); }, true},
        {"replace a missing one", [&] { return destinations->Replace(At(kPeer, 9), At(kPeer, 3)); }, false},
        {"remove a missing one", [&] { return destinations->Remove(At(kPeer, 9)); }, false},
        {"remove beyond the end", [&] { return destinations->RemoveAt(5); }, false},
        {"remove", [&] { return destinations->Remove(At(kPeerSub, 2)); }, true},
        {"set the input class", [&] {
             // SetInputClass returns nothing; the step reports false because it is expected not to
             // mark the frame.
             destinations->SetInputClass(At(kOther, 1), CDestinationCollection::kInputClassBit);
             return false;
         }, false},
        {"remove all", [&] {
             destinations->Clear();
             return true;
         }, true},
        {"clear an empty list", [&] {
             destinations->Clear();
             return false;
         }, false},
    };
    for (const auto& step : steps) {
        state = 0;
        EXPECT_EQ(step.run(), step.marks) << step.name;
        EXPECT_EQ(state, step.marks ? kRebuild : 0) << step.name;
    }
    // All items are gone and no table entry is in use: every removal released its reference.
    EXPECT_EQ(destinations->GetCount(), 0);
    EXPECT_EQ(table->CountInUse(), 0);
}

TEST_F(DestinationTest, GetAtDisablesEndpointsOfDevicesThatAreNotReachable)
{
    Add(*destinations, At(kPeer, 1));
    Add(*destinations, At(kOther, 2));
    table->MarkReachable(kOther);
    // kPeer is still probing right after Add, so GetAt marks it disabled.
    EXPECT_EQ(destinations->GetAt(0).disabled, 1); // probing
    EXPECT_EQ(destinations->GetAt(1).disabled, 0);
    EXPECT_EQ(destinations->GetAt(1), At(kOther, 2));
    LetProbesRunOut();
    EXPECT_EQ(destinations->GetAt(0), At(kPeer, 1));
    EXPECT_EQ(destinations->GetAt(0).disabled, 1); // unreachable
    // An index past the count gives an endpoint with a null device.
    EXPECT_TRUE(destinations->GetAt(2).device.IsNull());

    // Only kOther counts as reachable; HasActive turns false once kOther too has run out of
    // probes.
    EXPECT_EQ(destinations->CountReachable(false), 1);
    EXPECT_TRUE(destinations->FindReachable(At(kOther, 2)));
    EXPECT_FALSE(destinations->FindReachable(At(kPeer, 1)));
    EXPECT_TRUE(destinations->HasActive());
    table->MarkProbing(kOther);
    LetProbesRunOut();
    EXPECT_FALSE(destinations->HasActive());
}

TEST_F(DestinationTest, FrameDestinationListsTakeReachableDevicesOrProbingOnesWhenAsked)
{
    Add(*destinations, At(kPeer, 1));
    Add(*destinations, At(kOther, 2));
    const ZVNS::Endpoint source = At(owner->GetID(), 4);
    {
        ZVG::CPacket frame;
        // With false and no device reachable there is nothing to list: kResultNoDestination and an
        // empty destination list.
        EXPECT_EQ(destinations->BuildDestinationList(frame, CDestinationCollection::kClassService, 0x5, source, false),
                  kResultNoDestination);
        EXPECT_EQ(frame.GetDestinations().GetCount(), 0);
    }
    {
        ZVG::CPacket frame;
        // With true, probing devices are listed too, in list order. The service class gives flags
        // 0x2384, and the frame takes the tag and source passed in.
        EXPECT_EQ(destinations->BuildDestinationList(frame, CDestinationCollection::kClassService, 0x5, source, true),
                  kResultOK);
        EXPECT_EQ(frame.GetFlags(), 0x2384);
        EXPECT_EQ(frame.GetTag(), 0x5u);
        EXPECT_EQ(frame.GetSource(), source);
        EXPECT_EQ(DestinationsOf(frame), (std::vector<ZVNS::Endpoint>{At(kPeer, 1), At(kOther, 2)}));
    }
    table->MarkReachable(kOther);
    {
        ZVG::CPacket frame;
        EXPECT_EQ(destinations->BuildDestinationList(frame, CDestinationCollection::kClassApplication, 0, source,
                                                     false),
                  kResultOK);
        // The application class gives flags 0x3784, and only the now reachable kOther is listed.
        EXPECT_EQ(frame.GetFlags(), 0x3784);
        EXPECT_EQ(DestinationsOf(frame), std::vector<ZVNS::Endpoint>{At(kOther, 2)});
    }
    // kPeer runs out, then kOther is probed again and runs out, so even a list that takes probing
    // devices finds none.
    LetProbesRunOut();
    table->MarkProbing(kOther);
    LetProbesRunOut();
    {
        ZVG::CPacket frame;
        EXPECT_EQ(destinations->BuildDestinationList(frame, CDestinationCollection::kClassApplication, 0, source,
                                                     true),
                  kResultNoDestination);
    }
}

TEST_F(DestinationTest, AFrameFullOfMessagesRefusesEvenAShortList)
{
    for (uint16_t i = 0; i < 3; ++i)
        Add(*destinations, At(ZVNS::DeviceID(1, 9, 10u + i), 1));
    table->MarkReachable(ZVNS::DeviceID());
    ZVG::CPacket frame;
    frame.SetUp(0x3784);
    // Fill the frame until three destinations (12 bytes each) no longer fit.
    while (frame.GetSize() + 3 * ZVG::kPacketEndpointWireSize < ZVG::kMaxPacketSize)
        ASSERT_NE(frame.AddAPP_Generic(4, 8), nullptr);
    // Too little room is left for the list, so the result is kResultTooManyDestinations and no
    // destination at all is written, not a shortened list.
    EXPECT_EQ(destinations->BuildDestinationList(frame, CDestinationCollection::kClassApplication, 0,
                                                 At(owner->GetID(), 1), false),
              kResultTooManyDestinations);
    EXPECT_EQ(frame.GetDestinations().GetCount(), 0);
}

TEST_F(DestinationTest, RecordingListsFillTheFramesRecordingDestinations)
{
    Add(*recording, At(kPeer, 3));
    table->MarkReachable(kPeer);
    ZVG::CPacket frame;
    frame.SetUp(0x3784);
    // A recording list writes only to the frame's recording destinations; the ordinary list stays
    // empty.
    ASSERT_EQ(recording->AppendTo(frame, false), kResultOK);
    EXPECT_EQ(frame.GetDestinations().GetCount(), 0);
    ASSERT_EQ(frame.GetRecordingDestinations().GetCount(), 1);
    EXPECT_EQ(frame.GetRecordingDestinations().GetAt(0), At(kPeer, 3));
}

TEST_F(DestinationTest, FlowControlHoldsBackOnlyDestinationsThatWouldBeSentTo)
{
    Add(*destinations, At(kPeer, 1));
    // While flow control is paused, CanSendToAll blocks only for destinations it would send to.
    // With false only reachable devices count, so a probing kPeer blocks only when probing ones
    // are included.
    core->GetFlowControl().SetPaused(true);
    EXPECT_TRUE(destinations->CanSendToAll(false)) << "nothing reachable: nothing to hold back";
    EXPECT_FALSE(destinations->CanSendToAll(true));
    table->MarkReachable(kPeer);
    EXPECT_FALSE(destinations->CanSendToAll(false));
    core->GetFlowControl().SetPaused(false);
    EXPECT_TRUE(destinations->CanSendToAll(false));
}

TEST_F(DestinationTest, ReplaceMovesTheItemAndKeepsEveryEndpointOnce)
{
    Add(*destinations, At(kPeer, 1));
    Add(*destinations, At(kOther, 1));
    // The extra 0x4 beside the input class bit and clock division 6 show what each kind of Replace
    // keeps.
    destinations->SetInputClass(At(kPeer, 1), CDestinationCollection::kInputClassBit | 0x4);
    destinations->SetClockDivision(At(kPeer, 1), 6);
    TakeFrames();

    // Same device: only the port changes.
    ASSERT_TRUE(destinations->Replace(At(kPeer, 1), At(kPeer, 5)));
    EXPECT_EQ(destinations->GetItem(0)->flags, CDestinationCollection::kDestinationFlagInputClass);
    EXPECT_TRUE(TakeFrames().empty());

    // Another device: a new table reference (probed), flags cleared, clock division kept.
    const ZVNS::DeviceID next(1, 7, 0x3000, 0);
    // Another device takes a new, probed table entry (one frame). Flags are cleared, clock
    // division 6 stays, and kPeer's entry is freed with its last reference.
    ASSERT_TRUE(destinations->Replace(At(kPeer, 5), At(next, 5)));
    EXPECT_EQ(destinations->GetAt(0), At(next, 5));
    EXPECT_EQ(destinations->GetItem(0)->flags, 0);
    EXPECT_EQ(destinations->GetItem(0)->clockDivision, 6);
    EXPECT_EQ(TakeFrames().size(), 1u);
    EXPECT_EQ(table->Find(kPeer), kDeviceIDNoEntry) << "the old device's entry was freed";

    // Onto an endpoint already in the list: the replaced item goes, the endpoint stays once.
    ASSERT_TRUE(destinations->Replace(At(next, 5), At(kOther, 1)));
    EXPECT_EQ(destinations->GetCount(), 1);
    EXPECT_EQ(destinations->GetAt(0), At(kOther, 1));

    // Replacing with a null device fails, and so does replacing an endpoint not in the list.
    EXPECT_FALSE(destinations->Replace(At(kOther, 1), At(ZVNS::DeviceID(), 1)));
    EXPECT_FALSE(destinations->Replace(At(kPeer, 1), At(kOther, 7)));
}

TEST_F(DestinationTest, ANewSerialReplacesEveryItemOfTheDevice)
{
    Add(*destinations, At(kPeer, 1));
    Add(*destinations, At(kPeerSub, 2));
    Add(*destinations, At(kOther, 1));
    // The serial changes from 0x1000 to 0x1001 in every item of kPeer's device, sub-index 2
    // included, giving a count of 2; kOther is untouched.
    EXPECT_EQ(destinations->ReplaceSerial(kPeer, 0x1001), 2);
    EXPECT_EQ(destinations->GetAt(0), At(ZVNS::DeviceID(1, 7, 0x1001, 0), 1));
    EXPECT_EQ(destinations->GetAt(1), At(ZVNS::DeviceID(1, 7, 0x1001, 2), 2));
    EXPECT_EQ(destinations->GetAt(2), At(kOther, 1));
}

TEST_F(DestinationTest, TheSweepRemovesUnreachableDestinationsWithAWarningAndNoDisconnect)
{
    for (const bool isRecording : {false, true}) {
        CDestinationCollection& list = List(isRecording);
        Add(list, At(kPeer, 1));
        Add(list, At(kOther, 2));
        table->MarkReachable(kOther);
        // The owner's tick probes kPeer every 2 s; nobody answers.
        uint32_t keepAlive = 0;
        uint32_t probe = ZVG::GetMilliseconds32();
        for (int round = 0; round < 60; ++round) {
            clock.AdvanceMs(CDeviceIDDestinationCollection::kProbePeriodMs + 1);
            table->RunCycles(ZVG::GetMilliseconds32(), keepAlive, probe);
        }
        ASSERT_EQ(list.GetStateAt(0), kDestinationStateUnreachable);
        TakeFrames();

        const ZVNS::Endpoint output = At(owner->GetID(), 3);
        std::vector<std::pair<ZVNS::Endpoint, uint32_t>> reported;
        state = 0;
        // The sweep removes the unreachable item, reports its endpoint with its code, returns the
        // count, marks the rebuild and frees kPeer's entry.
        EXPECT_EQ(list.SweepUnreachable(output, [&](const ZVNS::Endpoint& e, uint32_t code) {
                      reported.emplace_back(e, code);
                  }),
                  1);
        // Recording codes are the ordinary ones plus 0x1000: 4 becomes 0x1004, as 3 and 2 become
        // 0x1003 and 0x1002 in the next test.
        const uint32_t code = isRecording ? 0x1004 : 4;
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].first, At(kPeer, 1));
        EXPECT_EQ(reported[0].second, code);
        EXPECT_EQ(list.GetCount(), 1);
        EXPECT_EQ(list.GetAt(0), At(kOther, 2));
        EXPECT_EQ(state, kRebuild);
        EXPECT_EQ(table->Find(kPeer), kDeviceIDNoEntry) << "the last reference freed the entry";

        // The only frame is the warning: no disconnect goes to the lost destination.
        auto frames = TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        const auto* warning = OnlyMessage<ZVG::CZVMessage_HM_Warning>(*frames[0]);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->warningCode, isRecording ? kWarningCodeUnreachableRecordingDestination
                                                    : kWarningCodeUnreachableDestination);
        EXPECT_EQ(warning->domain, kWarningDomainEngine);
        // The warning's source is the output endpoint given to the sweep.
        EXPECT_EQ(frames[0]->GetSource(), output);
        EXPECT_EQ(std::string(warning->title.GetText()), isRecording ? kWarningTitleUnreachableRecordingDestination
                                                                     : kWarningTitleUnreachableDestination);
        EXPECT_EQ(std::string(warning->content.GetText()), kUnreachableDestinationRemovedText);

        // A second sweep finds nothing.
        EXPECT_EQ(list.SweepUnreachable(output, [&](const ZVNS::Endpoint&, uint32_t) { ADD_FAILURE(); }), 0);
        list.Clear();
    }
}

TEST_F(DestinationTest, ReachabilityReactionsReportTheirCodesPerListKind)
{
    struct Case {
        bool isRecording;
        uint32_t reachable;
        uint32_t probing;
    };
    for (const Case& c : {Case{false, 3, 2}, Case{true, 0x1003, 0x1002}}) {
        CDestinationCollection& list = List(c.isRecording);
        Add(list, At(kPeer, 1));
        Add(list, At(kPeerSub, 2));
        Add(list, At(kOther, 3));
        std::vector<std::pair<ZVNS::Endpoint, uint32_t>> seen;
        auto record = [&](const ZVNS::Endpoint& e, uint32_t code) { seen.emplace_back(e, code); };

        // Reachable: every item of the same device, whatever its sub-index.
        EXPECT_EQ(list.ReportReachable(kPeerSub, record), 2);
        EXPECT_EQ(seen, (std::vector<std::pair<ZVNS::Endpoint, uint32_t>>{{At(kPeer, 1), c.reachable},
                                                                         {At(kPeerSub, 2), c.reachable}}));
        // Probed again: the device match (a sub-device identifier covers only itself).
        seen.clear();
        EXPECT_EQ(list.ReportProbing(kPeerSub, record), 1);
        EXPECT_EQ(seen, (std::vector<std::pair<ZVNS::Endpoint, uint32_t>>{{At(kPeerSub, 2), c.probing}}));
        seen.clear();
        // Probing on kPeer (sub-index 0) reports both of its items, where kPeerSub reported only
        // its own.
        EXPECT_EQ(list.ReportProbing(kPeer, record), 2);

        // A handler that changes the list while being told does not disturb the report.
        seen.clear();
        // The handler removes each endpoint as it is told; the report still reaches both kPeer
        // items, returns 2 and leaves kOther alone.
        EXPECT_EQ(list.ReportReachable(kPeer, [&](const ZVNS::Endpoint& e, uint32_t code) {
                      list.Remove(e);
                      seen.emplace_back(e, code);
                  }),
                  2);
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_EQ(list.GetCount(), 1);
        list.Clear();
    }
}
