/*
 * Tests how the server's function-call manager turns framed calls into replies. It checks message
 * length, group and function lookup by id, the reply bit, object lookup for registered groups, and
 * link-control calls that reach the rig's recording owner. The calls go through LinkServerRig's
 * Call or CallOne and are checked through the rig's queue, clock and owner records. The tests also
 * cover when a deferred owner call runs, what happens with no owner, and that replies are cut to
 * the negotiated message size.
 */
#include "linkserver/server/FctCallManager.h"

#include <gtest/gtest.h>

#include "LinkServerRig.h"
#include "engine/core/VESKObject.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

class FctCallManagerTest : public LinkServerRig {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        // Opened with the pass-through flag so that 0x8243 and 0x8244 are allowed.
        // PassthruCallsNeedTheOpenFlag reopens without it.
        OpenLink(CStreamFraming::kOpenFlagPassthru);
    }
};

TEST_F(FctCallManagerTest, DispatchEdgeCases)
{
    struct Case {
        const char* name;
        Bytes message;
        bool answered;
        uint16_t result;
    };
    // The header is 8 bytes, so 7 bytes cannot form a message, and cancel needs exactly a 4-byte
    // id. With the 0x8000 reply bit removed, 0x9600 lies in group 0x1600 and 0x8300 in group
    // 0x0300.
    const Case cases[] = {
        {"7 bytes are no message", Bytes(7, 0x85), false, 0},
        {"cancel without its id", Message(0, 0x8500), true, kZRResultBadLength},
        {"cancel, 11-byte message", Message(0, 0x8500, {1, 2, 3}), true, kZRResultBadLength},
        {"cancel, 13-byte message", Message(0, 0x8500, {1, 2, 3, 4, 5}), true, kZRResultBadLength},
        {"cancel of an unknown id", Message(0, 0x8500, {9, 9, 9, 9}), true, kZRResultOK},
        {"another id of group 0x0500", Message(0, 0x8501, {9, 9, 9, 9}), true, kZRResultNoSuchFunction},
        {"no group 0x0300", Message(0, 0x8300), true, kZRResultNoSuchGroup},
        {"no group 0x1600", Message(0, 0x9600), true, kZRResultNoSuchGroup},
        {"no such link-control function", Message(0, 0x8299), true, kZRResultNoSuchFunction},
        {"without the reply bit: not run, not answered", Message(0, 0x0200, {5, 0}), false, 0},
        {"the third word of a call is ignored", Message(0, 0x8201, {}, 0x1234), true, kZRResultOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SReply> out = Call(c.message);
        if (!c.answered) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        // A reply repeats the call's handle and id, reply bit included.
        EXPECT_EQ(out[0].handle, ParseMessage(c.message).handle);
        EXPECT_EQ(out[0].id, ParseMessage(c.message).id);
        EXPECT_EQ(out[0].result, c.result);
    }
    // 0x0200 without the reply bit would have set the acknowledgement time-out to 5.
    EXPECT_EQ(server->GetQueue().GetAckTimeout(), 0u);
}

// A family registered the way the call families register: an object group and its table.
constexpr uint16_t kTestKind = 0x0007;
// Set by Echo so the test can see which object the dispatcher passed in.
ZVG::CTrashCanItem* g_seenObject = nullptr;

// Reads a zero-terminated text and answers with the object's handle followed by that text. It
// fails with BadLength when no zero byte is found.
uint16_t Echo(SFctCall& call)
{
    g_seenObject = call.object;
    const char* text = nullptr;
    uint32_t length = 0;
    if (!call.in.ReadText(text, length))
        return kZRResultBadLength;
    call.reply.WriteU32(call.object->GetHandle());
    call.reply.WriteText(text, length);
    return kZRResultOK;
}

// Function 0x9101 lies in group 0x1100 and needs at least one payload byte.
const SFctEntry kTestFunctions[] = {{0x9101, EPayloadRule::kAtLeast, 1, &Echo}};

TEST_F(FctCallManagerTest, RegisteredGroupsLookTheirObjectUpByKind)
{
    // With mask 0xFFFF and kind 7, only an object whose kind is exactly 7 is passed to the group's
    // functions.
    const SFctGroup group = {0x1100, EObjectRule::kKindMask, 0xFFFF, kTestKind, nullptr, kTestFunctions, 1};
    ASSERT_TRUE(server->GetCallManager().RegisterGroup(group));
    EXPECT_FALSE(server->GetCallManager().RegisterGroup({0x1180, EObjectRule::kNone, 0, 0, nullptr, nullptr, 0}));

    auto* object = new CVESKObject(CVESKObject::kOrderOther, kTestKind, core);
    ASSERT_TRUE(core->GetTrashCan().Add(object));
    auto* other = new CVESKObject(CVESKObject::kOrderOther, 0x0006, core);
    ASSERT_TRUE(core->GetTrashCan().Add(other));
    const uint32_t h = object->GetHandle();

    // The text read stops at the zero byte, so the trailing 0x77 does not appear in the reply.
    SReply r = CallOne(Message(h, 0x9101, {'h', 'i', 0, 0x77}));
    EXPECT_EQ(r.result, kZRResultOK);
    EXPECT_EQ(r.payload, (Bytes{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), uint8_t(h >> 24), 'h', 'i', 0}));
    EXPECT_EQ(g_seenObject, object);
    // 1 is the reference taken when the object was created. A higher count would mean the lookup's
    // reference leaked.
    EXPECT_EQ(object->GetRefCount(), 1); // the dispatcher's reference is gone

    EXPECT_EQ(CallOne(Message(h, 0x9101, {'h', 'i'})).result, kZRResultBadLength); // no zero byte
    EXPECT_EQ(CallOne(Message(h, 0x9101)).result, kZRResultBadLength);
    EXPECT_EQ(CallOne(Message(h, 0x9102, {0})).result, kZRResultNoSuchFunction);
    // other has kind 6, so the kind rule refuses it just as it refuses handle 0 or an unknown
    // handle.
    EXPECT_EQ(CallOne(Message(other->GetHandle(), 0x9101, {0})).result, kZRResultNoSuchObject);
    EXPECT_EQ(CallOne(Message(0, 0x9101, {0})).result, kZRResultNoSuchObject);
    EXPECT_EQ(CallOne(Message(0x7FFFFFF0, 0x9101, {0})).result, kZRResultNoSuchObject);
    EXPECT_EQ(object->GetRefCount(), 1);
    EXPECT_EQ(other->GetRefCount(), 1);
    // Drops the references this test took when it created the two objects.
    object->Release();
    other->Release();
}

