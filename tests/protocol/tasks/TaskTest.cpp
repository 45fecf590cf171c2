/*
 * Tests the task manager and its device-info and enumeration tasks by driving them with a fake
 * clock and a sender that records each outgoing frame. Test subclasses report OnEnd, OnInfo,
 * OnTick, enumeration callbacks and their own deletion into a Probe that outlives them. A typical
 * test starts tasks on the fixture's manager, calls ProcessAt to send, resend or time them out,
 * and calls DispatchReply to feed answers. It then reads the sender's records and the probes.
 * Finished tasks are deleted only on a later Process, and only once no in-use hold from FindTask,
 * GetTaskAt or the Find*Task lookups remains.
 */
#include "protocol/tasks/Task.h"
#include "protocol/tasks/TaskFindDevice.h"
#include "protocol/tasks/TaskGetDeviceInfo.h"
#include "protocol/tasks/TaskManager.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <vector>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/TrashCan.h"
#include "support/FakeClock.h"

namespace {

using ZVNS::DeviceID;

// Source and target of most requests; recorded frames are compared against these values.
const DeviceID kRequester(0x10, 0x20, 0x1234, 0);
const DeviceID kAsked(0x11, 0x21, 0x5678, 0);

// Records every frame a task hands over, with the time and what identifies the request.
class RecordingSender : public ZVG::ITaskSender {
public:
    // One record per frame handed to the sender, stamped with the fake clock's 32-bit time so
    // tests can subtract kT0.
    struct Sent {
        uint32_t nowMs;
        uint32_t code;
        uint16_t transactionId;
        uint32_t tag;
        DeviceID source;
        DeviceID destination; // null when the frame has none
        ZVG::CDeviceDescriptor descriptor; // enumeration requests only
    };

    // Picks apart the first message: the transaction id only if it is a reply-request message, and
    // the descriptor only if it is an enumeration request. Returning accept lets a test make the
    // send refused.
    bool SendTaskFrame(ZVG::CPacket& frame) override
    {
        // Value-initialised so fields the frame does not supply stay zero or default, which tests
        // compare against.
        Sent s{};
        s.nowMs = ZVG::GetMilliseconds32();
        ZVG::CZVMessage_Generic* m = frame.GetFirstMessage();
        s.code = m ? m->code : 0;
        if (auto* rr = dynamic_cast<ZVG::CZVMessage_Generic_Reply_Request*>(m))
            s.transactionId = rr->transactionId;
        if (auto* er = dynamic_cast<ZVG::CZVMessage_SM_DeviceEnumerationRequest*>(m))
            s.descriptor = er->descriptor;
        s.tag = frame.GetTag();
        s.source = frame.GetSource().device;
        // Guarded because a frame may carry no destination, and GetAt(0) on an empty list is not
        // used.
        if (frame.GetDestinations().GetCount())
            s.destination = frame.GetDestinations().GetAt(0).device;
        sent.push_back(s);
        // With accept false, RefusedFrameAbortsAtOnce expects the task to fail at once rather than
        // wait for a time-out.
        return accept;
    }
    void WakeWorker() override { ++wakes; }

