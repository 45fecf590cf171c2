// A link that goes away in the middle of any call family leaves the engine as it was before the
// application came: no object, reference, pending call or queued message stays behind, whether the
// application closes its side, stops answering the keep-alive requests, or its port goes away with
// half a call received.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LinkServerRig.h"
#include "engine/core/VESKCore.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/server/NotificationHandlerManager.h"
#include "protocol/runtime/TrashCan.h"

using namespace ZLinkTest;
using namespace ZRS;

namespace {

Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
uint32_t ReadU32(const Bytes& b) { return b.size() < 4 ? 0 : uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24)); }

Bytes NewDevice(uint32_t identity)
{
    return Join({U32(identity), U32(1), U32(9), U16(0x0100), U16(0), {0}, {0}, {'A', 'p', 'p', 0}});
}

enum class ELoss { kCloseFrame, kKeepAliveTimeout, kPortGone };

class LinkLossTest : public LinkServerRig, public ::testing::WithParamInterface<ELoss> {
protected:
    void SetUp() override
    {
        LinkServerRig::SetUp();
        ends = std::make_shared<int>(0);
        // The port going stops the engine, which then deletes what is left in it: with the worker
        // running, as in the service.
        if (GetParam() == ELoss::kPortGone) {
            ASSERT_TRUE(core->Start());
        }
        OpenLink(GetParam() == ELoss::kKeepAliveTimeout ? CStreamFraming::kOpenFlagKeepAlive : 0);
        objectsBefore = core->GetTrashCan().GetCount();
    }

    // The handle a creation call answers first; port creations add their index behind it.
    uint32_t Handle(const Bytes& call, size_t answerSize = 4)
    {
        const SReply r = CallOne(call);
        EXPECT_EQ(r.result, kZRResultOK);
        EXPECT_EQ(r.payload.size(), answerSize);
        const uint32_t handle = ReadU32(r.payload);
        EXPECT_NE(handle, 0u);
        return handle;
    }

    void LoseLink()
    {
        switch (GetParam()) {
        case ELoss::kCloseFrame:
            transport.Deliver(MakeFrame(CStreamFraming::kTypeCloseFromApp, {}));
            break;
        case ELoss::kKeepAliveTimeout:
            clock.AdvanceMs(CStreamFraming::kKeepAliveIdleMs + 1);
            server->OnPeriodic();
            clock.AdvanceMs(CStreamFraming::kKeepAliveTimeoutMs + 1);
            server->OnPeriodic();
            break;
        case ELoss::kPortGone:
            // Half a call has arrived when the port goes.
            const Bytes call = DataFrame(Message(0, 0x8621, NewDevice(0x77)));
            transport.Deliver(Bytes(call.begin(), call.begin() + long(call.size() / 2)));
            server->Close();
            break;
        }
        transport.TakeFrames();
        EXPECT_FALSE(server->IsLinkUp());
    }

    void ExpectNothingLeft()
    {
        EXPECT_EQ(server->GetReferences().GetHandleCount(), 0u);
        EXPECT_EQ(server->GetAsyncCallCount(), 0u);
        EXPECT_EQ(server->GetNotificationManager().GetSubscriptions(), 0u);
        for (uint32_t handle : held)
            EXPECT_EQ(server->GetNotificationManager().GetObjectSubscriptions(handle), 0u);
        EXPECT_EQ(server->GetQueue().GetCount(0) + server->GetQueue().GetCount(1), 0u);
        EXPECT_EQ(*ends, started);
        if (GetParam() == ELoss::kPortGone) {
            // The stopped engine holds nothing at all.
            EXPECT_EQ(core->GetTrashCan().GetCount(), 0u);
        } else {
            // The engine goes on with a new root device in place of the old one, and nothing else.
            EXPECT_EQ(core->GetTrashCan().GetCount(), objectsBefore);
            for (uint32_t handle : held) {
                ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(handle);
                EXPECT_EQ(item, nullptr) << "handle " << handle << " outlived the link";
                ZVG::CTrashCanItem::Release(item);
            }
        }
    }

    // The call families: each leaves objects, references, calls or messages for the link loss.
    void LocalDevices()
    {
        held.push_back(Handle(Message(0, 0x8621, NewDevice(0x100))));
        const uint32_t second = Handle(Message(0, 0x8621, NewDevice(0x200)));
        EXPECT_EQ(CallOne(Message(0, 0x8622, U32(second))).result, kZRResultOK);
        held.push_back(Handle(Message(0, 0x8621, NewDevice(0x300))));
    }
    void ServerLists()
    {
        const uint32_t index = Handle(Message(0, 0x86C0, U16(4)));
        EXPECT_EQ(CallOne(Message(0, 0x86C1, Join({U32(index), U16(2), {'a', 0, 'b', 0}}))).result, kZRResultOK);
        const uint32_t selector = Handle(Message(0, 0x86C8, U16(2)));
        EXPECT_EQ(CallOne(Message(0, 0x86C9, Join({U32(selector), U16(1), U16(5), {'x', 0}}))).result, kZRResultOK);
        held.insert(held.end(), {index, selector});
    }
    void References()
    {
        const uint32_t message = Handle(Message(0, 0x8693, U16(1)));
        EXPECT_EQ(CallOne(Message(message, 0x8400)).result, kZRResultOK);
        EXPECT_EQ(CallOne(Message(message, 0x8400)).result, kZRResultOK);
        held.push_back(message);
    }
    void AsyncCallsAndQueuedMessages()
    {
        for (uint32_t tag : {1u, 2u}) {
            EXPECT_NE(server->RegisterAsyncCall(StartPendingTask(ends), tag), 0u);
            ++started;
        }
        // One message in flight (never acknowledged) and two behind it.
        EXPECT_TRUE(PostNotification(0x4600, 13));
        EXPECT_TRUE(PostNotification(0x4602, 11));
        EXPECT_TRUE(PostNotification(0x4631, 4, true));
        TakeMessages();
        EXPECT_EQ(server->GetQueue().GetCount(0) + server->GetQueue().GetCount(1), 2u);
    }

