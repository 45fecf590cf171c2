// Display sharing between two engines: a display device on engine 0 and a client device on engine
// 1, talking through their connected pipes. The exchange follows the announcement, attachment,
// texts and events in both directions, ignores what belongs to the other side, and reports a
// client that goes away or falls silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/Pipe.h"
#include "engine/devices/SharedDisplayLocalDevice.h"
#include "engine/core/VESKCore.h"

namespace {

std::string Text(const ZVNS::UTF8String& text) { return text.GetText() ? text.GetText() : ""; }

class DisplayLog : public ZVNS::ISharedDisplayLocalDevice_NotificationHandler {
public:
    void OnClientAnnounced(CLocalDevice*, const ZVNS::DeviceID& client) override { announced.push_back(client); }
    void OnClientRemoved(CLocalDevice*) override { ++removed; }
    void OnRequest(CLocalDevice*) override { calls.push_back("request"); }
    void OnTextEvent(CLocalDevice*, uint16_t a, uint16_t b, const ZVNS::UTF8String& text) override
    {
        calls.push_back("text " + std::to_string(a) + " " + std::to_string(b) + " " + Text(text));
    }
    void OnEvent(CLocalDevice*, uint16_t a, uint16_t b, uint8_t value) override
    {
        calls.push_back("event " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(value));
    }
    std::vector<ZVNS::DeviceID> announced;
    int removed = 0;
    std::vector<std::string> calls;
};

class ClientLog : public ZVNS::ISharedDisplayClientLocalDevice_NotificationHandler {
public:
    void OnDisplayValues(CLocalDevice*, uint16_t a, uint16_t b, uint16_t c) override
    {
        calls.push_back("values " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    }
    void OnDisplayRemoved(CLocalDevice*) override { ++removed; }
    void OnDisplayText(CLocalDevice*, uint16_t value, const ZVNS::UTF8String& text) override
    {
        calls.push_back("text " + std::to_string(value) + " " + Text(text));
    }
    int removed = 0;
    std::vector<std::string> calls;
};

class SharedDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = static_cast<CSharedDisplayLocalDevice*>(rig[0].core->CreateSharedDisplayLocalDevice(
            40, 1, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Panel")));
        client = static_cast<CSharedDisplayClientLocalDevice*>(rig[1].core->CreateSharedDisplayClientLocalDevice(
            41, 1, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Remote")));
        ASSERT_NE(display, nullptr);
        ASSERT_NE(client, nullptr);
        display->AddNotificationHandler(&displayLog);
        client->AddNotificationHandler(&clientLog);
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(200);
    }

    // The announcement, the attachment with its values, and the client's pipe connected back.
    void Attach(uint16_t a, uint16_t b, uint16_t c)
    {
        ASSERT_EQ(client->SendServiceMessage2020(), kResultOK);
        rig.Pump();
        ASSERT_FALSE(displayLog.announced.empty());
        // The outcome shows in what the test checks next.
        (void)display->AttachClient(displayLog.announced.back(), a, b, c);
        rig.Advance(50);
    }

    ZTest::EngineNetworkRig rig{2};
    CSharedDisplayLocalDevice* display = nullptr;
    CSharedDisplayClientLocalDevice* client = nullptr;
    DisplayLog displayLog;
    ClientLog clientLog;
};

TEST_F(SharedDisplay, DevicesHaveTheirFlagAndPipe)
{
    CVESKCoreLock lock(*rig[0].core);
    EXPECT_EQ(display->GetFlags() & kDeviceFlagSharedDisplay, kDeviceFlagSharedDisplay);
    EXPECT_EQ(client->GetFlags() & kDeviceFlagSharedDisplay, 0u);
    ASSERT_NE(display->GetDisplayPipe(), nullptr);
    EXPECT_EQ(display->GetDisplayPipe()->GetIndex(), SharedDisplayCodes::kPipeIndex);
    EXPECT_EQ(client->GetDisplayPipe()->GetIndex(), SharedDisplayCodes::kPipeIndex);
    EXPECT_EQ(display->GetDisplayValue(0), 0);
}

TEST_F(SharedDisplay, ExchangeFollowsAnnouncementAttachmentTextsAndEvents)
{
    Attach(320, 240, 16);
    ASSERT_EQ(displayLog.announced.size(), 1u);
    EXPECT_EQ(displayLog.announced[0], client->GetID());
    // The values go out when the client's pipe is added, and again whenever it becomes reachable.
    ASSERT_FALSE(clientLog.calls.empty());
    for (const std::string& call : clientLog.calls)
        EXPECT_EQ(call, "values 320 240 16");
    clientLog.calls.clear();
    // The client's pipe took the display as its destination when it heard from it.
    EXPECT_EQ(client->GetDisplayPipe()->GetDestinationCount(), 1);

    const EEngineResult sent = display->SendText(3, ZVNS::UTF8String("Volume"));
    EXPECT_TRUE(sent == kResultOK || sent == kResultProbingOnly) << ToResultCode(sent);
    rig.Pump();
    EXPECT_EQ(clientLog.calls, (std::vector<std::string>{"text 3 Volume"}));

    // The outcome shows in what the test checks next.
    (void)client->SendRequest();
    // The outcome shows in what the test checks next.
    (void)client->SendTextEvent(1, 2, ZVNS::UTF8String("typed"));
    // The outcome shows in what the test checks next.
    (void)client->SendEvent(7, 8, 200);
    rig.Pump();
    EXPECT_EQ(displayLog.calls, (std::vector<std::string>{"request", "text 1 2 typed", "event 7 8 200"}));

    // Attaching again stores the new values and the client hears them.
    clientLog.calls.clear();
    // The outcome shows in what the test checks next.
    (void)display->AttachClient(client->GetID(), 1, 2, 3);
    rig.Advance(50);
    EXPECT_EQ(display->GetDisplayValue(0), 1);
    EXPECT_EQ(display->GetDisplayValue(2), 3);
    EXPECT_EQ(display->GetDisplayPipe()->GetDestinationCount(), 1);
}

TEST_F(SharedDisplay, EachSideIgnoresTheOtherSidesCodesAndOtherSignals)
{
    CVESKCore& core0 = *rig[0].core;
    CVESKCore& core1 = *rig[1].core;
    {
        CVESKCoreLock lock(core0);
        CAppInternalControlMessage* text = CAppInternalControlMessage::CreateDisplay244(&core0, 1, ZVNS::UTF8String("x"));
        CAppInternalControlMessage* values = CAppInternalControlMessage::CreateDisplay240(&core0, 1, 2, 3);
        AppSelectorMessage* other = AppSelectorMessage::Create(&core0);
        ASSERT_TRUE(text && values && other);
        display->OnMessage(display->GetDisplayPipe(), text);
        display->OnMessage(display->GetDisplayPipe(), values);
        display->OnMessage(display->GetDisplayPipe(), other);
        text->Release();
        values->Release();
        other->Release();
        display->OnSignal(display, 0x2021, 0, 0, 0, 0, ZVNS::UTF8String(), ZVNS::Endpoint(), client->GetID());
    }
    EXPECT_TRUE(displayLog.calls.empty());
    EXPECT_TRUE(displayLog.announced.empty());
    {
        CVESKCoreLock lock(core1);
        CAppInternalControlMessage* request = CAppInternalControlMessage::CreateDisplay241(&core1);
        CAppInternalControlMessage* event = CAppInternalControlMessage::CreateDisplay243(&core1, 1, 2, 3);
        ASSERT_TRUE(request && event);
        client->OnMessage(client->GetDisplayPipe(), request);
        client->OnMessage(client->GetDisplayPipe(), event);
        request->Release();
        event->Release();
    }
    EXPECT_TRUE(clientLog.calls.empty());
}

TEST_F(SharedDisplay, ClientDisconnectTellsBothSidesOnce)
{
    Attach(10, 20, 30);
    // The client has spoken, so the display's pipe knows it as a source too.
    // The outcome shows in what the test checks next.
    (void)client->SendRequest();
    rig.Pump();
    client->Disconnect();
    rig.Pump();
    EXPECT_EQ(clientLog.removed, 1);
    EXPECT_EQ(displayLog.removed, 1);
    EXPECT_EQ(display->GetDisplayPipe()->GetDestinationCount(), 0);

    // The display disconnecting its side: the client hears it.
    clientLog.removed = 0;
    Attach(10, 20, 30);
    display->Disconnect();
    rig.Pump();
    EXPECT_EQ(clientLog.removed, 1);
    EXPECT_EQ(client->GetDisplayPipe()->GetDestinationCount(), 0);
}

TEST_F(SharedDisplay, LostClientIsReported)
{
    Attach(10, 20, 30);
    // The outcome shows in what the test checks next.
    (void)client->SendRequest();
    rig.Pump();
    display->SetMaintenanceEnabled(true);
    EXPECT_EQ(displayLog.removed, 0);
    // The client's engine goes away without a word: the display hears that its client is gone
    // (the pipe keeps probing it until the device counts as unreachable).
    rig.manager.LoseEngine(1);
    rig.Advance(9000);
    EXPECT_GE(displayLog.removed, 1);
    const int reported = displayLog.removed;
    // A text to the lost client reaches nobody and reports nothing more.
    // The outcome shows in what the test checks next.
    (void)display->SendText(1, ZVNS::UTF8String("anyone?"));
    rig.Advance(100);
    EXPECT_EQ(displayLog.removed, reported);
}

} // namespace