    std::vector<Sent> sent;
    bool accept = true;
    int wakes = 0;
};

// Kept outside the task so the counts can still be read after the manager deletes it; deleted is
// set by the test tasks' destructors.
struct Probe {
    int failedEnds = 0;
    int quietEnds = 0;
    int infos = 0;
    int emptyInfos = 0;
    int devicesFound = 0;
    int enumerationEnds = 0;
    std::vector<uint32_t> ticks;
    bool deleted = false;
};

// Device-info task whose callbacks only count into its probe. Whether OnInfo accepts the reply
// decides whether the task finishes or keeps waiting.
class InfoTask : public ZVG::CTaskGetDeviceInfo {
public:
    // TaskThatAcceptsNoRepliesDropsThem uses the same code without the 0x2000 bit and expects
    // replies to be dropped.
    static constexpr uint16_t kCode = 0x2105;
    // The probe is held by reference, so it must outlive the task. The fixture's probes are
    // declared before the manager for that reason.
    InfoTask(Probe& probe, uint16_t code = kCode) : CTaskGetDeviceInfo(code, "InfoTask"), probe(probe) {}
    ~InfoTask() override { probe.deleted = true; }
    void OnEnd(bool failed) override { failed ? ++probe.failedEnds : ++probe.quietEnds; }
    void OnTick(uint32_t elapsedMs) override { probe.ticks.push_back(elapsedMs); }
    bool OnInfo(ZVG::CZVMessage_SM_GetDeviceInfoReply* reply) override
    {
        // A null reply is counted apart: it is what an answer with an unrelated message number
        // produces.
        reply ? ++probe.infos : ++probe.emptyInfos;
        return acceptInfo;
    }
    // When false, DispatchReply still reports the reply as taken, but the task stays unfinished
    // and keeps waiting.
    bool acceptInfo = true;
    Probe& probe;
};

// Every instance is made in the same memory, as an allocator may well do for a task made right
// after another one of the same size was deleted.
alignas(std::max_align_t) unsigned char g_taskSlot[1024];

// Every instance is placed in g_taskSlot and delete frees nothing. Only one may be alive at a
// time, and a second one gets the first one's address.
class SameSlotTask : public InfoTask {
public:
    using InfoTask::InfoTask;
    static void* operator new(size_t size)
    {
        EXPECT_LE(size, sizeof(g_taskSlot));
        return g_taskSlot;
    }
    static void operator delete(void*) {}
};

// Enumeration task that counts found devices and walk ends, and marks its deletion.
class FindFirstTask : public ZVG::CTaskFindFirstDevice {
public:
    explicit FindFirstTask(Probe& probe) : probe(probe) {}
    ~FindFirstTask() override { probe.deleted = true; }
    void OnEnd(bool failed) override { failed ? ++probe.failedEnds : ++probe.quietEnds; }
    void OnDeviceFound(ZVG::CZVMessage_SM_DeviceEnumerationReply*) override { ++probe.devicesFound; }
    void OnEnumerationEnd() override { ++probe.enumerationEnds; }
    Probe& probe;
};

// Has no destructor override, so probe.deleted stays false; tests using it check the manager's
// count instead.
class FindForeignTask : public ZVG::CTaskFindForeignDevice {
public:
    explicit FindForeignTask(Probe& probe) : probe(probe) {}
    void OnEnd(bool failed) override { failed ? ++probe.failedEnds : ++probe.quietEnds; }
    void OnDeviceFound(ZVG::CZVMessage_SM_DeviceEnumerationReply*) override { ++probe.devicesFound; }
    void OnEnumerationEnd() override { ++probe.enumerationEnds; }
    Probe& probe;
};

class TaskTest : public ::testing::Test {
protected:
    // Steps the fake clock to `ms` and runs the manager there.
    void ProcessAt(uint64_t ms)
    {
        // Passes the same 32-bit millisecond reading the tasks see, so elapsed times match the
        // fake clock exactly.
        clock.SetMs(ms);
        manager.Process(ZVG::GetMilliseconds32());
    }

    // EXPECT_TRUE only records a failed Start, so the task is returned either way. Once started,
    // the manager owns it and deletes it.
    InfoTask* StartInfo(Probe& probe, const DeviceID& target = kAsked, bool withTimeout = true,
                        ZVG::CTrashCanItem* object = nullptr, void* context = nullptr,
                        uint16_t code = InfoTask::kCode)
    {
        auto* task = new InfoTask(probe, code);
        ZVG::CTaskGetDeviceInfo::RequestValues values;
        values.request = 0x0101;
        values.operand1 = 7;
        EXPECT_TRUE(task->Start(kRequester, target, withTimeout, values, &manager, nullptr, object, context));
        return task;
    }

    // A started task that goes out on the next Process.
    InfoTask* StartInfoNow(Probe& probe, const DeviceID& target = kAsked)
    {
        // kStartDelayNow makes the task go out on the first Process, instead of after the 50 ms
        // default the other tests see.
        InfoTask* task = StartInfo(probe, target);
        task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
        return task;
    }

