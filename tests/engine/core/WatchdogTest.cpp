// Warnings, the watchdog, the reply rule of request-answering tasks and the footprint report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/local/DeviceIDCollection.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/FlowControl.h"
#include "engine/core/GlobalTimer.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/local/Controller.h"
#include "engine/local/DestinationCollection.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Parameter.h"
#include "engine/local/Pipe.h"
#include "engine/local/SmartConnect.h"
#include "engine/local/SourceCollection.h"
#include "engine/messages/AppMessage.h"
#include "engine/messages/DiagnosticsBlocks.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/ServiceSection.h"
#include "engine/core/FootprintReport.h"
#include "engine/local/TaskProcessSMBase.h"
#include "engine/core/Timer.h"
#include "engine/core/VESKCore.h"
#include "engine/core/Warning.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "platform/base/DebugOutput.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/EngineTickDriver.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"
#include "support/FrameBytes.h"

namespace {

// Mode value passed to every core in this file; no test here inspects it.
constexpr uint32_t kMode = 3;
using Bytes = std::vector<uint8_t>;

// One warning read back from a sent frame: the frame's tag and source plus the message's code,
// domain, title and content.
struct ReceivedWarning {
    uint32_t tag = 0;
    ZVNS::Endpoint source;
    uint16_t code = 0;
    uint16_t domain = 0;
    std::string title;
    std::string content;
};

// Every warning among the frames the core sent, in order.
std::vector<ReceivedWarning> Warnings(ZTest::FakeMessageLink& link)
{
    std::vector<ReceivedWarning> out;
    for (const Bytes& bytes : link.GetSent()) {
        ZVG::CPacket frame;
        // Sent byte runs that do not parse as a frame are skipped rather than failing the helper.
        if (!ZVTest::ParsesAsFrame(frame, bytes, bytes.size()))
            continue;
        // Only the first message of each frame is looked at; frames whose first message is not a
        // warning are skipped.
        auto* w = dynamic_cast<ZVG::CZVMessage_HM_Warning*>(frame.GetFirstMessage());
        if (!w)
            continue;
        ReceivedWarning r;
        // The tag carries the core's groups, as the byte-exact test shows.
        r.tag = frame.GetTag();
        r.source = frame.GetSource();
        r.code = w->warningCode;
        r.domain = w->domain;
        r.title = w->title.GetText();
        r.content = w->content.GetText();
        out.push_back(r);
    }
    return out;
}

// Keeps only the warnings with one code, in the order they were sent.
std::vector<ReceivedWarning> WarningsWithCode(ZTest::FakeMessageLink& link, uint16_t code)
{
    std::vector<ReceivedWarning> out;
    for (const ReceivedWarning& w : Warnings(link))
        if (w.code == code)
            out.push_back(w);
    return out;
}

// A task whose Send does nothing, so it stays running until terminated; its GetName answer is the
// extra text that the long-running warning appends.
class TestTask : public ZVG::CBaseTask {
public:
    // The text pointer is kept, not copied, so every caller here passes a string literal.
    TestTask(const char* name, const char* text = "") : ZVG::CBaseTask(0x1234, name), text(text) {}
    void Send() override {}
    void OnEnd(bool) override {}
    ZVNS::UTF8String GetName() override { return ZVNS::UTF8String(text); }
    const char* text;
};

// Exposes the request-answering base so a test can fill the answer packet and count how often the
// task ends as failed.
class AnsweringTask : public CTaskProcessSMBase {
public:
    AnsweringTask(CVESKCore* core, int* failures) : CTaskProcessSMBase(core, 0x2201, "AnswerTask"), failures(failures)
    {
    }
    // Adds one per failed end, so a second failed end would show as 2.
    void OnEnd(bool failed) override { *failures += failed ? 1 : 0; }
    ZVG::CPacket& Answer() { return m_answer; }
    int* failures;
};

// A core with a root device and a message link, ticked by hand.
class WatchdogTest : public ::testing::Test {
protected:
    // ResetLocalDevices(true) gives the core its root device, which the warnings use as their
    // default source.
    void SetUp() override
    {
        core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
        core->SetMessageLink(&link);
    }
    // Every test's core is destroyed here, after the test body.
    void TearDown() override { core->Destroy(); }

