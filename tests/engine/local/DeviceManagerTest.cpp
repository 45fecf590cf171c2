// Local-device creation, identity rules, sub-devices, removal and the reset of all devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "LocalDeviceTestSupport.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"
#include "tests/support/WaitFor.h"

using ZTest::LocalDeviceFixture;

namespace {

// Builds the exact bytes of a device-removed frame for `id`, so removal tests can compare the fake
// link's output frame by frame. EXPECT_NE flags a failed build but still returns the serialised
// frame.
std::vector<uint8_t> DeviceRemovedFrame(const ZVNS::DeviceID& id)
{
    ZVG::CPacket frame;
    EXPECT_NE(frame.BuildLM_DeviceRemoved(id), nullptr);
    return ZVTest::SerializeFrame(frame);
}

} // namespace

// Adds nothing to LocalDeviceFixture. Tests use its core, handler, link and clock members and its
// Create, CreateSub and Manager helpers.
class DeviceManagerTest : public LocalDeviceFixture {};

TEST_F(DeviceManagerTest, TopLevelDeviceGetsTheCoreMajorAndIsRegistered)
{
    // Goes through the core itself rather than the fixture helper, passing minor 7, serial 0x1234,
    // options 0 and a name.
    CLocalDevice* device = core->CreateLocalDevice(7, 0x1234, kIdentityPolicyResolvable, true, 0,
                                                   ZVNS::UTF8String("Synth"));
    ASSERT_NE(device, nullptr);
    // DeviceID takes major, minor, serial and sub-index in that order. A top-level device always
    // has sub-index 0, and the major comes from the core.
    EXPECT_EQ(device->GetID(), ZVNS::DeviceID(CVESKCore::kDeviceMajor, 7, 0x1234, 0));
    EXPECT_EQ(device->GetKind(), kKindBaseLocalDevice);
    // Options 0 select the 20000 creation flag, as the next test's table shows; kDeviceFlagOption
    // is expected alongside it.
    EXPECT_EQ(device->GetFlags(), kDeviceFlagOption | kDeviceFlagCreation20000);
    EXPECT_EQ(device->GetDeclarationState(), kDeclarationUndeclared);
    EXPECT_EQ(device->GetPendingChanges(), CLocalDevice::kInitialPendingChanges);
    EXPECT_STREQ(device->GetName().GetText(), "Synth");
    // A top-level device is its own owner.
    EXPECT_EQ(device->GetOwner(), device);
    EXPECT_EQ(Manager().FindLocalDevice(device->GetID()), device);
    // Reachable by handle as an engine object of its kind.
    CVESKObject* found = static_cast<CVESKObject*>(
        core->GetTrashCan().LookupOfKind(device->GetHandle(), kKindBaseLocalDevice));
    EXPECT_EQ(found, device);
    // The lookup hands back a reference that the test must drop, so the device's count is left as
    // it was.
    if (found)
        found->Release();
    // A free identity is taken silently: the network handler hears nothing.
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DeviceManagerTest, OptionsSelectTheCreationFlag)
{
    struct Case {
        uint32_t options;
        uint32_t creationFlag;
    };
    // In these cases only the 0x0E000000 bits pick the flag. For example, 0xF2000004 & 0x0E000000
    // = 0x02000000, which selects 10000, and 0x00000010 leaves the bits at 0, which selects 20000.
    // The values 0x06, 0x08 and 0x0E (shifted) select none.
    const Case cases[] = {
        {0x00000000, kDeviceFlagCreation20000}, {0x02000000, kDeviceFlagCreation10000},
        {0x04000000, kDeviceFlagCreation8000},  {0x06000000, 0},
        {0x08000000, 0},                        {0x0E000000, 0},
        {0x00000010, kDeviceFlagCreation20000}, {0xF2000004, kDeviceFlagCreation10000},
    };
    constexpr uint32_t kCreationFlags = kDeviceFlagCreation8000 | kDeviceFlagCreation10000 | kDeviceFlagCreation20000;
    // A fresh serial per case keeps every identity free, so no case goes through identity
    // resolution.
    uint32_t serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        CLocalDevice* device = Create(2, serial++, kIdentityPolicyResolvable, c.options);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetFlags() & kCreationFlags, c.creationFlag);
        // With no window set, the options are kept exactly as given.
        EXPECT_EQ(device->GetOptions(), c.options); // no flow-control window
    }
}