    // Recorded times are absolute clock readings; tests subtract kT0 to get offsets.
    static constexpr uint64_t kT0 = 5000;
    ZTest::FakeClock clock{kT0};
    RecordingSender sender;
    // Before the manager: tasks still listed at the end report to them while the manager ends.
    Probe probes[8];
    ZVG::CTaskManager manager{&sender};
};

TEST_F(TaskTest, SendsAfterStartDelayResendsWithNewIdAndDoubledTimeoutThenFails)
{
    Probe& probe = probes[0];
    auto* task = new FindFirstTask(probe);
    ASSERT_TRUE(task->Start(kRequester, kRequester, false, 1, 0, 2, 0, 3, 0, 0x0F, &manager, nullptr, nullptr));
    // The enumeration task takes the enumeration time-out even though false is passed in the third
    // argument.
    EXPECT_EQ(task->GetTimeoutMs(), ZVG::kEnumerationTaskTimeoutMs);
    EXPECT_EQ(task->GetRetries(), ZVG::kEnumerationTaskRetries);

    // Tick every millisecond, as a busy worker would, until the task is gone.
    std::vector<uint32_t> timeoutsAtSend;
    std::set<uint16_t> ids;
    uint64_t endedAt = 0;
    // Every millisecond is stepped so each send and the final failure are seen at their exact
    // times, with a 70 s cap as a guard.
    for (uint64_t t = kT0; t <= kT0 + 70000 && !probe.deleted; ++t) {
        size_t before = sender.sent.size();
        ProcessAt(t);
        if (sender.sent.size() != before) {
            // Read after Process, so it is the time-out that applies to the attempt just sent.
            timeoutsAtSend.push_back(task->GetTimeoutMs());
            EXPECT_EQ(sender.sent.back().transactionId, task->GetTransactionId());
            ids.insert(task->GetTransactionId());
        }
        if (!endedAt && probe.failedEnds)
            endedAt = t;
    }

    // Sent just after 50 ms, resent after 2000, 4000, 8000 and 16000 ms, failed 32000 ms later.
    const std::vector<uint32_t> expectedSends = {51, 2052, 6053, 14054, 30055};
    ASSERT_EQ(sender.sent.size(), expectedSends.size());
    for (size_t i = 0; i < expectedSends.size(); ++i)
        EXPECT_EQ(sender.sent[i].nowMs - kT0, expectedSends[i]) << "send " << i;
    EXPECT_EQ(timeoutsAtSend, (std::vector<uint32_t>{2000, 4000, 8000, 16000, 32000}));
    EXPECT_EQ(ids.size(), expectedSends.size()) << "every attempt carries a new transaction id";
    EXPECT_EQ(endedAt - kT0, 30055u + 32001u);
    EXPECT_EQ(probe.failedEnds, 1);
    EXPECT_EQ(probe.quietEnds, 0);
    EXPECT_TRUE(probe.deleted);
    EXPECT_EQ(manager.GetCount(), 0u);

    // The request itself: from the requester, tag = group mask, every filter number "any".
    const RecordingSender::Sent& s = sender.sent[0];
    EXPECT_EQ(s.code, ZVG::CZVMessage_SM_DeviceEnumerationFindFirstRequest::kCode);
    EXPECT_EQ(s.source, kRequester);
    EXPECT_EQ(s.tag, 0x0Fu);
    EXPECT_EQ(s.descriptor.options, 0x02 | 0x01 | 0x08 | 0x40) << "any-scope bit clear";
    EXPECT_EQ(s.descriptor.flagsIncludeB, 2u);
    EXPECT_EQ(s.descriptor.majorFilter, 0xFFFF);
    EXPECT_EQ(s.descriptor.serialMin, 0xFFFFFFFFu);
    EXPECT_EQ(s.descriptor.serialMax, 0xFFFFFFFFu);
    EXPECT_EQ(s.descriptor.subIndexMax, 0xFFFF);
}

TEST_F(TaskTest, TransactionIdsWrapAndSkipEveryTakenId)
{
    Probe* p = probes;
    std::vector<InfoTask*> t;
    auto startHeld = [&](Probe& probe) {
        InfoTask* task = StartInfo(probe);
        task->SetStartDelayMs(ZVG::CBaseTask::kStartDelayHold); // keeps the sender quiet
        t.push_back(task);
        return task->GetTransactionId();
    };
    // Starting at 0xFFFF shows the wrap: the next id after 0xFFFF skips 0 and is 1.
    manager.SetNextTransactionId(0xFFFF);
    EXPECT_EQ(startHeld(p[0]), 0xFFFF);
    EXPECT_EQ(startHeld(p[1]), 1) << "0 is never given";
    EXPECT_EQ(startHeld(p[2]), 2);
    EXPECT_EQ(startHeld(p[3]), 3);

    // 1, 2 and 3 are all taken: the new task gets 4 (advancing once would have given 2 again),
    // and the task that carries 2 keeps it.
    manager.SetNextTransactionId(1);
    EXPECT_EQ(startHeld(p[4]), 4);
    // After giving 4, the counter points just past it.
    EXPECT_EQ(manager.GetNextTransactionId(), 5);
    // FindTask adds an in-use hold, which must be released or the task could never be deleted.
    ZVG::CBaseTask* byId = manager.FindTask(2);
    EXPECT_EQ(byId, t[2]);
    byId->ReleaseInUse();

    // A resend skips taken ids too: 0xFFFF and 1 to 5 are listed when it asks.
    manager.SetNextTransactionId(0xFFFF);
    // 0xFFFF and 1 to 4 are taken, so the search from 0xFFFF lands on 5.
    InfoTask* resender = StartInfoNow(p[5]);
    EXPECT_EQ(resender->GetTransactionId(), 5);
    // Reset again so the resend must search: 0xFFFF and 1 to 5 are listed, and the resender gets
    // 6.
    manager.SetNextTransactionId(0xFFFF);
    ProcessAt(kT0);        // first send
    ProcessAt(kT0 + 2001); // time-out: resend
    EXPECT_EQ(resender->GetTransactionId(), 6);
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].transactionId, 5);
    EXPECT_EQ(sender.sent[1].transactionId, 6);
    // Six tasks are listed at the peak.
    EXPECT_EQ(manager.GetMaxCount(), 6);

    // Starting a listed task again is refused and leaves it as it was.
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    // Start refuses a task that is already listed, even with different values.
    EXPECT_FALSE(resender->Start(kRequester, kAsked, true, values, &manager, nullptr, nullptr, nullptr));
    EXPECT_EQ(resender->GetTransactionId(), 6);
    EXPECT_TRUE(resender->IsStarted());
    EXPECT_EQ(manager.GetCount(), 6u);
}