    ZVG::CTaskManager& Tasks() { return core->GetTaskManager(); }
    // Starts a task with no device, no timeout and no owner through the core's own task manager.
    TestTask* StartTask(const char* name, const char* text = "")
    {
        auto* task = new TestTask(name, text);
        EXPECT_TRUE(ZVG::CTaskManager::StartTask(nullptr, &Tasks(), task, ZVNS::DeviceID(), nullptr,
                                                 ZVG::CBaseTask::kNoTimeout, 0, nullptr));
        return task;
    }
    // The next watchdog check, 2000 ms after the previous one.
    void Check()
    {
        // Each check is exactly one watchdog period after the last, so every call is due.
        nowMs += kWatchdogPeriodMs;
        core->RunWatchdog(nowMs);
    }

    ZTest::FakeClock clock;
    ZTest::FakeMessageLink link;
    ZVG::CThreadManager threads;
    CVESKCore* core = nullptr;
    // Start time for the hand-driven watchdog checks.
    uint32_t nowMs = 5000000;
};

// Expected content of the trash-can growth warning for a count of n.
std::string TrashcanText(uint32_t n)
{
    return "Trashcan seems to be growing out of control (" + std::to_string(n) +
           " objects). Please check application source code for missing Release() on hooked object!";
}

// Expected content of the task-count growth warning for a count of n.
std::string TaskCountText(uint32_t n)
{
    return "Task number seems to be growing out of control (" + std::to_string(n) +
           " tasks). Please check application source code for missing Reply to Request!";
}

} // namespace

// ---- warning sender ----------------------------------------------------------------------------

// Header 00 01, flags 0x6354, tag = the groups, source endpoint, one message: code 0x10006301,
// length 24, warning code, domain, title "T [App]" (7 bytes, one pad byte), content "Hi".
TEST_F(WatchdogTest, PostedWarningIsByteExact)
{
    // Groups 5 appear as the frame's tag, 05 00 00 00.
    core->SetGroups(0x00000005);
    core->SetApplicationName("App");
    // Multi-byte fields go out little-endian: 0x0102 is sent as 02 01.
    const ZVNS::Endpoint source(ZVNS::DeviceID(0x0102, 0x0304, 0x05060708, 0x090A), 0x0B0C);
    // PostWarning sends at once and reports whether the link took the frame.
    EXPECT_EQ(core->PostWarning(source, 0x1234, 0x0042, "T", "Hi"), kVESKResultOK);

    const Bytes expected = {
        0x00, 0x01, 0x54, 0x63, 0x05, 0x00, 0x00, 0x00,                   // header, flags, tag
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0x0C, 0x0B, // source
        0x01, 0x00, 0x00, 0x00,                                           // message count
        0x01, 0x63, 0x00, 0x10, 0x18, 0x00, 0x34, 0x12, 0x42, 0x00,       // code, length, warning, domain
        0x07, 0x00, 'T', ' ', '[', 'A', 'p', 'p', ']', 0x00,              // title, pad
        0x02, 0x00, 'H', 'i',                                             // content
    };
    const std::vector<Bytes> sent = link.GetSent();
    ASSERT_EQ(sent.size(), 1u);
    // Exactly one frame, the warning, leaves the core.
    EXPECT_EQ(sent[0], expected);
}

