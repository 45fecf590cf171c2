// Remote-device proxies and device search, with engines on the fake network manager: proxies from
// declarations and their upkeep, the identity query, the action messages byte for byte with their
// result codes, and device searches over the manager's table and over the local devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/MessagesSMEnumeration.h"
#include "protocol/wire/MessagesSMRegistration.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"

using ZTest::EngineNetworkRig;
using ZTest::FakeMessageLink;
using Bytes = std::vector<uint8_t>;

namespace {

// Minor number the synth is created with; the minor-filtered search in the search test uses it to
// pick the synth out of the manager's table.
constexpr uint16_t kSynthMinor = 4;
// Longer than the worker's longest tick delay: one task pass surely runs.
constexpr uint32_t kTaskPassMs = 50;
// Serial passed with the minor when engine 1 creates the synth.
constexpr uint32_t kSynthSerial = 9;
// Creation name of the synth; the declaration test checks only that the display name starts with
// this text, so the suffix the engine adds is never spelled out here.
const char* const kSynthName = "Synth";

// Converts to std::string and maps a null text pointer to "", so empty names compare equal to ""
// and std::string is never built from a null pointer.
std::string Text(const ZVNS::UTF8String& s)
{
    // GetText is called twice; both calls read the same string, so the null test and the copy
    // agree.
    return s.GetText() ? s.GetText() : "";
}

// Parses one frame the link recorded; false when it does not parse.
bool Parse(const Bytes& bytes, ZVG::CPacket& frame)
{
    // Callers treat a false result as a frame to skip or as a failed assertion; the byte count is
    // passed explicitly rather than relying on a terminator.
    return ZVTest::ParsesAsFrame(frame, bytes, bytes.size());
}

// Calls visit(frame, message) for every message of every frame the link sent since the last look.
template <class Visit>
void ForEachSentMessage(FakeMessageLink& link, Visit visit)
{
    // TakeSent drains what the link recorded, so each visit sees only frames sent since the
    // previous take, and a later take in the same test never sees them again.
    for (const Bytes& bytes : link.TakeSent()) {
        ZVG::CPacket frame;
        // Bytes that do not parse are skipped without notice, so a visitor only ever sees
        // well-formed frames.
        if (!Parse(bytes, frame))
            continue;
        // Walks the frame's message chain until Next yields null; the frame goes along so a
        // visitor can read its destinations.
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            visit(frame, m);
    }
}

// Keeps every proxy it is told about (one reference each) until it goes.
class ProxyKeeper : public ZVNS::IVESK_NotificationHandler {
public:
    // Gives back the one reference OnDeviceDeclaration took per proxy; it has to run while the
    // cores still exist, which is what the member order in TwoEngines arranges.
    ~ProxyKeeper() override
    {
        for (RemoteDevice* p : proxies)
            p->Release();
    }
    // Network notices are ignored; only declarations matter to these tests.
    void OnNetworkNotification(CVESKCore*, uint32_t, const ZVNS::Endpoint&) override {}
    // A proxy already held is ignored, so each proxy sits once in proxies with exactly one
    // reference from the keeper, and names.back() stays the name of the most recently new proxy.
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* device) override
    {
        for (RemoteDevice* p : proxies)
            if (p == device)
                return;
        // Takes the reference that keeps the proxy alive after the notification returns; the
        // destructor releases it.
        device->AddRef();
        proxies.push_back(device);
        // The name is captured at declaration time, so a later rename of the proxy does not change
        // this list.
        names.push_back(Text(device->name));
    }
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t) override {}
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }

    // Exact identity comparison, linear over the held proxies; no reference is added, so the
    // result is only good while the keeper holds its own.
    RemoteDevice* Find(const ZVNS::DeviceID& id) const
    {
        for (RemoteDevice* p : proxies)
            if (p->device == id)
                return p;
        return nullptr;
    }

    // Parallel to names: the same index refers to the same declaration.
    std::vector<RemoteDevice*> proxies;
    std::vector<std::string> names;
};

// Records every ready notice in arrival order from either notification interface, so tests can
// count and inspect them after a task pass.
struct ReadyLog : ZVNS::IRemoteDevice_NotificationHandler, ZVNS::IRemoteDevice_NotificationHandler2 {
    struct Call {
        RemoteDevice* proxy;
        bool success;
        std::string name;
        std::string host;
    };
    // The short form carries no texts, so name and host are stored empty.
    void OnRemoteDeviceReady(RemoteDevice* device, bool success) override { calls.push_back({device, success, "", ""}); }
    // The long form also gives the device name and host, copied through Text so a null text
    // becomes "".
    void OnRemoteDeviceReady(RemoteDevice* device, bool success, const ZVNS::UTF8String& name,
                             const ZVNS::UTF8String& host) override
    {
        calls.push_back({device, success, Text(name), Text(host)});
    }
    std::vector<Call> calls;
};

// Two engines, both connected; engine 1 has put a device "Synth" on the network, which engine 0
// knows through a proxy.
class TwoEngines : public ::testing::Test {
protected:
    // Order matters here: the handler is registered and the synth created before connecting, so
    // the synth's declaration, which follows the connection, reaches the keeper.
    void SetUp() override
    {
        a().core->AddNotificationHandler(&keeper);
        // Declared with engine 1's connection.
        synth = b().core->CreateLocalDevice(kSynthMinor, kSynthSerial, kIdentityPolicyResolvable, false, 0,
                                            ZVNS::UTF8String(kSynthName));
        ASSERT_NE(synth, nullptr);
        synthId = synth->GetID();
        // Each engine connects and is pumped before the next, and must reach the established state
        // before SetUp goes on.
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
            ASSERT_EQ(rig[i].core->GetConnectionState(), kConnectionEstablished);
        }
        // Moves the rig clock until the keeper holds a proxy for the synth, giving up after 1000
        // ms, which aborts SetUp.
        ASSERT_TRUE(rig.AdvanceUntil([&] { return keeper.Find(synthId) != nullptr; }, 1000));
        // The fixture keeps the keeper's pointer without a reference of its own; the proxy lives
        // as long as the keeper.
        proxy = keeper.Find(synthId);
        ASSERT_NE(proxy, nullptr);
        // Drops everything engine 0 sent while connecting, so each test's sent counts and takes
        // start from nothing.
        a().link->TakeSent();
    }
    // The handler is removed before the members go, so the core cannot call into a destroyed
    // keeper.
    void TearDown() override { a().core->RemoveNotificationHandler(&keeper); }

    EngineNetworkRig::Engine& a() { return rig[0]; }
    EngineNetworkRig::Engine& b() { return rig[1]; }

    // Engine 0 is the asker holding the proxy; engine 1 owns the synth.
    EngineNetworkRig rig{2};
    ProxyKeeper keeper; // after the rig: its references go before the cores
    // Owned by engine 1's core; the fixture only points at it.
    CLocalDevice* synth = nullptr;
    ZVNS::DeviceID synthId;
    // Borrowed from the keeper; tests that take further references release them themselves.
    RemoteDevice* proxy = nullptr;
};