TEST_F(TaskTest, RepliesAreRoutedByTransactionIdAlone)
{
    Probe& pa = probes[0];
    Probe& pb = probes[1];
    InfoTask* a = StartInfoNow(pa);
    InfoTask* b = StartInfoNow(pb, DeviceID(0x11, 0x21, 0x9999, 0));
    ProcessAt(kT0);
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].destination, kAsked);
    EXPECT_EQ(sender.sent[0].source, kRequester);
    EXPECT_EQ(sender.sent[0].code, ZVG::CZVMessage_SM_GetDeviceInfoRequest::kCode);

    ZVG::CZVMessage_SM_GetDeviceInfoReply reply;
    reply.transactionId = b->GetTransactionId();
    // The reply carries no source or destination, so only the transaction id can route it.
    EXPECT_TRUE(manager.DispatchReply(&reply));
    EXPECT_EQ(pb.infos, 1);
    EXPECT_EQ(pa.infos, 0);
    EXPECT_TRUE(b->IsFinished());
    EXPECT_FALSE(a->IsFinished());
    EXPECT_FALSE(manager.DispatchReply(&reply)) << "a finished task takes no second reply";

    // A late reply to a's first attempt finds nothing once a has resent under a new id.
    const uint16_t oldId = a->GetTransactionId();
    // 2001 ms exceeds the 2000 ms time-out, so a resends under a fresh id.
    ProcessAt(kT0 + 2001);
    ASSERT_NE(a->GetTransactionId(), oldId);
    reply.transactionId = oldId;
    EXPECT_FALSE(manager.DispatchReply(&reply));
    EXPECT_EQ(pa.infos, 0);

    // A reply-flagged message without a transaction id matches nothing.
    ZVG::CZVMessage_Generic noId(ZVG::MakeMessageCode(ZVG::kFamilyNCM, 0x21, ZVG::kMessageReplyFlag));
    EXPECT_FALSE(manager.DispatchReply(&noId));
    EXPECT_FALSE(manager.DispatchReply(nullptr));

    // An answer of another number: OnInfo(none), finished, not accepted.
    ZVG::CZVMessage_SM_DeviceEnumerationDoneReply other;
    other.transactionId = a->GetTransactionId();
    // The task is still finished and told through OnInfo(nullptr), yet the reply is reported as
    // not taken.
    EXPECT_FALSE(manager.DispatchReply(&other));
    EXPECT_EQ(pa.emptyInfos, 1);
    EXPECT_TRUE(a->IsFinished());
    EXPECT_EQ(pa.failedEnds + pa.quietEnds, 0) << "an answered task does not end through OnEnd";

    // Both finished and unheld: the next walk deletes them.
    ProcessAt(kT0 + 2002);
    EXPECT_TRUE(pa.deleted);
    EXPECT_TRUE(pb.deleted);
}