TEST_F(WatchdogTest, WarningSourceAndTitleRules)
{
    // The root device replaces a null source device.
    const ZVNS::DeviceID root = core->GetRootDeviceID();
    ASSERT_FALSE(root.IsNull());
    const ZVNS::DeviceID other(0x10, 0x20, 0x30, 0);
    // Rows run in order and the application name persists: the first two run with no name set, so
    // their titles pass unchanged; after "App" an empty title becomes " [App]", and an empty name
    // still adds " []". A null source device becomes the root while the endpoint's second part
    // stays.
    const struct {
        const char* applicationName; // null: none set
        const char* title;
        ZVNS::Endpoint source;
        const char* expectedTitle;
        ZVNS::Endpoint expectedSource;
    } cases[] = {
        {nullptr, "Plain", ZVNS::Endpoint(ZVNS::DeviceID(), 7), "Plain", ZVNS::Endpoint(root, 7)},
        {nullptr, "", ZVNS::Endpoint(other, 1), "", ZVNS::Endpoint(other, 1)},
        {"App", "", ZVNS::Endpoint(ZVNS::DeviceID(), 0), " [App]", ZVNS::Endpoint(root, 0)},
        {"", "Title", ZVNS::Endpoint(other, 2), "Title []", ZVNS::Endpoint(other, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedTitle);
        if (c.applicationName)
            core->SetApplicationName(c.applicationName);
        // Earlier frames are drained so only this row's warning is read.
        link.TakeSent();
        // SendWarning is called with the core's lock held.
        core->EnterLock();
        EXPECT_TRUE(SendWarning(c.title, core, c.source, kWarningCodeTooManyDestinations, kWarningDomainEngine, ""));
        core->LeaveLock();
        const std::vector<ReceivedWarning> w = Warnings(link);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].title, c.expectedTitle);
        EXPECT_EQ(w[0].source, c.expectedSource);
        EXPECT_EQ(w[0].code, kWarningCodeTooManyDestinations);
        EXPECT_EQ(w[0].domain, kWarningDomainEngine);
        EXPECT_EQ(w[0].content, "");
    }
}

TEST_F(WatchdogTest, UnsentWarningAnswersOne)
{
    // A refused send reports kVESKResultNotSent.
    link.RefuseSend(true);
    EXPECT_EQ(core->PostWarning(ZVNS::Endpoint(), 1, 2, "t", "c"), kVESKResultNotSent);
    link.RefuseSend(false);
    // Without any link the result is the same.
    core->SetMessageLink(nullptr);
    EXPECT_EQ(core->PostWarning(ZVNS::Endpoint(), 1, 2, "t", "c"), kVESKResultNotSent);
    // Neither attempt counts as sent.
    EXPECT_EQ(link.GetSentCount(), 0u);
}

// ---- watchdog ------------------------------------------------------------------------------------

TEST_F(WatchdogTest, RunsEvery2000Ms)
{
    // The watchdog job's counter grows by one for each run that was due.
    ZVG::CPerfCounter& record = core->GetStatistics().jobs[CEngineStatistics::kJobWatchdog];
    core->RunWatchdog(nowMs);
    EXPECT_EQ(record.GetCount(), 1u);
    // Worked number: 1999 ms after the first run is not due yet, 2000 ms is.
    core->RunWatchdog(nowMs + 1999);
    EXPECT_EQ(record.GetCount(), 1u);
    core->RunWatchdog(nowMs + 2000);
    EXPECT_EQ(record.GetCount(), 2u);
}

TEST_F(WatchdogTest, WorkerTickRunsTheWatchdogEvery2000Ms)
{
    ZTest::EngineTickDriver driver(*core, clock);
    ZVG::CPerfCounter& record = core->GetStatistics().jobs[CEngineStatistics::kJobWatchdog];
    // Ticks every 40 ms: checks at the first tick, then 2000 and 4000 ms after it.
    driver.Advance(4100);
    // 4100 ms covers checks at 0, 2000 and 4000 but not at 6000, so three runs.
    EXPECT_EQ(record.GetCount(), 3u);
}