TEST_F(DeviceManagerTest, FlowControlWindowAddsTheOptionBit)
{
    // A non-zero flow-control window makes the manager replace options 0 with kOptionsFlowControl
    // for top-level and sub-devices alike.
    core->SetFlowControlWindow(4);
    CLocalDevice* top = Create(2, 1);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->GetOptions(), CDeviceManager::kOptionsFlowControl);
    CLocalDevice* sub = CreateSub(top, 1);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->GetOptions(), CDeviceManager::kOptionsFlowControl);
}

TEST_F(DeviceManagerTest, TakenIdentityIsResolvedOrRefusedByPolicy)
{
    // Serials 10 and 11 on minor 3 are taken first, so resolution must skip both.
    ASSERT_NE(Create(3, 10), nullptr);
    ASSERT_NE(Create(3, 11), nullptr);

    // Resolvable: the next free serial, told once.
    CLocalDevice* moved = Create(3, 10, kIdentityPolicyResolvable);
    ASSERT_NE(moved, nullptr);
    // The search moves past taken 11 and lands on 12. It reports a single "network 3" however many
    // serials it skipped.
    EXPECT_EQ(moved->GetID(), ZVNS::DeviceID(1, 3, 12, 0));
    EXPECT_EQ(handler.calls, std::vector<std::string>{"network 3"});

    // Fixed: refused, told once.
    handler.calls.clear();
    // Serial 11 is taken, and the fixed policy forbids moving, so creation fails with a "network
    // 2" report.
    EXPECT_EQ(Create(3, 11, kIdentityPolicyFixed), nullptr);
    EXPECT_EQ(handler.calls, std::vector<std::string>{"network 2"});

    // A free fixed identity is simply taken.
    handler.calls.clear();
    EXPECT_NE(Create(3, 13, kIdentityPolicyFixed), nullptr);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DeviceManagerTest, SerialThatWouldWrapIsRefusedWithoutNotification)
{
    // The last two serials are taken. Resolving from 0xFFFFFFFE would need 0x100000000, which does
    // not fit.
    ASSERT_NE(Create(4, 0xFFFFFFFE), nullptr);
    ASSERT_NE(Create(4, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(Create(4, 0xFFFFFFFE), nullptr);
    EXPECT_TRUE(handler.calls.empty());
    // The serial did not wrap round to 0.
    EXPECT_EQ(Manager().FindLocalDevice(ZVNS::DeviceID(1, 4, 0, 0)), nullptr);
}

TEST_F(DeviceManagerTest, KindOutsideTheLocalDeviceKindsAnswersNone)
{
    // Both 0x0FF and 0x8001 lie outside the local-device kinds. No device is registered and no
    // report is made.
    EXPECT_EQ(core->CreateLocalDeviceOfKind(0x0FF, 5, 1, 1, false, 0, ZVNS::UTF8String("x")), nullptr);
    EXPECT_EQ(core->CreateLocalDeviceOfKind(0x8001, 5, 1, 1, false, 0, ZVNS::UTF8String("x")), nullptr);
    EXPECT_EQ(Manager().FindLocalDevice(ZVNS::DeviceID(1, 5, 1, 0)), nullptr);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DeviceManagerTest, SubDevicesTakeIdentityNameAndFamilyFromTheirParent)
{
    CLocalDevice* top = Create(6, 0x55, kIdentityPolicyFixed, 0, "Mixer");
    ASSERT_NE(top, nullptr);
    CLocalDevice* child = CreateSub(top, 1);
    ASSERT_NE(child, nullptr);
    // The grandchild is given its own name, unlike the child, which is created without one.
    CLocalDevice* grandchild = CreateSub(child, 2, "Bus");
    ASSERT_NE(grandchild, nullptr);

    // A sub-device keeps the parent's major, minor and serial and differs only in sub-index.
    EXPECT_EQ(child->GetID(), ZVNS::DeviceID(1, 6, 0x55, 1));
    // Created without a name, the child copies the top device's name and identity policy.
    EXPECT_STREQ(child->GetName().GetText(), "Mixer");
    EXPECT_EQ(child->GetIdentityPolicy(), kIdentityPolicyFixed);
    EXPECT_EQ(child->GetParentDeviceID(), top->GetID());
    EXPECT_EQ(child->GetTopDeviceID(), top->GetID());
    EXPECT_EQ(grandchild->GetID(), ZVNS::DeviceID(1, 6, 0x55, 2));
    EXPECT_STREQ(grandchild->GetName().GetText(), "Bus");
    EXPECT_EQ(grandchild->GetParentDeviceID(), child->GetID());
    // The top ID always points at the family's top-level device, however deep the nesting.
    EXPECT_EQ(grandchild->GetTopDeviceID(), top->GetID());
    // Top-level devices carry null parent and top IDs.
    EXPECT_TRUE(top->GetParentDeviceID().IsNull());
    EXPECT_TRUE(top->GetTopDeviceID().IsNull());

    // A taken sub-index, or the parent's own identity, answers none.
    EXPECT_EQ(CreateSub(top, 2), nullptr);
    // Sub-index 0 would repeat the top device's own ID.
    EXPECT_EQ(CreateSub(child, 0), nullptr);
    // Failed creations leave the top's list untouched, and the grandchild is counted under child,
    // not top.
    EXPECT_EQ(top->GetSubDevices().GetCount(), 1);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DeviceManagerTest, SubDeviceOfParentWithEmptyNameHasEmptyName)
{
    CLocalDevice* top = Create(6, 0x56, kIdentityPolicyResolvable, 0, "");
    ASSERT_NE(top, nullptr);
    CLocalDevice* child = CreateSub(top, 3);
    ASSERT_NE(child, nullptr);
    // An empty parent name is copied as empty, not replaced by a default.
    EXPECT_TRUE(child->GetName().IsEmpty());
}


// Builds a family with serial 9 on minor 8 and watches every member, so the destruction log
// records the order of deaths.
class DeviceRemovalTest : public LocalDeviceFixture {
protected:
    // Because this is a void helper, an ASSERT failure here returns only from BuildFamily; the
    // calling test then runs on with null members.
    void BuildFamily()
    {
        top = Create(8, 9);
        ASSERT_NE(top, nullptr);
        sub1 = CreateSub(top, 1);
        ASSERT_NE(sub1, nullptr);
        sub13 = CreateSub(sub1, 3);
        ASSERT_NE(sub13, nullptr);
        sub2 = CreateSub(top, 2);
        ASSERT_NE(sub2, nullptr);
        for (CLocalDevice* d : {top, sub1, sub13, sub2})
            d->AddWatcher(&destruction);
    }
    CLocalDevice* top = nullptr;
    CLocalDevice* sub1 = nullptr;
    CLocalDevice* sub13 = nullptr;
    CLocalDevice* sub2 = nullptr;
    // Each watched device's destruction is appended in order to `destroyed`, and the tests compare
    // that order.
    ZTest::ObjectDestructionLog destruction;
};

TEST_F(DeviceRemovalTest, ConnectedRemovalTellsParentsFirstAndDeletesDeepestFirst)
{
    BuildFamily();
    // Listed in tree order, parents before children, to match the expected frame order.
    const ZVNS::DeviceID ids[] = {top->GetID(), sub1->GetID(), sub13->GetID(), sub2->GetID()};
    // Deaths come deepest first: sub13 before its parent sub1, and every sub-device before top.
    const std::vector<CVESKObject*> expectedDeaths = {sub13, sub1, sub2, top};
    link.SetConnected(true);
    // Discards frames sent before the removal, so only removal frames are counted.
    link.TakeSent();

    core->DeleteLocalDevice(top);

    const std::vector<std::vector<uint8_t>> sent = link.TakeSent();
    // One removal frame per family member, all sent before any deletion completes the picture.
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i], DeviceRemovedFrame(ids[i]));
    }
    EXPECT_EQ(destruction.destroyed, expectedDeaths);
    for (const ZVNS::DeviceID& id : ids)
        EXPECT_EQ(Manager().FindLocalDevice(id), nullptr);
    // The network picture changed, without a notification.
    EXPECT_TRUE(core->m_networkChanged);
    // The network state is expected to read 0 after the removal.
    EXPECT_EQ(core->m_networkState, 0u);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DeviceRemovalTest, RemovingASubDeviceTakesItOutOfItsParent)
{
    BuildFamily();
    link.SetConnected(true);
    link.TakeSent();
    core->DeleteLocalDevice(sub1);
    const std::vector<std::vector<uint8_t>> sent = link.TakeSent();
    // Only sub1 and its child sub13 go, with the parent's frame sent first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], DeviceRemovedFrame(ZVNS::DeviceID(1, 8, 9, 1)));
    EXPECT_EQ(sent[1], DeviceRemovedFrame(ZVNS::DeviceID(1, 8, 9, 3)));
    // The remaining sub-device moves up to slot 0 and slot 1 is left empty.
    EXPECT_EQ(top->GetSubDevices().Get(0), sub2);
    EXPECT_EQ(top->GetSubDevices().Get(1), nullptr);
    EXPECT_EQ(Manager().FindLocalDevice(top->GetID()), top);
}