// The identity-query requests engine 0 sent since the last look.
std::vector<ZVG::CZVMessage_SM_GetDeviceInfoRequest> TakeInfoRequests(FakeMessageLink& link,
                                                                      std::vector<ZVNS::DeviceID>* targets = nullptr)
{
    // Copies, not pointers: the parsed frame in ForEachSentMessage is a local that ends after each
    // visit.
    std::vector<ZVG::CZVMessage_SM_GetDeviceInfoRequest> out;
    ForEachSentMessage(link, [&](ZVG::CPacket& frame, ZVG::CZVMessage_Generic* m) {
        // Every other message type is skipped.
        auto* request = dynamic_cast<ZVG::CZVMessage_SM_GetDeviceInfoRequest*>(m);
        if (!request)
            return;
        // Copies only the fields the tests read; operand3 and operand4 keep their defaults.
        ZVG::CZVMessage_SM_GetDeviceInfoRequest copy;
        copy.transactionId = request->transactionId;
        copy.device = request->device;
        copy.request = request->request;
        copy.operand1 = request->operand1;
        copy.operand2 = request->operand2;
        out.push_back(copy);
        // A target is recorded only for single-destination frames, so targets can be shorter than
        // the returned list.
        if (targets && frame.GetDestinations().GetCount() == 1)
            targets->push_back(frame.GetDestinations().GetAt(0).device);
    });
    return out;
}

// An identity answer for the request with that transaction id.
void DeliverIdentity(FakeMessageLink& link, const ZVNS::DeviceID& asked, const ZVNS::DeviceID& asker, uint16_t tid,
                     uint32_t groups, const char* name = "Piano", const char* host = "Studio")
{
    // Builds the reply as coming from the asked device to the asker, echoing the request's
    // transaction id.
    ZVG::CPacket reply;
    auto* answer = reply.BuildSM_GetDeviceInfoReply(asked, asker, tid);
    // If the build fails, the assertion returns from this helper without delivering anything.
    ASSERT_NE(answer, nullptr);
    // numbers 1..7: own input, own output, flags, all input, all output, aggregate, options; 0 groups.
    answer->SetKind0001F302(ZVNS::DeviceID(1, 2, 3, 0), 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, groups, name,
                            host);
    // Injects the frame as if it came from the network; the next pump lets the engine handle it.
    link.Deliver(reply);
}

} // namespace

// ---- proxies from declarations and their upkeep -----------------------------------------------

TEST_F(TwoEngines, DeclarationCreatesAnIdentifiedProxyAndRemovalMarksItUnreachable)
{
    // Declarations carry the display name: the creation name with the serial suffix.
    EXPECT_EQ(keeper.names.back(), Text(synth->GetNameText(CLocalDevice::kNameDisplay)));
    // rfind with position 0 is a prefix test: the display name begins with the creation name.
    EXPECT_EQ(keeper.names.back().rfind(kSynthName, 0), 0u);
    EXPECT_EQ(proxy->device, synthId);
    // The application reads the texts as copies.
    EXPECT_EQ(Text(proxy->CopyMachineName()), "FakeZUZ");
    EXPECT_EQ(Text(proxy->CopyName()), keeper.names.back());
    // Exactly identified: no unreachable or check bits are set after the declaration.
    EXPECT_EQ(proxy->state, RemoteDevice::kStateIdentified);
    // A top-level device declares no owner.
    EXPECT_TRUE(proxy->owner.IsNull());
    EXPECT_EQ(proxy->GetKind(), RemoteDevice::kKind);
    // The roots of the cores are never handed out.
    for (RemoteDevice* p : keeper.proxies)
        EXPECT_FALSE(CVESKCore::IsSuppressedIdentity(p->device));

    // A known identified proxy is answered at once; its handler hears on the next task pass.
    ReadyLog log;
    // The existing proxy comes back with an added reference, released below; the ready notice is
    // deferred, not called inside this call.
    RemoteDevice* same = a().core->GetRemoteDevice(synthId, &log);
    EXPECT_EQ(same, proxy);
    EXPECT_TRUE(log.calls.empty());
    // One worker task pass delivers the deferred notice.
    rig.Advance(kTaskPassMs);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_TRUE(log.calls[0].success);
    same->Release();

    // Deleting the synth on engine 1 sends its removal; pumping hands it to engine 0, which marks
    // the proxy unreachable rather than dropping it.
    b().core->DeleteLocalDevice(synth);
    rig.Pump();
    EXPECT_TRUE(proxy->IsUnreachable());
    // An unreachable proxy answers with the code and sends nothing, checked by the sent count that
    // follows.
    EXPECT_EQ(proxy->ClearDestinations(0), RemoteDevice::kResultUnreachable);
    EXPECT_EQ(a().link->GetSentCount(), 0u);

    // Asking again for an unreachable proxy still returns the same object; the deferred notice now
    // reports failure.
    same = a().core->GetRemoteDevice(synthId, &log);
    EXPECT_EQ(same, proxy);
    rig.Advance(kTaskPassMs);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_FALSE(log.calls[1].success);
    same->Release();
}

// Two handlers ask for the known proxy; one is removed before the task pass: its notice is
// withdrawn (it may be gone by then), the other's still comes, and the proxy stays usable.
TEST_F(TwoEngines, RemovingAReadyHandlerWithdrawsOnlyItsPendingNotices)
{
    // "leaving" asks twice (first and third), so it has two notices pending when it is cancelled.
    ReadyLog leaving;
    ReadyLog staying;
    RemoteDevice* first = a().core->GetRemoteDevice(synthId, &leaving);
    RemoteDevice* second = a().core->GetRemoteDevice(synthId, &staying);
    RemoteDevice* third = a().core->GetRemoteDevice(synthId, &leaving);
    ASSERT_EQ(first, proxy);
    ASSERT_EQ(second, proxy);
    ASSERT_EQ(third, proxy);
    // One cancellation withdraws both pending notices of that handler, while staying keeps its
    // own.
    proxy->CancelReadyNotification(&leaving);
    // Two task passes, so a notice that slipped to a later pass would still be seen.
    rig.Advance(kTaskPassMs);
    rig.Advance(kTaskPassMs);
    EXPECT_TRUE(leaving.calls.empty());
    ASSERT_EQ(staying.calls.size(), 1u);
    EXPECT_EQ(staying.calls[0].proxy, proxy);
    EXPECT_TRUE(staying.calls[0].success);

    // Each GetRemoteDevice call added a reference; all three are given back.
    for (RemoteDevice* p : {first, second, third})
        p->Release();
    // The handler can ask again and is heard again.
    RemoteDevice* again = a().core->GetRemoteDevice(synthId, &leaving);
    rig.Advance(kTaskPassMs);
    ASSERT_EQ(leaving.calls.size(), 1u);
    again->Release();
}

