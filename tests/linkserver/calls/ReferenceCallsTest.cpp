// The application's references on engine objects (group 0x0400).
#include <gtest/gtest.h>

#include "LinkServerRig.h"
#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

// Reads a little-endian word and gives 0 when fewer than four bytes came back, so a refused 0x8402
// reads as a count of 0. Byte 3 is widened before its shift by 24 so that the shift is never done
// on a plain int.
uint32_t ReadU32(const Bytes& b) { return b.size() < 4 ? 0 : uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24)); }

class ReferenceCallsTest : public LinkServerRig {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
        // Taken before the device exists, so that LastReleaseByTheApplicationDeletesTheObject can
        // check that the trash can is back to this count once the device is gone.
        before = core->GetTrashCan().GetCount();
        CVESKCoreLock lock(*core);
        device = RemoteDevice::Create(core);
        ASSERT_NE(device, nullptr);
        // The application received it (as a search result gives it): one reference is its own.
        device->AddRef();
        // Puts the application's reference into the server's table, so CountOf(handle) starts at 1
        // and a 0x8401 has something to give back.
        ASSERT_TRUE(server->GetReferences().Record(device));
        handle = device->GetHandle();
    }
    void TearDown() override
    {
        {
            CVESKCoreLock lock(*core);
            ZVG::CTrashCanItem::Release(device); // the engine's reference of the set-up
        }
        LinkServerRig::TearDown();
    }
    // Only the result code matters here: 0x8400 adds a reference and 0x8401 gives one back.
    uint16_t Ref(uint16_t id, uint32_t h) { return CallOne(Message(h, id)).result; }
    // The count read by 0x8402 includes the reference held by that call's own lookup.
    uint32_t Count(uint32_t h) { return ReadU32(CallOne(Message(h, 0x8402)).payload); }

    uint32_t before = 0;
    RemoteDevice* device = nullptr;
    uint32_t handle = 0;
};

TEST_F(ReferenceCallsTest, AddReadAndGiveBack)
{
    // Engine, application, and the call's own.
    EXPECT_EQ(Count(handle), 3u);
    EXPECT_EQ(Ref(0x8400, handle), kZRResultOK);
    // Trace: 3 at the start, plus one from 0x8400, gives 4. The server's table now holds 2 for the
    // handle: the set-up's record and this add.
    EXPECT_EQ(Count(handle), 4u);
    EXPECT_EQ(server->GetReferences().CountOf(handle), 2u);
    EXPECT_EQ(Ref(0x8401, handle), kZRResultOK);
    EXPECT_EQ(Ref(0x8401, handle), kZRResultOK);
    // 4 less two releases is 2: the engine's reference and the reading call's own. The table entry
    // for the handle is now used up.
    EXPECT_EQ(Count(handle), 2u);
    // Nothing more is the application's: a further release is refused and the engine's own
    // reference stays.
    EXPECT_EQ(Ref(0x8401, handle), kZRResultNoSuchObject);
    // Read outside any call, so only the engine's reference is counted.
    EXPECT_EQ(device->GetRefCount(), 1);
}

TEST_F(ReferenceCallsTest, LastReleaseByTheApplicationDeletesTheObject)
{
    // The engine lets go first; the application's reference is then the last.
    {
        CVESKCoreLock lock(*core);
        // From here the device holds only the application's reference, so the next 0x8401 drops
        // the count to 0.
        ZVG::CTrashCanItem::Release(device);
    }
    EXPECT_EQ(Ref(0x8401, handle), kZRResultOK);
    EXPECT_EQ(core->GetTrashCan().Lookup(handle), nullptr);
    EXPECT_EQ(core->GetTrashCan().GetCount(), before);
    // The table has no entry for the handle any more, so the release is refused.
    EXPECT_EQ(Ref(0x8401, handle), kZRResultNoSuchObject);
}

TEST_F(ReferenceCallsTest, ObjectsWithoutBit15AndBadCallsAreRefused)
{
    CLocalDevice* root = core->GetDeviceManager()->FindLocalDevice(core->GetRootDeviceID());
    ASSERT_NE(root, nullptr);
    const int32_t rootRefs = root->GetRefCount();
    struct Case {
        const char* name;
        Bytes message;
        uint16_t result;
    };
    const Case cases[] = {
        {"local device has no bit 15", Message(root->GetHandle(), 0x8401), kZRResultNoSuchObject},
        {"local device, add", Message(root->GetHandle(), 0x8400), kZRResultNoSuchObject},
        {"unknown handle", Message(0x7FFFFFF3, 0x8402), kZRResultNoSuchObject},
        {"handle 0", Message(0, 0x8402), kZRResultNoSuchObject},
        {"with a payload", Message(handle, 0x8401, {0}), kZRResultBadLength},
        {"no such function", Message(handle, 0x8403), kZRResultNoSuchFunction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallOne(c.message).result, c.result);
    }
    // The refused calls took no reference on the root device and left none behind.
    EXPECT_EQ(root->GetRefCount(), rootRefs);
    // Still only the set-up's record: none of the refused calls added to the table or took from
    // it.
    EXPECT_EQ(server->GetReferences().CountOf(handle), 1u);
}

TEST_F(ReferenceCallsTest, ReferencesAddedAreGivenBackWithTheLink)
{
    EXPECT_EQ(Ref(0x8400, handle), kZRResultOK);
    EXPECT_EQ(Ref(0x8400, handle), kZRResultOK);
    // Trace: engine 1, plus the set-up's record 1, plus two adds makes 4. Closing gives back the
    // three the application held, which leaves 1.
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_EQ(device->GetRefCount(), 1);
}

} // namespace