TEST_F(DeviceRemovalTest, UnconnectedRemovalSendsNothingButRemovesAll)
{
    BuildFamily();
    link.SetConnected(false);
    link.TakeSent();
    core->DeleteLocalDevice(top);
    EXPECT_TRUE(link.TakeSent().empty());
    EXPECT_EQ(destruction.destroyed.size(), 4u);
    // The count is 1, not 0, because the root device survives the removal.
    EXPECT_EQ(Manager().GetDeviceCount(), 1u); // the root device
}

TEST_F(DeviceRemovalTest, DeviceHeldByTheApplicationOutlivesRemovalAndIsDeletedOnce)
{
    BuildFamily();
    sub13->AddRef(); // the application keeps the grandchild
    core->DeleteLocalDevice(top);
    // Three destructions: the extra reference keeps sub13 alive after the tree lets it go.
    EXPECT_EQ(destruction.destroyed.size(), 3u);
    // Even while alive, sub13 is no longer registered with the manager.
    EXPECT_EQ(Manager().FindLocalDevice(sub13->GetID()), nullptr);
    // Its family is gone: no dangling links.
    EXPECT_TRUE(sub13->GetParentDeviceID().IsNull());
    EXPECT_TRUE(sub13->GetTopDeviceID().IsNull());
    // A second deletion of a device no longer in the tree must not drop a reference again.
    core->DeleteLocalDevice(sub13);
    // A null device is accepted and does nothing.
    core->DeleteLocalDevice(nullptr);
    EXPECT_EQ(destruction.destroyed.size(), 3u);
    // The application's release is the last reference, so only now is sub13 destroyed, exactly
    // once.
    sub13->Release();
    EXPECT_EQ(destruction.destroyed.size(), 4u);
}