TEST_F(TaskTest, TaskThatAcceptsNoRepliesDropsThem)
{
    Probe& p = probes[0];
    InfoTask* t = StartInfo(p, kAsked, true, nullptr, nullptr, /*code without 0x2000*/ 0x0105);
    ZVG::CZVMessage_SM_GetDeviceInfoReply reply;
    reply.transactionId = t->GetTransactionId();
    EXPECT_FALSE(manager.DispatchReply(&reply));
    EXPECT_EQ(p.infos, 0);
    // DispatchReply drops the in-use hold its lookup took, even when the task refuses the reply.
    EXPECT_EQ(t->GetInUse(), 0) << "the lookup's hold is dropped";
}

TEST_F(TaskTest, InfoTaskThatDeclinesTheReplyKeepsWaiting)
{
    Probe& p = probes[0];
    InfoTask* t = StartInfoNow(p);
    t->acceptInfo = false; // e.g. one entry of a multi-entry answer
    ProcessAt(kT0);
    ZVG::CZVMessage_SM_GetDeviceInfoReply reply;
    reply.transactionId = t->GetTransactionId();
    EXPECT_TRUE(manager.DispatchReply(&reply));
    // A task that declined the first reply is still found by id and gets the second.
    EXPECT_TRUE(manager.DispatchReply(&reply));
    EXPECT_EQ(p.infos, 2);
    EXPECT_FALSE(t->IsFinished());
}

TEST_F(TaskTest, EnumerationRepliesEndTheTaskByMessageNumber)
{
    ZVG::CZVMessage_SM_DeviceEnumerationReply found;
    ZVG::CZVMessage_SM_DeviceEnumerationDoneReply done;
    ZVG::CZVMessage_SM_GetDeviceInfoReply unrelated;
    struct Case {
        const char* what;
        ZVG::CZVMessage_Generic_Reply_Request* message;
        bool accepted;
        int found;
        int ends;
    };
    // Columns are the DispatchReply result, the OnDeviceFound count and the OnEnumerationEnd
    // count; every case leaves the task finished.
    const Case cases[] = {
        {"device found", &found, true, 1, 0},
        {"walk done", &done, true, 0, 1},
        {"other number", &unrelated, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses its own probe, indexed by the case's position in the table.
        Probe& p = probes[&c - cases];
        auto* t = new FindForeignTask(p);
        ZVG::CDeviceDescriptor d;
        d.cursor = kAsked;
        ASSERT_TRUE(t->Start(kRequester, ZVG::CTaskFindForeignDevice::kDirectionNext, d, &manager, nullptr, nullptr));
        c.message->transactionId = t->GetTransactionId();
        EXPECT_EQ(manager.DispatchReply(c.message), c.accepted);
        EXPECT_EQ(p.devicesFound, c.found);
        EXPECT_EQ(p.enumerationEnds, c.ends);
        EXPECT_TRUE(t->IsFinished());
        // Deletes the finished task so the next case starts with the manager empty.
        ProcessAt(kT0);
    }
    EXPECT_EQ(manager.GetCount(), 0u);
}

TEST_F(TaskTest, FindForeignSendsNextOrPreviousWithTheDescriptor)
{
    Probe& p = probes[0];
    ZVG::CDeviceDescriptor d;
    d.cursor = kAsked;
    d.majorFilter = 0x11;
    // One task per direction; both go out on the same Process in the order they were started.
    for (uint8_t direction : {ZVG::CTaskFindForeignDevice::kDirectionNext, ZVG::CTaskFindForeignDevice::kDirectionPrevious}) {
        auto* t = new FindForeignTask(p);
        ASSERT_TRUE(t->Start(kRequester, direction, d, &manager, nullptr, nullptr));
        t->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    }
    ProcessAt(kT0);
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].code, ZVG::CZVMessage_SM_DeviceEnumerationFindNextRequest::kCode);
    EXPECT_EQ(sender.sent[1].code, ZVG::CZVMessage_SM_DeviceEnumerationFindPreviousRequest::kCode);
    for (const auto& s : sender.sent) {
        EXPECT_EQ(s.descriptor.cursor, kAsked);
        EXPECT_EQ(s.descriptor.majorFilter, 0x11);
        EXPECT_EQ(s.source, kRequester);
    }
}

