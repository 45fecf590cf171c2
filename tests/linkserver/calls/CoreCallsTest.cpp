// The calls on the engine instance (group 0x0600) through a link, against a real engine core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LinkServerRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Text(const char* s)
{
    Bytes b(s, s + std::strlen(s));
    b.push_back(0);
    return b;
}
uint32_t ReadU32(const Bytes& b, size_t at = 0)
{
    return b.size() < at + 4 ? 0 : uint32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24));
}

const Bytes kDevice = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}; // {1, 2, 3, 0}
const Bytes kEndpoint = Join({kDevice, U16(4)});

// identity, identity policy, user value, type, minor, options byte, option flag, name
Bytes CreatePayload(uint32_t identity, uint16_t type, uint32_t userValue = 77, const char* name = "Synth")
{
    return Join({U32(identity), U32(1), U32(userValue), U16(type), U16(9), {0}, {0}, Text(name)});
}

class CoreCallsTest : public LinkServerRig {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
    }

    uint32_t CreateDevice(uint32_t identity, uint16_t type = 0x0100)
    {
        SReply r = CallOne(Message(0, 0x8621, CreatePayload(identity, type)));
        EXPECT_EQ(r.result, kZRResultOK);
        return ReadU32(r.payload);
    }
    uint16_t DeleteDevice(uint32_t handle) { return CallOne(Message(0, 0x8622, U32(handle))).result; }
    uint32_t ObjectCount() { return core->GetTrashCan().GetCount(); }
};

// Every function of the group with a good call, and each one a byte short (or, for the calls with
// texts, with a text that runs past the payload): the short call changes nothing.
TEST_F(CoreCallsTest, EveryFunctionAnswersAndChecksItsLength)
{
    struct Case {
        uint16_t id;
        Bytes payload;
        uint16_t result;     // of the good call
        size_t replyLength;  // payload bytes of its reply
    };
    const Case cases[] = {
        {0x8601, Text("App"), kZRResultOK, 0},
        {0x8602, {5}, kZRResultOK, 0},
        {0x8610, {}, kZRResultOK, 8},
        {0x8611, {}, kZRResultOK, 1},
        {0x8620, {}, kZRResultOK, 0},
        {0x8621, CreatePayload(0x100, 0x0100), kZRResultOK, 4},
        {0x8631, {}, kZRResultOK, 0},
        {0x8632, {}, kZRResultOK, 1},
        {0x8638, U32(0x0F), kZRResultOK, 0},
        {0x8639, {}, kZRResultOK, 4},
        // Without a network manager nothing goes out: the engine's own 1 passes through.
        {0x8660, {}, 1, 0},
        {0x8661, {}, 1, 0},
        {0x8662, kDevice, 1, 0},
        {0x8663, kDevice, 1, 0},
        {0x8664, Join({kDevice, U16(2)}), 1, 0},
        {0x8665, Join({kDevice, U16(2)}), 1, 0},
        {0x8670, Join({kDevice, U16(1), U16(2), U16(3), Text("T"), Text("C")}), 1, 0},
        {0x8681, Join({kDevice, U16(0x1001), U16(1), U16(2), U16(3), U16(4), kEndpoint, Text("s")}), 1, 0},
        {0x8682, Join({U16(0x2001), U16(1), U16(2), U16(3), U16(4), kEndpoint, Text("s")}), 1, 0},
        {0x86B2, {}, kZRResultOK, 0},
        {0x86B3, {}, kZRResultOK, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        SReply good = CallOne(Message(0, c.id, c.payload));
        EXPECT_EQ(good.id, c.id);
        EXPECT_EQ(good.result, c.result);
        EXPECT_EQ(good.payload.size(), c.replyLength);

        SReply bad = CallOne(Message(0, c.id, WrongLengthPayload(c.payload)));
        EXPECT_EQ(bad.result, kZRResultBadLength);
        EXPECT_TRUE(bad.payload.empty());
    }
    EXPECT_EQ(CallOne(Message(0, 0x86FF)).result, kZRResultNoSuchFunction);
    // The good 0x8621 made one device, the short one none.
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 1u);
}

