// Reachability of destination devices between two engines: the one device-information probe a
// new peer gets and the answer that makes it reachable, keep-alives and probe rounds at their
// periods, and a peer that never answers: unreachable at the sixtieth round, then swept out of
// the output with its warning and without a disconnect.
#include <gtest/gtest.h>

#include <vector>

#include "ServiceAnswerTestSupport.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/core/Warning.h"
#include "protocol/wire/MessagesHM.h"

namespace {

using ZVNS::DeviceID;
using ZVNS::Endpoint;
using Table = CDeviceIDDestinationCollection;

// Device ticks come with the idle device pass, so periods are kept to within one pass.
constexpr uint32_t kPassGranularityMs = CVESKCore::kPassIdleIntervalMs;

// A device nobody declared: frames to it go nowhere.
const DeviceID kAbsent(CVESKCore::kDeviceMajor, 99, 0xDEAD, 0);

bool Addresses(const ZVG::CPacket& frame, const DeviceID& device)
{
    for (uint32_t i = 0; i < frame.GetDestinations().GetCount(); ++i)
        if (frame.GetDestinations().GetAt(i).device == device)
            return true;
    return false;
}

class PeerProbeTest : public ZTest::ServiceAnswerTest {
protected:
    void SetUp() override
    {
        ServiceAnswerTest::SetUp();
        input = Answerer()->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID());
        output = Asker()->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        TakeSent(0);
    }

    uint32_t StateOf(const DeviceID& device)
    {
        Table& table = Asker()->GetPeerDestinations();
        const uint16_t index = table.Find(device);
        return index == kDeviceIDNoEntry ? kDestinationStateFree : table.GetState(index);
    }

    // Moves the clock in steps of `stepMs`, ticking both engines; each frame engine 0 sends is
    // handed to `seen` with the time it left, then `after` runs once per step.
    template <class Seen, class After>
    void Run(uint32_t totalMs, uint32_t stepMs, Seen seen, After after)
    {
        for (uint32_t t = 0; t < totalMs; t += stepMs) {
            rig.clock.AdvanceMs(stepMs);
            for (size_t i = 0; i < rig.size(); ++i)
                rig[i].core->OnThreadTimeout();
            rig.Pump();
            for (auto& frame : TakeSent(0))
                seen(*frame, rig.Now());
            after(rig.Now());
        }
    }
    template <class Seen>
    void Run(uint32_t totalMs, uint32_t stepMs, Seen seen)
    {
        Run(totalMs, stepMs, seen, [](uint32_t) {});
    }

    static const ZVG::CZVMessage_SM_ServiceDevice* ServiceOf(const ZVG::CPacket& frame)
    {
        return ZTest::FirstMessage<ZVG::CZVMessage_SM_ServiceDevice>(frame);
    }

    Input* input = nullptr;
    Output* output = nullptr;
};