// Proxies are made directly with RemoteDevice::Create and given identities by hand, so the table's
// operations are tested without any network traffic.
TEST(RemoteDeviceTable, UpkeepFollowsIdentitiesReachabilityAndChecks)
{
    // One engine, never connected: only the check probe below goes through the link.
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    // The lock is held for the whole test because it reads and writes proxy fields and the table
    // directly.
    CVESKCoreLock lock(core);
    struct Made {
        ZVNS::DeviceID id;
        RemoteDevice* proxy;
    };
    std::vector<Made> made;
    // A device (2,7,5) with two sub-devices, one differing only in minor, and one differing only
    // in serial.
    for (const ZVNS::DeviceID& id : {ZVNS::DeviceID(2, 7, 5, 0), ZVNS::DeviceID(2, 7, 5, 1), ZVNS::DeviceID(2, 7, 5, 2),
                                     ZVNS::DeviceID(2, 8, 5, 0), ZVNS::DeviceID(2, 7, 6, 0)}) {
        // Creation registers the proxy in the core's table, which is why the count below is five.
        RemoteDevice* p = RemoteDevice::Create(&core);
        ASSERT_NE(p, nullptr);
        p->device = id;
        // Marked identified by hand, since Find below only accepts identified proxies.
        p->state = RemoteDevice::kStateIdentified;
        made.push_back({id, p});
    }
    CRemoteDeviceTable* table = core.PeekRemoteDeviceTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetCount(), 5u);
    // Reduces each proxy's state to its unreachable bit, in creation order.
    auto states = [&] {
        std::vector<uint8_t> s;
        for (const Made& m : made)
            s.push_back(m.proxy->state & RemoteDevice::kStateUnreachable);
        return s;
    };
    const uint8_t U = RemoteDevice::kStateUnreachable;

    // A sub-device identifier marks only that proxy; a root identifier the device and its subs.
    table->MarkUnreachable(ZVNS::DeviceID(2, 7, 5, 1));
    EXPECT_EQ(states(), (std::vector<uint8_t>{0, U, 0, 0, 0}));
    table->MarkUnreachable(ZVNS::DeviceID(2, 7, 5, 0));
    EXPECT_EQ(states(), (std::vector<uint8_t>{U, U, U, 0, 0}));
    // Marking a sub-device reachable clears the unreachable bit of the root and of both
    // sub-devices, unlike MarkUnreachable with a sub-device identifier.
    table->MarkReachable(ZVNS::DeviceID(2, 7, 5, 2));
    EXPECT_EQ(states(), (std::vector<uint8_t>{0, 0, 0, 0, 0}));

    // Find: exact identity, identified only, with a reference.
    RemoteDevice* found = table->Find(ZVNS::DeviceID(2, 7, 5, 1));
    EXPECT_EQ(found, made[1].proxy);
    EXPECT_EQ(found->GetRefCount(), 2);
    found->Release();
    // State 0 is not identified, so Find misses even though the identity matches exactly.
    made[3].proxy->state = 0;
    EXPECT_EQ(table->Find(ZVNS::DeviceID(2, 8, 5, 0)), nullptr);

    // Identity change keeps the sub-index.
    table->ReplaceIdentity(ZVNS::DeviceID(2, 7, 5, 0), ZVNS::DeviceID(3, 9, 77, 0));
    EXPECT_EQ(made[2].proxy->device, ZVNS::DeviceID(3, 9, 77, 2));
    EXPECT_EQ(made[4].proxy->device, ZVNS::DeviceID(2, 7, 6, 0));

    // Checks: by major and minor (any serial, any sub-index), or every root; one probe per call.
    table->MarkForCheck(2, 7);
    EXPECT_TRUE(made[4].proxy->state & RemoteDevice::kStateCheckPending);
    EXPECT_FALSE(made[3].proxy->state & RemoteDevice::kStateCheckPending);
    // Emptying the link first means the frames taken next are only those the check work produced.
    rig[0].link->TakeSent();
    // The first call does the pending check and reports work; the second finds none left.
    EXPECT_TRUE(core.HasPendingRemoteWork());
    EXPECT_FALSE(core.HasPendingRemoteWork());
    // Exactly one presence check went out, addressed to port 0 of the marked device and sent from
    // the core's root.
    const auto sent = rig[0].link->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ZVG::CPacket probe;
    ASSERT_TRUE(Parse(sent[0], probe));
    auto* service = dynamic_cast<ZVG::CZVMessage_SM_ServiceDevice*>(probe.GetFirstMessage());
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->service, RemoteDevice::kServicePresenceCheck);
    ASSERT_EQ(probe.GetDestinations().GetCount(), 1u);
    EXPECT_EQ(probe.GetDestinations().GetAt(0), ZVNS::Endpoint(ZVNS::DeviceID(2, 7, 6, 0), 0));
    EXPECT_EQ(probe.GetSource().device, core.GetRootDeviceID());
    // Marks every root proxy: (2,8,5,0) is marked now, sub-device 1 is not.
    core.MarkRemoteDevicesForCheck();
    EXPECT_TRUE(made[3].proxy->state & RemoteDevice::kStateCheckPending);
    EXPECT_FALSE(made[1].proxy->state & RemoteDevice::kStateCheckPending); // sub-device

    // A modified declaration overwrites the fields and leaves exactly "identified".
    ZVG::CZVMessage_SM_DeviceDeclarationXXX declaration(ZVG::CZVMessage_SM_DeviceDeclarationXXX::kCodeModified);
    declaration.device = ZVNS::DeviceID(2, 8, 5, 0);
    declaration.owner = ZVNS::DeviceID(2, 8, 4, 0);
    for (uint32_t i = 0; i < 8; ++i)
        declaration.properties[i] = 0x100 + i;
    declaration.name = ZVNS::UTF8String("Renamed");
    // Both bits set beforehand, so the update is seen to clear them.
    made[3].proxy->state = RemoteDevice::kStateUnreachable | RemoteDevice::kStateCheckPending;
    table->UpdateFromDeclaration(declaration);
    RemoteDevice& updated = *made[3].proxy;
    EXPECT_EQ(updated.state, RemoteDevice::kStateIdentified);
    EXPECT_EQ(Text(updated.name), "Renamed");
    EXPECT_EQ(updated.owner, declaration.owner);
    // Wire order: options, flags, own input, own output, aggregate, all input, all output, groups.
    EXPECT_EQ(updated.options, 0x100u);
    EXPECT_EQ(updated.flags, 0x101u);
    EXPECT_EQ(updated.ownInputFlags, 0x102u);
    EXPECT_EQ(updated.ownOutputFlags, 0x103u);
    EXPECT_EQ(updated.aggregateFlags, 0x104u);
    EXPECT_EQ(updated.allInputFlags, 0x105u);
    EXPECT_EQ(updated.allOutputFlags, 0x106u);
    EXPECT_EQ(updated.groupMask, 0x107u);

    // Proxies leave the table as they die; the last one takes the table with it.
    made[1].proxy->Release();
    EXPECT_EQ(table->GetCount(), 4u);
    EXPECT_EQ(table->GetAt(1), made[2].proxy); // later entries moved down
    // The remaining creation references go; the table itself is freed with the last one.
    for (size_t i : {0u, 2u, 3u, 4u})
        made[i].proxy->Release();
    EXPECT_EQ(core.PeekRemoteDeviceTable(), nullptr);
}

// ---- proxy watchers ----------------------------------------------------------------------------

// What the watchers of a proxy heard, one line per call.
struct ProxyWatcherLog : ZVNS::IRemoteDevice_WatcherNotificationHandler {
    // Each callback appends "<kind> <value>", so a case compares a whole call list as strings.
    void OnDestinationsChanged(uint32_t value) override { Add("destinations", value); }
    void OnSourcesChanged(uint32_t value) override { Add("sources", value); }
    void OnOutputDestinationsChanged(const ZVNS::Endpoint& output) override
    {
        // The output notice logs only the port as its value and keeps the full endpoint in
        // outputs.
        Add("output", output.port);
        outputs.push_back(output);
    }
    void OnSmartConnectExchange(uint32_t value) override { Add("smart", value); }
    void OnSmartConnectExchangeReply(uint32_t value) override { Add("smart reply", value); }
    void OnApplicationPropertyChanged(uint32_t value) override { Add("property", value); }
    void Add(const char* what, uint32_t value) { calls.push_back(std::string(what) + " " + std::to_string(value)); }

    std::vector<std::string> calls;
    std::vector<ZVNS::Endpoint> outputs;
};

// The watch registrations (signal 0x1203) in the frames an engine sent: target and mask.
std::vector<std::pair<ZVNS::DeviceID, uint16_t>> TakeWatchRegistrations(FakeMessageLink& link)
{
    // Pairs of target device and watch mask, in the order the frames were sent.
    std::vector<std::pair<ZVNS::DeviceID, uint16_t>> out;
    ForEachSentMessage(link, [&](ZVG::CPacket& frame, ZVG::CZVMessage_Generic* m) {
        // Word 0 of the signal tells the kind, word 1 carries the mask.
        auto* signal = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(m);
        // Only single-destination frames count, since the target is read from the first
        // destination.
        if (signal && signal->words[0] == CVESKCore::kSignalWatchDevice && frame.GetDestinations().GetCount() == 1)
            out.push_back({frame.GetDestinations().GetAt(0).device, signal->words[1]});
    });
    return out;
}

