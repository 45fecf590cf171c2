/*
 * Exercises CDeviceTable through a fixture that supplies a link type that does nothing, a sender
 * that decodes every outgoing frame back into a flat Sent record, and a port check that can report
 * links gone. Time moves only through a fake clock and explicit Tick calls, so each test drives
 * the table step by step. ResolveRootDuplicate puts a root to sleep, ticks wake and grant it, and
 * DeclareDevice resolves it. Network handlers, link discards and periodic passes then move or
 * remove it. Assertions read back entry states, flags, identifiers and counts, and the exact
 * frames recorded in order; further tests cover the serial repository file, filtered enumeration,
 * ten thousand entries and Print output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "protocol/runtime/Clock.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesNCM.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/Random.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "zuz/links/CheckPortLink.h"
#include "zuz/core/DeviceTable.h"
#include "zuz/links/MessageLink.h"
#include "zuz/links/Sender.h"

namespace {

using namespace ZUZ;
using ZVNS::DeviceID;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNone = 0xFFFFFFFF; // "any value" in expectations

// Link that accepts every frame and never has one to deliver; it only gives the table distinct
// link pointers with set IDs, and the Print test expects linkA's ID 1 to appear as LinkID(1).
class TableTestLink : public CBaseMessageLinkZUZ {
public:
    explicit TableTestLink(int32_t id) : CBaseMessageLinkZUZ("Table test link", kLinkKindTCPIP) { SetLinkID(id); }
    ZUZ::ELinkResult Send(ZVG::CRefCountedBuffer*) override { return kLinkResultOK; }
    // Always reports an empty queue with a null frame, so nothing ever arrives through this link.
    ZUZ::ELinkResult Receive(ZVG::CRefCountedBuffer*& frame) override
    {
        frame = nullptr;
        return kInProcessLinkQueueEmpty;
    }
    void GetStatistics(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f) override
    {
        a = b = c = d = e = f = 0;
    }
    void Print() override {}
};

// One frame as the table handed it over, decoded again from its wire bytes.
struct Sent {
    // Which ISender method carried the frame: kToLink names a link, the other two leave link null.
    enum Route { kToLink, kToLinks, kBroadcast };
    Route route = kToLink;
    CBaseMessageLinkZUZ* link = nullptr;
    uint16_t flags = 0;
    uint32_t code = 0;
    DeviceID device;  // the message's first identifier
    DeviceID device2; // its second one, where it has one
    uint32_t value = 0; // reason, status, flag or serial
    std::string name;
    std::string machineName;
    // Filled only for declaration messages, copied word for word from the decoded message.
    uint32_t properties[8] = {};
};

// ISender that counts each frame, decodes it unless decode is false, and keeps the decoded frames
// in call order until Take hands them over.
class RecordingSender : public ISender {
public:
    bool SendBroadcast(ZVG::CPacket& frame) override { return Capture(Sent::kBroadcast, frame, nullptr); }
    bool SendToLink(ZVG::CPacket& frame, CBaseMessageLinkZUZ* link) override
    {
        return Capture(Sent::kToLink, frame, link);
    }
    bool SendToLinks(ZVG::CPacket& frame) override { return Capture(Sent::kToLinks, frame, nullptr); }
    bool SendOutOfMemoryWarning() override
    {
        ++outOfMemoryWarnings;
        return true;
    }
    // Fixed machine name that the first test expects to come back in declaration frames.
    ZVNS::UTF8String GetMachineName() override { return ZVNS::UTF8String("Studio PC"); }

    // Hands over all recorded frames and leaves sent empty by swapping with a fresh vector;
    // ExpectSent and most tests use it to start the next step from nothing.
    std::vector<Sent> Take()
    {
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    // Filters without clearing, so a later Take still returns the matched frames along with the
    // rest.
    std::vector<Sent> With(uint32_t code) const
    {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.code == code)
                out.push_back(s);
        return out;
    }

    std::vector<Sent> sent;
    // Turned off for bulk runs; frames are then only counted, never parsed or stored.
    bool decode = true;
    uint32_t frames = 0;
    int outOfMemoryWarnings = 0;

private:
    // Reads one message and fails the test, printing the code in hex, when it does not decode; the
    // caller keeps going with whatever fields were filled.
    template <class M>
    static bool Read(const ZVG::CPacketIterator& it, M& message)
    {
        bool ok = it.ReadMessage(message);
        EXPECT_TRUE(ok) << std::hex << it.GetCode();
        return ok;
    }

    // Reparses the outgoing bytes rather than using the packet object, so the tests check what the
    // bytes hold. A frame whose header or first message does not parse fails the test and is not
    // recorded; one with an unknown code fails the test but is still recorded with its code.
    bool Capture(Sent::Route route, ZVG::CPacket& frame, CBaseMessageLinkZUZ* link)
    {
        // Counted before any decoding, so frames stays accurate when decode is off.
        ++frames;
        if (!decode)
            return true;
        Sent s;
        s.route = route;
        s.link = link;
        ZVG::CPacket parsed;
        if (!parsed.ParseHeader(frame.GetBuffer())) {
            ADD_FAILURE() << "frame does not parse";
            return false;
        }
        s.flags = parsed.GetFlags();
        ZVG::CPacketIterator it(parsed);
        if (!it.IsValid()) {
            ADD_FAILURE() << "frame without a message";
            return false;
        }
        s.code = it.GetCode();
        // Each known code maps its fields onto the same few Sent slots, so one Expect shape serves
        // all messages.
        switch (s.code) {
        case ZVG::kCodeLM_RootDeviceDuplicateResolutionReply: {
            ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply m;
            Read(it, m);
            s.device = m.device;
            s.device2 = m.resolvedDevice;
            s.value = m.result;
            break;
        }
        case ZVG::kCodeLM_DeviceLostOrNotFound: {
            ZVG::CZVMessage_LM_DeviceLostOrNotFound m;
            Read(it, m);
            s.device = m.device;
            s.value = m.reason;
            break;
        }
        case ZVG::kCodeLM_DeviceIdentityChanged: {
            ZVG::CZVMessage_LM_DeviceIdentityChanged m;
            Read(it, m);
            // The previous identifier goes in device and the new one in device2, the same order as
            // the SM identity change below.
            s.device = m.previousDevice;
            s.device2 = m.device;
            break;
        }
        case ZVG::kCodeNCM_Duplicate_CheckDeviceExists: {
            ZVG::CZVMessage_NCM_Duplicate_CheckDeviceExists m;
            Read(it, m);
            s.device = m.device;
            s.value = m.flag;
            break;
        }
        case ZVG::kCodeNCM_Duplicate_DeviceExists: {
            ZVG::CZVMessage_NCM_Duplicate_DeviceExists m;
            Read(it, m);
            s.device = m.device;
            s.value = m.value;
            break;
        }
        // Both codes decode with the restart message type; only device is kept.
        case ZVG::kCodeNCM_Duplicate_Restart:
        case ZVG::kCodeNCM_Duplicate_Fixed_Mismatch: {
            ZVG::CZVMessage_NCM_Duplicate_Restart m;
            Read(it, m);
            s.device = m.device;
            break;
        }
        case ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeDeclared:
        case ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeModified:
        case ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeRefreshed: {
            // The declaration type is built with the code it was sent with, because one type
            // covers the declared, modified and refreshed variants.
            ZVG::CZVMessage_SM_DeviceDeclarationXXX m(s.code);
            Read(it, m);
            s.device = m.device;
            s.device2 = m.owner;
            s.name = m.name.GetText();
            s.machineName = m.machineName.GetText();
            for (int i = 0; i < 8; ++i)
                s.properties[i] = m.properties[i];
            break;
        }
        case ZVG::CZVMessage_SM_DeviceDiscarded::kCode: {
            ZVG::CZVMessage_SM_DeviceDiscarded m;
            Read(it, m);
            s.device = m.device;
            s.value = m.reason;
            break;
        }
        case ZVG::CZVMessage_SM_DeviceIdentityChanged::kCode: {
            ZVG::CZVMessage_SM_DeviceIdentityChanged m;
            Read(it, m);
            s.device = m.previousDevice;
            s.device2 = m.device;
            break;
        }
        default:
            ADD_FAILURE() << "unexpected message " << std::hex << s.code;
        }
        sent.push_back(s);
        return true;
    }
};

// Port check that reports a link alive unless the test put it into gone.
class RecordingPortCheck : public ICheckPortLink {
public:
    bool CheckPortLink(CBaseMessageLinkZUZ* link) override { return gone.count(link) == 0; }
    std::set<CBaseMessageLinkZUZ*> gone;
};

// A frame the test expects, in order.
struct Expect {
    Sent::Route route;
    CBaseMessageLinkZUZ* link;
    uint32_t code;
    // Compared only when not kNone.
    uint32_t value;
};

// Three-argument identifiers such as this one serve as roots throughout; the enumeration test
// tells roots from sub-devices by subIndex 0.
const DeviceID kId(0x0010, 0x0020, 0x1000);
// Eight property words passed with every declaration; the first test checks that word 7 comes
// back, and the Print test expects them in the entry line.
const uint32_t kWords[8] = {0x11, 0x400, 0x33, 0x44, 0x55, 0x66, 0x77, 0x1};
// Passed as the second identifier of declarations; it comes back as the owner field.
const DeviceID kSecond(0x0099, 0x0001, 7);

class DeviceTableTest : public ::testing::Test {
protected:
    // A fixed seed makes the table's random delays and serials the same on every run.
    void SetUp() override { ZVG::SeedRandom(1); }

    // Reads the runtime clock; Run and PassTwoSecondMark tick with it after moving clock, so the
    // fixture relies on clock driving it.
    uint32_t Now() const { return ZVG::GetMilliseconds32(); }
    // Jumps to an absolute time and ticks once, to probe the exact millisecond at which a deadline
    // expires.
    void TickAt(uint32_t ms)
    {
        clock.SetMs(ms);
        table.Tick(ms);
    }
    // Ticks every 50 ms for the given time.
    void Run(uint32_t ms)
    {
        // Ticks after each 50 ms step, rounding up: Run(800) gives 16 ticks and 800 ms, and
        // Run(30) still gives one tick of 50 ms.
        for (uint32_t t = 0; t < ms; t += 50) {
            clock.AdvanceMs(50);
            table.Tick(Now());
        }
    }
    // Lets a two-second pass happen now, so that the next 2 s are free of its check broadcast.
    void PassTwoSecondMark()
    {
        // One full pass interval in a single tick; the frames it causes are dropped, so later
        // expectations start empty.
        clock.AdvanceMs(kDeviceTwoSecondPassMs);
        table.Tick(Now());
        sender.Take();
    }
    CDeviceEntry* RootOf(CBaseMessageLinkZUZ* link) const
    {
        // Linear walk in table order that returns the first root on the link, so tests use it only
        // where the link has one root.
        for (CDeviceEntry* e = table.GetFirst(); e; e = CDeviceTable::GetNext(e))
            if (e->link == link && e->IsRoot())
                return e;
        return nullptr;
    }
    // Resolves, grants and declares a root device.
    void AddResolved(const DeviceID& id, CBaseMessageLinkZUZ* link, bool fixed)
    {
        // An ASSERT inside a void helper only leaves the helper, so a failure here still lets the
        // calling test run on.
        ASSERT_EQ(table.ResolveRootDuplicate(id, link, fixed), kDeviceTableOK);
        // The tests that call this expect the root to be granted and active within these 800 ms.
        Run(800);
        // Declares with the same kSecond, kWords and name every time, then drops the announcement
        // frames.
        ASSERT_EQ(table.DeclareDevice(id, link, kSecond, kWords, "Synth", false), kDeviceTableOK);
        sender.Take();
    }
    // Takes everything recorded and compares it in order; the size check comes first, so no index
    // runs past the shorter list.
    void ExpectSent(const std::vector<Expect>& expected)
    {
        std::vector<Sent> got = sender.Take();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].route, expected[i].route);
            EXPECT_EQ(got[i].link, expected[i].link);
            EXPECT_EQ(got[i].code, expected[i].code) << std::hex << got[i].code;
            // kNone skips the value check for frames whose value the test does not fix, such as a
            // proposed serial.
            if (expected[i].value != kNone) {
                EXPECT_EQ(got[i].value, expected[i].value);
            }
        }
    }

    ZTest::FakeClock clock;
    ZTest::TempRoot root;
    RecordingSender sender;
    RecordingPortCheck portCheck;
    TableTestLink linkA{1};
    TableTestLink linkB{2};
    TableTestLink linkC{3};
    // Declared last, so it is built after, and destroyed before, the sender, port check and links
    // it is given.
    CDeviceTable table{&sender, &portCheck};
};

TEST_F(DeviceTableTest, RootDeviceIsGrantedAfterItsQuietTimesAndAnnouncedWhenDeclared)
{
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkA, false), kDeviceTableOK);
    CDeviceEntry* entry = table.Find(kId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetState(), kDeviceStateSleeping);
    EXPECT_EQ(table.GetStateCount(kDeviceStateSleeping), 1u);
    // The sleep before the first check is random but at most 500 ms, and it falls on the 50 ms
    // tick grid.
    const uint32_t delay = entry->deadline - Now();
    EXPECT_LE(delay, 500u);
    EXPECT_EQ(delay % 50, 0u);

    const uint32_t wake = entry->deadline;
    TickAt(wake); // at the deadline is not past it
    EXPECT_EQ(entry->GetState(), kDeviceStateSleeping);
    TickAt(wake + 1);
    EXPECT_EQ(entry->GetState(), kDeviceStateAwaken);
    // Waking sends the duplicate check as a broadcast carrying the asked identifier.
    std::vector<Sent> checks = sender.With(ZVG::kCodeNCM_Duplicate_CheckDeviceExists);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back().route, Sent::kBroadcast);
    EXPECT_EQ(checks.back().device, kId);
    EXPECT_EQ(checks.back().value, 0u); // not fixed
    sender.Take();

    // The awaken wait behaves like the sleep: reaching its end exactly leaves the entry awaken and
    // silent, and one more millisecond grants it.
    TickAt(wake + 1 + kDeviceAwakenWaitMs);
    EXPECT_EQ(entry->GetState(), kDeviceStateAwaken);
    EXPECT_TRUE(sender.sent.empty());
    TickAt(wake + 2 + kDeviceAwakenWaitMs);
    EXPECT_EQ(entry->GetState(), kDeviceStateActive);
    // The grant is the only frame: a notice sent back on the asking link with both identifiers
    // equal, since no new serial was needed.
    std::vector<Sent> replies = sender.Take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].route, Sent::kToLink);
    EXPECT_EQ(replies[0].link, &linkA);
    EXPECT_EQ(replies[0].flags, ZVG::kFlagsLM_Notice);
    EXPECT_EQ(replies[0].code, ZVG::kCodeLM_RootDeviceDuplicateResolutionReply);
    EXPECT_EQ(replies[0].device, kId);
    EXPECT_EQ(replies[0].device2, kId);
    EXPECT_EQ(replies[0].value, kResolutionGranted);

    // Declaration resolves the entry and announces it twice, first to the local links and then to
    // the network, each frame marked source-only.
    ASSERT_EQ(table.DeclareDevice(kId, &linkA, kSecond, kWords, "Synth", false), kDeviceTableOK);
    EXPECT_EQ(entry->GetState(), kDeviceStateResolved);
    std::vector<Sent> announced = sender.Take();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].route, Sent::kToLinks);
    EXPECT_EQ(announced[1].route, Sent::kBroadcast);
    for (const Sent& s : announced) {
        EXPECT_EQ(s.code, ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeDeclared);
        EXPECT_EQ(s.device, kId);
        EXPECT_EQ(s.device2, kSecond);
        EXPECT_EQ(s.name, "Synth");
        EXPECT_EQ(s.machineName, "Studio PC");
        EXPECT_EQ(s.properties[7], kWords[7]);
        EXPECT_TRUE(s.flags & ZVG::kPacketFlagSourceOnly);
    }
    // Resolved and quiet: later ticks send nothing until the next two-second pass.
    Run(1000);
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(DeviceTableTest, SecondAskerOfANonFixedIdentityGetsAnotherSerial)
{
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkA, false), kDeviceTableOK);
    // Same identifier, not fixed, from another link: the table keeps the first entry and gives the
    // second asker a fresh one.
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkB, false), kDeviceTableOK);
    EXPECT_EQ(table.GetCount(), 2u);
    CDeviceEntry* second = RootOf(&linkB);
    ASSERT_NE(second, nullptr);
    // The new identifier keeps major and minor, is a root, and differs only in a non-zero serial;
    // declaredIdentifier still holds what was asked.
    EXPECT_EQ(second->identifier.major, kId.major);
    EXPECT_EQ(second->identifier.minor, kId.minor);
    EXPECT_EQ(second->identifier.subIndex, 0);
    EXPECT_NE(second->identifier.serial, kId.serial);
    EXPECT_NE(second->identifier.serial, 0u);
    EXPECT_EQ(second->declaredIdentifier, kId);
    const DeviceID secondId = second->identifier;

    Run(800);
    // Both entries are granted; each reply reports the asked identifier first and what that link
    // got second.
    std::vector<Sent> replies = sender.With(ZVG::kCodeLM_RootDeviceDuplicateResolutionReply);
    ASSERT_EQ(replies.size(), 2u);
    for (const Sent& r : replies) {
        EXPECT_EQ(r.device, kId);
        EXPECT_EQ(r.value, kResolutionGranted);
        EXPECT_EQ(r.device2, r.link == &linkA ? kId : secondId);
    }

    // Also once the first is resolved.
    ASSERT_EQ(table.DeclareDevice(kId, &linkA, kSecond, kWords, "Synth", false), kDeviceTableOK);
    // A third asker after the first has resolved is also moved, to a serial used by neither
    // earlier entry, while the original keeps linkA.
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkC, false), kDeviceTableOK);
    CDeviceEntry* third = RootOf(&linkC);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third->identifier, kId);
    EXPECT_NE(third->identifier, secondId);
    EXPECT_EQ(table.Find(kId)->link, &linkA);
    EXPECT_TRUE(table.CheckTree());
}

TEST_F(DeviceTableTest, FixedAgainstFixedIsRefused)
{
    // Runs once with the first holder still negotiating and once with it resolved, each time on a
    // fresh table that shares the fixture's sender.
    for (bool firstResolved : {false, true}) {
        SCOPED_TRACE(firstResolved);
        CDeviceTable fresh(&sender, &portCheck);
        ASSERT_EQ(fresh.ResolveRootDuplicate(kId, &linkA, true), kDeviceTableOK);
        if (firstResolved) {
            // 16 ticks of 50 ms, the same 800 ms as Run, but on the local table rather than the
            // fixture's.
            for (int i = 0; i < 16; ++i) {
                clock.AdvanceMs(50);
                fresh.Tick(Now());
            }
            ASSERT_EQ(fresh.DeclareDevice(kId, &linkA, kSecond, kWords, "Synth", false), kDeviceTableOK);
        }
        CDeviceEntry* entry = fresh.Find(kId);
        ASSERT_NE(entry, nullptr);
        // Captured so the refusal can be shown to leave the holder untouched.
        const uint16_t flagsBefore = entry->flags;
        sender.Take();

        // Two fixed claims cannot be separated: the call returns kDeviceTableNothing, adds no
        // entry and only answers the newcomer with a refusal.
        EXPECT_EQ(fresh.ResolveRootDuplicate(kId, &linkB, true), kDeviceTableNothing);
        ExpectSent({{Sent::kToLink, &linkB, ZVG::kCodeLM_RootDeviceDuplicateResolutionReply, kResolutionRefused}});
        EXPECT_EQ(fresh.GetCount(), 1u);
        EXPECT_EQ(entry->link, &linkA);
        EXPECT_EQ(entry->flags, flagsBefore);
    }
}

TEST_F(DeviceTableTest, FixedNewcomerMovesAResolvedDeviceWithItsSubDevice)
{
    AddResolved(kId, &linkA, false);
    // Sub-device of kId: same major, minor and serial, with subIndex 1.
    const DeviceID subId(kId.major, kId.minor, kId.serial, 1);
    ASSERT_EQ(table.DeclareSubDevice(&linkA, subId, kId, kSecond, kWords, "Port 1", false), kDeviceTableOK);
    // Clears the periodic check, so Run(800) below records only frames caused by the newcomer.
    PassTwoSecondMark();

    // A fixed claim on a resolved identifier that is not fixed wins: the holder is moved to a new
    // serial, sent back to sleep and marked for an identity recheck.
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkB, true), kDeviceTableOK);
    CDeviceEntry* moved = RootOf(&linkA);
    ASSERT_NE(moved, nullptr);
    const DeviceID movedId = moved->identifier;
    EXPECT_NE(movedId.serial, kId.serial);
    EXPECT_EQ(moved->declaredIdentifier, kId);
    EXPECT_EQ(moved->GetState(), kDeviceStateSleeping);
    EXPECT_TRUE(moved->flags & kDeviceFlagIdentityRecheck);
    // The sub-device took the same serial and sleeps with its root.
    const DeviceID movedSub(kId.major, kId.minor, movedId.serial, 1);
    CDeviceEntry* sub = table.Find(movedSub);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->parent, moved);
    EXPECT_EQ(sub->GetState(), kDeviceStateSleeping);
    // The asked identifier now belongs to the newcomer's entry on linkB.
    EXPECT_EQ(table.Find(kId)->link, &linkB);
    EXPECT_TRUE(table.CheckTree());

    Run(800);
    // The newcomer is granted its identifier; the moved device is told its new one and is resolved
    // again without a new declaration, its sub-device with it.
    std::vector<Sent> got = sender.Take();
    bool granted = false;
    bool told = false;
    for (const Sent& s : got) {
        if (s.code == ZVG::kCodeLM_RootDeviceDuplicateResolutionReply) {
            EXPECT_EQ(s.link, &linkB);
            EXPECT_EQ(s.device2, kId);
            EXPECT_EQ(s.value, kResolutionGranted);
            granted = true;
        }
        if (s.code == ZVG::kCodeLM_DeviceIdentityChanged) {
            EXPECT_EQ(s.link, &linkA);
            EXPECT_EQ(s.device, kId);
            EXPECT_EQ(s.device2, movedId);
            told = true;
        }
    }
    EXPECT_TRUE(granted);
    EXPECT_TRUE(told);
    EXPECT_EQ(moved->GetState(), kDeviceStateResolved);
    EXPECT_EQ(sub->GetState(), kDeviceStateResolved);

    // The application declares again under the new identifier: the network hears of the change.
    ASSERT_EQ(table.DeclareDevice(movedId, &linkA, kSecond, kWords, "Synth", true), kDeviceTableOK);
    std::vector<Sent> change = sender.Take();
    ASSERT_EQ(change.size(), 2u);
    for (const Sent& s : change) {
        EXPECT_EQ(s.code, ZVG::CZVMessage_SM_DeviceIdentityChanged::kCode);
        EXPECT_EQ(s.device, kId);      // previous
        EXPECT_EQ(s.device2, movedId); // new
    }

    // The sub-device is not dropped later as a stalled negotiation.
    Run(35000);
    // Same pointer: the entry was neither removed nor replaced during 35 s, more than the 30 s
    // after which the next test drops a granted, undeclared device.
    EXPECT_EQ(table.Find(movedSub), sub);
}

TEST_F(DeviceTableTest, GrantedDeviceThatNeverDeclaresIsDroppedAfter30Seconds)
{
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkA, false), kDeviceTableOK);
    CDeviceEntry* entry = table.Find(kId);
    // Ticks until granted rather than for a fixed count, since the random sleep sets how long that
    // takes.
    while (entry->GetState() != kDeviceStateActive) {
        clock.AdvanceMs(50);
        table.Tick(Now());
    }
    // Read before the pass, so the test knows when the 30 s wait of the active entry ends.
    const uint32_t deadline = entry->deadline;
    PassTwoSecondMark();
    // At the deadline the entry stays; one millisecond past it the entry is dropped, as with the
    // sleep deadline in the first test.
    TickAt(deadline);
    EXPECT_NE(table.Find(kId), nullptr);
    sender.Take();
    TickAt(deadline + 1);
    EXPECT_EQ(table.Find(kId), nullptr);
    EXPECT_EQ(table.GetCount(), 0u);
    // Dropping tells the owning link that the device was removed, then announces the discard to
    // links and network.
    ExpectSent({{Sent::kToLink, &linkA, ZVG::kCodeLM_DeviceLostOrNotFound, kDeviceLostRemoved},
                {Sent::kToLinks, nullptr, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, kDeviceDiscardedRemoved},
                {Sent::kBroadcast, nullptr, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, kDeviceDiscardedRemoved}});
    // No state slot keeps a stale count once the only entry is gone.
    for (uint32_t slot = 0; slot < kDeviceStateCountSlots; ++slot)
        EXPECT_EQ(table.GetStateCount(slot), 0u) << slot;
}

// Returns the whole repository file under the temporary root, or an empty vector when the file
// cannot be opened.
Bytes ReadRepositoryFile(const ZTest::TempRoot& root)
{
    std::ifstream in(root.path() / "appdata" / "Zelvor" / "DupRepos.dta", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends v little-endian, lowest byte first: 0x1234 becomes 34 12 00 00.
void AppendWord(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

TEST_F(DeviceTableTest, SerialChosenForADuplicateSurvivesARestart)
{
    // Serial 0 is asked; the table answers with a chosen non-zero serial and records it for the
    // major and minor pair.
    const DeviceID askZero(0x0001, 0x0002, 0);
    uint32_t chosen = 0;
    {
        CDeviceTable first(&sender, &portCheck);
        ASSERT_EQ(first.ResolveRootDuplicate(askZero, &linkA, false), kDeviceTableOK);
        CDeviceEntry* entry = first.GetFirst();
        ASSERT_NE(entry, nullptr);
        chosen = entry->identifier.serial;
        EXPECT_NE(chosen, 0u);
        EXPECT_EQ(entry->declaredIdentifier, askZero);
        for (int i = 0; i < 16; ++i) {
            clock.AdvanceMs(50);
            first.Tick(Now());
        }
        std::vector<Sent> replies = sender.With(ZVG::kCodeLM_RootDeviceDuplicateResolutionReply);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].device, askZero);
        EXPECT_EQ(replies[0].device2, DeviceID(0x0001, 0x0002, chosen));
    }
    // magic, record {12, key 0x00010002, chosen}, end mark
    Bytes expected = {0x01, 0x00, 0x70, 0x70, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
    // The chosen serial is random, so the expected bytes are completed at run time.
    AppendWord(expected, chosen);
    AppendWord(expected, 0);
    EXPECT_EQ(ReadRepositoryFile(root), expected);

    // After the restart the same kind of device gets the same serial; a second one at the same time
    // gets another, which is recorded too.
    CDeviceTable second(&sender, &portCheck);
    ASSERT_EQ(second.ResolveRootDuplicate(askZero, &linkA, false), kDeviceTableOK);
    ASSERT_EQ(second.ResolveRootDuplicate(askZero, &linkB, false), kDeviceTableOK);
    CDeviceEntry* a = nullptr;
    CDeviceEntry* b = nullptr;
    // Any entry not on linkA is taken as linkB's, since only two exist.
    for (CDeviceEntry* e = second.GetFirst(); e; e = CDeviceTable::GetNext(e))
        (e->link == &linkA ? a : b) = e;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->identifier.serial, chosen);
    EXPECT_NE(b->identifier.serial, chosen);
    const uint32_t other = b->identifier.serial;
    // Both entries are ticked through the grant before the file is read again.
    for (int i = 0; i < 16; ++i) {
        clock.AdvanceMs(50);
        second.Tick(Now());
    }
    // Same layout, with the second serial stored after the first and before the end mark.
    expected = {0x01, 0x00, 0x70, 0x70, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
    AppendWord(expected, chosen);
    AppendWord(expected, other);
    AppendWord(expected, 0);
    EXPECT_EQ(ReadRepositoryFile(root), expected);
}

TEST_F(DeviceTableTest, SerialFromARepositoryFileWrittenByHand)
{
    // Same layout as the file the previous test expects, holding two stored serials for the same
    // key.
    const Bytes file = {0x01, 0x00, 0x70, 0x70, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,
                        0x34, 0x12, 0x00, 0x00, 0x78, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto path = root.path() / "appdata" / "Zelvor" / "DupRepos.dta";
    // The directory may not exist under a fresh temporary root, and ofstream does not create it.
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    // Built after the file is written, since the test relies on the table finding its serials.
    CDeviceTable fresh(&sender, &portCheck);
    // The first stored serial is taken by a fixed device: the next stored one is used.
    ASSERT_EQ(fresh.ResolveRootDuplicate(DeviceID(1, 2, 0x1234), &linkA, true), kDeviceTableOK);
    ASSERT_EQ(fresh.ResolveRootDuplicate(DeviceID(1, 2, 0), &linkB, false), kDeviceTableOK);
    EXPECT_NE(fresh.Find(DeviceID(1, 2, 0x5678)), nullptr);
    EXPECT_EQ(fresh.Find(DeviceID(1, 2, 0x5678))->link, &linkB);
}

// Which incoming network handler a case calls, and with which remote fixed flag.
enum class Ncm { kCheckRemoteNotFixed, kCheckRemoteFixed, kExists, kRestart, kMismatch };

TEST_F(DeviceTableTest, DuplicateMessagesFromTheNetwork)
{
    constexpr uint32_t kProposed = 0x4242;
    // Marks cases in which the entry must be gone; those skip the state checks.
    constexpr int kGone = -1;
    const uint32_t discarded = ZVG::CZVMessage_SM_DeviceDiscarded::kCode;
    struct Case {
        const char* what;
        bool fixed;
        bool resolved;
        Ncm message;
        std::vector<Expect> frames;
        int endState;
        bool recheck;
        uint32_t endSerial;
    };
    const uint32_t exists = ZVG::kCodeNCM_Duplicate_DeviceExists;
    const uint32_t restart = ZVG::kCodeNCM_Duplicate_Restart;
    const uint32_t mismatch = ZVG::kCodeNCM_Duplicate_Fixed_Mismatch;
    const uint32_t reply = ZVG::kCodeLM_RootDeviceDuplicateResolutionReply;
    const uint32_t lost = ZVG::kCodeLM_DeviceLostOrNotFound;
    // Frames for a resolved fixed entry meeting another fixed claim: the owning link is told, the
    // discard is announced with the conflict reason, a mismatch is broadcast, then the removal is
    // announced.
    const std::vector<Expect> fixedConflictResolved = {
        {Sent::kToLink, &linkA, lost, kDeviceLostFixedConflict},
        {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedFixedConflict},
        {Sent::kBroadcast, nullptr, mismatch, kNone},
        {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedRemoved},
        {Sent::kBroadcast, nullptr, discarded, kDeviceDiscardedRemoved}};
    // Each case gives its own fixed flag, whether the entry is declared before the message, the
    // message, the frames in order, and then either the end state, recheck flag and serial or
    // removal.
    const std::vector<Case> cases = {
        {"negotiating, remote not fixed", false, false, Ncm::kCheckRemoteNotFixed,
         {{Sent::kBroadcast, nullptr, exists, kNone}}, kDeviceStateActive, false, kId.serial},
        {"negotiating, remote fixed", false, false, Ncm::kCheckRemoteFixed, {}, kDeviceStateSleeping, false,
         kId.serial},
        {"negotiating, both fixed", true, false, Ncm::kCheckRemoteFixed,
         {{Sent::kToLink, &linkA, reply, kResolutionRefused},
          {Sent::kBroadcast, nullptr, mismatch, kNone},
          {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedRemoved},
          {Sent::kBroadcast, nullptr, discarded, kDeviceDiscardedRemoved}},
         kGone, false, 0},
        {"resolved, remote not fixed", false, true, Ncm::kCheckRemoteNotFixed,
         {{Sent::kBroadcast, nullptr, exists, kNone}}, kDeviceStateResolved, false, kId.serial},
        {"resolved, remote fixed", false, true, Ncm::kCheckRemoteFixed, {}, kDeviceStateSleeping, true, kId.serial},
        {"resolved, both fixed", true, true, Ncm::kCheckRemoteFixed, fixedConflictResolved, kGone, false, 0},
        {"exists: negotiating fixed", true, false, Ncm::kExists, {}, kDeviceStateSleeping, false, kId.serial},
        {"exists: negotiating", false, false, Ncm::kExists, {}, kDeviceStateSleeping, false, kProposed},
        {"exists: resolved fixed", true, true, Ncm::kExists,
         {{Sent::kToLink, &linkA, lost, kDeviceLostFixedConflict},
          {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedFixedConflict},
          {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedRemoved},
          {Sent::kBroadcast, nullptr, discarded, kDeviceDiscardedRemoved}},
         kGone, false, 0},
        {"exists: resolved", false, true, Ncm::kExists, {{Sent::kBroadcast, nullptr, restart, kNone}},
         kDeviceStateSleeping, true, kId.serial},
        {"restart: negotiating", false, false, Ncm::kRestart, {}, kDeviceStateSleeping, false, kId.serial},
        {"restart: resolved", false, true, Ncm::kRestart, {}, kDeviceStateSleeping, true, kId.serial},
        {"restart: resolved fixed", true, true, Ncm::kRestart, {}, kDeviceStateResolved, false, kId.serial},
        {"mismatch: negotiating fixed", true, false, Ncm::kMismatch,
         {{Sent::kToLink, &linkA, reply, kResolutionRefused},
          {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedRemoved},
          {Sent::kBroadcast, nullptr, discarded, kDeviceDiscardedRemoved}},
         kGone, false, 0},
        {"mismatch: negotiating", false, false, Ncm::kMismatch, {}, kDeviceStateSleeping, false, kId.serial},
        {"mismatch: resolved fixed", true, true, Ncm::kMismatch,
         {{Sent::kToLink, &linkA, lost, kDeviceLostFixedConflict},
          {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedFixedConflict},
          {Sent::kToLinks, nullptr, discarded, kDeviceDiscardedRemoved},
          {Sent::kBroadcast, nullptr, discarded, kDeviceDiscardedRemoved}},
         kGone, false, 0},
        {"mismatch: resolved", false, true, Ncm::kMismatch, {}, kDeviceStateSleeping, true, kId.serial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table per case, so no entry or flag carries over; the fixture's sender is shared
        // and cleared before each message.
        CDeviceTable t(&sender, &portCheck);
        ASSERT_EQ(t.ResolveRootDuplicate(kId, &linkA, c.fixed), kDeviceTableOK);
        for (int i = 0; i < 16; ++i) { // granted: active
            clock.AdvanceMs(50);
            t.Tick(Now());
        }
        ASSERT_EQ(t.Find(kId)->GetState(), kDeviceStateActive);
        if (c.resolved) {
            ASSERT_EQ(t.DeclareDevice(kId, &linkA, kSecond, kWords, "Synth", false), kDeviceTableOK);
        }
        // Drops the grant and declaration frames, so only the message's effects are compared.
        sender.Take();

        switch (c.message) {
        case Ncm::kCheckRemoteNotFixed:
            t.OnCheckDeviceExists(kId, false);
            break;
        case Ncm::kCheckRemoteFixed:
            t.OnCheckDeviceExists(kId, true);
            break;
        case Ncm::kExists:
            t.OnDeviceExists(kId, kProposed);
            break;
        case Ncm::kRestart:
            t.OnDuplicateRestart(kId);
            break;
        case Ncm::kMismatch:
            t.OnFixedMismatch(kId);
            break;
        }
        // Copied first because ExpectSent takes and clears the recorded frames.
        std::vector<Sent> got = sender.sent;
        ExpectSent(c.frames);
        // kNone leaves the value of a DeviceExists frame open, so here it is only checked to
        // differ from the entry's own serial.
        if (!got.empty() && got[0].code == exists) {
            EXPECT_NE(got[0].value, kId.serial); // another serial is proposed to the other node
        }
        if (c.endState == kGone) {
            EXPECT_EQ(t.GetCount(), 0u);
            continue;
        }
        // Surviving cases keep exactly one entry on linkA, possibly renumbered, as in the "exists:
        // negotiating" case, which ends with kProposed.
        ASSERT_EQ(t.GetCount(), 1u);
        CDeviceEntry* e = t.GetFirst();
        EXPECT_EQ(e->GetState(), c.endState);
        EXPECT_EQ(e->identifier.serial, c.endSerial);
        EXPECT_EQ((e->flags & kDeviceFlagIdentityRecheck) != 0, c.recheck);
        EXPECT_EQ(e->link, &linkA);
    }
}

TEST_F(DeviceTableTest, ResolvedDeviceThatMeetsADuplicateEndsWithANewIdentity)
{
    AddResolved(kId, &linkA, false);
    // Keeps the periodic check out of the frames examined below.
    PassTwoSecondMark();
    // First proposal while resolved: the table broadcasts a restart and goes back to sleep instead
    // of taking the serial.
    table.OnDeviceExists(kId, 0x4242);
    EXPECT_EQ(sender.With(ZVG::kCodeNCM_Duplicate_Restart).size(), 1u);
    // Asleep again, it meets the other node's proposal and takes it.
    table.OnDeviceExists(kId, 0x4242);
    const DeviceID newId(kId.major, kId.minor, 0x4242);
    ASSERT_NE(table.Find(newId), nullptr);
    sender.Take();
    // Within 800 ms the renumbered entry is granted and the link is told the old and new
    // identifiers; no new declaration is needed for it to end Resolved.
    Run(800);
    std::vector<Sent> told = sender.With(ZVG::kCodeLM_DeviceIdentityChanged);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].link, &linkA);
    EXPECT_EQ(told[0].device, kId);
    EXPECT_EQ(told[0].device2, newId);
    EXPECT_EQ(table.Find(newId)->GetState(), kDeviceStateResolved);
}

TEST_F(DeviceTableTest, NetworkChangeRechecksResolvedDevicesOnePerTick)
{
    const DeviceID id1(0x10, 0x20, 1), id2(0x10, 0x20, 2), id3(0x10, 0x20, 3);
    // Two resolved fixed roots and a third that is only granted, each on its own link.
    AddResolved(id1, &linkA, true);
    AddResolved(id2, &linkB, true);
    ASSERT_EQ(table.ResolveRootDuplicate(id3, &linkC, true), kDeviceTableOK);
    Run(800); // granted, not declared
    ASSERT_EQ(table.Find(id3)->GetState(), kDeviceStateActive);
    PassTwoSecondMark();

    // The granted but undeclared entry simply goes back to sleep; the resolved ones, two here, are
    // queued for checks sent later.
    table.RestartDuplicateChecks();
    EXPECT_EQ(table.Find(id3)->GetState(), kDeviceStateSleeping);
    EXPECT_EQ(table.GetCheckRequestedCount(), 2u);

    // One tick sends one queued check, here in identifier order, with flag 1 for a fixed device,
    // and moves that entry to the pending slot.
    clock.AdvanceMs(50);
    table.Tick(Now());
    std::vector<Sent> checks = sender.With(ZVG::kCodeNCM_Duplicate_CheckDeviceExists);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].device, id1);
    EXPECT_EQ(checks[0].value, 1u); // fixed
    EXPECT_EQ(table.GetStateCount(kDeviceCheckPendingSlot), 1u);
    sender.Take();

    // The second tick sends the other check and empties the queue.
    clock.AdvanceMs(50);
    table.Tick(Now());
    checks = sender.With(ZVG::kCodeNCM_Duplicate_CheckDeviceExists);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].device, id2);
    EXPECT_EQ(table.GetCheckRequestedCount(), 0u);
    sender.Take();

    // 500 ms of quiet after its check, each is announced again (F4) to links and network.
    Run(500);
    std::vector<Sent> refreshed = sender.With(ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeRefreshed);
    ASSERT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(refreshed[0].device, id1);
    EXPECT_EQ(refreshed[0].route, Sent::kToLinks);
    EXPECT_EQ(refreshed[1].route, Sent::kBroadcast);
    sender.Take();
    // id1's check went out one tick before id2's, so its refresh comes first and id2's follows 50
    // ms later.
    Run(50);
    refreshed = sender.With(ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeRefreshed);
    ASSERT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(refreshed[0].device, id2);
    EXPECT_EQ(table.GetStateCount(kDeviceCheckPendingSlot), 0u);
}

TEST_F(DeviceTableTest, TwoSecondPassReannouncesOneEntryInTurn)
{
    const DeviceID ids[] = {DeviceID(0x10, 0x20, 1), DeviceID(0x10, 0x20, 2), DeviceID(0x10, 0x20, 3)};
    // All three sit on one link, and each ends resolved and fixed.
    for (const DeviceID& id : ids)
        AddResolved(id, &linkA, true);
    PassTwoSecondMark();
    std::vector<DeviceID> order;
    // Each full pass interval sends exactly one check, naming the entry the pass cursor is at.
    for (int pass = 0; pass < 4; ++pass) {
        Run(kDeviceTwoSecondPassMs);
        std::vector<Sent> checks = sender.With(ZVG::kCodeNCM_Duplicate_CheckDeviceExists);
        ASSERT_EQ(checks.size(), 1u);
        order.push_back(checks[0].device);
        sender.Take();
    }
    // The pass before the loop took one entry already; the cursor wraps at the end.
    std::vector<DeviceID> all;
    // Two copies of the order, so any four consecutive picks that wrap still fit; picks 2, 3, 1, 2
    // match from the second element.
    for (int i = 0; i < 6; ++i)
        all.push_back(ids[i % 3]);
    auto found = std::search(all.begin(), all.end(), order.begin(), order.end());
    EXPECT_NE(found, all.end());
}

TEST_F(DeviceTableTest, LinkThatGoesAwayTakesItsDevices)
{
    const DeviceID r1(0x10, 0x20, 1), r2(0x10, 0x20, 2);
    // Sub-devices 1 and 2 of r1.
    const DeviceID s1(0x10, 0x20, 1, 1), s2(0x10, 0x20, 1, 2);
    AddResolved(r1, &linkA, true);
    AddResolved(r2, &linkB, true);
    ASSERT_EQ(table.DeclareSubDevice(&linkA, s1, r1, kSecond, kWords, "Port 1", false), kDeviceTableOK);
    // A sub-device declared through another link still goes with its root.
    ASSERT_EQ(table.DeclareSubDevice(&linkB, s2, r1, kSecond, kWords, "Port 2", false), kDeviceTableOK);
    sender.Take();

    // Returns true when something was removed; only r1 is announced, with the link-gone reason,
    // although its two sub-devices go with it.
    EXPECT_TRUE(table.DiscardLinkDevices(&linkA));
    ExpectSent({{Sent::kToLinks, nullptr, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, kDeviceDiscardedLinkGone},
                {Sent::kBroadcast, nullptr, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, kDeviceDiscardedLinkGone}});
    EXPECT_EQ(table.Find(r1), nullptr);
    EXPECT_EQ(table.Find(s1), nullptr);
    EXPECT_EQ(table.Find(s2), nullptr);
    EXPECT_NE(table.Find(r2), nullptr);
    // Nothing of linkA is left, so a second call returns false.
    EXPECT_FALSE(table.DiscardLinkDevices(&linkA));
    EXPECT_TRUE(table.CheckTree());

    // A link that vanished without notice is found by the two-second pass: announced discarded with
    // reason 4, then removed with reason 3.
    portCheck.gone.insert(&linkB);
    PassTwoSecondMark();
    // The last entry, r2, is gone after one pass.
    EXPECT_EQ(table.GetCount(), 0u);
}

// Routing asks again and again for the same device, found here or not: what it is told follows
// every device that enters or leaves the table at once.
TEST_F(DeviceTableTest, RouteLookupsFollowDevicesThatComeAndGo)
{
    const DeviceID elsewhere(0x10, 0x20, 5);
    // Asked twice while absent and then once while present; each answer must match the table at
    // that moment.
    EXPECT_EQ(table.FindForRoute(kId), nullptr);
    EXPECT_EQ(table.FindForRoute(kId), nullptr);
    ASSERT_EQ(table.ResolveRootDuplicate(kId, &linkA, false), kDeviceTableOK);
    CDeviceEntry* entry = table.FindForRoute(kId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, table.Find(kId));

    // A device elsewhere and one here, asked for in turn.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(table.FindForRoute(elsewhere), nullptr);
        EXPECT_EQ(table.FindForRoute(kId), entry);
    }
    // An entry for the other identifier arrives after it was looked up as missing; the next lookup
    // must return it.
    AddResolved(elsewhere, &linkB, false);
    CDeviceEntry* arrived = table.FindForRoute(elsewhere);
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->link, &linkB);

    // Discarding linkA's devices must turn kId's lookup to null, while the other lookup keeps
    // returning the same pointer.
    EXPECT_TRUE(table.DiscardLinkDevices(&linkA));
    EXPECT_EQ(table.FindForRoute(kId), nullptr);
    EXPECT_EQ(table.FindForRoute(elsewhere), arrived);
    EXPECT_TRUE(table.DiscardLinkDevices(&linkB));
    EXPECT_EQ(table.FindForRoute(elsewhere), nullptr);
}

TEST_F(DeviceTableTest, UnregisteredLinkIsAnnouncedTwice)
{
    AddResolved(kId, &linkA, true);
    PassTwoSecondMark();
    // linkA is now reported gone, so the next pass finds it.
    portCheck.gone.insert(&linkA);
    clock.AdvanceMs(kDeviceTwoSecondPassMs);
    table.Tick(Now());
    std::vector<Sent> discarded = sender.With(ZVG::CZVMessage_SM_DeviceDiscarded::kCode);
    // The discard is announced in two pairs: first with the link-lost reason, then with the
    // removal reason, each time to links and network.
    ASSERT_EQ(discarded.size(), 4u);
    EXPECT_EQ(discarded[0].value, kDeviceDiscardedLinkLost);
    EXPECT_EQ(discarded[1].value, kDeviceDiscardedLinkLost);
    EXPECT_EQ(discarded[2].value, kDeviceDiscardedRemoved);
    EXPECT_EQ(discarded[3].value, kDeviceDiscardedRemoved);
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST_F(DeviceTableTest, RequestsForUnknownDevicesAreAnsweredOnTheRequestingLink)
{
    AddResolved(kId, &linkA, true);
    const DeviceID unknown(0x77, 0x77, 0x77);
    const DeviceID sub(kId.major, kId.minor, kId.serial, 1);
    ASSERT_EQ(table.DeclareSubDevice(&linkA, sub, kId, kSecond, kWords, "Port", false), kDeviceTableOK);
    sender.Take();
    struct Case {
        const char* what;
        std::function<EDeviceTableResult()> call;
        EDeviceTableResult code;
        uint16_t reason;
        DeviceID reported;
    };
    // Every case fails on linkB's request and answers only linkB with a lost-or-not-found frame
    // carrying the case's reason; sub-device cases report the sub-device's identifier, not the
    // parent's.
    const std::vector<Case> cases = {
        {"declare", [&] { return table.DeclareDevice(unknown, &linkB, kSecond, kWords, "x", false); },
         kDeviceTableDeclareNotFound, kDeviceLostDeclareNotFound, unknown},
        {"modify", [&] { return table.ModifyDevice(unknown, &linkB, kSecond, kWords, "x"); },
         kDeviceTableModifyNotFound, kDeviceLostModifyNotFound, unknown},
        {"remove", [&] { return table.RemoveDevice(unknown, &linkB); }, kDeviceTableRemoveNotFound,
         kDeviceLostRemoveNotFound, unknown},
        {"sub-device without parent",
         [&] { return table.DeclareSubDevice(&linkB, DeviceID(1, 1, 1, 1), unknown, kSecond, kWords, "x", false); },
         kDeviceTableParentNotFound, kDeviceLostParentNotFound, DeviceID(1, 1, 1, 1)},
        {"sub-device twice", [&] { return table.DeclareSubDevice(&linkB, sub, kId, kSecond, kWords, "x", false); },
         kDeviceTableAlreadyPresent, kDeviceLostAlreadyPresent, sub},
        {"sub-device re-declared but unknown",
         [&] { return table.DeclareSubDevice(&linkB, DeviceID(1, 1, 1, 1), kId, kSecond, kWords, "x", true); },
         kDeviceTableDeclareNotFound, kDeviceLostDeclareNotFound, DeviceID(1, 1, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.code);
        std::vector<Sent> got = sender.Take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, Sent::kToLink);
        EXPECT_EQ(got[0].link, &linkB);
        EXPECT_EQ(got[0].code, ZVG::kCodeLM_DeviceLostOrNotFound);
        EXPECT_EQ(got[0].value, c.reason);
        EXPECT_EQ(got[0].device, c.reported);
    }
    // None of the failed calls added or removed anything: the root and its sub-device remain.
    EXPECT_EQ(table.GetCount(), 2u);

    // Removing the root takes the sub-device along; only the root is announced.
    ASSERT_EQ(table.RemoveDevice(kId, &linkA), kDeviceTableOK);
    ExpectSent({{Sent::kToLinks, nullptr, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, kDeviceDiscardedRemoved},
                {Sent::kBroadcast, nullptr, ZVG::CZVMessage_SM_DeviceDiscarded::kCode, kDeviceDiscardedRemoved}});
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST_F(DeviceTableTest, ModifiedRootIsAnnouncedAndSubDevicesAreNot)
{
    AddResolved(kId, &linkA, true);
    const DeviceID sub(kId.major, kId.minor, kId.serial, 1);
    ASSERT_EQ(table.DeclareSubDevice(&linkA, sub, kId, kSecond, kWords, "Port", false), kDeviceTableOK);
    // Declaring a sub-device sends nothing.
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_TRUE(table.Find(sub)->IsFixed()); // copied from its root
    uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The root's modification is announced to links and network; the sub-device's is stored
    // without a frame, so both recorded frames name kId.
    ASSERT_EQ(table.ModifyDevice(kId, &linkA, kSecond, words, "Renamed"), kDeviceTableOK);
    ASSERT_EQ(table.ModifyDevice(sub, &linkA, kSecond, words, "Renamed port"), kDeviceTableOK);
    std::vector<Sent> got = sender.Take();
    ASSERT_EQ(got.size(), 2u);
    for (const Sent& s : got) {
        EXPECT_EQ(s.code, ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeModified);
        EXPECT_EQ(s.device, kId);
        EXPECT_EQ(s.name, "Renamed");
        EXPECT_EQ(s.properties[7], 8u);
    }
    EXPECT_EQ(table.Find(sub)->name.GetText(), std::string("Renamed port"));
}

TEST_F(DeviceTableTest, EnumerationFiltersAndSearches)
{
    // Identifier order is major, minor, serial, then subIndex, so d4 (serial 100, subIndex 1)
    // sorts between d1 and d2.
    const DeviceID d1(0x10, 0x01, 100), d4(0x10, 0x01, 100, 1), d2(0x10, 0x01, 200), u(0x10, 0x01, 300),
        d3(0x10, 0x02, 150);
    const DeviceID x(0x99, 0x99, 1), y(0x98, 0x98, 2);
    struct Device {
        DeviceID id;
        DeviceID second;
        uint32_t cdc, cic, coc, group;
    };
    // Words 4 to 7 carry the CDC, CIC, COC and group values that the filters test; roots are
    // resolved as fixed and declared at once, and sub-devices hang under d1.
    auto declare = [&](const Device& d) {
        uint32_t w[8] = {0, 0, 0, 0, d.cdc, d.cic, d.coc, d.group};
        if (d.id.subIndex == 0) {
            ASSERT_EQ(table.ResolveRootDuplicate(d.id, &linkA, true), kDeviceTableOK);
            ASSERT_EQ(table.DeclareDevice(d.id, &linkA, d.second, w, "d", false), kDeviceTableOK);
        } else {
            ASSERT_EQ(table.DeclareSubDevice(&linkA, d.id, d1, d.second, w, "d", false), kDeviceTableOK);
        }
    };
    declare({d1, x, 0x1, 0x10, 0x100, 0x1});
    declare({d2, x, 0x3, 0, 0, 0x2});
    declare({d3, y, 0x4, 0, 0, 0});
    declare({d4, x, 0x1, 0, 0, 0x1});
    // u is resolved but never declared, and no case lists it.
    ASSERT_EQ(table.ResolveRootDuplicate(u, &linkA, true), kDeviceTableOK); // never declared

    // A descriptor that matches everything: any scope, no mask tests, and wildcards on every
    // identifier part.
    auto base = [] {
        ZVG::CDeviceDescriptor f;
        f.options = ZVG::CDeviceDescriptor::kOptionAnyScope;
        f.flagsIncludeA = f.flagsIncludeB = f.flagsIncludeC = ZVG::CDeviceDescriptor::kNoMaskTest;
        f.majorFilter = f.minorFilter = ZVG::CDeviceDescriptor::kAnyU16;
        f.serialMin = f.serialMax = ZVG::CDeviceDescriptor::kAnyU32;
        f.subIndexMin = f.subIndexMax = ZVG::CDeviceDescriptor::kAnyU16;
        return f;
    };
    struct Case {
        const char* what;
        std::function<void(ZVG::CDeviceDescriptor&)> change;
        std::vector<DeviceID> expected; // in identifier order
    };
    // A group mask of 0x2 lists d2 and also d3, whose group is 0; bit 31 in the mask lists every
    // group.
    const std::vector<Case> cases = {
        {"no condition", [](auto&) {}, {d1, d4, d2, d3}},
        {"required CDC 0 matches nothing", [](auto& f) { f.flagsIncludeA = 0; }, {}},
        {"required CDC bit", [](auto& f) { f.flagsIncludeA = 0x2; }, {d2}},
        {"excluded CDC bit", [](auto& f) { f.flagsExcludeA = 0x1; }, {d3}},
        {"required CIC bit", [](auto& f) { f.flagsIncludeB = 0x10; }, {d1}},
        {"excluded COC bit", [](auto& f) { f.flagsExcludeC = 0x100; }, {d4, d2, d3}},
        {"group 2 and group-less devices", [](auto& f) { f.groupMask = 0x2; }, {d2, d3}},
        {"group mask bit 31 reaches all", [](auto& f) { f.groupMask = 0x80000004; }, {d1, d4, d2, d3}},
        {"w1 filter", [](auto& f) { f.minorFilter = 0x02; }, {d3}},
        {"w0 filter", [](auto& f) { f.majorFilter = 0x11; }, {}},
        {"serial range", [](auto& f) { f.serialMin = 150; f.serialMax = 250; }, {d2, d3}},
        {"w3 range", [](auto& f) { f.subIndexMin = 1; f.subIndexMax = 1; }, {d4}},
        {"second identifier", [&](auto& f) { f.options = 0; f.scope = x; }, {d1, d4, d2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVG::CDeviceDescriptor f = base();
        c.change(f);
        std::vector<DeviceID> forward;
        // FindNextMatch continues from f.cursor, so the loop moves the cursor to each result; the
        // size guard stops a loop that never advances.
        for (CDeviceEntry* e = table.FindFirstMatch(f); e; e = table.FindNextMatch(f)) {
            forward.push_back(e->identifier);
            f.cursor = e->identifier;
            ASSERT_LE(forward.size(), 5u);
        }
        EXPECT_EQ(forward, c.expected);
        std::vector<DeviceID> backward;
        // Walking backwards and inserting at the front must give the same list as the forward
        // walk.
        for (CDeviceEntry* e = table.FindLastMatch(f); e; e = table.FindPreviousMatch(f)) {
            backward.insert(backward.begin(), e->identifier);
            f.cursor = e->identifier;
            ASSERT_LE(backward.size(), 5u);
        }
        EXPECT_EQ(backward, c.expected);
    }

    // A position that is not in the table.
    ZVG::CDeviceDescriptor f = base();
    // Serial 150 falls between d4 (serial 100) and d2 (200), so the next match is d2 and the
    // previous d4; calling twice with the same cursor gives the same answer.
    f.cursor = DeviceID(0x10, 0x01, 150);
    ASSERT_NE(table.FindNextMatch(f), nullptr);
    EXPECT_EQ(table.FindNextMatch(f)->identifier, d2);
    ASSERT_NE(table.FindPreviousMatch(f), nullptr);
    EXPECT_EQ(table.FindPreviousMatch(f)->identifier, d4);
    // Past the largest identifier there is no next match, and the previous one is the last listed,
    // d3.
    f.cursor = DeviceID(0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF);
    EXPECT_EQ(table.FindNextMatch(f), nullptr);
    EXPECT_EQ(table.FindPreviousMatch(f)->identifier, d3);
}

TEST_F(DeviceTableTest, TenThousandDevices)
{
    constexpr uint32_t kCount = 10000;
    // Frames are only counted; parsing twenty thousand announcements would add nothing here.
    sender.decode = false;
    // Identifiers spread over seven majors and thirteen minors, with serials scattered by the
    // wrapping 32-bit product; the checks below rely on every index giving a distinct identifier.
    auto idOf = [](uint32_t i) { return DeviceID(uint16_t(0x100 + i % 7), uint16_t(i % 13), i * 2654435761u + 1); };
    for (uint32_t i = 0; i < kCount; ++i) {
        // Fixed roots, declared straight away with no ticks in between; odd indices go on linkA,
        // even ones on linkB.
        ASSERT_EQ(table.ResolveRootDuplicate(idOf(i), i % 2 ? &linkA : &linkB, true), kDeviceTableOK) << i;
        ASSERT_EQ(table.DeclareDevice(idOf(i), i % 2 ? &linkA : &linkB, kSecond, kWords, "d", false), kDeviceTableOK);
    }
    EXPECT_EQ(table.GetCount(), kCount);
    EXPECT_EQ(table.GetStateCount(kDeviceStateResolved), kCount);
    EXPECT_TRUE(table.CheckTree());
    for (uint32_t i = 0; i < kCount; ++i) {
        CDeviceEntry* e = table.Find(idOf(i));
        ASSERT_NE(e, nullptr) << i;
        ASSERT_EQ(e->identifier, idOf(i));
        ASSERT_EQ(e->link, i % 2 ? &linkA : &linkB);
    }
    EXPECT_EQ(table.Find(DeviceID(0x100, 0, 0)), nullptr);

    uint32_t walked = 0;
    DeviceID previous;
    // Table order must be strictly increasing and must visit every entry once.
    for (CDeviceEntry* e = table.GetFirst(); e; e = CDeviceTable::GetNext(e), ++walked) {
        if (walked > 0) {
            ASSERT_LT(previous, e->identifier);
        }
        previous = e->identifier;
    }
    EXPECT_EQ(walked, kCount);

    // Every device of one link leaves; the others stay findable.
    EXPECT_TRUE(table.DiscardLinkDevices(&linkA));
    EXPECT_EQ(table.GetCount(), kCount / 2);
    EXPECT_TRUE(table.CheckTree());
    // Even indices, on linkB, must all remain, and odd ones must all be gone.
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(table.Find(idOf(i)) != nullptr, i % 2 == 0) << i;
}

TEST_F(DeviceTableTest, PrintListsCountsAndEntries)
{
    AddResolved(kId, &linkA, true);
    // Print writes to a FILE*, so a temporary file is used and read back line by line.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    table.Print(out);
    std::rewind(out);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out))
        text += buffer;
    std::fclose(out);
    // Counts come as labelled lines, and only some of them are checked.
    EXPECT_NE(text.find("DEVICE TABLE: #entry: 1\n#Discarded:        0\n#Sleeping:        0\n"), std::string::npos);
    EXPECT_NE(text.find("#Resolved:        1\n#Check conflict:        0\n"), std::string::npos);
    char link[32];
    std::snprintf(link, sizeof link, "%p", static_cast<void*>(&linkA));
    // The expected entry line is built from kId, kSecond, kWords, the name and linkA's address, so
    // changing those constants changes it.
    const std::string line = "D" + kId.ToString() + " H S14 L" + link + " R[NULL] I" + kId.ToString() + " P" +
                             kSecond.ToString() +
                             " DC200000011 ODC00000400 OIC00000033 OOC00000044 CDC00000055 CIC00000066 COC00000077 "
                             "G00000001 Synth LinkID(1)\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

} // namespace