    // A device with an input carrying parameters on server-side lists, an output with a controller
    // and a pipe, each subscribed to its notifications.
    void PortsParametersAndControllers()
    {
        const uint32_t device = Handle(Message(0, 0x8621, NewDevice(0x500)));
        const Bytes classId(10, 0x11);
        const uint32_t input = Handle(Message(device, 0x8840, Join({U32(0), U32(1), classId, {'I', 0}})), 6);
        const uint32_t output = Handle(Message(device, 0x8830, Join({U32(0), U32(2), classId, {'O', 0}})), 6);
        const uint32_t pipe = Handle(Message(device, 0x8850, Join({U32(3), {0}})), 6);
        const SReply both = CallOne(Message(
            device, 0x8839, Join({U32(0), U32(4), U32(5), classId, U16(1), U16(2), U16(3), U16(4), {'C', 0}})));
        EXPECT_EQ(both.result, kZRResultOK);
        ASSERT_EQ(both.payload.size(), 10u);
        const uint32_t controller = ReadU32(Bytes(both.payload.begin() + 4, both.payload.end()));
        const uint32_t list = Handle(Message(0, 0x86C0, U16(2)));
        const uint32_t items = Handle(Message(0, 0x86C8, U16(2)));
        const uint32_t value = Handle(Message(
            input, 0x8C40, Join({U32(list), U32(6), U16(1), U16(0), U16(0), U16(0), U16(0), U16(9), {'V', 0, 0, 0, 0}})));
        const uint32_t selector =
            Handle(Message(input, 0x8C41, Join({U32(0), U32(items), U32(7), U16(2), U16(0), U16(0), U16(0), {'S', 0}})));
        const uint32_t ownController =
            Handle(Message(output, 0x8D70, Join({U32(8), U16(1), U16(2), U16(3), U16(4), {'K', 0}})));
        for (const auto& [handle, id] : {std::pair{device, 0x8810}, {input, 0x8C00}, {input, 0x8C03}, {output, 0x8D00},
                                         {output, 0x8D02}, {pipe, 0x8E00}})
            EXPECT_EQ(CallOne(Message(handle, uint16_t(id), U32(0xFFFFFFFF))).result, kZRResultOK);
        EXPECT_EQ(CallOne(Message(0, 0x8603, U32(0x1F))).result, kZRResultOK);
        held.insert(held.end(), {device, input, output, pipe, controller, list, items, value, selector, ownController});
    }

    struct SFamily {
        const char* name;
        void (LinkLossTest::*run)();
    };
    static constexpr SFamily kFamilies[] = {
        {"local devices", &LinkLossTest::LocalDevices},
        {"server lists", &LinkLossTest::ServerLists},
        {"references", &LinkLossTest::References},
        {"asynchronous calls and queued messages", &LinkLossTest::AsyncCallsAndQueuedMessages},
        {"ports, parameters, controllers and subscriptions", &LinkLossTest::PortsParametersAndControllers},
    };

    std::shared_ptr<int> ends;
    int started = 0;
    uint32_t objectsBefore = 0;
    std::vector<uint32_t> held;
};

TEST_P(LinkLossTest, EveryCallFamilyLeavesNothingBehind)
{
    for (const SFamily& family : kFamilies) {
        SCOPED_TRACE(family.name);
        (this->*family.run)();
    }
    LoseLink();
    ExpectNothingLeft();
    if (GetParam() != ELoss::kPortGone) {
        // A new open finds an empty link: the old handles are refused, new calls work.
        OpenLink();
        for (uint32_t handle : held)
            EXPECT_EQ(CallOne(Message(handle, 0x8402)).result, kZRResultNoSuchObject);
        EXPECT_EQ(CallOne(Message(0, 0x86C2, U32(held.empty() ? 0 : held.back()))).result, kZRResultNoSuchObject);
        EXPECT_NE(Handle(Message(0, 0x8621, NewDevice(0x400))), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LinkLossTest,
                         ::testing::Values(ELoss::kCloseFrame, ELoss::kKeepAliveTimeout, ELoss::kPortGone),
                         [](const ::testing::TestParamInfo<ELoss>& info) {
                             switch (info.param) {
                             case ELoss::kCloseFrame:
                                 return std::string("CloseFrame");
                             case ELoss::kKeepAliveTimeout:
                                 return std::string("KeepAliveTimeout");
                             default:
                                 return std::string("PortGone");
                             }
                         });

} // namespace