// Three proxies hold watchers; the cases check which watchers a notice for sub-device 1 reaches
// under each proxy's mask.
TEST(RemoteDeviceWatchers, NoticesReachTheWatchersOfExactlyThatDeviceWhenTheMaskSelectsThem)
{
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    CVESKCoreLock lock(core);
    // Sub-device 1 of device (2,7,5): notices go to proxies with exactly this identity.
    const ZVNS::DeviceID watched(2, 7, 5, 1);
    ProxyWatcherLog all, first, second, otherSub;
    RemoteDevice* proxies[3] = {RemoteDevice::Create(&core), RemoteDevice::Create(&core), RemoteDevice::Create(&core)};
    for (RemoteDevice* p : proxies)
        ASSERT_NE(p, nullptr);
    proxies[0]->device = watched;
    // With this mask all six notices reach the first proxy's watchers, as the cases show.
    proxies[0]->watchMask = 0x1F;
    proxies[0]->watchers.Add(&all);
    proxies[0]->watchers.Add(&first);
    // A second proxy of the same device wants only the smart-connect notices.
    proxies[1]->device = watched;
    // With this mask only notices 3 and 4 reach the second proxy's watcher.
    proxies[1]->watchMask = 0x08;
    proxies[1]->watchers.Add(&second);
    // Another sub-device of the same device hears nothing of this one.
    proxies[2]->device = ZVNS::DeviceID(2, 7, 5, 0);
    proxies[2]->watchMask = 0x1F;
    proxies[2]->watchers.Add(&otherSub);

    struct Case {
        uint32_t notice;
        uint32_t value;
        const char* heard;
        bool secondHears;
    };
    const std::vector<Case> cases{
        {0, 0xFFFF, "destinations 65535", false}, {1, 3, "sources 3", false},
        {2, 4, "output 4", false},                {3, 9, "smart 9", true},
        {4, 1, "smart reply 1", true},            {5, 300, "property 300", false},
    };
    CRemoteDeviceTable* table = core.PeekRemoteDeviceTable();
    ASSERT_NE(table, nullptr);
    // Logs are cleared per case, so each expectation sees only the call that notice caused.
    for (const Case& c : cases) {
        all.calls.clear();
        first.calls.clear();
        second.calls.clear();
        table->NotifyWatchers(c.notice, watched, c.value);
        EXPECT_EQ(all.calls, std::vector<std::string>{c.heard}) << c.notice;
        // Two watchers on one proxy hear identical calls.
        EXPECT_EQ(first.calls, all.calls) << c.notice;
        EXPECT_EQ(second.calls, c.secondHears ? all.calls : std::vector<std::string>{}) << c.notice;
    }
    // The output notice names the device's output as an endpoint of the device.
    ASSERT_EQ(all.outputs.size(), 1u);
    EXPECT_EQ(all.outputs[0], ZVNS::Endpoint(watched, 4));
    EXPECT_TRUE(otherSub.calls.empty());
    // A notice beyond the six, or of an unknown device, reaches nobody.
    all.calls.clear();
    // Notice 6 is beyond the six kinds, and (2,7,6,1) has no proxy; neither reaches anyone.
    table->NotifyWatchers(6, watched, 1);
    table->NotifyWatchers(0, ZVNS::DeviceID(2, 7, 6, 1), 1);
    EXPECT_TRUE(all.calls.empty());

    // A mask without the bit keeps the notice away.
    proxies[0]->watchMask = 0x02;
    table->NotifyWatchers(0, watched, 1);
    EXPECT_TRUE(all.calls.empty());
    for (RemoteDevice* p : proxies)
        p->Release();
}

// The first watcher drops the proxy's only reference during its callback; the second watcher must
// still be told.
TEST(RemoteDeviceWatchers, AWatcherMayLetItsProxyGoWhileBeingTold)
{
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    CVESKCoreLock lock(core);
    struct Dropper : ProxyWatcherLog {
        RemoteDevice* proxy = nullptr;
        void OnDestinationsChanged(uint32_t value) override
        {
            Add("destinations", value);
            if (proxy) {
                proxy->Release();
                proxy = nullptr;
            }
        }
    };
    Dropper dropper;
    ProxyWatcherLog later;
    const ZVNS::DeviceID watched(2, 7, 5, 0);
    // The creation reference is the only one, so the Dropper's release is the last.
    RemoteDevice* proxy = RemoteDevice::Create(&core);
    ASSERT_NE(proxy, nullptr);
    proxy->device = watched;
    proxy->watchMask = 0x01;
    proxy->watchers.Add(&dropper);
    proxy->watchers.Add(&later);
    // Set after both watchers are added, so the release happens during the notice, not before it.
    dropper.proxy = proxy;
    // The dropper is called first, later second, in the order they were added.
    core.PeekRemoteDeviceTable()->NotifyWatchers(0, watched, 7);
    // The proxy lived to the end of its fan-out, and then went with the table.
    EXPECT_EQ(later.calls, std::vector<std::string>{"destinations 7"});
    EXPECT_EQ(core.PeekRemoteDeviceTable(), nullptr);
}

// The watch is set on engine 0's proxy of the synth; engine 1 is expected to report the synth's
// changes back to it.
TEST_F(TwoEngines, AWatchedProxyRenewsItsWatchAndHearsTheDevicesChanges)
{
    ProxyWatcherLog log;
    {
        // Watchers and mask are changed under the lock, since the engine's own passes read them.
        CVESKCoreLock lock(*a().core);
        proxy->watchers.Add(&log);
        proxy->watchMask = 0x01;
    }
    // The maintenance pass (every 900 ms) asks the device to keep engine 0 as a watcher.
    rig.Advance(1000);
    // Collects watch-device signals engine 0 sent during the second that just passed.
    auto registrations = TakeWatchRegistrations(*a().link);
    ASSERT_FALSE(registrations.empty());
    // The first registration names the synth and carries the proxy's mask.
    EXPECT_EQ(registrations[0], std::make_pair(synthId, uint16_t(0x01)));

    // The device's destinations change: its notice reaches the proxy's watcher.
    Output* output = synth->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->AddDestination(ZVNS::Endpoint(a().core->GetRootDeviceID(), 0)), kResultOK);
    // Waits up to 3000 ms for any watcher call.
    ASSERT_TRUE(rig.AdvanceUntil([&] { return !log.calls.empty(); }, 3000));
    // Only the notice kind is checked; its value is not.
    EXPECT_EQ(log.calls[0].rfind("destinations", 0), 0u) << log.calls[0];

    // An unreachable proxy, or one without watchers, renews nothing.
    {
        CVESKCoreLock lock(*a().core);
        // The bit is set directly, with no network event behind it.
        proxy->state |= RemoteDevice::kStateUnreachable;
    }
    // Drained so the following window shows only what was sent while unreachable.
    a().link->TakeSent();
    // Two seconds span at least two maintenance passes.
    rig.Advance(2000);
    EXPECT_TRUE(TakeWatchRegistrations(*a().link).empty());
    {
        CVESKCoreLock lock(*a().core);
        // The unreachable bit is cleared and the watcher removed, so the next window tests the
        // no-watcher rule alone.
        proxy->state &= uint8_t(~RemoteDevice::kStateUnreachable);
        proxy->watchers.Remove(&log);
    }
    rig.Advance(2000);
    EXPECT_TRUE(TakeWatchRegistrations(*a().link).empty());
}

// ---- identity query ---------------------------------------------------------------------------