TEST_F(TaskTest, AbortPathsEndEachTaskOnceAndOnlyTheRightOnes)
{
    int ctxA = 0, ctxB = 0;
    Probe& pSame = probes[0];
    Probe& pSub = probes[1];
    Probe& pOther = probes[2];
    Probe& pNull = probes[3];
    Probe& pCtx = probes[4];
    StartInfo(pSame, DeviceID(1, 2, 7, 0));
    // Differs from the aborted device only in its last field, and the test expects it to end along
    // with that device.
    StartInfo(pSub, DeviceID(1, 2, 7, 3));
    StartInfo(pOther, DeviceID(1, 2, 8, 0));
    auto* broadcast = new FindFirstTask(pNull); // null target
    ASSERT_TRUE(broadcast->Start(kRequester, kRequester, true, 0, 0, 0, 0, 0, 0, 0, &manager, nullptr, &ctxB));
    InfoTask* withContext = StartInfo(pCtx, DeviceID(3, 3, 3, 0), true, nullptr, &ctxA);

    manager.AbortTasksForDevice(DeviceID(1, 2, 7, 0));
    EXPECT_EQ(pSame.failedEnds, 1);
    EXPECT_EQ(pSub.failedEnds, 1) << "sub-devices end with their device";
    EXPECT_EQ(pOther.failedEnds, 0);
    EXPECT_EQ(pNull.failedEnds, 0);
    // Both tasks have already ended, so aborting again must not call OnEnd a second time.
    manager.AbortTasksForDevice(DeviceID(1, 2, 7, 0));
    EXPECT_EQ(pSame.failedEnds, 1) << "OnEnd never twice";

    EXPECT_TRUE(manager.HasTaskWithContext(&ctxA));
    // The context lookup compares pointers; &pCtx is not any task's context.
    EXPECT_FALSE(manager.HasTaskWithContext(&pCtx));
    manager.AbortTaskWithContext(&ctxA);
    EXPECT_EQ(pCtx.failedEnds, 1);
    EXPECT_TRUE(withContext->HasEnded());
    // Aborting or terminating a task that has already ended adds no second OnEnd.
    manager.AbortTask(withContext);
    withContext->Terminate();
    EXPECT_EQ(pCtx.failedEnds + pCtx.quietEnds, 1);

    // A task that is not listed is left alone.
    Probe pLoose;
    // Never started, so it is not listed; AbortTask must ignore it. It lives on the stack and is
    // not owned by the manager.
    InfoTask loose(pLoose);
    manager.AbortTask(&loose);
    EXPECT_EQ(pLoose.failedEnds, 0);

    // Shutdown: the unended tasks end quietly, and every task goes whatever its holds.
    ZVG::CBaseTask* held = manager.GetTaskAt(2); // pOther's, held by a caller
    ASSERT_NE(held, nullptr);
    manager.RemoveAll();
    EXPECT_EQ(pOther.quietEnds, 1);
    EXPECT_EQ(pNull.quietEnds, 1);
    // Tasks that already ended through an abort get no quiet end at shutdown.
    EXPECT_EQ(pSame.quietEnds, 0);
    EXPECT_EQ(manager.GetCount(), 0u);
    EXPECT_TRUE(pOther.deleted);
    EXPECT_TRUE(pNull.deleted);
}