TEST_F(CoreCallsTest, ValuesComeBackAsTheEngineHasThem)
{
    SReply v = CallOne(Message(0, 0x8600));
    ASSERT_GE(v.payload.size(), 5u);
    uint16_t own = 0, manager = 0;
    core->GetProtocolVersions(own, manager);
    EXPECT_EQ(v.payload[0] | (v.payload[1] << 8), own);
    EXPECT_EQ(v.payload[2] | (v.payload[3] << 8), 0); // no network manager yet
    const ZVNS::UTF8String text = core->GetVersionText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.payload.data() + 4)), std::string(text.GetText()));
    EXPECT_EQ(v.payload.back(), 0);

    CallOne(Message(0, 0x8601, Text("Sequencer")));
    EXPECT_NE(std::string(core->GetApplicationNameText().GetText()).find("Sequencer"), std::string::npos);

    CallOne(Message(0, 0x8638, U32(0x80000005)));
    EXPECT_EQ(core->GetGroups(), 0x80000005u);
    EXPECT_EQ(ReadU32(CallOne(Message(0, 0x8639)).payload), 0x80000005u);

    SReply clock = CallOne(Message(0, 0x8610));
    ASSERT_EQ(clock.payload.size(), 8u);
    uint64_t us = 0;
    for (int i = 7; i >= 0; --i)
        us = (us << 8) | clock.payload[size_t(i)];
    EXPECT_LE(us, core->GetGlobalClockTime());

    EXPECT_EQ(CallOne(Message(0, 0x8632)).payload, Bytes{0});
    EXPECT_EQ(CallOne(Message(0, 0x86B3)).payload, (Bytes{0, 0}));
    // A text that is not ended inside the payload.
    EXPECT_EQ(CallOne(Message(0, 0x8601, {'a', 'b'})).result, kZRResultBadLength);
}

TEST_F(CoreCallsTest, CreateLocalDeviceChecksIdentityAndType)
{
    const uint32_t before = ObjectCount();
    struct Case {
        const char* name;
        uint32_t identity;
        uint16_t type;
        uint16_t result;
    };
    const Case refused[] = {
        {"identity 0", 0, 0x0100, kZRResultBadIdentity},
        {"identity 0xFFFFFFFF", 0xFFFFFFFF, 0x0100, kZRResultBadIdentity},
        {"virtual MIDI link type", 0x200, 0x0106, kZRResultDeviceNotCreated},
        {"below the local-device types", 0x200, 0x00FF, kZRResultDeviceNotCreated},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        SReply r = CallOne(Message(0, 0x8621, CreatePayload(c.identity, c.type)));
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.payload.empty());
    }
    EXPECT_EQ(ObjectCount(), before);

    for (uint16_t type = 0x0100; type <= 0x0105; ++type) {
        SCOPED_TRACE(type);
        const uint32_t handle = CreateDevice(0x300 + type, type);
        ASSERT_NE(handle, 0u);
        ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(handle);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetKind(), type);
        ZVG::CTrashCanItem::Release(item);
        EXPECT_EQ(server->GetReferences().UserValueOf(handle), 77u);
    }
}

// The application's references are kept per link: it can delete only what it holds, once, and
// whatever it still holds goes with the link.
TEST_F(CoreCallsTest, DeleteOnlyWhatTheApplicationHolds)
{
    const uint32_t before = ObjectCount();
    const uint32_t device = CreateDevice(0x400);
    ASSERT_NE(device, 0u);

    // The root device exists in the engine but was never given to the application.
    const ZVNS::DeviceID root = core->GetRootDeviceID();
    CLocalDevice* rootDevice = core->GetDeviceManager()->FindLocalDevice(root);
    ASSERT_NE(rootDevice, nullptr);
    const int32_t rootRefs = rootDevice->GetRefCount();
    EXPECT_EQ(DeleteDevice(rootDevice->GetHandle()), kZRResultNoSuchObject);
    EXPECT_EQ(rootDevice->GetRefCount(), rootRefs);
    EXPECT_EQ(core->GetDeviceManager()->FindLocalDevice(root), rootDevice);

    EXPECT_EQ(DeleteDevice(0x7FFFFFF0), kZRResultNoSuchObject);
    EXPECT_EQ(DeleteDevice(device), kZRResultOK);
    EXPECT_EQ(ObjectCount(), before);
    // A second delete of the same handle is refused and touches nothing.
    EXPECT_EQ(DeleteDevice(device), kZRResultNoSuchObject);
    EXPECT_EQ(ObjectCount(), before);
}