TEST(RemoteDeviceIdentity, AnswerFillsTheProxyAndTellsTheHandler)
{
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    ASSERT_EQ(core.Connect(), 0);
    rig.Pump();
    // The engine's groups: an answer sharing a bit with them (0x6) identifies the proxy, a
    // disjoint one (0x2) leaves it unreachable.
    core.SetGroups(4);
    rig[0].link->TakeSent();
    const ZVNS::DeviceID piano(1, 9, 0x77, 0);

    struct Case {
        const char* what;
        uint32_t answerGroups; // 0xFFFFFFFF: no answer, the query times out
        bool success;
        bool identified;
        bool unreachable;
    };
    const Case cases[] = {
        {"groups shared", 0x6, true, true, false},
        {"groups disjoint", 0x2, true, false, true},
        {"groups any", 0x80000000u, true, true, false},
        {"silent device", 0xFFFFFFFFu, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadyLog log;
        // Each case starts with a fresh proxy, since the previous case released its last reference
        // and the table went; state 0 shows nothing is known yet.
        RemoteDevice* proxy = core.GetRemoteDevice(piano, &log);
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->state, 0);
        // The query goes out on a task pass, not inside GetRemoteDevice.
        rig.Advance(kTaskPassMs);
        std::vector<ZVNS::DeviceID> targets;
        auto requests = TakeInfoRequests(*rig[0].link, &targets);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request, RemoteDevice::kRequestIdentity);
        EXPECT_EQ(requests[0].operand1, 0);
        EXPECT_EQ(requests[0].operand2, RemoteDevice::kIdentityOfDevice);
        // The request names the asking root in its device field and is addressed to the asked
        // device.
        EXPECT_EQ(requests[0].device, core.GetRootDeviceID());
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_EQ(targets[0], piano);
        if (c.answerGroups != 0xFFFFFFFFu) {
            // The answer echoes the request's transaction id.
            DeliverIdentity(*rig[0].link, piano, core.GetRootDeviceID(), requests[0].transactionId, c.answerGroups);
            rig.Pump();
        } else {
            // Two resends, then the failure: 2000 + 4000 + 8000 ms after the first send.
            rig.Advance(13900);
            EXPECT_TRUE(log.calls.empty());
            EXPECT_EQ(TakeInfoRequests(*rig[0].link).size(), 2u);
            rig.Advance(200);
        }
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].proxy, proxy);
        EXPECT_EQ(log.calls[0].success, c.success);
        EXPECT_EQ(proxy->IsIdentified(), c.identified);
        EXPECT_EQ(proxy->IsUnreachable(), c.unreachable);
        // The finished query is detached from the proxy whatever the outcome.
        EXPECT_EQ(proxy->identityQuery, nullptr);
        if (c.identified) {
            EXPECT_EQ(Text(proxy->name), "Piano");
            EXPECT_EQ(Text(proxy->hostName), "Studio");
            EXPECT_EQ(proxy->owner, ZVNS::DeviceID(1, 2, 3, 0));
            EXPECT_EQ(proxy->ownInputFlags, 0x11u);
            EXPECT_EQ(proxy->flags, 0x33u);
            EXPECT_EQ(proxy->aggregateFlags, 0x66u);
            EXPECT_EQ(proxy->options, 0x77u);
        }
        if (c.unreachable) {
            // Even the smart-connect action refuses an unreachable proxy.
            EXPECT_EQ(proxy->SmartConnectWire(ZVNS::DeviceID(1, 1, 1, 0)), RemoteDevice::kResultUnreachable);
        }
        rig.Advance(kTaskPassMs); // the finished task goes and adds its time
        EXPECT_EQ(proxy->queryCount, 1u);
        proxy->Release();
        // Releasing the application's reference was the last, so the table is freed before the
        // next case.
        EXPECT_EQ(core.PeekRemoteDeviceTable(), nullptr);
    }
}

TEST(RemoteDeviceIdentity, QueryHoldsTheProxyAfterTheApplicationLetsGoAndEndpointFormGivesTexts)
{
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    ASSERT_EQ(core.Connect(), 0);
    rig.Pump();
    rig[0].link->TakeSent();
    const ZVNS::DeviceID piano(1, 9, 0x77, 0);

    // The application drops its proxy at once: the query keeps it until the answer is in.
    ReadyLog log;
    // The endpoint form with true asks about an output: operand1 carries the port and operand2 the
    // output kind, and the proxy keeps the port.
    RemoteDevice* proxy = core.GetRemoteDeviceForEndpoint(ZVNS::Endpoint(piano, 3), true, &log);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->port, 3);
    // The table still holds one proxy after this release, so the query's own reference is keeping
    // it.
    proxy->Release();
    ASSERT_NE(core.PeekRemoteDeviceTable(), nullptr);
    EXPECT_EQ(core.PeekRemoteDeviceTable()->GetCount(), 1u);
    rig.Advance(kTaskPassMs);
    auto requests = TakeInfoRequests(*rig[0].link);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].operand1, 3);
    EXPECT_EQ(requests[0].operand2, RemoteDevice::kIdentityOfOutput);
    // The reply's texts reach the handler through the long ready form.
    DeliverIdentity(*rig[0].link, piano, core.GetRootDeviceID(), requests[0].transactionId, 0, "Keys", "Box");
    rig.Pump();
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_TRUE(log.calls[0].success);
    EXPECT_EQ(log.calls[0].name, "Keys");
    EXPECT_EQ(log.calls[0].host, "Box");
    rig.Advance(kTaskPassMs);
    EXPECT_EQ(core.PeekRemoteDeviceTable(), nullptr); // the task's reference was the last

    // An input port asks with operand2 2; a cancelled query calls nobody and leaves the proxy
    // unreachable.
    proxy = core.GetRemoteDeviceForEndpoint(ZVNS::Endpoint(piano, 5), false, &log);
    ASSERT_NE(proxy, nullptr);
    rig.Advance(kTaskPassMs);
    requests = TakeInfoRequests(*rig[0].link);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].operand2, RemoteDevice::kIdentityOfInput);
    {
        CVESKCoreLock lock(core);
        // Cancelled under the lock: no handler call, and the proxy is left unreachable.
        proxy->CancelIdentityQuery();
    }
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_TRUE(proxy->IsUnreachable());
    // An answer arriving after the cancellation changes nothing: the call count stays 1.
    DeliverIdentity(*rig[0].link, piano, core.GetRootDeviceID(), requests[0].transactionId, 0);
    rig.Pump();
    EXPECT_EQ(log.calls.size(), 1u);
    proxy->Release();
}

// ---- actions ----------------------------------------------------------------------------------

