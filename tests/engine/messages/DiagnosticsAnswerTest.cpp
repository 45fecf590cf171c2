// Diagnostics between two engines on the fake network manager: one asks with a diagnostics query,
// the other answers; answers are never taken for requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/messages/AppDiagnostics.h"
#include "engine/messages/AppMessage.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/PerfCounter.h"
#include "protocol/wire/ProtocolVersion.h"

using ZTest::EngineNetworkRig;

namespace {

// Routes received diagnostics records to the answer and counts them.
class DiagnosticsCore : public CVESKCore {
public:
    using CVESKCore::CVESKCore;
    void OnDiagnosticsMessage(ZVG::CPacket& frame, ZVG::CZVMessage_Generic* message) override
    {
        ++diagnosticsReceived;
        ReceiveDiagnostics(frame, message);
    }
    int diagnosticsReceived = 0;
};

struct Answer {
    uint32_t result = 0;
    bool withMessage = false;
    uint16_t kindWord = 0;
    uint16_t index = 0;
    uint16_t transactionId = 0;
    uint16_t engineVersion = 0;
    std::string text;
    uint8_t lastFlag = 0;
    uint32_t age = 0;
    uint32_t further0 = 0;
    std::vector<uint32_t> timing;
    std::vector<uint16_t> counters16;
    ZVNS::Endpoint source;
};

class RecordingAnswers : public ZVNS::IVESK_Diagnostics_AsyncReturnHandler {
public:
    void OnDiagnosticsAnswer(ZVG::CBaseTask* task, uint32_t result, CAppDiagnosticsMessage* m) override
    {
        Answer a;
        a.result = result;
        tasks.push_back(task);
        if (m) {
            a.withMessage = true;
            a.kindWord = m->kindWord;
            a.index = m->index;
            a.transactionId = m->transactionId;
            a.engineVersion = m->engineVersion;
            a.text = m->text.GetText();
            a.lastFlag = m->lastFlag;
            a.age = m->age;
            a.further0 = m->further[0];
            a.timing.assign(m->timing, m->timing + CAppDiagnosticsMessage::kTimingWordCount);
            a.counters16.assign(m->counters16, m->counters16 + CAppDiagnosticsMessage::kCounters16Count);
            a.source = m->GetSource();
        }
        answers.push_back(a);
    }
    std::vector<Answer> answers;
    std::vector<ZVG::CBaseTask*> tasks;
};

class DiagnosticsAnswerTest : public ::testing::Test {
protected:
    DiagnosticsAnswerTest()
        : rig(2,
              [](ZVG::CThreadManager* threads) {
                  return new DiagnosticsCore(EngineNetworkRig::kMode, threads, kEngineSectionsMaker);
              })
    {
    }

    void SetUp() override
    {
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
            ASSERT_EQ(rig[i].core->GetConnectionState(), kConnectionEstablished);
        }
        asker().SetApplicationName("asker");
        answerer().SetApplicationName("answerer");
        // Settled networks call no more handlers, so the callback records stay as a test sets them.
        ASSERT_TRUE(rig.AdvanceUntil(
            [&] {
                return rig[0].handler.Count(ZVNS::CNT_NetworkStable) > 0 &&
                       rig[1].handler.Count(ZVNS::CNT_NetworkStable) > 0;
            },
            3000));
    }

    DiagnosticsCore& asker() { return static_cast<DiagnosticsCore&>(*rig[0].core); }
    DiagnosticsCore& answerer() { return static_cast<DiagnosticsCore&>(*rig[1].core); }

    // A asks B and waits for the outcome; false when none came.
    bool Ask(uint8_t kind, uint16_t index = 0, ZVNS::DeviceID target = ZVNS::DeviceID())
    {
        if (target.IsNull())
            target = answerer().GetRootDeviceID();
        const size_t before = handler.answers.size();
        {
            CVESKCoreLock lock(asker());
            if (!CAppDiagnosticsQueryTask::Start(&asker(), target, kind, index, &handler))
                return false;
        }
        return rig.AdvanceUntil([&] { return handler.answers.size() > before; }, 20000);
    }

