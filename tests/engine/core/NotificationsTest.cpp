// Application notifications of the core: handler arrays that change during a fan-out, the
// suppressed root identities, disappearances, identity changes, warnings and watcher notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LocalDeviceTestSupport.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/core/VESKObject.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"

using ZTest::LocalDeviceFixture;
using ZTest::AppNotificationLog;

namespace {

// A remote identity that the tests below expect to be reported to handlers, unlike the core root
// identities they pair it with.
const ZVNS::DeviceID kRemote(2, 7, 0x42, 0);

// Gives each entry an id, so that tests can tell the array's entries apart by value rather than by
// address.
struct Item {
    int id;
};

// The entries up to the first empty one, and the count.
std::vector<int> Entries(const CPointerArray<Item>& array)
{
    // Stops at the first null entry, so trailing empty slots still counted by GetCount are left
    // out. For example, after removing the first of {1, 2, 3}, GetCount stays 3 but this returns
    // {2, 3}.
    std::vector<int> ids;
    for (uint32_t i = 0; i < array.GetCount() && array.Get(i); ++i)
        ids.push_back(array.Get(i)->id);
    return ids;
}

} // namespace

TEST(PointerArray, AddReusesTrailingEmptyEntriesAndNullEmpties)
{
    Item a{1}, b{2}, c{3}, d{4};
    CPointerArray<Item> array;
    EXPECT_EQ(array.Add(&a), 0);
    EXPECT_EQ(array.Add(&b), 1);
    EXPECT_EQ(array.Add(&c), 2);
    array.Remove(&a); // later entries move down, the last becomes empty
    EXPECT_EQ(Entries(array), (std::vector<int>{2, 3}));
    EXPECT_EQ(array.GetCount(), 3);
    array.Remove(&b);
    EXPECT_EQ(array.Add(&d), 1); // lowest of the trailing empty entries
    EXPECT_EQ(Entries(array), (std::vector<int>{3, 4}));
    EXPECT_EQ(array.GetCount(), 3);
    array.Remove(&a); // not there: nothing changes
    EXPECT_EQ(Entries(array), (std::vector<int>{3, 4}));
    // Add does not check for duplicates: the pointer already in slot 0 is appended again, in the
    // next empty slot.
    EXPECT_EQ(array.Add(&c), 2); // the same pointer twice
    EXPECT_EQ(Entries(array), (std::vector<int>{3, 4, 3}));
    // Adding null empties the whole array and answers index 0. GetCount drops to 0, so earlier
    // entries are gone, not just hidden.
    EXPECT_EQ(array.Add(nullptr), 0);
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(array.Get(0), nullptr);
    EXPECT_EQ(array.Add(&a), 0);
    // Removing null also clears: the entry added just before is dropped and the count stays 0.
    array.Remove(nullptr);
    EXPECT_EQ(array.GetCount(), 0);
}

class NotificationsTest : public LocalDeviceFixture {
protected:
    // Sends a network code with an empty endpoint while holding the core lock, as every fan-out in
    // these tests does.
    void Network(uint32_t code)
    {
        CVESKCoreLock frame(*core);
        core->NotifyNetwork(code, ZVNS::Endpoint());
    }
};

TEST_F(NotificationsTest, HandlersAreCalledInOrderAndMoveDownWhenOneIsRemoved)
{
    std::vector<std::string> log;
    // The fixture's handler was registered first and is renamed "first", so adding this one puts
    // it second in the fan-out order.
    AppNotificationLog second("second");
    handler.name = "first";
    handler.log = &log;
    second.log = &log;
    core->AddNotificationHandler(&second);
    Network(ZVNS::CNT_NetworkChanged);
    EXPECT_EQ(log, (std::vector<std::string>{"first: network 5", "second: network 5"}));

    log.clear();
    core->RemoveNotificationHandler(&handler);
    Network(ZVNS::CNT_GroupsChanged);
    EXPECT_EQ(log, (std::vector<std::string>{"second: network 8"}));

    log.clear();
    // A null argument removes every handler, which is why the following fan-out reaches nobody.
    core->RemoveNotificationHandler(nullptr);
    Network(ZVNS::CNT_GroupsChanged);
    EXPECT_TRUE(log.empty());
}