TEST_F(TwoEngines, EveryActionSendsItsExactFrame)
{
    // The engine's groups travel as the frame tag of every destination action.
    constexpr uint32_t kGroups = 0x5;
    a().core->SetGroups(kGroups);
    rig.Pump();
    a().link->TakeSent();
    const ZVNS::DeviceID root = a().core->GetRootDeviceID();
    const ZVNS::Endpoint e1(ZVNS::DeviceID(1, 20, 30, 0), 2);
    // The disabled bit on the second endpoint is checked separately below.
    ZVNS::Endpoint e2(ZVNS::DeviceID(1, 21, 31, 1), 4);
    e2.disabled = 1;
    const ZVNS::Endpoint none;

    struct Case {
        const char* what;
        std::function<EEngineResult(RemoteDevice&)> act;
        uint16_t operation;
        uint16_t index;
        ZVNS::Endpoint endpoint;
        ZVNS::Endpoint endpoint2;
    };
    // Each destination action sends one frame carrying its operation code, index and up to two
    // endpoints; unused endpoints stay null.
    const std::vector<Case> cases = {
        {"add", [&](RemoteDevice& p) { return p.AddDestination(e1, 7); }, 0x0301, 7, e1, none},
        {"remove", [&](RemoteDevice& p) { return p.RemoveDestination(e1, 7); }, 0x0303, 7, e1, none},
        {"replace", [&](RemoteDevice& p) { return p.ReplaceDestination(e1, 7, e2); }, 0x0702, 7, e1, e2},
        {"clear", [&](RemoteDevice& p) { return p.ClearDestinations(9); }, 0x0104, 9, none, none},
        {"clear all", [&](RemoteDevice& p) { return p.ClearAllDestinations(false); }, 0x0005, 0, none, none},
        {"clear all subs", [&](RemoteDevice& p) { return p.ClearAllDestinations(true); }, 0x0006, 0, none, none},
        {"rec add", [&](RemoteDevice& p) { return p.AddRecordingDestination(3, e1); }, 0x0381, 3, e1, none},
        {"rec remove", [&](RemoteDevice& p) { return p.RemoveRecordingDestination(3, e1); }, 0x0383, 3, e1, none},
        {"rec remove null", [&](RemoteDevice& p) { return p.RemoveRecordingDestination(3, none); }, 0x0383, 3, none,
         none},
        {"rec replace", [&](RemoteDevice& p) { return p.ReplaceRecordingDestination(3, e1, e2); }, 0x0782, 3, e1, e2},
        {"rec clear", [&](RemoteDevice& p) { return p.ClearRecordingDestinations(3); }, 0x0184, 3, none, none},
        {"rec clear all", [&](RemoteDevice& p) { return p.ClearAllRecordingDestinations(false); }, 0x0085, 0, none,
         none},
        {"rec clear all subs", [&](RemoteDevice& p) { return p.ClearAllRecordingDestinations(true); }, 0x0086, 0, none,
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each action answers OK and sends exactly one frame before the next case.
        ASSERT_EQ(c.act(*proxy), kResultOK);
        const auto sent = a().link->TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& bytes = sent[0];
        ZVG::CPacket frame;
        ASSERT_TRUE(Parse(bytes, frame));
        // Every destination action uses the same frame flags, groups tag, root source and a single
        // destination at port 0 of the synth.
        EXPECT_EQ(frame.GetFlags(), 0x2344);
        EXPECT_EQ(frame.GetTag(), kGroups);
        EXPECT_EQ(frame.GetSource().device, root);
        ASSERT_EQ(frame.GetDestinations().GetCount(), 1u);
        EXPECT_EQ(frame.GetDestinations().GetAt(0), ZVNS::Endpoint(synthId, 0));
        auto* m = dynamic_cast<ZVG::CZVMessage_SM_Remote_Destination*>(frame.GetFirstMessage());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->operation, c.operation);
        EXPECT_EQ(m->index, c.index);
        EXPECT_EQ(m->endpoint, c.endpoint);
        EXPECT_EQ(m->endpoint2, c.endpoint2);
        // Checked on its own so the disabled bit of the second endpoint is proven to travel.
        EXPECT_EQ(m->endpoint2.disabled, c.endpoint2.disabled);
        // Byte for byte what the builder makes of the same values.
        ZVG::CPacket expected;
        // The builder is given the same values, so the byte comparison covers any field the
        // decoded checks above miss.
        ASSERT_NE(expected.BuildSM_Remote_Destination(root, synthId, kGroups, c.operation, c.index, c.endpoint,
                                                      c.endpoint2),
                  nullptr);
        EXPECT_EQ(bytes, ZVTest::SerializeFrame(expected));
    }

    // The other four leave the source null and the tag 0.
    const ZVNS::ControllerID controller{{1, 2, 3}};
    const ZVNS::ControllerID exchanged{{2, 1, 3}};
    // Assignment words passed unchanged to both the proxy and the builder.
    const uint16_t assignment[RemoteDevice::kAssignmentWordCount] = {1, 0, 12, 4, 3, 0};
    const ZVNS::DeviceID peer(1, 40, 50, 0);
    struct Other {
        const char* what;
        std::function<EEngineResult(RemoteDevice&)> act;
        std::function<bool(ZVG::CPacket&)> build;
    };
    // These four are compared only against builders that take no source or tag, and the parsed
    // frame confirms both are null and 0.
    const std::vector<Other> others = {
        {"wire", [&](RemoteDevice& p) { return p.SmartConnectWire(peer); },
         [&](ZVG::CPacket& f) { return f.BuildSM_SmartConnectWire(synthId, peer) != nullptr; }},
        {"learn", [&](RemoteDevice& p) { return p.Learn(true, controller); },
         [&](ZVG::CPacket& f) { return f.BuildSM_Learn(synthId, 1, exchanged) != nullptr; }},
        {"assign", [&](RemoteDevice& p) { return p.AssignController(assignment, controller, ZVNS::UTF8String("Cut")); },
         [&](ZVG::CPacket& f) { return f.BuildSM_AssignController(synthId, exchanged, assignment, "Cut") != nullptr; }},
        {"generic", [&](RemoteDevice& p) { return p.SendGenericChange(ZVNS::UTF8String("New"), 4, 10, 0x30); },
         [&](ZVG::CPacket& f) { return f.BuildSM_Remote_GenericChange(synthId, "New", 4, 10, 0x30) != nullptr; }},
    };
    for (const Other& c : others) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.act(*proxy), kResultOK);
        const auto sent = a().link->TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        ZVG::CPacket expected;
        ASSERT_TRUE(c.build(expected));
        EXPECT_EQ(sent[0], ZVTest::SerializeFrame(expected));
        ZVG::CPacket frame;
        ASSERT_TRUE(Parse(sent[0], frame));
        EXPECT_EQ(frame.GetTag(), 0u);
        EXPECT_TRUE(frame.GetSource().device.IsNull());
    }
    // The generic change leaves its last argument in the proxy's group mask.
    EXPECT_EQ(proxy->groupMask, 0x30u);

    // The learn message carries the controller with its first two words exchanged.
    ASSERT_EQ(proxy->Learn(true, controller), kResultOK);
    const auto learn = a().link->TakeSent();
    ASSERT_EQ(learn.size(), 1u);
    // The eight bytes expected six bytes into the learn message.
    const Bytes wire = {2, 0, 1, 0, 3, 0, 1, 0};
    // The learn message ends the frame, followed by 2 padding bytes, so this is the message's
    // start offset.
    const size_t at = learn[0].size() - ZVG::CZVMessage_SM_Learn::kWireSize - 2; // message padded to 4
    EXPECT_EQ(Bytes(learn[0].begin() + at + 6, learn[0].begin() + at + 14), wire);
}

