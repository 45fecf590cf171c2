#pragma once
// A core without worker thread, a fake message link and one local device that owns a
// destination table, for the tests of the peer tables and the port lists. Frames the device sends
// are taken from the link and parsed.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/local/DeviceIDCollection.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"
#include "support/FrameBytes.h"

namespace ZTest {

class PeerTableTest : public ::testing::Test {
protected:
    static constexpr uint16_t kOwnerMinor = 0x42;
    static constexpr uint32_t kOwnerSerial = 0x5150;

    void SetUp() override
    {
        core = new CVESKCore(3, &threads, kEngineSectionsMaker);
        core->ResetLocalDevices(true);
        core->SetMessageLink(&link);
        manager = std::make_unique<CDeviceManager>(core, nullptr);
        core->EnterLock();
        owner = manager->CreateDevice(kKindBaseLocalDevice, kOwnerMinor, kOwnerSerial, kIdentityPolicyFixed, 0, 0,
                                      ZVNS::UTF8String("Peer tables"));
        ASSERT_NE(owner, nullptr);
        table = std::make_unique<CDeviceIDDestinationCollection>(owner);
    }

    void TearDown() override
    {
        DropLists();
        table.reset();
        if (manager)
            manager->RemoveAll();
        core->LeaveLock();
        core->Destroy();
        manager.reset();
    }

    // Lists that refer to the table go before it.
    virtual void DropLists() {}

    // Every frame sent since the last call, parsed (a frame that does not parse fails the test).
    std::vector<std::unique_ptr<ZVG::CPacket>> TakeFrames()
    {
        std::vector<std::unique_ptr<ZVG::CPacket>> frames;
        for (const auto& bytes : link.TakeSent()) {
            auto frame = std::make_unique<ZVG::CPacket>();
            EXPECT_TRUE(ZVTest::ParsesAsFrame(*frame, bytes, bytes.size()));
            frames.push_back(std::move(frame));
        }
        return frames;
    }

    static std::vector<ZVNS::Endpoint> DestinationsOf(const ZVG::CPacket& frame)
    {
        std::vector<ZVNS::Endpoint> list;
        for (uint16_t i = 0; i < frame.GetDestinations().GetCount(); ++i)
            list.push_back(frame.GetDestinations().GetAt(i));
        return list;
    }

    template <class M>
    static const M* OnlyMessage(const ZVG::CPacket& frame)
    {
        if (frame.GetMessageCount() != 1)
            return nullptr;
        return dynamic_cast<const M*>(frame.GetFirstMessage());
    }

    FakeClock clock;
    ZVG::CThreadManager threads;
    FakeMessageLink link;
    CVESKCore* core = nullptr;
    std::unique_ptr<CDeviceManager> manager;
    CLocalDevice* owner = nullptr;
    std::unique_ptr<CDeviceIDDestinationCollection> table;
};

} // namespace ZTest