TEST_F(PeerProbeTest, AcquiringAPeerSendsOneProbeAndItsAnswerMakesItReachable)
{
    ASSERT_EQ(output->AddDestination(input->GetEndpoint()), kResultOK);
    rig.Pump();
    auto probes = TakeSentWith<ZVG::CZVMessage_SM_GetDeviceInfoRequest>(0);
    ASSERT_EQ(probes.size(), 1u);
    const auto* probe = ZTest::FirstMessage<ZVG::CZVMessage_SM_GetDeviceInfoRequest>(*probes[0]);
    EXPECT_EQ(probe->request, ZVG::CZVMessage_SM_GetDeviceInfoRequest::kRequestProbe);
    EXPECT_EQ(probe->transactionId, 0);
    ASSERT_EQ(probes[0]->GetDestinations().GetCount(), 1u);
    EXPECT_EQ(probes[0]->GetDestinations().GetAt(0), Endpoint(Answerer()->GetID(), 0));

    // The other engine answered with the probe's transaction id; its device is reachable now.
    auto answers = TakeSentWith<ZVG::CZVMessage_SM_GetDeviceInfoReply>(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(ZTest::FirstMessage<ZVG::CZVMessage_SM_GetDeviceInfoReply>(*answers[0])->transactionId, 0);
    EXPECT_EQ(StateOf(Answerer()->GetID()), kDestinationStateReachable);
    EXPECT_TRUE(input->HasSources()) << "the output announced itself once the device answered";

    // A second port of the same device is no new peer.
    Input* second = Answerer()->CreateInput(0, ZVNS::UTF8String("in2"), ZVNS::SectionID());
    ASSERT_EQ(output->AddDestination(second->GetEndpoint()), kResultOK);
    rig.Pump();
    EXPECT_TRUE(TakeSentWith<ZVG::CZVMessage_SM_GetDeviceInfoRequest>(0).empty());
}

TEST_F(PeerProbeTest, KeepAlivesAndProbeRoundsLeaveAtTheirPeriodsToTheirOwnPeers)
{
    ASSERT_EQ(output->AddDestination(input->GetEndpoint()), kResultOK);
    ASSERT_EQ(output->AddDestination(Endpoint(kAbsent, 1)), kResultOK);
    rig.Pump();
    TakeSent(0);
    TakeSent(1);
    ASSERT_EQ(StateOf(Answerer()->GetID()), kDestinationStateReachable);
    ASSERT_EQ(StateOf(kAbsent), kDestinationStateProbing);

    std::vector<uint32_t> keepAlives;
    std::vector<uint32_t> probes;
    Run(9000, 10, [&](const ZVG::CPacket& frame, uint32_t now) {
        const auto* service = ServiceOf(frame);
        if (!service)
            return;
        ASSERT_EQ(frame.GetDestinations().GetCount(), 1u);
        if (service->service == Table::kServiceKeepAlive) {
            EXPECT_TRUE(Addresses(frame, Answerer()->GetID()));
            keepAlives.push_back(now);
        } else if (service->service == Table::kServiceProbe) {
            EXPECT_TRUE(Addresses(frame, kAbsent));
            probes.push_back(now);
        }
    });
    ASSERT_GE(keepAlives.size(), 5u);
    ASSERT_GE(probes.size(), 4u);
    for (size_t i = 1; i < keepAlives.size(); ++i) {
        EXPECT_GT(keepAlives[i] - keepAlives[i - 1], Table::kKeepAlivePeriodMs);
        EXPECT_LE(keepAlives[i] - keepAlives[i - 1], Table::kKeepAlivePeriodMs + kPassGranularityMs);
    }
    for (size_t i = 1; i < probes.size(); ++i) {
        EXPECT_GT(probes[i] - probes[i - 1], Table::kProbePeriodMs);
        EXPECT_LE(probes[i] - probes[i - 1], Table::kProbePeriodMs + kPassGranularityMs);
    }
    // The peer feeds an input from the sender, so it does not answer "not a source"; it stays
    // reachable on the keep-alives alone.
    for (auto& frame : TakeSentWith<ZVG::CZVMessage_SM_ServiceDevice>(1))
        EXPECT_NE(ServiceOf(*frame)->service, Table::kServiceUnknownSource);
    EXPECT_EQ(StateOf(Answerer()->GetID()), kDestinationStateReachable);
}

TEST_F(PeerProbeTest, AnUnansweredPeerIsUnreachableAtTheSixtiethRoundAndSweptWithoutADisconnect)
{
    Asker()->SetMaintenanceEnabled(true);
    ASSERT_EQ(output->AddDestination(Endpoint(kAbsent, 1)), kResultOK);
    ASSERT_EQ(output->AddDestination(input->GetEndpoint()), kResultOK);
    rig.Pump();
    TakeSent(0);

    uint32_t rounds = 0;
    uint32_t unreachableAt = 0;
    uint32_t firstRoundAt = 0;
    uint32_t framesToPeerAfter = 0;
    uint16_t warningCode = 0;
    Endpoint warningSource;
    const uint32_t limit = (Table::kMaxProbeCycles + 2) * Table::kProbePeriodMs + 3000;
    Run(limit, 100, [&](const ZVG::CPacket& frame, uint32_t now) {
        if (const auto* service = ServiceOf(frame); service && service->service == Table::kServiceProbe) {
            if (rounds++ == 0)
                firstRoundAt = now;
        }
        if (const auto* warning = ZTest::FirstMessage<ZVG::CZVMessage_HM_Warning>(frame)) {
            warningCode = warning->warningCode;
            warningSource = frame.GetSource();
        }
        if (unreachableAt && Addresses(frame, kAbsent))
            ++framesToPeerAfter;
    }, [&](uint32_t now) {
        if (!unreachableAt && StateOf(kAbsent) == kDestinationStateUnreachable)
            unreachableAt = now;
    });
    // Rounds 1 to 59 probe; the sixtieth finds the peer silent for good.
    EXPECT_EQ(rounds, uint32_t(Table::kMaxProbeCycles - 1));
    ASSERT_NE(unreachableAt, 0u);
    EXPECT_GE(unreachableAt - firstRoundAt, (Table::kMaxProbeCycles - 1) * Table::kProbePeriodMs);

    // The sweep took it out of the output with the warning; nothing more went to it.
    EXPECT_EQ(output->GetDestinationCount(), 1);
    EXPECT_EQ(output->GetDestination(0), input->GetEndpoint());
    EXPECT_EQ(warningCode, kWarningCodeUnreachableDestination);
    EXPECT_EQ(warningSource, output->GetEndpoint());
    EXPECT_EQ(framesToPeerAfter, 0u) << "no disconnect to a peer that is gone";
    EXPECT_EQ(StateOf(Answerer()->GetID()), kDestinationStateReachable);
}

} // namespace