TEST_F(DeviceManagerTest, RootDeviceIdentityAndReset)
{
    const ZVNS::DeviceID rootId = core->GetRootDeviceID();
    CLocalDevice* root = Manager().FindLocalDevice(rootId);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(rootId.major, 1);
    EXPECT_EQ(rootId.minor, 1);
    EXPECT_EQ(rootId.subIndex, 0);
    // The root serial is RootSerial applied to the fake clock's start time converted from
    // milliseconds to microseconds.
    EXPECT_EQ(rootId.serial, CDeviceManager::RootSerial(ZTest::FakeClock::kDefaultStartMs * 1000));
    // Its "Mirror" output sets the has-outputs flag.
    EXPECT_EQ(root->GetFlags(), CDeviceManager::kRootFlags | kDeviceFlagHasOutputs);
    // The root gets its fixed kRootFlags and no options.
    EXPECT_EQ(root->GetOptions(), 0u);
    EXPECT_STREQ(root->GetName().GetText(), "VESK");
    EXPECT_EQ(core->GetRootDeviceInputHandler()->GetRootDevice(), root);

    core->SetApplicationName(ZVNS::UTF8String("Studio"));
    // The root's user name is the application name with "'s VESK" appended.
    EXPECT_STREQ(root->GetUserNameRef().GetText(), "Studio's VESK");

    // A reset rebuilds the root: same microsecond, same serial; devices are gone, nothing sent.
    ASSERT_NE(Create(9, 1), nullptr);
    link.SetConnected(true);
    link.TakeSent();
    core->ResetLocalDevices(true);
    EXPECT_EQ(Manager().GetDeviceCount(), 1u);
    EXPECT_EQ(core->GetRootDeviceID(), rootId);
    EXPECT_TRUE(link.TakeSent().empty());
    // One microsecond later the low quarter of the time changes, so the folded serial differs and
    // the rebuilt root gets a new ID.
    clock.AdvanceUs(1);
    core->ResetLocalDevices(true);
    EXPECT_NE(core->GetRootDeviceID(), rootId);

    // Passing false removes the root too: no devices, no objects in the trash can and a null root
    // ID.
    core->ResetLocalDevices(false);
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());
    EXPECT_EQ(Manager().GetDeviceCount(), 0u);
    EXPECT_EQ(core->GetTrashCan().GetCount(), 0u);
}