// Growth must be seen at twelve checks in a row; a check without growth (same count or fewer)
// rearms the count, and a list that keeps growing warns once.
TEST_F(WatchdogTest, GrowthWarnsOnceAtTheTwelfthCheckInARow)
{
    // Items and tasks are kept so that each kind can later shrink by releasing its newest entry.
    std::vector<ZVG::CTrashCanItem*> items;
    std::vector<ZVG::CBaseTask*> tasks;
    // Each kind names the list the watchdog watches, the warning code and title for it, how the
    // test grows and shrinks the list, how to count it and the expected content for a count.
    const struct Kind {
        const char* name;
        uint16_t code;
        const char* title;
        std::function<void()> grow;
        std::function<void()> shrink;
        std::function<uint32_t()> count;
        std::function<std::string(uint32_t)> text;
    } kinds[] = {
        {"trash", kWarningCodeTrashcanGrowing, "Trashcan issue",
         [&] {
             // Each growth step adds one trash-can item.
             auto* item = new ZVG::CTrashCanItem(0x7777, 0);
             ASSERT_TRUE(core->GetTrashCan().Add(item));
             items.push_back(item);
         },
         [&] {
             // Releasing the newest item takes it out of the trash can, so the count drops by one.
             items.back()->Release();
             items.pop_back();
         },
         [&] { return core->GetTrashCan().GetCount(); }, TrashcanText},
        {"tasks", kWarningCodeTaskCountGrowing, "Task issue", [&] { tasks.push_back(StartTask("Grow")); },
         [&] {
             tasks.back()->Terminate();
             tasks.pop_back();
             // Terminate alone leaves the task counted; processing removes it.
             Tasks().Process(nowMs); // deletes the finished task
         },
         [&] { return Tasks().GetCount(); }, TaskCountText},
    };
    for (const Kind& kind : kinds) {
        // Each kind runs twice: once with a check that sees the same count, once with a check that
        // sees one fewer.
        for (bool fall : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (fall ? " falling" : " steady"));
            // Each run starts with no sent frames, so the counts below are this run's only.
            link.TakeSent();
            // The first two checks see no change, so no run of growth carries over from the
            // previous pass of the loop.
            Check();
            Check(); // no growth: the count starts from 0
            auto grow = [&](int checks) {
                for (int i = 0; i < checks; ++i) {
                    kind.grow();
                    Check();
                }
            };
            // Eleven growing checks in a row, one short of the warning.
            grow(11);
            if (fall)
                kind.shrink();
            // This check sees no growth, the same count or one fewer, so the run of growing checks
            // starts again from 0.
            Check();
            grow(11);
            // Eleven growing checks after the rearm: still no warning.
            EXPECT_TRUE(WarningsWithCode(link, kind.code).empty());
            // The twelfth growing check in a row warns.
            grow(1);
            std::vector<ReceivedWarning> w = WarningsWithCode(link, kind.code);
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].title, kind.title);
            // The content quotes the count at the moment of the warning.
            EXPECT_EQ(w[0].content, kind.text(kind.count()));
            EXPECT_EQ(w[0].domain, kWarningDomainEngine);
            EXPECT_EQ(w[0].source, ZVNS::Endpoint(core->GetRootDeviceID(), 0));
            // Further growth keeps the run going but does not warn again.
            grow(5);
            EXPECT_EQ(WarningsWithCode(link, kind.code).size(), 1u);
            // A check without growth rearms the warning, so twelve more growing checks send a
            // second one.
            Check();
            grow(12);
            EXPECT_EQ(WarningsWithCode(link, kind.code).size(), 2u);
        }
    }
}