// Each refusal is checked together with what was sent: refusals before sending must leave the link
// untouched.
TEST_F(TwoEngines, ActionsAnswerTheirResultCodes)
{
    const ZVNS::Endpoint e1(ZVNS::DeviceID(1, 20, 30, 0), 2);
    const ZVNS::Endpoint none;

    // Null endpoints where the operation needs one: 21, nothing sent.
    EXPECT_EQ(proxy->AddDestination(none, 1), RemoteDevice::kResultNullEndpoint);
    EXPECT_EQ(proxy->RemoveDestination(none, 1), RemoteDevice::kResultNullEndpoint);
    EXPECT_EQ(proxy->ReplaceDestination(e1, 1, none), RemoteDevice::kResultNullEndpoint);
    EXPECT_EQ(proxy->ReplaceDestination(none, 1, e1), RemoteDevice::kResultNullEndpoint);
    EXPECT_EQ(a().link->GetSentCount(), 0u);

    // Global learning mode running: learning elsewhere waits (31).
    a().core->GetDeviceManager()->m_learningExpiry = rig.Now() + 1000;
    EXPECT_EQ(proxy->Learn(true, ZVNS::ControllerID{}), RemoteDevice::kResultLearnPending);
    a().core->GetDeviceManager()->m_learningExpiry = 0;
    EXPECT_EQ(a().link->GetSentCount(), 0u);

    // A refused send answers 1; the generic change still sets the group mask.
    a().link->RefuseSend(true);
    EXPECT_EQ(proxy->ClearDestinations(0), kResultNotSent);
    EXPECT_EQ(proxy->SendGenericChange(ZVNS::UTF8String("x"), 1, 2, 0x44), kResultNotSent);
    EXPECT_EQ(proxy->groupMask, 0x44u);
    a().link->RefuseSend(false);

    // Unreachable: every action answers 27 and sends nothing.
    proxy->state |= RemoteDevice::kStateUnreachable;
    a().link->TakeSent();
    const uint16_t words[RemoteDevice::kAssignmentWordCount] = {};
    // All fourteen actions of the proxy, each given otherwise valid arguments.
    const std::vector<std::function<EEngineResult()>> all = {
        [&] { return proxy->AddDestination(e1, 0); },
        [&] { return proxy->RemoveDestination(e1, 0); },
        [&] { return proxy->ReplaceDestination(e1, 0, e1); },
        [&] { return proxy->ClearDestinations(0); },
        [&] { return proxy->ClearAllDestinations(true); },
        [&] { return proxy->AddRecordingDestination(0, e1); },
        [&] { return proxy->RemoveRecordingDestination(0, e1); },
        [&] { return proxy->ReplaceRecordingDestination(0, e1, e1); },
        [&] { return proxy->ClearRecordingDestinations(0); },
        [&] { return proxy->ClearAllRecordingDestinations(true); },
        [&] { return proxy->SmartConnectWire(e1.device); },
        [&] { return proxy->Learn(true, ZVNS::ControllerID{}); },
        [&] { return proxy->AssignController(words, ZVNS::ControllerID{}, ZVNS::UTF8String()); },
        [&] { return proxy->SendGenericChange(ZVNS::UTF8String(), 0, 0, 0); },
    };
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i](), RemoteDevice::kResultUnreachable) << "action " << i;
    EXPECT_EQ(a().link->GetSentCount(), 0u);

    // A new declaration of the device makes it reachable again.
    b().core->RedeclareLocalDevices();
    rig.Pump();
    EXPECT_FALSE(proxy->IsUnreachable());
    EXPECT_EQ(proxy->ClearDestinations(0), kResultOK);
}

// ---- device search ----------------------------------------------------------------------------

namespace {

// Answers the enumeration requests of the engines from the fake manager's table, in identity
// order, as the network manager's device table would (filters: major and minor only).
class EnumerationResponder {
public:
    // The property words of every reply, in wire order.
    static constexpr uint32_t kWords[8] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80};

    // The manager hands every frame an engine sends to this observer, so enumeration requests are
    // answered as they arrive.
    explicit EnumerationResponder(ZTest::FakeNetworkManager& manager) : m_manager(manager)
    {
        manager.SetObserver([this](size_t engine, const ZVG::CPacket& frame) { OnFrame(engine, frame); });
    }
    // Clears the observer so the manager never calls a destroyed responder.
    ~EnumerationResponder() { m_manager.SetObserver(nullptr); }

    // Message numbers of the requests seen, in order, so a test can check which kind of step each
    // search call made.
    std::vector<uint8_t> requestNumbers;

private:
    void OnFrame(size_t engine, const ZVG::CPacket& frame)
    {
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            auto* request = dynamic_cast<ZVG::CZVMessage_SM_DeviceEnumerationRequest*>(m);
            if (!request)
                continue;
            // A frame may carry several requests; each is answered separately.
            requestNumbers.push_back(m->GetNumber());
            Answer(engine, *request);
        }
    }

    void Answer(size_t engine, const ZVG::CZVMessage_SM_DeviceEnumerationRequest& request)
    {
        const ZVG::CDeviceDescriptor& d = request.descriptor;
        // Number 0x10 takes the first match, 0x12 the first entry above the cursor, 0x13 the last
        // entry below it; with the table in identity order [A, B, C] and cursor C, 0x13 keeps
        // overwriting hit and ends on B.
        const uint8_t number = request.GetNumber();
        std::vector<ZTest::FakeNetworkManager::DeviceEntry> devices = m_manager.GetDevices();
        const ZTest::FakeNetworkManager::DeviceEntry* hit = nullptr;
        for (const auto& entry : devices) {
            // 0xFFFF in a filter means any value.
            if (d.majorFilter != 0xFFFF && entry.device.major != d.majorFilter)
                continue;
            if (d.minorFilter != 0xFFFF && entry.device.minor != d.minorFilter)
                continue;
            if (number == 0x10 && !hit)
                hit = &entry;
            if (number == 0x12 && d.cursor < entry.device && !hit)
                hit = &entry;
            if (number == 0x13 && entry.device < d.cursor)
                hit = &entry;
        }
        ZVG::CPacket reply;
        if (hit) {
            // The reply carries the request's descriptor with its cursor moved to the device
            // found, so the next step starts from there.
            ZVG::CDeviceDescriptor found = d;
            found.cursor = hit->device;
            const uint32_t words[8] = {kWords[0], kWords[1], kWords[2], kWords[3],
                                       kWords[4], kWords[5], kWords[6], kWords[7]};
            reply.BuildSM_DeviceEnumerationReply(ZVNS::DeviceID(), request.device, request.transactionId, found,
                                                 hit->device, hit->owner, words, hit->name,
                                                 ZVNS::UTF8String("FakeZUZ"));
        } else {
            // No match ends the search with a done reply.
            reply.BuildSM_DeviceEnumerationDoneReply(request.device, request.transactionId, 0);
        }
        // Delivered straight to the asking engine's link.
        m_manager.GetLink(engine).Deliver(reply);
    }

    ZTest::FakeNetworkManager& m_manager;
};

struct FindLog : ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler {
    struct Result {
        bool found;
        ZVNS::DeviceID device;
        std::string name;
        std::string host;
        uint32_t userValue;
        uint32_t words[8];
    };
    // Gives back the reference held on the last cursor kept.
    ~FindLog() override { ZVG::CTrashCanItem::Release(cursor); }
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* found_cursor) override
    {
        // The user value is read back from the request handle, so each result shows which call it
        // answers.
        Result r{found, {}, "", "", FindRequestUserValue(request), {}};
        if (device) {
            r.device = device->device;
            r.name = Text(device->name);
            r.host = Text(device->hostName);
            // The device's eight property words in wire order, compared with the responder's
            // words.
            device->GetWireProperties(r.words);
            EXPECT_TRUE(device->IsIdentified());
        }
        results.push_back(r);
        // Keeps the newest cursor: the old one is released and the new one referenced, so the next
        // step starts from the last device found; a result without a cursor leaves the old one.
        if (found_cursor) {
            // A cursor points at the device it was found with.
            EXPECT_EQ(found_cursor->descriptor.cursor, device->device);
            ZVG::CTrashCanItem::Release(cursor);
            found_cursor->AddRef();
            cursor = found_cursor;
        }
    }
    std::vector<Result> results;
    CFindCursor* cursor = nullptr;
};

} // namespace

