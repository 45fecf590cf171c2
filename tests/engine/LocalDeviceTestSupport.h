/*
 * Recording handlers for engine tests, and a fixture that drives a core directly instead of
 * through a worker thread. AppNotificationLog turns each application callback into one text line,
 * checks which core sent it, and can copy the line into a log shared by several handlers so their
 * relative order shows. ObjectDestructionLog collects destroyed objects and can run a hook for
 * each one. LocalDeviceFixture builds the core, its fake link and root device in SetUp and
 * registers the log before any test code runs. TearDown releases the core through Destroy along
 * with whatever devices the test left.
 */
#pragma once
// Recording application handlers for engine tests, and a core that is set up without its worker
// thread (its root device built by ResetLocalDevices) so the tests call it directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/FakeClock.h"
#include "support/FakeMessageLink.h"

namespace ZTest {

// Everything a notification handler hears, as one line per call.
class AppNotificationLog : public ZVNS::IVESK_NotificationHandler {
public:
    explicit AppNotificationLog(std::string name_ = "h") : name(std::move(name_)) {}

    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override
    {
        // The endpoint is appended only when it names a device, so such notices read just "network
        // <code>".
        Record(core, "network " + std::to_string(code) + (endpoint.device.IsNull() ? "" : " " + endpoint.ToString()));
        // Runs after the line is recorded, so a test reacting here already sees the notice in
        // calls.
        if (onNetwork)
            onNetwork(code);
    }
    void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice*) override
    {
        Record(core, "declared " + std::to_string(code));
    }
    void OnDeviceDisappearance(CVESKCore* core, const ZVNS::DeviceID& device, uint32_t reason) override
    {
        Record(core, "gone " + device.ToString() + " " + std::to_string(reason));
    }
    void OnDeviceIdentityChanged(CVESKCore* core, const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device) override
    {
        Record(core, "identity " + previous.ToString() + " " + device.ToString());
    }
    void OnWarning(CVESKCore* core, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                   const ZVNS::UTF8String& title, const ZVNS::UTF8String& content) override
    {
        // Format: warning, source, code, domain, then title and content joined by a slash.
        Record(core, "warning " + source.ToString() + " " + std::to_string(code) + " " + std::to_string(domain) + " " +
                         title.GetText() + "/" + content.GetText());
    }

    void Record(CVESKCore* core, const std::string& line)
    {
        // When expectedCore is null, any core is accepted; the fixture sets it, so a callback from
        // another core fails the test but is still recorded.
        EXPECT_TRUE(expectedCore == nullptr || core == expectedCore);
        calls.push_back(line);
        // The log is not owned; it must outlive every handler that points at it.
        if (log)
            log->push_back(name + ": " + line);
    }

    std::string name;
    CVESKCore* expectedCore = nullptr;
    std::vector<std::string> calls;
    std::vector<std::string>* log = nullptr; // shared across handlers, to see the order
    std::function<void(uint32_t)> onNetwork;
};

class ObjectDestructionLog : public ZVNS::IObject_NotificationHandler {
public:
    void OnObjectDestroyed(CVESKObject* object) override
    {
        destroyed.push_back(object);
        // The hook runs after the object is recorded, so destroyed already holds it.
        if (onDestroyed)
            onDestroyed(object);
    }
    std::vector<CVESKObject*> destroyed;
    std::function<void(CVESKObject*)> onDestroyed;
};

// A core with a fake link and its root device, without a worker thread. Destroyed through
// Destroy at the end, with whatever devices the test left.
class LocalDeviceFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kMode = 3;

    void SetUp() override
    {
        // Heap-allocated and released through Destroy in TearDown, not delete.
        core = new CVESKCore(kMode, &threads, kEngineSectionsMaker);
        core->SetMessageLink(&link);
        // True builds the root device without a worker thread, so tests call the core themselves.
        core->ResetLocalDevices(true);
        // Set before registering, so the very first callback is already checked.
        handler.expectedCore = core;
        core->AddNotificationHandler(&handler);
    }
    void TearDown() override
    {
        // Skipped when SetUp stopped before creating the core.
        if (core)
            core->Destroy();
    }

    CDeviceManager& Manager() { return *core->GetDeviceManager(); }
    // Defaults are a resolvable identity policy, no options and the name "dev"; the false argument
    // is passed unchanged.
    CLocalDevice* Create(uint16_t minor, uint32_t serial, uint32_t policy = kIdentityPolicyResolvable,
                         uint32_t options = 0, const char* name = "dev")
    {
        return core->CreateLocalDevice(minor, serial, policy, false, options, ZVNS::UTF8String(name));
    }
    CLocalDevice* CreateSub(CLocalDevice* parent, uint16_t subIndex, const char* name = nullptr)
    {
        ZVNS::UTF8String text(name);
        // A null name passes no name pointer at all; text stays alive until the call returns.
        return parent->CreateSubDevice(subIndex, false, 0, name ? &text : nullptr);
    }

    FakeClock clock;
    ZVG::CThreadManager threads;
    FakeMessageLink link;
    CVESKCore* core = nullptr;
    AppNotificationLog handler;
};

} // namespace ZTest