TEST_F(NotificationsTest, HandlersChangingTheArrayDuringAFanOut)
{
    // Each case: what the first handler does when it is called; who is called in that fan-out,
    // then who is called in the next one.
    struct Case {
        const char* name;
        int action; // 0 removes itself, 1 removes the third, 2 adds a fourth, 3 empties the array
        std::vector<std::string> during;
        std::vector<std::string> next;
    };
    // When a removes itself, b moves down into slot 0, and the fan-out's next index lands on c.
    // When d is added, it is reached in the same fan-out, because the array's count is read afresh
    // on each step. Emptying the array stops the fan-out after a.
    const std::vector<Case> cases = {
        {"removes itself", 0, {"a", "c"}, {"b", "c"}}, // b moved into a's slot and is skipped once
        {"removes the third", 1, {"a", "b"}, {"a", "b"}},
        {"adds a fourth", 2, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
        {"empties the array", 3, {"a"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the fixture's own handler as well, so that the log holds only a, b, c and d.
        core->RemoveNotificationHandler(nullptr);
        std::vector<std::string> log;
        AppNotificationLog a("a"), b("b"), cc("c"), d("d");
        for (AppNotificationLog* h : {&a, &b, &cc, &d})
            h->log = &log;
        // The action runs only in the first fan-out. The second fan-out then shows the array as
        // the action left it, without changing it again.
        bool done = false;
        a.onNetwork = [&](uint32_t) {
            if (done)
                return;
            done = true;
            switch (c.action) {
            case 0:
                core->RemoveNotificationHandler(&a);
                break;
            case 1:
                core->RemoveNotificationHandler(&cc);
                break;
            case 2:
                core->AddNotificationHandler(&d);
                break;
            default:
                core->RemoveNotificationHandler(nullptr);
                break;
            }
        };
        // d is not registered here; only the "adds a fourth" case puts it in the array.
        for (AppNotificationLog* h : {&a, &b, &cc})
            core->AddNotificationHandler(h);
        Network(0);
        std::vector<std::string> expected;
        for (const std::string& n : c.during)
            expected.push_back(n + ": network 0");
        EXPECT_EQ(log, expected);
        log.clear();
        Network(1);
        expected.clear();
        for (const std::string& n : c.next)
            expected.push_back(n + ": network 1");
        EXPECT_EQ(log, expected);
        // The handlers are locals of this iteration, so they must leave the core's array before
        // they go out of scope.
        core->RemoveNotificationHandler(nullptr);
    }
}

TEST_F(NotificationsTest, HandlerMayCallBackIntoTheEngine)
{
    ASSERT_NE(Create(3, 1), nullptr);
    CLocalDevice* created = nullptr;
    // Creating a device from inside the notification shows that the core lock taken around the
    // fan-out lets a handler call back in. The null check limits this to a single extra device.
    handler.onNetwork = [&](uint32_t code) {
        if (code == ZVNS::CNT_LocalDuplicateChanged && !created)
            created = Create(3, 100);
    };
    // A second device with the same first arguments gets serial 2 and triggers the duplicate
    // notice. The handler's own device, created during that notice, keeps serial 100.
    CLocalDevice* moved = Create(3, 1);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetID().serial, 2u);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetID().serial, 100u);
}

TEST_F(NotificationsTest, DisappearanceOfRootIdentitiesIsSuppressedAndOnlyRemovalChangesTheNetwork)
{
    struct Case {
        ZVNS::DeviceID device;
        uint32_t reason;
        bool reported;
        bool networkChanged;
    };
    // The first two identities are suppressed for every reason. kRemote and the last identity are
    // reported for any reason. Only DDR_DeviceRemoved marks the network as changed.
    const Case cases[] = {
        {ZVNS::DeviceID(1, 1, 0x123, 0), ZVNS::DDR_DeviceRemoved, false, false},
        {ZVNS::DeviceID(1, 1, 0x123, 2), ZVNS::DDR_LinkLost, false, false},
        {kRemote, ZVNS::DDR_LinkLost, true, false},
        {kRemote, ZVNS::DDR_Timeout, true, false},
        {kRemote, ZVNS::DDR_DeviceRemoved, true, true},
        {ZVNS::DeviceID(1, 2, 0x123, 0), ZVNS::DDR_DeviceRemoved, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.ToString() + " " + std::to_string(c.reason));
        handler.calls.clear();
        // Presetting the state to 5 makes the reset to 0 visible, and shows that non-removal
        // reasons leave it untouched.
        core->m_networkChanged = false;
        core->m_networkState = 5;
        core->OnDeviceDisappeared(c.device, c.reason);
        if (c.reported)
            EXPECT_EQ(handler.calls,
                      std::vector<std::string>{"gone " + c.device.ToString() + " " + std::to_string(c.reason)});
        else
            EXPECT_TRUE(handler.calls.empty());
        EXPECT_EQ(core->m_networkChanged, c.networkChanged);
        EXPECT_EQ(core->m_networkState, c.networkChanged ? 0u : 5u);
    }
}

TEST_F(NotificationsTest, IdentityChangesAndWarningsReachTheHandlers)
{
    const ZVNS::DeviceID renamed(2, 7, 0x43, 0);
    // The first change is reported with both identities. The second targets a core root and
    // produces no call, so exactly two entries are expected.
    core->OnDeviceIdentityChanged(kRemote, renamed);
    core->OnDeviceIdentityChanged(kRemote, ZVNS::DeviceID(1, 1, 5, 0)); // a core's root: suppressed
    core->OnWarningReceived(ZVNS::Endpoint(kRemote, 3), 12, 4, ZVNS::UTF8String("Title"),
                            ZVNS::UTF8String("Body"));
    EXPECT_EQ(handler.calls,
              (std::vector<std::string>{"identity " + kRemote.ToString() + " " + renamed.ToString(),
                                        "warning " + ZVNS::Endpoint(kRemote, 3).ToString() + " 12 4 Title/Body"}));
}

namespace {

// Maps each of the six watcher callbacks to a slot number from 0 to 5. Record rebuilds the sender
// identity from its four parts, so tests can compare it with the DeviceID that was sent.
class RecordingWatcher : public ZVNS::IVESK_WatcherNotificationHandler {
public:
    void OnDestinationsChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Record(0, a, b, c, d, v);
    }
    void OnSourcesChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Record(1, a, b, c, d, v);
    }
    void OnOutputDestinationsChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Record(2, a, b, c, d, v);
    }
    void OnSmartConnectExchange(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Record(3, a, b, c, d, v);
    }
    void OnSmartConnectExchangeReply(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Record(4, a, b, c, d, v);
    }
    void OnApplicationPropertyChanged(uint16_t a, uint16_t b, uint32_t c, uint16_t d, uint32_t v) override
    {
        Record(5, a, b, c, d, v);
    }
    void Record(int slot, uint16_t major, uint16_t minor, uint32_t serial, uint16_t subIndex, uint32_t value)
    {
        slots.push_back(slot);
        senders.push_back(ZVNS::DeviceID(major, minor, serial, subIndex));
        values.push_back(value);
    }
    std::vector<int> slots;
    std::vector<ZVNS::DeviceID> senders;
    std::vector<uint32_t> values;
};

} // namespace

