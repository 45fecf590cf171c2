#pragma once
// A link server on a real engine core (its worker not running) over the in-memory transport, with
// a recording link owner, driven on the fake clock.
#include <gtest/gtest.h>

#include <memory>

#include "LinkServerTestSupport.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "linkserver/server/VESKLinkServer.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/tasks/Task.h"
#include "protocol/tasks/TaskManager.h"
#include "support/FakeClock.h"

namespace ZLinkTest {

class RecordingOwner : public ZRS::ILinkOwner {
public:
    void OnDeferredCall(uint8_t value) override { deferred.push_back(value); }
    void SetLinkValue(const uint8_t* value6, uint8_t* result) override
    {
        setValue.assign(value6, value6 + 6);
        *result = setResult;
    }
    void GetLinkValue(uint8_t* value6) override
    {
        for (int i = 0; i < 6; ++i)
            value6[i] = uint8_t(0xA0 + i);
    }
    void EnablePassthru(bool enable) override { enables.push_back(enable); }
    void SendPassthru(const uint8_t* bytes, uint32_t length) override { passthru.emplace_back(bytes, bytes + length); }
    void SetPassthruHandler(ZVG::IEthernetPassthruHandler* handler) override { passthruHandler = handler; }
    void SetEnterBootLoaderHandler(ZVG::IVNMEnterBootLoaderHandler* handler) override { bootHandler = handler; }

    std::vector<uint8_t> deferred;
    Bytes setValue;
    uint8_t setResult = 0;
    std::vector<bool> enables;
    std::vector<Bytes> passthru;
    ZVG::IEthernetPassthruHandler* passthruHandler = nullptr;
    ZVG::IVNMEnterBootLoaderHandler* bootHandler = nullptr;
};

// A request that never gets an answer; its ends are counted outside it (the manager deletes it,
// perhaps only when the core goes).
class PendingTask : public ZVG::CBaseTask {
public:
    explicit PendingTask(std::shared_ptr<int> ends) : CBaseTask(0x1234, "pending"), m_ends(std::move(ends)) {}
    void Send() override {}
    void OnEnd(bool) override
    {
        ++*m_ends;
        MarkFinished();
    }

private:
    std::shared_ptr<int> m_ends;
};

// A reply as the program reads it.
struct SReply {
    uint32_t handle = 0;
    uint16_t id = 0;
    uint16_t result = 0;
    Bytes payload;
};

// A payload one byte short of a call's fixed part; for a call without payload, one byte too many.
inline Bytes WrongLengthPayload(const Bytes& payload)
{
    Bytes wrong = payload;
    if (wrong.empty())
        wrong.push_back(0);
    else
        wrong.pop_back();
    return wrong;
}

inline SReply ParseMessage(const Bytes& m)
{
    SReply r;
    if (m.size() < 8)
        return r;
    r.handle = uint32_t(m[0] | (m[1] << 8) | (m[2] << 16) | (uint32_t(m[3]) << 24));
    r.id = uint16_t(m[4] | (m[5] << 8));
    r.result = uint16_t(m[6] | (m[7] << 8));
    r.payload.assign(m.begin() + 8, m.end());
    return r;
}

class LinkServerRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = new CVESKCore(3, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
        server = std::make_unique<ZRS::CVESKLinkServer>();
        ASSERT_TRUE(server->Open(WithOwner() ? &owner : nullptr, core, transport.Get()));
        ASSERT_TRUE(server->Start());
    }
    void TearDown() override
    {
        server->Close();
        server.reset();
        core->Destroy();
    }
    virtual bool WithOwner() const { return true; }

    void OpenLink(uint8_t flags = 0, uint16_t largestPayload = 1528)
    {
        transport.Deliver(OpenRequest(1533, largestPayload, flags));
        ASSERT_EQ(transport.TakeFrames(), (std::vector<SFrame>{{ZRS::CStreamFraming::kTypeOpenAnswer, {0}}}));
        ASSERT_TRUE(server->IsLinkUp());
    }

    // Sends one call; the data frames the server sent in answer, as messages.
    std::vector<SReply> Call(const Bytes& message)
    {
        transport.Deliver(DataFrame(message));
        return TakeMessages();
    }
    // The one reply of a call (fails the test when there is not exactly one data frame).
    SReply CallOne(const Bytes& message)
    {
        std::vector<SReply> replies = Call(message);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? SReply{} : replies[0];
    }
    std::vector<SReply> TakeMessages()
    {
        std::vector<SReply> messages;
        for (const SFrame& f : transport.TakeFrames()) {
            EXPECT_EQ(f.type, ZRS::CStreamFraming::kTypeData);
            messages.push_back(ParseMessage(f.payload));
        }
        EXPECT_EQ(transport.badBytes, 0u);
        return messages;
    }

    // Every message the queue gives out, acknowledging each (the acknowledgement's own reply is
    // left out).
    std::vector<SReply> Drain()
    {
        std::vector<SReply> messages = TakeMessages();
        for (;;) {
            std::vector<SReply> out = Call(Message(0, kAcknowledgeCall));
            if (out.size() <= 1)
                break;
            messages.insert(messages.end(), out.begin(), out.end() - 1);
        }
        return messages;
    }
    static constexpr uint16_t kAcknowledgeCall = 0x8201;

    // A notification of the given id with a payload of n bytes, posted as a server message.
    bool PostNotification(uint16_t id, uint32_t n = 0, bool result = false)
    {
        ZRS::COutgoingZRMessage* m = ZRS::COutgoingZRMessage::Create(ZRS::kZRHeaderSize + n);
        if (!m)
            return false;
        m->WriteHeader(0, id, 0);
        for (uint32_t i = 0; i < n; ++i)
            m->WriteU8(uint8_t(i));
        if (result)
            return server->PostContext(new ZRS::CARHContext(m));
        return server->PostContext(new ZRS::CNHContext(m));
    }

    ZVG::CRequestHandle StartPendingTask(const std::shared_ptr<int>& ends)
    {
        auto* task = new PendingTask(ends);
        ZVG::CTaskManager::StartTask(nullptr, &core->GetTaskManager(), task, ZVNS::DeviceID(), nullptr, 0, 0, nullptr);
        return task;
    }

    ZTest::FakeClock clock;
    ZVG::CThreadManager threads;
    CVESKCore* core = nullptr;
    MemoryTransport transport;
    RecordingOwner owner;
    std::unique_ptr<ZRS::CVESKLinkServer> server;
};

} // namespace ZLinkTest