TEST(DeviceManagerRootSerial, FoldsTheFourQuartersIntoFourteenBits)
{
    struct Case {
        uint64_t t;
        uint32_t serial;
    };
    // RootSerial XORs the four 16-bit quarters and keeps the low 14 bits. For example, 0xFFFF
    // gives 0x3FFF, four quarters of 1 cancel to 0, and 0x8000^0x4000^0x2000^0x1000 = 0xF000,
    // which masks to 0x3000. 0x1234^0x5678^0x90AB^0xCDEF = 0x1908.
    const Case cases[] = {
        {0, 0},
        {0x0000000000001234ull, 0x1234},
        {0x000000000000FFFFull, 0x3FFF},
        {0x0001000100010001ull, 0},
        {0x0001000000000000ull, 1},
        {0x8000400020001000ull, (0x8000 ^ 0x4000 ^ 0x2000 ^ 0x1000) & 0x3FFF},
        {0xFFFFFFFFFFFFFFFFull, 0},
        {0x1234567890ABCDEFull, (0x1234 ^ 0x5678 ^ 0x90AB ^ 0xCDEF) & 0x3FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(CDeviceManager::RootSerial(c.t), c.serial);
        // Whatever the input, the result stays within 14 bits.
        EXPECT_LE(CDeviceManager::RootSerial(c.t), 0x3FFFu);
    }
}

TEST_F(DeviceManagerTest, DeviceHandlersAndDestructionWatchersHearOnce)
{
    CLocalDevice* device = Create(10, 1);
    ASSERT_NE(device, nullptr);
    // Records every device event code, in order, and outlives both devices so it can collect codes
    // from each.
    struct EventLog : ZVNS::IBaseLocalDevice_NotificationHandler {
        void OnDeviceEvent(CLocalDevice*, uint32_t code) override { codes.push_back(code); }
        std::vector<uint32_t> codes;
    } events;
    device->AddNotificationHandler(&events);
    {
        // Device events are raised with the core lock held, as the engine would raise them.
        CVESKCoreLock frame(*core);
        device->NotifyDeviceEvent(2);
    }
    EXPECT_EQ(events.codes, std::vector<uint32_t>{2});

    // A handler that deletes the device while it is told: the device lives until the fan-out
    // has ended, and the handlers after it are still called.
    struct Deleting : ZVNS::IBaseLocalDevice_NotificationHandler {
        // Deletes the very device that is reporting, from inside the fan-out.
        void OnDeviceEvent(CLocalDevice* d, uint32_t) override { d->GetCore()->DeleteLocalDevice(d); }
    } deleting;
    CLocalDevice* doomed = Create(10, 3);
    ASSERT_NE(doomed, nullptr);
    ZTest::ObjectDestructionLog doomedEnd;
    doomed->AddWatcher(&doomedEnd);
    // Order matters: the deleting handler runs first, so `events` is called after the deletion has
    // been asked for.
    doomed->AddNotificationHandler(&deleting);
    doomed->AddNotificationHandler(&events);
    {
        CVESKCoreLock frame(*core);
        doomed->NotifyDeviceEvent(9);
    }
    // `events` still receives 9 from the doomed device, after the 2 it already logged.
    EXPECT_EQ(events.codes, (std::vector<uint32_t>{2, 9}));
    // The doomed device is destroyed once, after the fan-out.
    EXPECT_EQ(doomedEnd.destroyed.size(), 1u);
    EXPECT_EQ(Manager().FindLocalDevice(ZVNS::DeviceID(1, 10, 3, 0)), nullptr);

    // A watcher that releases the dying object starts no second destruction.
    ZTest::ObjectDestructionLog releasing;
    // Drops a reference on an object whose destruction is already under way.
    releasing.onDestroyed = [](CVESKObject* o) { o->Release(); };
    ZTest::ObjectDestructionLog after;
    device->AddWatcher(&releasing);
    device->AddWatcher(&after);
    core->DeleteLocalDevice(device);
    EXPECT_EQ(releasing.destroyed.size(), 1u);
    // The watcher added after the releasing one is still told, and only once.
    EXPECT_EQ(after.destroyed.size(), 1u);
}

TEST_F(DeviceManagerTest, WatcherTakingAndDroppingAReferenceStartsNoSecondDestruction)
{
    CLocalDevice* device = Create(10, 2);
    ASSERT_NE(device, nullptr);
    ZTest::ObjectDestructionLog pair;
    // Takes a reference and drops it again inside the destruction notice. That brings the count
    // back to zero without destroying the object a second time.
    pair.onDestroyed = [](CVESKObject* o) {
        o->AddRef();
        o->Release();
    };
    device->AddWatcher(&pair);
    core->DeleteLocalDevice(device);
    EXPECT_EQ(pair.destroyed.size(), 1u);

    // Swept with the tree's reference still held; the watcher drops it.
    CLocalDevice* swept = Create(10, 4);
    ASSERT_NE(swept, nullptr);
    ZTest::ObjectDestructionLog releasing;
    releasing.onDestroyed = [](CVESKObject* o) { o->Release(); };
    swept->AddWatcher(&releasing);
    // Sweeping the trash can destroys the device while the tree still holds it. The watcher's
    // release of that reference must not destroy it again.
    core->GetTrashCan().DeleteAll();
    EXPECT_EQ(releasing.destroyed.size(), 1u);
}

TEST_F(DeviceManagerTest, RemoveAllReleasesEveryDeviceWithoutMessages)
{
    CLocalDevice* top = Create(11, 1);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(CreateSub(top, 1), nullptr);
    ZTest::ObjectDestructionLog destruction;
    top->AddWatcher(&destruction);
    link.SetConnected(true);
    link.TakeSent();
    {
        CVESKCoreLock frame(*core);
        // RemoveAll runs under the core lock and takes the root device with the others.
        Manager().RemoveAll();
    }
    EXPECT_EQ(Manager().GetDeviceCount(), 0u);
    // Only top is watched, and it dies exactly once.
    EXPECT_EQ(destruction.destroyed.size(), 1u);
    // Nothing is sent even though the link is connected.
    EXPECT_TRUE(link.TakeSent().empty());
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());
}