TEST_F(NotificationsTest, WatchMaskSelectsTheNoticesThatReachTheWatchers)
{
    struct Case {
        uint16_t mask;
        std::vector<int> slots;
    };
    // Bit 0x08 selects both smart-connect notices, slots 3 and 4. Each other bit selects exactly
    // one slot, and 0x1F selects all six.
    const Case cases[] = {
        {0x08, {3, 4}}, {0x01, {0}}, {0x02, {1}}, {0x04, {2}}, {0x10, {5}}, {0x1F, {0, 1, 2, 3, 4, 5}}, {0x00, {}},
    };
    const ZVNS::DeviceID sender(2, 3, 4, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        RecordingWatcher first, second;
        // Both watchers are registered with the same mask, and each receives every selected
        // notice.
        core->SetWatcherHandler(c.mask, &first);
        core->SetWatcherHandler(c.mask, &second);
        {
            CVESKCoreLock frame(*core);
            // The loop also sends index kWatcherNoticeCount. The expected slot lists allow nothing
            // extra from that index.
            for (uint32_t notice = 0; notice <= CVESKCore::kWatcherNoticeCount; ++notice)
                core->NotifyWatchers(notice, sender, 0xAB123456);
        }
        EXPECT_EQ(first.slots, c.slots);
        EXPECT_EQ(second.slots, c.slots);
        for (size_t i = 0; i < first.slots.size(); ++i) {
            EXPECT_EQ(first.senders[i], sender);
            // Output-destination notices carry only the low 24 bits.
            EXPECT_EQ(first.values[i], first.slots[i] == 2 ? 0x00123456u : 0xAB123456u);
        }
        // Clears the watchers and the mask, so that the next case starts with none and the local
        // watchers are not left registered.
        core->Stop(); // never started: only empties the handler arrays
        EXPECT_EQ(core->GetWatchMask(), 0);
    }
}

