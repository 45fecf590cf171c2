// The engine session that an application link opens and ends, and the order in which a closing
// server gives back what the application held.
#include <gtest/gtest.h>

#include <cstring>

#include "LinkServerRig.h"
#include "engine/core/VESKCore.h"
#include "linkserver/framing/LinkResultCodes.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A top-level local device: identity, identity policy, user value, type, minor, options, flag, name.
Bytes NewDevice(uint32_t identity) { return Join({U32(identity), U32(1), U32(5), U16(0x0100), U16(0), {0}, {0}, {'D', 0}}); }

using LinkSessionTest = LinkServerRig;

TEST_F(LinkSessionTest, OpeningTheLinkStartsTheEnginesSessionAndClosingItEndsIt)
{
    EXPECT_EQ(core->GetConnectionState(), kConnectionIdle);
    OpenLink();
    // No message link is attached here, so the session stays in the making (the worker retries).
    EXPECT_EQ(core->GetConnectionState(), kConnectionConnecting);
    transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
    EXPECT_EQ(core->GetConnectionState(), kConnectionIdle);
    // A new open starts it again.
    OpenLink();
    EXPECT_EQ(core->GetConnectionState(), kConnectionConnecting);
}

TEST_F(LinkSessionTest, ClosingWithTheEngineRunningGivesBackTheApplicationsObjectsFirst)
{
    // With the worker running, stopping the engine deletes every object left in it: the
    // application's references must be given back before that, not after.
    ASSERT_TRUE(core->Start());
    OpenLink();
    const SReply created = CallOne(Message(0, 0x8621, NewDevice(0x1234)));
    ASSERT_EQ(created.result, kZRResultOK);
    ASSERT_EQ(created.payload.size(), 4u);
    const SReply message = CallOne(Message(0, 0x8693, U16(3)));
    ASSERT_EQ(message.result, kZRResultOK);
    ASSERT_EQ(server->GetReferences().GetHandleCount(), 2u);
    server->Close();
    EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
    EXPECT_FALSE(core->IsThreadRunning());
}

} // namespace