TEST_F(TaskTest, RefusedFrameAbortsAtOnce)
{
    sender.accept = false;
    Probe& p = probes[0];
    InfoTask* t = StartInfoNow(p);
    // The refused send fails the task at once, with no retry.
    ProcessAt(kT0);
    EXPECT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(p.failedEnds, 1);
    EXPECT_TRUE(t->IsFinished());
    // The deletion happens on the next walk, not inside the failing Process.
    ProcessAt(kT0 + 1);
    EXPECT_TRUE(p.deleted);
}

TEST_F(TaskTest, FinishedTaskIsDeletedOnlyWhenNoCallerHoldsIt)
{
    ZVG::CTrashCan can;
    struct Object : ZVG::CTrashCanItem {
        Object() : CTrashCanItem(7, 0) {}
    };
    auto* object = new Object;
    // Add gives the object its first reference, and the task's hold makes two.
    ASSERT_TRUE(can.Add(object));

    Probe& p = probes[0];
    InfoTask* t = StartInfo(p, kAsked, true, object);
    t->SetStartDelayMs(ZVG::CBaseTask::kStartDelayNow);
    EXPECT_EQ(object->GetRefCount(), 2) << "the task holds its object";
    ProcessAt(kT0);

    // The caller's hold; while it stands, the finished task must stay listed.
    ZVG::CBaseTask* held = manager.FindTask(t->GetTransactionId());
    ASSERT_EQ(held, t);
    t->MarkFinished(); // answered while the caller still uses it
    EXPECT_EQ(manager.FindTask(t->GetTransactionId()), nullptr) << "finished tasks are not found";
    // Two walks with the hold in place show that finishing alone does not delete the task.
    ProcessAt(kT0 + 1);
    ProcessAt(kT0 + 2);
    EXPECT_FALSE(p.deleted);
    EXPECT_TRUE(manager.IsListed(t));

    held->ReleaseInUse();
    // With the hold gone, this walk deletes the task, and the task drops its reference to the
    // object.
    ProcessAt(kT0 + 3);
    EXPECT_TRUE(p.deleted);
    EXPECT_EQ(manager.GetCount(), 0u);
    EXPECT_EQ(object->GetRefCount(), 1) << "deletion releases the object";
    // The last reference: Release unregisters the object from the can and deletes it.
    object->Release();
}

TEST_F(TaskTest, AHandleOfAnEndedRequestNeverNamesTheNewerTaskInItsMemory)
{
    auto start = [&](Probe& probe) {
        auto* task = new SameSlotTask(probe);
        ZVG::CTaskGetDeviceInfo::RequestValues values;
        EXPECT_TRUE(task->Start(kRequester, kAsked, true, values, &manager, nullptr, nullptr, nullptr));
        return task;
    };
    Probe first, second;
    // The handle records the task while it is listed; the task is deleted on the Process below.
    const ZVG::CRequestHandle old = start(first);
    EXPECT_TRUE(manager.IsListed(old));
    EXPECT_TRUE(manager.AbortRequest(old));
    EXPECT_EQ(first.failedEnds, 1);
    ProcessAt(kT0);
    ASSERT_TRUE(first.deleted);

    const ZVG::CRequestHandle current = start(second);
    ASSERT_EQ(current.Get(), old.Get()) << "the newer task lives where the old one did";
    // Equal addresses but unequal handles: a handle is told apart by more than the address it
    // holds.
    EXPECT_NE(current, old);
    EXPECT_FALSE(manager.IsListed(old));
    EXPECT_FALSE(manager.AbortRequest(old));
    EXPECT_EQ(second.failedEnds, 0) << "a stale handle must not end the newer request";
    EXPECT_TRUE(manager.IsListed(current));
    EXPECT_TRUE(manager.AbortRequest(current));
    EXPECT_EQ(second.failedEnds, 1);
    // The task is still listed until the next Process, so the abort is accepted, but OnEnd is not
    // repeated.
    EXPECT_TRUE(manager.AbortRequest(current));
    EXPECT_EQ(second.failedEnds, 1) << "ended once";
    ProcessAt(kT0 + 1);
    EXPECT_FALSE(manager.IsListed(current));
}