TEST_F(WatchdogTest, TaskRunningLongerThanAMinuteWarnsAtEveryCheck)
{
    // The two tasks get transaction IDs 0x2A and 0x2B, shown as 0x002a and 0x002b.
    Tasks().SetNextTransactionId(0x2A);
    TestTask* a = StartTask("LongTask", "[details]");
    const uint32_t t0 = nowMs;
    Tasks().Process(t0);
    TestTask* b = StartTask("OtherTask");
    Tasks().Process(t0 + 1);
    Tasks().Process(t0 + 51); // a starts its phase here
    Tasks().Process(t0 + 52); // b here
    // Both tasks must have started their phase at the times the warnings are measured from.
    ASSERT_TRUE(a->IsStarted() && b->IsStarted());
    ASSERT_EQ(a->GetPhaseStart(), t0 + 51);
    ASSERT_EQ(b->GetPhaseStart(), t0 + 52);

    // a has run 60001 ms, b exactly 60000.
    nowMs = t0 + 51 + 60001;
    core->RunWatchdog(nowMs);
    // Only a warns: the limit is passed only above 60000 ms.
    std::vector<ReceivedWarning> w = WarningsWithCode(link, kWarningCodeTaskRunning);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].title, "Task issue");
    // Seconds are whole, so 60001 ms shows as 60; the task's GetName text follows after a space.
    EXPECT_EQ(w[0].content, "The task LongTask (TID:0x002a) is running for 60seconds. [details]");
    EXPECT_EQ(w[0].source, ZVNS::Endpoint(core->GetRootDeviceID(), 0));

    // At every later check, both, until a task finishes.
    Check();
    // Worked number: a is at 62001 ms and b at 62000, both past the limit, each shown as 62
    // seconds; b's empty text leaves a trailing space.
    w = WarningsWithCode(link, kWarningCodeTaskRunning);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].content, "The task LongTask (TID:0x002a) is running for 62seconds. [details]");
    EXPECT_EQ(w[2].content, "The task OtherTask (TID:0x002b) is running for 62seconds. ");
    // A terminated task no longer warns at the next check, even before the manager processes it.
    a->Terminate();
    Check();
    w = WarningsWithCode(link, kWarningCodeTaskRunning);
    ASSERT_EQ(w.size(), 4u);
    // b alone, now at 64000 ms, so 64 seconds.
    EXPECT_EQ(w[3].content, "The task OtherTask (TID:0x002b) is running for 64seconds. ");
}

// ---- reply rule of request-answering tasks ---------------------------------------------------------

TEST_F(WatchdogTest, AnsweringTaskWithoutReplyWarnsOnceAndEndsAfter60Seconds)
{
    // The name is appended to this warning's title in brackets.
    core->SetApplicationName("Synth");
    // The task's TID becomes 0x0105.
    Tasks().SetNextTransactionId(0x0105);
    int failures = 0;
    auto* task = new AnsweringTask(core, &failures);
    ASSERT_TRUE(ZVG::CTaskManager::StartTask(nullptr, &Tasks(), task, ZVNS::DeviceID(), nullptr,
                                             ZVG::CBaseTask::kNoTimeout, 0, nullptr));
    const uint32_t t0 = nowMs;
    Tasks().Process(t0);
    Tasks().Process(t0 + 51); // the phase begins
    // Exactly 60000 ms after the phase start: no warning and no end.
    Tasks().Process(t0 + 51 + 60000);
    EXPECT_TRUE(WarningsWithCode(link, kWarningCodeTaskRunning).empty());
    EXPECT_EQ(failures, 0);

    // One millisecond later the task warns once and ends as failed.
    Tasks().Process(t0 + 51 + 60001);
    std::vector<ReceivedWarning> w = WarningsWithCode(link, kWarningCodeTaskRunning);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].title, "Task issue [Synth]");
    EXPECT_EQ(w[0].content, "The task AnswerTask (TID:0x0105) has no Reply for its Request after 60 seconds.");
    EXPECT_EQ(w[0].source, ZVNS::Endpoint(core->GetRootDeviceID(), 0));
    EXPECT_EQ(failures, 1);

    // Ended: later ticks neither warn nor end it again, and the manager lets it go.
    Tasks().Process(t0 + 51 + 62000);
    Tasks().Process(t0 + 51 + 64000);
    EXPECT_EQ(WarningsWithCode(link, kWarningCodeTaskRunning).size(), 1u);
    EXPECT_EQ(failures, 1);
    // The ended task is removed from the manager.
    EXPECT_EQ(Tasks().GetCount(), 0u);
}

