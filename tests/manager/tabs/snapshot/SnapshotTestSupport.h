#pragma once
// Fixtures of the Snapshot tab's tests: a temporary HOME with the user settings open, device
// proxies handed out by an engine that is not connected, and clicks as JUCE delivers them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/widgets/CheckButton.h"
#include "support/TempRoot.h"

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