TEST_F(NotificationsTest, WatchSubscriptionBroadcastsFromTheRootDevice)
{
    // Drains frames sent while the fixture was set up, so the checks see only what the
    // subscription sends.
    link.TakeSent();
    {
        CVESKCoreLock frame(*core);
        core->RunWatchSubscription(); // no watcher: nothing
    }
    EXPECT_TRUE(link.TakeSent().empty());

    RecordingWatcher watcher;
    // The watch mask 0x15 reappears as the second word of the expected signal, and the groups 0x30
    // as its target groups.
    core->SetWatcherHandler(0x15, &watcher);
    core->SetGroups(0x30);
    {
        CVESKCoreLock frame(*core);
        core->RunWatchSubscription();
    }
    const std::vector<std::vector<uint8_t>> sent = link.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ZVG::CPacket expected;
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {0x2203, 0x15, 0, 0, 0};
    // The expected frame is built from the root device identity with the same source-only builder.
    // The comparison below is byte for byte on the serialized frame.
    ASSERT_NE(expected.BuildSM_SignalSourceOnly(core->GetRootDeviceID(), 0x30, words, "", ZVNS::Endpoint()), nullptr);
    EXPECT_EQ(sent[0], ZVTest::SerializeFrame(expected));

    // Without a root device there is nobody to send from.
    core->ResetLocalDevices(false);
    {
        CVESKCoreLock frame(*core);
        core->RunWatchSubscription();
    }
    EXPECT_TRUE(link.TakeSent().empty());
}

TEST_F(NotificationsTest, SignalHandlersLiveWithTheRootDeviceHandler)
{
    struct SignalLog : ZVNS::IVESK_SignalNotificationHandler {
        void OnSignal(CVESKCore* core, uint16_t code, uint16_t p0, uint16_t, uint16_t, uint16_t p3,
                      const ZVNS::UTF8String& text, const ZVNS::Endpoint&, const ZVNS::DeviceID& sender) override
        {
            lines.push_back(std::to_string(code) + " " + std::to_string(p0) + " " + std::to_string(p3) + " " +
                            text.GetText() + " " + sender.ToString() + (core ? "" : " no core"));
        }
        std::vector<std::string> lines;
    } a, b;
    core->AddSignalHandler(&a);
    core->AddSignalHandler(&b);
    core->RemoveSignalHandler(&a);
    {
        CVESKCoreLock frame(*core);
        // The code 0x1234 is logged in decimal as 4660. Only p0 and p3 are logged, so the expected
        // line holds 1 and 4.
        core->GetRootDeviceInputHandler()->CallSignalHandlers(0x1234, 1, 2, 3, 4, ZVNS::UTF8String("t"),
                                                             ZVNS::Endpoint(), kRemote);
    }
    // a was removed before the call, so only b receives the signal.
    EXPECT_TRUE(a.lines.empty());
    EXPECT_EQ(b.lines, std::vector<std::string>{"4660 1 4 t " + kRemote.ToString()});
}

TEST_F(NotificationsTest, StopDropsNotificationHandlers)
{
    // After Stop, a network code no longer reaches the fixture's handler.
    core->Stop();
    Network(ZVNS::CNT_Connected);
    EXPECT_TRUE(handler.calls.empty());
}

namespace {

// A core whose remote-device receivers are watched: it hands out a stand-in proxy that the core
// never looks into.
class DeclarationCore : public CVESKCore {
public:
    using CVESKCore::CVESKCore;
    // Records which identity was declared and hands back whatever proxy the test set, possibly
    // null.
    RemoteDevice* TakeRemoteDeviceForDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration) override
    {
        taken.push_back(declaration.device);
        return proxy;
    }
    void ReleaseRemoteDevice(RemoteDevice* device) override { released.push_back(device); }
    // Records only the major and minor parts, with serial and sub-index zeroed; the test compares
    // against that shape.
    void RemoteDevicesMarkForCheck(uint16_t major, uint16_t minor) override
    {
        marked.push_back(ZVNS::DeviceID(major, minor, 0, 0));
    }
    // Unreachable marks and probe marks go into one list, so that the test can check their order.
    void RemoteDevicesMarkUnreachable(const ZVNS::DeviceID& device) override
    {
        steps.push_back("unreachable " + device.ToString());
    }
    void MarkPeerForProbe(const ZVNS::DeviceID& device, bool lost) override
    {
        steps.push_back((lost ? "probe lost " : "probe ") + device.ToString());
    }
    RemoteDevice* proxy = nullptr;
    std::vector<std::string> steps;
    std::vector<ZVNS::DeviceID> taken;
    std::vector<RemoteDevice*> released;
    std::vector<ZVNS::DeviceID> marked;
};

} // namespace