TEST_F(WatchdogTest, AnsweringTaskSendsItsAnswerAndFinishes)
{
    int failures = 0;
    auto* task = new AnsweringTask(core, &failures);
    ASSERT_TRUE(ZVG::CTaskManager::StartTask(nullptr, &Tasks(), task, ZVNS::DeviceID(), nullptr,
                                             ZVG::CBaseTask::kNoTimeout, 0, nullptr));
    // The answer packet is filled with a warning message before it is sent.
    ASSERT_NE(task->Answer().BuildHM_Warning(0, ZVNS::Endpoint(ZVNS::DeviceID(1, 2, 3, 0), 0), 1, 2, "a", "b"),
              nullptr);
    core->EnterLock();
    // SendAnswer is called with the core's lock held.
    EXPECT_TRUE(task->SendAnswer());
    core->LeaveLock();
    // Sending the answer finishes the task without a failure.
    EXPECT_TRUE(task->IsFinished());
    EXPECT_EQ(link.GetSentCount(), 1u);
    EXPECT_EQ(failures, 0);

    // Refused by the link: still finished, and the answer reported lost.
    auto* second = new AnsweringTask(core, &failures);
    ASSERT_TRUE(ZVG::CTaskManager::StartTask(nullptr, &Tasks(), second, ZVNS::DeviceID(), nullptr,
                                             ZVG::CBaseTask::kNoTimeout, 0, nullptr));
    ASSERT_NE(second->Answer().BuildHM_Warning(0, ZVNS::Endpoint(ZVNS::DeviceID(1, 2, 3, 0), 0), 1, 2, "a", "b"),
              nullptr);
    // The link now refuses every send.
    link.RefuseSend(true);
    core->EnterLock();
    EXPECT_FALSE(second->SendAnswer());
    core->LeaveLock();
    // Even a refused answer finishes the task.
    EXPECT_TRUE(second->IsFinished());
}

// ---- footprint report ----------------------------------------------------------------------------