// ---- shutdown ------------------------------------------------------------------------------------

namespace {

using ZTest::WaitFor;

} // namespace

TEST(DeviceManagerShutdown, StopAndDestroyWithDevicesAliveFreeEachOnce)
{
    ZVG::CThreadManager threads;
    ZTest::FakeMessageLink link;
    link.SetConnected(true);
    // A core of its own, outside the fixture, so that Start, Stop and Destroy can be driven
    // directly.
    CVESKCore* core = new CVESKCore(3, &threads, kEngineSectionsMaker);
    core->SetMessageLink(&link);
    // Start creates the root device, so its ID is no longer null.
    ASSERT_TRUE(core->Start());
    ASSERT_FALSE(core->GetRootDeviceID().IsNull());

    ZTest::ObjectDestructionLog destruction;
    CLocalDevice* top = core->CreateLocalDevice(2, 1, 1, false, 0, ZVNS::UTF8String("a"));
    ASSERT_NE(top, nullptr);
    // Created with true, the sub-device carries kDeviceFlagOption.
    CLocalDevice* child = top->CreateSubDevice(1, true, 0, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->GetFlags() & kDeviceFlagOption, kDeviceFlagOption);
    CLocalDevice* held = core->CreateLocalDevice(2, 2, 1, false, 0, ZVNS::UTF8String("b"));
    ASSERT_NE(held, nullptr);
    held->AddRef(); // still held by the application when the core stops
    for (CLocalDevice* d : {top, child, held})
        d->AddWatcher(&destruction);

    core->Stop();
    // Stop frees all three devices, including the one the application still references.
    EXPECT_EQ(destruction.destroyed.size(), 3u);
    EXPECT_EQ(core->GetTrashCan().GetCount(), 0u);
    EXPECT_TRUE(core->GetRootDeviceID().IsNull());
    // WaitFor polls until every worker thread has ended.
    EXPECT_TRUE(WaitFor([&] { return threads.GetThreadNames().empty(); }));
    core->Destroy();
    // Destroy finds nothing left to free, so no device is destroyed twice.
    EXPECT_EQ(destruction.destroyed.size(), 3u);
}

