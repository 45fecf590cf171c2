#pragma once
// Fixtures of the Snapshot tab's tests: a temporary HOME with the user settings open, device
// proxies handed out by an engine that is not connected, clicks as JUCE delivers them, and the
// node's notices of devices joining and leaving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/widgets/BaseDialogWindow.h"
#include "manager/widgets/CheckButton.h"
#include "protocol/wire/Packet.h"
#include "support/FakeNetworkManager.h"
#include "support/TempRoot.h"

// What the node tells an engine when a device joins the network or leaves it.
inline void AnnounceDeclared(ZTest::FakeNetworkManager& manager, size_t engine, const ZVNS::DeviceID& device)
{
    uint32_t properties[8] = {};
    properties[7] = 0xFFFFFFFF; // in every group
    ZVG::CPacket frame;
    ASSERT_NE(frame.BuildSM_DeviceDeclarationF0(device, ZVNS::DeviceID(), properties, ZVNS::UTF8String("Newcomer"),
                                                ZVNS::UTF8String("studio")),
              nullptr);
    manager.GetLink(engine).Deliver(frame);
}
inline void AnnounceGone(ZTest::FakeNetworkManager& manager, size_t engine, const ZVNS::DeviceID& device,
                         uint16_t reason)
{
    ZVG::CPacket frame;
    ASSERT_NE(frame.BuildSM_DeviceDiscarded(device, reason), nullptr);
    manager.GetLink(engine).Deliver(frame);
}

// The question both snapshot dialogs ask when the network changes under them.
inline void ExpectNetworkChangedQuestion(juce::Component& content, const char* restartTooltip)
{
    auto* alert = dynamic_cast<PopupAlert*>(&content);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->GetMessageLabel().getText(), "The network changed.\n\nDo you want to restart or cancel?");
    EXPECT_EQ(alert->GetConfirmButton()->getButtonText(), "Restart");
    EXPECT_EQ(alert->GetConfirmButton()->getTooltip(), restartTooltip);
    EXPECT_EQ(alert->GetCancelButton()->getButtonText(), "Cancel");
    EXPECT_EQ(alert->GetCancelButton()->getTooltip(), "Cancel procedure");
}

class SnapshotHome : public ::testing::Test {
protected:
    SnapshotHome()
    {
        if (const char* home = std::getenv("HOME"))
            m_previousHome = home;
        setenv("HOME", m_home.path().c_str(), 1);
        ManagerSettings::Open();
        core = CTCPIPVESKCore::Create(1);
    }
    ~SnapshotHome() override
    {
        {
            CVESKCoreLock lock(*core);
            for (auto*& d : m_devices)
                ZVG::CTrashCanItem::Release(d);
        }
        core->Destroy();
        ManagerSettings::Close();
        setenv("HOME", m_previousHome.c_str(), 1);
    }

    // A proxy the test holds one reference on until the end.
    RemoteDevice* MakeDevice(const ZVNS::DeviceID& id, const char* name, const char* machine, bool missing = false,
                             const ZVNS::DeviceID& owner = {})
    {
        CVESKCoreLock lock(*core);
        RemoteDevice* d = RemoteDevice::Create(core);
        d->device = id;
        d->owner = owner;
        d->name = ZVNS::UTF8String(name);
        d->hostName = ZVNS::UTF8String(machine);
        d->state = RemoteDevice::kStateIdentified | (missing ? RemoteDevice::kStateUnreachable : 0);
        m_devices.push_back(d);
        return d;
    }

    // A click as JUCE delivers it: the box flips, then its listeners hear of it.
    static void Click(CheckButton* button)
    {
        ASSERT_NE(button, nullptr);
        const int was = button->GetState();
        button->triggerClick();
        ASSERT_TRUE(ZTest::PumpUntil([&] { return button->GetState() != was; }, 2000));
    }

    CTCPIPVESKCore* core = nullptr;
    ZTest::TempRoot m_home;

private:
    std::string m_previousHome;
    std::vector<RemoteDevice*> m_devices;
};