    const Answer& Last() const { return handler.answers.back(); }

    EngineNetworkRig rig;
    RecordingAnswers handler;
};

TEST_F(DiagnosticsAnswerTest, NameRequestIsAnsweredWithTheApplicationName)
{
    ASSERT_TRUE(Ask(0));
    ASSERT_EQ(handler.answers.size(), 1u);
    const Answer& a = Last();
    EXPECT_EQ(a.result, ZVNS::IVESK_Diagnostics_AsyncReturnHandler::kResultAnswered);
    ASSERT_TRUE(a.withMessage);
    EXPECT_EQ(a.kindWord, 0x30);
    EXPECT_EQ(a.text, std::string(answerer().GetApplicationNameText().GetText()));
    EXPECT_NE(a.text.find("answerer"), std::string::npos);
    EXPECT_EQ(a.engineVersion, ZVG::kProtocolVersion);
    EXPECT_EQ(a.source, ZVNS::Endpoint(answerer().GetRootDeviceID(), 0));
    EXPECT_NE(a.transactionId, 0);
    // The query is over.
    ZVG::CBaseTask* still = asker().GetTaskManager().FindTask(a.transactionId);
    EXPECT_EQ(still, nullptr);
    if (still)
        still->ReleaseInUse();
}

// Mended: answers to kinds 5 to 15 used to carry kind word 0, which the asker took for a new name
// request and answered in turn.
TEST_F(DiagnosticsAnswerTest, NoAnswerIsTakenForARequest)
{
    const uint16_t expected[16] = {0x30, 0x61, 0x112, 0x213, 0x314, 0x85, 0x86, 0x87,
                                   0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F};
    for (uint8_t kind = 0; kind < 16; ++kind) {
        SCOPED_TRACE(int(kind));
        ASSERT_TRUE(Ask(kind));
        EXPECT_EQ(Last().result, ZVNS::IVESK_Diagnostics_AsyncReturnHandler::kResultAnswered);
        EXPECT_EQ(Last().kindWord, expected[kind]);
        // Let anything that an answer might provoke arrive.
        rig.Advance(200);
        EXPECT_EQ(answerer().diagnosticsReceived, kind + 1);
        EXPECT_EQ(asker().diagnosticsReceived, kind + 1);
    }
    EXPECT_EQ(handler.answers.size(), 16u);
}

TEST_F(DiagnosticsAnswerTest, StatisticsReportExtremesSinceThePreviousReportAndKind5ResetsTheRecords)
{
    ZVG::CPerfCounter& callback = answerer().GetStatistics().callback;
    callback.total = 500;
    callback.count = 5;
    callback.minimum = 7;
    callback.maximum = 300;

    ASSERT_TRUE(Ask(1));
    // Record 2 (callbacks): total, count, zero, minimum, maximum.
    const std::vector<uint32_t> first = Last().timing;
    EXPECT_EQ(first[16], 500u);
    EXPECT_EQ(first[18], 5u);
    EXPECT_EQ(first[20], 7u);
    EXPECT_EQ(first[22], 300u);
    // Devices reported: the answerer's root.
    EXPECT_EQ(Last().counters16[4], 1);

    ASSERT_TRUE(Ask(1));
    const std::vector<uint32_t> second = Last().timing;
    EXPECT_EQ(second[16], 500u);
    EXPECT_EQ(second[18], 5u);
    EXPECT_EQ(second[20], 0xFFFFFFFFu);
    EXPECT_EQ(second[21], 0x7FFFFFFFu);
    EXPECT_EQ(second[22], 0u);

    ASSERT_TRUE(Ask(5));
    EXPECT_EQ(callback.count, 0u);
    EXPECT_EQ(callback.total, 0u);
}