TEST_F(FctCallManagerTest, LinkControlCalls)
{
    struct Case {
        const char* name;
        Bytes message;
        uint16_t result;
        Bytes replyPayload;
    };
    // 0x2C, 0x01 is 300 ms. Pass-through send takes a U16 count n and then exactly n bytes, and a
    // count of 0 is refused. A set value answers with the owner's result byte.
    const Case cases[] = {
        {"set time-out", Message(0, 0x8200, {0x2C, 0x01}), 0, {}},
        {"set time-out, short", Message(0, 0x8200, {0x2C}), kZRResultBadLength, {}},
        {"acknowledge, with a payload", Message(0, 0x8201, {0}), kZRResultBadLength, {}},
        {"get value", Message(0, 0x8241), 0, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
        {"get value, with a payload", Message(0, 0x8241, {1}), kZRResultBadLength, {}},
        {"set value", Message(0, 0x8242, {1, 2, 3, 4, 5, 6}), 0, {0}},
        {"set value, 5 bytes", Message(0, 0x8242, {1, 2, 3, 4, 5}), kZRResultBadLength, {}},
        {"enable pass-through", Message(0, 0x8243, {1}), 0, {}},
        {"enable pass-through, 2 bytes", Message(0, 0x8243, {1, 1}), kZRResultBadLength, {}},
        {"send pass-through", Message(0, 0x8244, {3, 0, 7, 8, 9}), 0, {}},
        {"send pass-through, n over the payload", Message(0, 0x8244, {4, 0, 7, 8, 9}), kZRResultBadLength, {}},
        {"send pass-through, no bytes after n", Message(0, 0x8244, {0, 0}), kZRResultBadLength, {}},
        {"arm deferred call", Message(0, 0x8250, {0}), 0, {}},
        {"arm deferred call, no flag", Message(0, 0x8250), kZRResultBadLength, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SReply r = CallOne(c.message);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.payload, c.replyPayload);
    }
    // Only the well-formed calls reached the owner, each once.
    EXPECT_EQ(server->GetQueue().GetAckTimeout(), 300u);
    EXPECT_EQ(owner.setValue, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(owner.enables, (std::vector<bool>{true}));
    EXPECT_EQ(owner.passthru, (std::vector<Bytes>{{7, 8, 9}}));
}

TEST_F(FctCallManagerTest, PassthruCallsNeedTheOpenFlag)
{
    // Reopening with flags 0 turns pass-through off; TakeFrames discards the answer to the open.
    transport.Deliver(OpenRequest(1533, 1528, 0));
    transport.TakeFrames();
    EXPECT_EQ(CallOne(Message(0, 0x8243, {1})).result, kZRResultFailed);
    EXPECT_EQ(CallOne(Message(0, 0x8244, {1, 0, 7})).result, kZRResultFailed);
    EXPECT_TRUE(owner.enables.empty());
    EXPECT_TRUE(owner.passthru.empty());
}

// A deferred call is due only after more than 200 ms, runs once, and hands the owner 1 for the
// flag 5.
TEST_F(FctCallManagerTest, DeferredOwnerCallRunsMoreThan200MsLater)
{
    EXPECT_EQ(CallOne(Message(0, 0x8250, {5})).result, 0);
    clock.AdvanceMs(200);
    server->OnPeriodic();
    EXPECT_TRUE(owner.deferred.empty());
    clock.AdvanceMs(1);
    server->OnPeriodic();
    EXPECT_EQ(owner.deferred, (std::vector<uint8_t>{1}));
    server->OnPeriodic();
    EXPECT_EQ(owner.deferred.size(), 1u);

    // A refused value arms a call with 0 without renewing the due time; it survives a link loss.
    owner.setResult = 9;
    // The owner's result 9 comes back as the reply byte. The refusal arms a deferred call with 0
    // at the due time already set, so it runs on the next tick even after the link closes.
    EXPECT_EQ(CallOne(Message(0, 0x8242, {1, 2, 3, 4, 5, 6})).payload, (Bytes{9}));
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    server->OnPeriodic();
    EXPECT_EQ(owner.deferred, (std::vector<uint8_t>{1, 0}));
}

class NoOwnerTest : public FctCallManagerTest {
protected:
    // The rig is then built with no owner for link-control calls to reach.
    bool WithOwner() const override { return false; }
};

TEST_F(NoOwnerTest, OwnerCallsAnswerNoOwner)
{
    const Bytes calls[] = {Message(0, 0x8241), Message(0, 0x8242, {1, 2, 3, 4, 5, 6}), Message(0, 0x8243, {1}),
                           Message(0, 0x8244, {1, 0, 7})};
    for (const Bytes& call : calls)
        EXPECT_EQ(CallOne(call).result, kZRResultNoOwner);
    // Arming needs no owner. With no owner, the periodic tick leaves the call pending instead of
    // dropping it.
    EXPECT_EQ(CallOne(Message(0, 0x8250, {1})).result, kZRResultOK);
    clock.AdvanceMs(500);
    server->OnPeriodic(); // nobody to call: nothing happens
    EXPECT_TRUE(server->IsDeferredCallPending());
}

TEST_F(FctCallManagerTest, RepliesNeverPassTheNegotiatedPayload)
{
    // Negotiates a 400-byte message, so a reply can carry at most 400 - 8 = 392 bytes of payload.
    transport.Deliver(OpenRequest(405, 400, 0));
    transport.TakeFrames();
    // The function fills the reply until WriteU8 refuses, then tries to add text that no longer
    // fits.
    const SFctEntry fill[] = {{0x9F01, EPayloadRule::kExact, 0, [](SFctCall& call) -> uint16_t {
                                   while (call.reply.WriteU8(0xEE)) {
                                   }
                                   call.reply.WriteText("cut", 3);
                                   return kZRResultOK;
                               }}};
    ASSERT_TRUE(server->GetCallManager().RegisterGroup({0x1F00, EObjectRule::kNone, 0, 0, nullptr, fill, 1}));
    const SReply r = CallOne(Message(0, 0x9F01));
    // The reply is cut to exactly 392 bytes, and the drop count stays 0 because nothing was
    // oversized.
    EXPECT_EQ(r.payload.size(), 392u);
    EXPECT_EQ(server->GetOversizeDropCount(), 0u);
}

} // namespace