TEST_F(WatchdogTest, FootprintReportPrintsEveryClassWithItsSizeInItsOrder)
{
    // The debug output variable is saved so it can be put back, or removed if it was unset, after
    // the report.
    const char* previous = std::getenv(ZPlatform::kDebugOutputVariable);
    const std::string saved = previous ? previous : "";
    // Setting it to "1" makes the report print to standard error, which the test captures.
    setenv(ZPlatform::kDebugOutputVariable, "1", 1);
    ::testing::internal::CaptureStderr();
    core->PrintFootprintReport();
    const std::string out = ::testing::internal::GetCapturedStderr();
    if (previous)
        setenv(ZPlatform::kDebugOutputVariable, saved.c_str(), 1);
    else
        unsetenv(ZPlatform::kDebugOutputVariable);

    // The whole report, line by line. Devices and ports build on the engine object base, so
    // their base lines give its size; the watchers line is the core's watch list.
    const std::vector<std::pair<const char*, size_t>> expected{
        {"CAppInternalControlMessage", sizeof(CAppInternalControlMessage)},
        {"AppEventMessage", sizeof(AppEventMessage)},
        {"CAppMIDISysex", sizeof(CAppMIDISysex)},
        {"AppModifierMessage", sizeof(AppModifierMessage)},
        {"AppSelectorMessage", sizeof(AppSelectorMessage)},
        {"AppTextMessage", sizeof(AppTextMessage)},
        {"BaseAppMessage", sizeof(BaseAppMessage)},
        {"BaseLocalDevice", sizeof(BaseLocalDevice)},
        {"CVESKCore", sizeof(CVESKCore)},
        {"CVESKDevice", sizeof(CVESKObject)},
        {"CVESKObject", sizeof(CVESKObject)},
        {"CVESKPort", sizeof(CVESKObject)},
        {"CZV2MIDILocalDevice", sizeof(CZV2MIDILocalDevice)},
        {"CDestinationItem", sizeof(CDestinationItem)},
        {"CDestinationCollection", sizeof(CDestinationCollection)},
        {"CSourceItem", sizeof(CSourceItem)},
        {"CSourceCollection", sizeof(CSourceCollection)},
        {"CDeviceIDSourceCollection", sizeof(CDeviceIDSourceCollection)},
        {"CDeviceIDDestinationCollection", sizeof(CDeviceIDDestinationCollection)},
        {"CDeviceManager", sizeof(CDeviceManager)},
        {"CFlowControlOutgoingCollectionItem", sizeof(CFlowControlOutgoingCollectionItem)},
        {"CFlowControlOutgoingCollection", sizeof(CFlowControlOutgoingCollection)},
        {"CFlowControlIncomingCollectionItemKey", sizeof(CFlowControlIncomingCollectionItemKey)},
        {"CFlowControlIncomingCollectionItem", sizeof(CFlowControlIncomingCollectionItem)},
        {"CFlowControlIncomingCollection", sizeof(CFlowControlIncomingCollection)},
        {"CFlowControl", sizeof(CFlowControl)},
        {"CHybridMIDILocalDevice", sizeof(CHybridMIDILocalDevice)},
        {"Input", sizeof(Input)},
        {"CLocalDevice", sizeof(CLocalDevice)},
        {"MIDI2ZVLocalDevice", sizeof(MIDI2ZVLocalDevice)},
        {"CMIDITranslator", sizeof(CMIDITranslator)},
        {"Output", sizeof(Output)},
        {"Pipe", sizeof(Pipe)},
        {"RemoteDevice", sizeof(RemoteDevice)},
        {"SectionNameItem", sizeof(SectionNameItem)},
        {"SectionNameCollection", sizeof(SectionNameCollection)},
        {"CSharedDisplayClientLocalDevice", sizeof(CSharedDisplayClientLocalDevice)},
        {"CSharedDisplayLocalDevice", sizeof(CSharedDisplayLocalDevice)},
        {"SmartConnect", sizeof(SmartConnect)},
        {"CTimer", sizeof(CTimer)},
        {"CTimerCollection", sizeof(CTimerCollection)},
        {"CGlobalTimerItem", sizeof(CGlobalTimerItem)},
        {"CGlobalTimer", sizeof(CGlobalTimer)},
        {"CWatchers", CServiceSection::GetWatchListSize()},
        {"CParameter", sizeof(CParameter)},
        {"CController", sizeof(CController)},
        {"CIndexList", sizeof(CIndexList)},
        {"CSelectorItemList", sizeof(CSelectorItemList)},
        {"ZVNS::UTF8String", sizeof(ZVNS::UTF8String)},
        {"ZVNS::DeviceID", sizeof(ZVNS::DeviceID)},
        {"ZVNS::Endpoint", sizeof(ZVNS::Endpoint)},
        {"ZVNS::ParameterID", sizeof(ZVNS::ParameterID)},
        {"ZVNS::ControllerID", sizeof(ZVNS::ControllerID)},
        {"ZVNS::SectionID", sizeof(ZVNS::SectionID)},
        {"ZVNS::Value", sizeof(ZVNS::Value)},
        {"ZVNS::SelectorItem", sizeof(ZVNS::SelectorItem)},
    };
    // The count guards the list itself: a dropped or doubled line would change it.
    ASSERT_EQ(expected.size(), 56u);
    // The expected text is the heading line, then one "name: size" line per class in the list's
    // order.
    std::string text = "Footprint report:\n";
    for (const auto& [name, size] : expected)
        text += std::string(name) + ": " + std::to_string(size) + "\n";
    EXPECT_EQ(out, text);
    // The watch-list line is not a trivial 0.
    EXPECT_GT(CServiceSection::GetWatchListSize(), 0u);
}