TEST_F(TaskTest, HeldStartDelayAndZeroTimeout)
{
    Probe& held = probes[0];
    Probe& forever = probes[1];
    InfoTask* h = StartInfo(held);
    // Held tasks are never sent; each Process reports an elapsed time of 0 for them.
    h->SetStartDelayMs(ZVG::CBaseTask::kStartDelayHold);
    // Without a time-out the retry count still takes its default, but no resend is ever triggered.
    InfoTask* f = StartInfo(forever, kAsked, /*withTimeout*/ false);
    EXPECT_EQ(f->GetTimeoutMs(), ZVG::CBaseTask::kNoTimeout);
    EXPECT_EQ(f->GetRetries(), ZVG::kDeviceInfoTaskRetries);

    ProcessAt(kT0);
    // 51 ms is past the 50 ms default start delay, so f is sent here.
    ProcessAt(kT0 + 51); // the unheld task goes out
    ProcessAt(kT0 + 51 + 3'000'000);
    ProcessAt(kT0 + 51 + 6'000'000);

    ASSERT_EQ(sender.sent.size(), 1u) << "held never sent; no time-out never resent";
    EXPECT_EQ(sender.sent[0].transactionId, f->GetTransactionId());
    EXPECT_EQ(held.ticks, (std::vector<uint32_t>{0, 0, 0, 0}));
    // Elapsed time is counted from the send at kT0 + 51, so the later ticks read exactly 3,000,000
    // and 6,000,000, with no time-out.
    EXPECT_EQ(forever.ticks, (std::vector<uint32_t>{0, 0, 3'000'000, 6'000'000}));
    EXPECT_EQ(forever.failedEnds, 0);
    EXPECT_FALSE(h->IsStarted());
}

TEST_F(TaskTest, DuplicateAndWhereIsLookups)
{
    Probe* p = probes;
    // Same code and same target make a and b duplicates of each other.
    InfoTask* a = StartInfo(p[0], kAsked, true, nullptr, nullptr, 0x2200);
    InfoTask* b = StartInfo(p[1], kAsked, true, nullptr, nullptr, 0x2200);
    InfoTask* c = StartInfo(p[2], kAsked, true, nullptr, nullptr, ZVG::CTaskManager::kRequestCodeWhereIsDeviceID);
    InfoTask* d = StartInfo(p[3], kAsked, true, nullptr, nullptr, ZVG::CTaskManager::kRequestCodeWhereIsDeviceID);
    InfoTask* e = StartInfo(p[4], kAsked, true, nullptr, nullptr, ZVG::CTaskManager::kRequestCodeWhereIsDeviceID);

    // Returns the first unfinished task with the where-is code and adds a hold that must be
    // released.
    ZVG::CBaseTask* w = manager.FindFirstWhereIsDeviceIDTask();
    EXPECT_EQ(w, c);
    w->ReleaseInUse();

    ZVG::CBaseTask* dup = manager.FindNextDuplicateTask(a);
    EXPECT_EQ(dup, b);
    dup->ReleaseInUse();
    dup = manager.FindNextDuplicateTask(c);
    EXPECT_EQ(dup, d);
    dup->ReleaseInUse();

    // A finished task breaks the run: e's predecessor d is finished, so nothing follows c.
    d->MarkFinished();
    EXPECT_EQ(manager.FindNextDuplicateTask(c), nullptr);
    // With c and d both finished, the first unfinished where-is task is e.
    c->MarkFinished();
    w = manager.FindFirstWhereIsDeviceIDTask();
    EXPECT_EQ(w, e);
    w->ReleaseInUse();
    (void)b;
}

} // namespace