TEST_F(DiagnosticsAnswerTest, ListWalksEndOnAnAnswerWithTheLastFlag)
{
    // Trash items: the last item itself carries the flag; past the end only the flag.
    const uint32_t items = answerer().GetTrashCan().GetCount();
    ASSERT_GE(items, 1u);
    ASSERT_TRUE(Ask(2, uint16_t(items - 1)));
    EXPECT_EQ(Last().kindWord, 0x112);
    EXPECT_EQ(Last().index, items - 1);
    EXPECT_EQ(Last().lastFlag, 1);
    EXPECT_FALSE(Last().text.empty());
    EXPECT_GE(Last().further0, 2u); // the answer's own hold counted
    if (items > 1) {
        ASSERT_TRUE(Ask(2, 0));
        EXPECT_EQ(Last().lastFlag, 0);
    }
    ASSERT_TRUE(Ask(2, uint16_t(items)));
    EXPECT_EQ(Last().lastFlag, 1);
    EXPECT_TRUE(Last().text.empty());

    // Tasks: a query of the answerer's own that nobody answers is its only task.
    RecordingAnswers unanswered;
    {
        CVESKCoreLock lock(answerer());
        ASSERT_NE(CAppDiagnosticsQueryTask::Start(&answerer(), ZVNS::DeviceID(0x7777, 1, 1, 0), 0, 0, &unanswered),
                  nullptr);
    }
    rig.Advance(100);
    ASSERT_EQ(answerer().GetTaskManager().GetCount(), 1u);
    ASSERT_TRUE(Ask(3, 0));
    EXPECT_EQ(Last().kindWord, 0x213);
    EXPECT_EQ(Last().text, CAppDiagnosticsQueryTask::kName);
    EXPECT_EQ(Last().lastFlag, 0);
    ASSERT_TRUE(Ask(3, 1));
    EXPECT_EQ(Last().lastFlag, 1);
    EXPECT_TRUE(Last().text.empty());

    // Threads: none runs in this rig.
    ASSERT_TRUE(Ask(4, 0));
    EXPECT_EQ(Last().kindWord, 0x314);
    EXPECT_EQ(Last().lastFlag, 1);
}

TEST_F(DiagnosticsAnswerTest, UnansweredQueryFailsOnceAfterItsRetries)
{
    const uint32_t start = rig.Now();
    ASSERT_TRUE(Ask(0, 0, ZVNS::DeviceID(0x7777, 1, 1, 0)));
    ASSERT_EQ(handler.answers.size(), 1u);
    EXPECT_EQ(Last().result, ZVNS::IVESK_Diagnostics_AsyncReturnHandler::kResultFailed);
    EXPECT_FALSE(Last().withMessage);
    // 2000 ms, then 4000 and 8000 for the two resends.
    EXPECT_GE(rig.Now() - start, 14000u);
    rig.Advance(1000);
    EXPECT_EQ(handler.answers.size(), 1u);
}

// A diagnostics answer ends only a diagnostics query: a forged transaction id of another task
// leaves that task running.
TEST_F(DiagnosticsAnswerTest, AnswerForAnotherKindOfTaskIsIgnored)
{
    class OtherTask : public ZVG::CBaseTask {
    public:
        OtherTask() : ZVG::CBaseTask(0x1234, "Other") {}
        void Send() override {}
        void OnEnd(bool) override {}
    };
    CVESKCore& a = asker();
    CVESKCoreLock lock(a);
    auto* other = new OtherTask;
    ZVG::CTaskManager::StartTask(nullptr, &a.GetTaskManager(), other, ZVNS::DeviceID(), nullptr, 0, 0, nullptr);
    const uint16_t id = other->GetTransactionId();

    CAppDiagnosticsMessage* forged = CAppDiagnosticsMessage::Create(&a);
    ASSERT_NE(forged, nullptr);
    forged->kindWord = 0x30;
    forged->transactionId = id;
    forged->SetSource(ZVNS::Endpoint(answerer().GetRootDeviceID(), 0));
    a.AnswerDiagnostics(forged);
    forged->Release();
    EXPECT_FALSE(other->IsFinished());
    ZVG::CBaseTask* found = a.GetTaskManager().FindTask(id);
    EXPECT_EQ(found, other);
    if (found)
        found->ReleaseInUse();
}

} // namespace