// ---- diagnostics blocks --------------------------------------------------------------------------

TEST_F(WatchdogTest, TimingBlockShowsExtremesSinceThePreviousAnswer)
{
    // The core's per-call counter; each Start and Stop pair measures time on the fake clock.
    ZVG::CPerfCounter& callback = core->GetStatistics().callback;
    auto measure = [&](uint64_t us) {
        callback.Start();
        // The fake clock moves by exactly the given microseconds between Start and Stop.
        clock.AdvanceUs(us);
        callback.Stop();
    };
    measure(5);
    measure(9);
    CDiagnosticsTimings first = TakeDiagnosticsTimings(*core);
    // Record 2 carries this counter: two calls, 5 + 9 = 14 in total, extremes 5 and 9.
    EXPECT_EQ(first.records[2].count, 2u);
    EXPECT_EQ(first.records[2].total, 14u);
    EXPECT_EQ(first.records[2].minimum, 5u);
    EXPECT_EQ(first.records[2].maximum, 9u);

    // Nothing measured since: empty extremes, running totals.
    CDiagnosticsTimings second = TakeDiagnosticsTimings(*core);
    // Taking the block resets the extremes, the minimum back to kNoMinimum and the maximum to 0,
    // while count and total keep running.
    EXPECT_EQ(second.records[2].minimum, ZVG::CPerfCounter::kNoMinimum);
    EXPECT_EQ(second.records[2].maximum, 0u);
    EXPECT_EQ(second.records[2].total, 14u);

    measure(2);
    CDiagnosticsTimings third = TakeDiagnosticsTimings(*core);
    // Only the 2 measured since the last answer sets the extremes; the count reaches 3.
    EXPECT_EQ(third.records[2].minimum, 2u);
    EXPECT_EQ(third.records[2].maximum, 2u);
    EXPECT_EQ(third.records[2].count, 3u);

    // The lock's waits are reported too (every public call records one).
    core->GetGroups();
    // Record 4 has at least one entry after GetGroups, which waits on the lock.
    EXPECT_GT(TakeDiagnosticsTimings(*core).records[4].count, 0u);

    // Resetting clears the running count and total as well.
    ResetDiagnosticsTimings(*core);
    EXPECT_EQ(core->GetStatistics().callback.GetCount(), 0u);
    EXPECT_EQ(core->GetStatistics().callback.GetTotal(), 0u);
}

TEST_F(WatchdogTest, CountersBlockReadsTheCoreAndItsLink)
{
    // The link reports 11 and 12 as its two counters.
    link.SetCounters(11, 12);
    auto* item = new ZVG::CTrashCanItem(0x7777, 0);
    ASSERT_TRUE(core->GetTrashCan().Add(item));
    StartTask("Counted");
    // One warning is sent, the only frame counted as sent.
    EXPECT_EQ(core->PostWarning(ZVNS::Endpoint(), 1, 2, "t", "c"), kVESKResultOK);
    // The device numbers are copied into the block as given.
    const uint16_t devices[5] = {1, 2, 3, 4, 5};

    core->EnterLock();
    // Collected with the core's lock held.
    const CDiagnosticsCounters c = CollectDiagnosticsCounters(*core, devices);
    core->LeaveLock();
    EXPECT_EQ(c.framesSent, 1u);
    EXPECT_EQ(c.linkCounter1, 11u);
    EXPECT_EQ(c.linkCounter2, 12u);
    EXPECT_EQ(c.trashCount, core->GetTrashCan().GetCount());
    // At least the item added above.
    EXPECT_GE(c.trashCount, 1u);
    EXPECT_EQ(c.taskCount, 1u);
    // One task was started, so both the count and the highest count are 1.
    EXPECT_EQ(c.taskMaxCount, 1u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(c.devices[i], devices[i]);
    // The thread count matches the manager's.
    EXPECT_EQ(c.threads, threads.GetCount());
}