TEST_F(CoreCallsTest, DeleteRefusesAnObjectThatIsNoLocalDevice)
{
    const uint32_t device = CreateDevice(0x500);
    ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(device);
    ASSERT_NE(item, nullptr);
    Input* input = nullptr;
    {
        CVESKCoreLock lock(*core);
        input = Input::Create(dynamic_cast<CLocalDevice*>(item), ZVNS::UTF8String("in"), 0, ZVNS::SectionID());
    }
    ZVG::CTrashCanItem::Release(item);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(DeleteDevice(input->GetHandle()), kZRResultNoSuchObject);
    item = core->GetTrashCan().Lookup(device);
    EXPECT_NE(item, nullptr);
    ZVG::CTrashCanItem::Release(item);
}

TEST_F(CoreCallsTest, DataTransferMessagesAreTheApplicationsUntilItGivesThemBack)
{
    const uint32_t before = ObjectCount();
    SReply r = CallOne(Message(0, 0x8693, U16(0x0102)));
    EXPECT_EQ(r.result, kZRResultOK);
    const uint32_t handle = ReadU32(r.payload);
    ASSERT_NE(handle, 0u);
    ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(handle);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetKind(), 0x8203);
    ZVG::CTrashCanItem::Release(item);
    EXPECT_EQ(CallOne(Message(0, 0x8693, {1})).result, kZRResultBadLength);
    // The generic release gives it back and it goes; a second release is refused.
    EXPECT_EQ(CallOne(Message(handle, 0x8401)).result, kZRResultOK);
    EXPECT_EQ(ObjectCount(), before);
    EXPECT_EQ(CallOne(Message(handle, 0x8401)).result, kZRResultNoSuchObject);
}

TEST_F(CoreCallsTest, LinkLossGivesBackEveryReference)
{
    const uint32_t before = ObjectCount();
    const uint32_t first = CreateDevice(0x600);
    const uint32_t second = CreateDevice(0x601, 0x0102);
    EXPECT_NE(ReadU32(CallOne(Message(0, 0x8693, U16(0))).payload), 0u);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 3u);

    // The application closes its side: its devices leave and nothing of them stays alive.
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_FALSE(server->IsLinkUp());
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
    EXPECT_EQ(core->GetTrashCan().Lookup(first), nullptr);
    EXPECT_EQ(core->GetTrashCan().Lookup(second), nullptr);
    EXPECT_EQ(ObjectCount(), before);
}

} // namespace

namespace {

// One program cannot make its engine keep local devices without bound: once the engine holds the
// bound (its root included), a new device and a new sub-device are answered "could not be
// created" without a handle, and a device given back makes room for one more.
TEST_F(CoreCallsTest, LocalDevicesAreBoundedPerProgram)
{
    CDeviceManager& devices = *core->GetDeviceManager();
    std::vector<uint32_t> made;
    for (uint32_t identity = 0x1000; devices.GetDeviceCount() < CVESKLinkServer::kMaxLocalDevices; ++identity) {
        const uint32_t handle = CreateDevice(identity);
        ASSERT_NE(handle, 0u) << made.size();
        made.push_back(handle);
    }
    const SReply refused = CallOne(Message(0, 0x8621, CreatePayload(0x7000, 0x0100)));
    EXPECT_EQ(refused.result, kZRResultDeviceNotCreated);
    EXPECT_TRUE(refused.payload.empty());
    const Bytes subDevice = Join({U32(0), U32(5), U16(0x0100), U16(1), {0}, Text("Part")});
    EXPECT_EQ(CallOne(Message(made.front(), 0x8800, subDevice)).result, kZRResultDeviceNotCreated);
    EXPECT_EQ(devices.GetDeviceCount(), CVESKLinkServer::kMaxLocalDevices);

    EXPECT_EQ(DeleteDevice(made.back()), kZRResultOK);
    EXPECT_NE(CreateDevice(0x7001), 0u);
}

} // namespace