// Engine 0 searches the manager's table through the responder: one first step, three next steps
// (the last runs off the end), then a step back.
TEST_F(TwoEngines, SearchWalksTheManagersTableForwardAndBackAndEnds)
{
    EnumerationResponder responder(rig.manager);
    // Declared after the responder, so it is destroyed first.
    FindLog log; // its cursor goes before the rig
    std::vector<ZVNS::DeviceID> table;
    for (const auto& entry : rig.manager.GetDevices())
        table.push_back(entry.device);
    // The manager's table holds both engines' roots and the synth.
    ASSERT_EQ(table.size(), 3u); // two roots and the synth

    const uint32_t masks[CVESKCore::kFindMaskCount] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
    // Any scope with a null scope device covers the whole table; 77 tags this call's result.
    ZVG::CRequestHandle request = a().core->FindFirstDeviceByMasks(CVESKCore::kFindOptionAnyScope, ZVNS::DeviceID(), masks,
                                                                &log, 77);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(log.results.empty()); // answered later, through the worker
    ASSERT_TRUE(rig.AdvanceUntil([&] { return log.results.size() == 1; }, 200));
    // Each next step waits for its own result; the third runs past the last device and reports not
    // found.
    for (size_t i = 1; i <= table.size(); ++i) {
        ASSERT_NE(log.cursor, nullptr);
        ASSERT_NE(a().core->FindNextDevice(log.cursor, &log, 78), nullptr);
        ASSERT_TRUE(rig.AdvanceUntil([&] { return log.results.size() == i + 1; }, 200));
    }
    ASSERT_EQ(log.results.size(), table.size() + 1);
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_TRUE(log.results[i].found);
        EXPECT_EQ(log.results[i].device, table[i]);
        EXPECT_EQ(log.results[i].host, "FakeZUZ");
    }
    // Each result carries the user value of the call that produced it.
    EXPECT_EQ(log.results[0].userValue, 77u);
    EXPECT_EQ(log.results[1].userValue, 78u);
    EXPECT_FALSE(log.results.back().found);
    // A failed step reports a null device.
    EXPECT_EQ(log.results.back().device, ZVNS::DeviceID());
    // The synth's name and words came with the reply.
    const size_t synthAt = size_t(std::find(table.begin(), table.end(), synthId) - table.begin());
    ASSERT_LT(synthAt, table.size());
    EXPECT_EQ(log.results[synthAt].name, Text(synth->GetNameText(CLocalDevice::kNameDisplay)));
    for (int w = 0; w < 8; ++w)
        EXPECT_EQ(log.results[synthAt].words[w], EnumerationResponder::kWords[w]) << "word " << w;

    // Back from the last cursor (the last device found): the one before it.
    ASSERT_EQ(log.cursor->descriptor.cursor, table.back());
    ASSERT_NE(a().core->FindPreviousDevice(log.cursor, &log, 0), nullptr);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return log.results.size() == table.size() + 2; }, 200));
    EXPECT_EQ(log.results.back().device, table[table.size() - 2]);
    // One first request, three next requests, one previous request, in the order the calls were
    // made.
    EXPECT_EQ(responder.requestNumbers,
              (std::vector<uint8_t>{0x10, 0x12, 0x12, 0x12, 0x13}));

    // The first step with a minor filter; then a search cancelled before its answer reports the
    // failure once.
    const uint32_t all[CVESKCore::kFindMaskCount] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
    // The minor filter keeps only the synth, so the first step finds it.
    ASSERT_NE(a().core->FindFirstDevice(CVESKCore::kFindOptionAnyScope, ZVNS::DeviceID(), all, 0, 0xFFFF, kSynthMinor,
                                        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, &log, 5),
              nullptr);
    ASSERT_TRUE(rig.AdvanceUntil([&] { return log.results.size() == table.size() + 3; }, 200));
    EXPECT_EQ(log.results.back().device, synthId);

    ZVG::CRequestHandle cancelled = a().core->FindFirstDeviceByFlags(ZVNS::DeviceID(), 0xFFFFFFFF, 0, &log, 9);
    ASSERT_NE(cancelled, nullptr);
    // Cancelling reports the failure inside the call, with the call's user value.
    EXPECT_TRUE(a().core->CancelRequest(cancelled));
    ASSERT_EQ(log.results.size(), table.size() + 4);
    EXPECT_FALSE(log.results.back().found);
    EXPECT_EQ(log.results.back().userValue, 9u);
    // Nothing arrives later: the cancelled search reports only once.
    rig.Advance(200);
    EXPECT_EQ(log.results.size(), table.size() + 4);
}

// A never-connected engine searches its own devices: each call returns a null handle and the
// handler has already been called when it returns.
TEST(DeviceSearchLocal, WithoutConnectionTheLocalDevicesAreSearchedInsideTheCall)
{
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    // Not connected, so the search does not go to the network.
    ASSERT_NE(core.GetConnectionState(), kConnectionEstablished);
    CLocalDevice* first = core.CreateLocalDevice(4, 9, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Four"));
    CLocalDevice* second = core.CreateLocalDevice(5, 3, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Five"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // A sub-device of the first device, used by the scope filter below.
    CLocalDevice* sub = first->CreateSubDevice(2, false, 0, nullptr);
    ASSERT_NE(sub, nullptr);
    const ZVNS::DeviceID root = core.GetRootDeviceID();

    FindLog log;
    // Scope null without "any scope": top-level devices only, walked upward from the lowest.
    EXPECT_EQ(core.FindFirstDeviceByFlags(ZVNS::DeviceID(), 0xFFFFFFFF, 0, &log, 41), nullptr);
    ASSERT_EQ(log.results.size(), 1u);
    EXPECT_EQ(log.results[0].device, root);
    EXPECT_EQ(log.results[0].userValue, 41u);
    const std::vector<ZVNS::DeviceID> expected = {first->GetID(), second->GetID()};
    for (const ZVNS::DeviceID& id : expected) {
        // Each next step is answered inside the call, moving up through the devices in identity
        // order.
        EXPECT_EQ(core.FindNextDevice(log.cursor, &log, 42), nullptr);
        ASSERT_TRUE(log.results.back().found);
        EXPECT_EQ(log.results.back().device, id);
    }
    EXPECT_EQ(log.results[1].name, Text(first->GetNameText(CLocalDevice::kNameDisplay)));
    // Past the last device: not found, with this call's user value.
    EXPECT_EQ(core.FindNextDevice(log.cursor, &log, 43), nullptr);
    EXPECT_FALSE(log.results.back().found);
    EXPECT_EQ(log.results.back().userValue, 43u);
    // Backward from the last device: the nearest lower one.
    EXPECT_EQ(core.FindPreviousDevice(log.cursor, &log, 44), nullptr);
    EXPECT_EQ(log.results.back().device, first->GetID());

    // Filters: the sub-device by scope; minor 5 by the numeric filter; nothing for an exclude
    // mask that every device trips.
    EXPECT_EQ(core.FindFirstDeviceByFlags(first->GetID(), 0xFFFFFFFF, 0, &log, 0), nullptr);
    EXPECT_EQ(log.results.back().device, sub->GetID());
    const uint32_t masks[CVESKCore::kFindMaskCount] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
    // Only the second device has minor 5.
    EXPECT_EQ(core.FindFirstDevice(CVESKCore::kFindOptionAnyScope, ZVNS::DeviceID(), masks, 0, 0xFFFF, 5, 0xFFFFFFFF,
                                   0xFFFFFFFF, 0xFFFF, 0xFFFF, &log, 0),
              nullptr);
    EXPECT_EQ(log.results.back().device, second->GetID());
    EXPECT_EQ(log.results.back().name, Text(second->GetNameText(CLocalDevice::kNameDisplay)));
    const size_t before = log.results.size();
    // An exclude mask of every bit rejects every device: one not-found result.
    EXPECT_EQ(core.FindFirstDeviceByFlags(ZVNS::DeviceID(), 0xFFFFFFFF, 0xFFFFFFFF, &log, 0), nullptr);
    ASSERT_EQ(log.results.size(), before + 1);
    EXPECT_FALSE(log.results.back().found);

    // Nothing is left behind: the found proxies went with the calls.
    EXPECT_EQ(core.PeekRemoteDeviceTable(), nullptr);
}
