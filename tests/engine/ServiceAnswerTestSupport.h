#pragma once
// Two connected engines on the fake network manager: engine 0 asks, engine 1 answers. Requests are
// built with the protocol's message builders and sent from engine 0's root device; what each
// engine sent is read back from its link and parsed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/local/Input.h"
#include "engine/local/Output.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"

namespace ZTest {

// A received frame, parsed, with its messages.
inline std::unique_ptr<ZVG::CPacket> ParseFrame(const FakeMessageLink::Bytes& bytes)
{
    ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (!buffer)
        return nullptr;
    std::copy(bytes.begin(), bytes.end(), buffer->GetData());
    auto frame = std::make_unique<ZVG::CPacket>();
    if (!frame->ParseHeader(buffer) || !frame->ParseMessages())
        return nullptr;
    return frame;
}

template <class M>
M* FirstMessage(const ZVG::CPacket& frame)
{
    for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
        if (auto* typed = dynamic_cast<M*>(m))
            return typed;
    return nullptr;
}

class ServiceAnswerTest : public ::testing::Test {
protected:
    explicit ServiceAnswerTest(EngineNetworkRig::CoreFactory factory = nullptr) : rig(2, factory) {}

    void SetUp() override
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        ASSERT_NE(Asker(), nullptr);
        ASSERT_NE(Answerer(), nullptr);
        for (size_t i = 0; i < rig.size(); ++i)
            rig[i].link->TakeSent();
    }

    CVESKCore& Core(size_t i) { return *rig[i].core; }
    CLocalDevice* Asker() { return rig.Root(0); }
    CLocalDevice* Answerer() { return rig.Root(1); }

    // Sends the frame from engine 0 and lets the engines settle.
    void SendFromAsker(ZVG::CPacket& frame)
    {
        {
            CVESKCoreLock lock(Core(0));
            ASSERT_TRUE(Core(0).SendFrame(frame));
        }
        rig.Pump();
    }

    // Every frame an engine sent since the last call, parsed.
    std::vector<std::unique_ptr<ZVG::CPacket>> TakeSent(size_t engine)
    {
        std::vector<std::unique_ptr<ZVG::CPacket>> frames;
        for (const auto& bytes : rig[engine].link->TakeSent())
            if (auto frame = ParseFrame(bytes))
                frames.push_back(std::move(frame));
        return frames;
    }

    // The frames an engine sent since the last call that carry a message of type M.
    template <class M>
    std::vector<std::unique_ptr<ZVG::CPacket>> TakeSentWith(size_t engine)
    {
        std::vector<std::unique_ptr<ZVG::CPacket>> frames;
        for (auto& frame : TakeSent(engine))
            if (FirstMessage<M>(*frame))
                frames.push_back(std::move(frame));
        return frames;
    }

    EngineNetworkRig rig;
};

} // namespace ZTest
