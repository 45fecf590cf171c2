// The subscription calls of local devices, inputs, outputs and pipes: each keeps its own bits in
// the object's subscription word, clears them with mask 0, and names only objects of its kind.
#include <gtest/gtest.h>

#include "LocalObjectsRig.h"
#include "linkserver/server/NotificationHandlerManager.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

using PortSubscriptionCallsTest = LocalObjectsRig;

TEST_F(PortSubscriptionCallsTest, EachSubscriptionKeepsItsBitsOnItsOwnKindOfObject)
{
    enum EObject { kDevice, kInput, kOutput, kPipe };
    const struct {
        uint16_t id;
        EObject object;
        uint32_t kept;
    } cases[] = {
        {0x8810, kDevice, 0x01},       {0x8811, kDevice, 0x10},     {0x8812, kDevice, 0x20},
        {0x8813, kDevice, 0x40},       {0x8814, kDevice, 0x80},     {0x8C00, kInput, 0x3F1},
        {0x8C01, kInput, 0x3F000},     {0x8C02, kInput, 0x100000},  {0x8C03, kInput, 0x1000000},
        {0x8D00, kOutput, 0x1FF},      {0x8D01, kOutput, 0x1000},   {0x8D02, kOutput, 0x10000},
        {0x8E00, kPipe, 0xFFF},
    };
    const uint32_t handles[] = {device, input, output, pipe};
    const CNotificationHandlerManager& manager = server->GetNotificationManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const uint32_t handle = handles[c.object];
        const uint32_t before = manager.GetObjectSubscriptions(handle);
        EXPECT_EQ(CallOne(Message(handle, c.id, U32(0xFFFFFFFF))).result, kZRResultOK);
        EXPECT_EQ(manager.GetObjectSubscriptions(handle), before | c.kept);
        EXPECT_EQ(CallOne(Message(handle, c.id, U32(0))).result, kZRResultOK);
        EXPECT_EQ(manager.GetObjectSubscriptions(handle) & c.kept, 0u);
        // Another kind of object, and a mask one byte short.
        const uint32_t other = handles[(c.object + 1) % 4];
        EXPECT_EQ(CallOne(Message(other, c.id, U32(1))).result, kZRResultNoSuchObject);
        EXPECT_EQ(CallOne(Message(handle, c.id, {1, 0, 0})).result, kZRResultBadLength);
    }
}

} // namespace
