#pragma once
// A home of the test's own with the user settings open, and a service device controller whose
// adapter list and selection the test plays in as the engine would deliver them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/EngineQueryRig.h"
#include "manager/link/ZUZManagerController.h"
#include "manager/shell/ManagerSettings.h"
#include "support/TempRoot.h"

namespace ZMenuTest {

constexpr uint32_t kMachine = 0x00C0FFEE;

class MenuHome : public ::testing::Test {
protected:
    MenuHome()
    {
        if (const char* home = std::getenv("HOME"))
            previousHome = home;
        setenv("HOME", home.path().c_str(), 1);
        ManagerSettings::Open();
    }
    ~MenuHome() override
    {
        controller.Stop();
        ManagerSettings::Close();
        setenv("HOME", previousHome.c_str(), 1);
    }
    // Closes and opens the settings again, as a restart of the manager does.
    void Restart()
    {
        ManagerSettings::Close();
        ManagerSettings::Open();
    }

    // Starts the controller on the rig's engine and lets it find the service device.
    void StartController()
    {
        CLocalDevice* root = nullptr;
        {
            CVESKCoreLock lock(q.core());
            root = q.core().GetDeviceManager()->FindLocalDevice(q.core().GetRootDeviceID());
            q.core().m_machineID = kMachine;
        }
        ASSERT_TRUE(controller.Start(&q.core(), root));
        controller.Connect();
        ASSERT_NE(controller.GetServiceDevice(), nullptr);
        CVESKCoreLock lock(q.core());
        controller.OnRemoteDeviceReady(controller.GetServiceDevice(), true);
    }

    // The service's answer to the controller's queries: the adapter names (raw bytes) and its
    // current selection; listeners hear of it on the message thread.
    void Report(const std::vector<std::string>& names, int current)
    {
        const ZVNS::DeviceID service(1, 2, kMachine, 0);
        CRemoteListReference* adapters = q.core().GetListReference(service, kListKindSelector, 3);
        q.lists.push_back(adapters);
        {
            CVESKCoreLock lock(q.core());
            ZVNS::ParameterID parameter;
            parameter.kind = 2;
            parameter.number = 0xFFFD;
            controller.OnSelectorParameterInfo(controller.GetInfoRequest(), ZVNS::SectionID(), parameter,
                                               ZVNS::UTF8String("Network adapter"), nullptr, 0, adapters, 0, 0, 0);
            controller.OnParameterInfoFailed(controller.GetInfoRequest(), ZVNS::SectionID());
            for (size_t i = 0; i < names.size(); ++i)
                controller.OnSelectorValueTextResult(controller.GetTextRequest(), 1, adapters, uint16_t(i),
                                                     uint16_t(i),
                                                     ZVNS::UTF8String(names[i].data(), names[i].size()));
            controller.OnSelectorValueTextResult(controller.GetTextRequest(), 0, adapters, uint16_t(names.size()), 0,
                                                 ZVNS::UTF8String());
            controller.OnParameterSelectorValue(controller.GetControlOutput(), ZVNS::Endpoint(service, 0), parameter,
                                                uint16_t(current), {}, 0, 0);
        }
        ZTest::PumpMessages(30);
    }
    // Only the service's value report (the list as it was).
    void ReportValue(int current)
    {
        const ZVNS::DeviceID service(1, 2, kMachine, 0);
        {
            CVESKCoreLock lock(q.core());
            ZVNS::ParameterID parameter;
            parameter.kind = 2;
            parameter.number = 0xFFFD;
            controller.OnParameterSelectorValue(controller.GetControlOutput(), ZVNS::Endpoint(service, 0), parameter,
                                                uint16_t(current), {}, 0, 0);
        }
        ZTest::PumpMessages(30);
    }

    ZTest::TempRoot home;
    std::string previousHome;
    ZManagerTest::EngineQueryRig q;
    ZUZManagerController controller;
};

} // namespace ZMenuTest