TEST(DeviceManagerShutdown, DestroyWithoutStopDeletesDevicesLeftInTheTree)
{
    ZVG::CThreadManager threads;
    CVESKCore* core = new CVESKCore(3, &threads, kEngineSectionsMaker);
    // Without Start the root is built by hand, so devices can be created.
    core->ResetLocalDevices(true);
    ZTest::ObjectDestructionLog destruction;
    CLocalDevice* top = core->CreateLocalDevice(2, 1, 1, false, 0, ZVNS::UTF8String("a"));
    ASSERT_NE(top, nullptr);
    {
        CVESKCoreLock frame(*core);
        // The manager's CreateSubDevice does not attach the child; AddSubDevice puts it under top.
        CLocalDevice* child = core->GetDeviceManager()->CreateSubDevice(kKindBaseLocalDevice, top, 1, 0, 0, nullptr);
        ASSERT_NE(child, nullptr);
        top->AddSubDevice(child);
        child->AddWatcher(&destruction);
    }
    top->AddWatcher(&destruction);
    core->Destroy(); // the worker never ran: the devices go with the core's trash can
    // Destroying the core's trash can frees both the parent and the child, each once.
    EXPECT_EQ(destruction.destroyed.size(), 2u);
}

TEST_F(DeviceManagerTest, FramesForLocalDevicesArePostedBackToTheCore)
{
    CLocalDevice* device = Create(12, 1);
    ASSERT_NE(device, nullptr);
    // Signal words for both frames, with 0x1001 in the first word.
    const uint16_t words[5] = {0x1001, 0, 0, 0, 0};
    link.TakeSent();
    {
        CVESKCoreLock frame(*core);
        ZVG::CPacket toLocal;
        // Addressed to a device of this core, the frame is posted back into the core rather than
        // sent on the link.
        ASSERT_NE(toLocal.BuildSM_Signal(core->GetRootDeviceID(), device->GetID(), 0, words, "", ZVNS::Endpoint()),
                  nullptr);
        EXPECT_TRUE(core->SendFrame(toLocal));
        ZVG::CPacket toRemote;
        // Major 2 is not this core's major, so this frame goes out on the link.
        ASSERT_NE(toRemote.BuildSM_Signal(core->GetRootDeviceID(), ZVNS::DeviceID(2, 12, 1, 0), 0, words, "",
                                          ZVNS::Endpoint()),
                  nullptr);
        EXPECT_TRUE(core->SendFrame(toRemote));
    }
    EXPECT_EQ(link.GetPostedCount(), 1u);
    // One frame posted, for the local device, and one sent, for the remote one.
    EXPECT_EQ(link.TakeSent().size(), 1u);

    // Once removed, the device is no longer this core's.
    core->DeleteLocalDevice(device);
    {
        CVESKCoreLock frame(*core);
        ZVG::CPacket again;
        // The deleted device's old ID, with major 1, minor 12, serial 1 and sub-index 0.
        ASSERT_NE(again.BuildSM_Signal(core->GetRootDeviceID(), ZVNS::DeviceID(1, 12, 1, 0), 0, words, "",
                                       ZVNS::Endpoint()),
                  nullptr);
        EXPECT_TRUE(core->SendFrame(again));
    }
    // The posted count is unchanged, so frames for a deleted device are no longer posted back.
    EXPECT_EQ(link.GetPostedCount(), 1u);
}