TEST(NotificationsDeclaration, DeclaredRemoteDevicesReachTheHandlersThroughTheirProxy)
{
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    // Created with new and ended with Destroy, as in the other tests here, rather than with
    // delete.
    auto* core = new DeclarationCore(3, &threads, kEngineSectionsMaker);
    core->ResetLocalDevices(true);
    CLocalDevice* local = core->CreateLocalDevice(4, 9, 1, false, 0, ZVNS::UTF8String("local"));
    ASSERT_NE(local, nullptr);
    AppNotificationLog handler;
    handler.expectedCore = core;
    core->AddNotificationHandler(&handler);
    int stand_in = 0;
    // Only the pointer's identity matters: it is compared with what ReleaseRemoteDevice received.
    RemoteDevice* proxy = reinterpret_cast<RemoteDevice*>(&stand_in);

    struct Case {
        const char* name;
        ZVNS::DeviceID device;
        uint32_t code;
        bool withProxy;
        bool taken;
        bool reported;
    };
    // A declaration with no proxy is still taken but is neither reported nor released. A core's
    // root and the core's own local device are never taken.
    const Case cases[] = {
        {"remote", kRemote, ZVNS::DDNT_DeviceDeclared, true, true, true},
        {"remote modified", kRemote, ZVNS::DDNT_DeviceModified, true, true, true},
        {"no proxy", kRemote, ZVNS::DDNT_DeviceRedeclared, false, true, false},
        {"root of a core", ZVNS::DeviceID(1, 1, 0x123, 0), ZVNS::DDNT_DeviceDeclared, true, false, false},
        {"own local device", local->GetID(), ZVNS::DDNT_DeviceDeclared, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core->proxy = c.withProxy ? proxy : nullptr;
        core->taken.clear();
        core->released.clear();
        core->marked.clear();
        handler.calls.clear();
        core->m_networkState = 5;
        core->m_networkChanged = false;
        // Moving the clock on 10 ms per case shows that m_networkChangeTime is refreshed on every
        // declaration.
        clock.AdvanceMs(10);

        ZVG::CZVMessage_SM_DeviceDeclarationXXX declaration;
        declaration.device = c.device;
        core->OnDeviceDeclared(c.code, declaration);

        // Every declaration, including suppressed ones, marks its major and minor for a check. It
        // also sets the network state to 1 and flags a change.
        EXPECT_EQ(core->marked, std::vector<ZVNS::DeviceID>{ZVNS::DeviceID(c.device.major, c.device.minor, 0, 0)});
        EXPECT_EQ(core->taken.size(), c.taken ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(handler.calls, std::vector<std::string>{"declared " + std::to_string(c.code)});
            EXPECT_EQ(core->released, std::vector<RemoteDevice*>{proxy});
        } else {
            EXPECT_TRUE(handler.calls.empty());
            EXPECT_TRUE(core->released.empty());
        }
        EXPECT_EQ(core->m_networkState, 1u);
        EXPECT_TRUE(core->m_networkChanged);
        EXPECT_EQ(core->m_networkChangeTime, uint32_t(clock.Milliseconds()));
    }
    core->Destroy();
}

TEST(NotificationsDeclaration, DisappearanceMarksProxiesAndPeersEvenForSuppressedIdentities)
{
    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    auto* core = new DeclarationCore(3, &threads, kEngineSectionsMaker);
    AppNotificationLog handler;
    std::vector<std::string> log;
    handler.log = &log;
    core->AddNotificationHandler(&handler);
    // Discards any steps recorded before the two disappearances checked below.
    core->steps.clear();
    const ZVNS::DeviceID root(1, 1, 0x77, 0);
    core->OnDeviceDisappeared(root, ZVNS::DDR_DeviceRemoved);
    core->OnDeviceDisappeared(kRemote, ZVNS::DDR_Timeout);
    // Each disappearance marks the device unreachable and then queues a lost-peer probe, even for
    // the root identity that handlers never hear about.
    EXPECT_EQ(core->steps, (std::vector<std::string>{"unreachable " + root.ToString(), "probe lost " + root.ToString(),
                                                     "unreachable " + kRemote.ToString(),
                                                     "probe lost " + kRemote.ToString()}));
    // Only kRemote reaches the handler, and the line carries the handler's default name "h".
    EXPECT_EQ(log, std::vector<std::string>{"h: gone " + kRemote.ToString() + " 17"});
    core->Destroy();
}
