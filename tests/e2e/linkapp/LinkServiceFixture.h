#pragma once
// The real ZVVNM in console mode with its own state folder, its TCP/IP link-port plug-in listening
// on a free loopback port, and scripted application-link programs that connect to it. Leaving the
// console with "x" ends the program normally, so the sanitizer build's leak check runs at its end
// and a leak fails the test through the exit code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "linkserver/client/LinkClient.h"
#include "plugins/tcpip/ZRoNet.h"
#include "service/ProgramRunner.h"
#include "support/TempRoot.h"

namespace ZLinkE2E {

using namespace ZLinkClient;

class LinkServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZServiceTest::UseFreePort();
        port = ZServiceTest::FreeTcpPort();
        ASSERT_NE(port, 0);
        ::setenv(ZRoNet::kPortVariable, std::to_string(port).c_str(), 1);
        ASSERT_TRUE(runner.Start({"-console"}));
        ASSERT_TRUE(runner.WaitForOutput("TCPIP Port: ")) << runner.Output();
        // A listening socket is not yet a plug-in that takes programs: the kernel completes a
        // connection before the plug-in has accepted it. Ready once a link opens.
        ASSERT_TRUE(ZServiceTest::WaitFor([&] {
            CLinkClient probe;
            return probe.Connect(port) && probe.Open() == 0;
        })) << "the plug-in opens no link\n"
            << runner.Output();
    }
    void TearDown() override
    {
        runner.Write("x\n");
        EXPECT_EQ(runner.Wait(), 0) << runner.Output();
        ::unsetenv(ZRoNet::kPortVariable);
    }

    // A program connected and with its link open (no keep-alive supervision unless asked).
    std::unique_ptr<CLinkClient> Connect(uint8_t openFlags = 0, uint16_t largestPayload = kLargestPayload)
    {
        auto client = std::make_unique<CLinkClient>();
        EXPECT_TRUE(client->Connect(port));
        EXPECT_EQ(client->Open(kLargestFrame, largestPayload, openFlags), 0) << "the service's output:\n"
                                                                               << runner.Output();
        return client;
    }

    // Waits until the program's engine has its session with the network manager.
    static bool WaitForSession(CLinkClient& app)
    {
        return ZServiceTest::WaitFor(
            [&] {
                const auto up = app.IsLinkEstablished();
                return up && *up == 1;
            },
            15000);
    }

    // A serial number of this run, so that a search finds only the devices of this test.
    uint32_t Serial(uint32_t n) const { return 0x5A000000u | ((uint32_t(::getpid()) & 0xFFFF) << 8) | n; }

    // Searches (first step) for the devices with serial numbers in [low, high] until one is found;
    // the 0x4630 result, none when nothing was found within the time.
    std::optional<SMessage> FindUntilFound(CLinkClient& app, uint32_t tag, uint32_t low, uint32_t high,
                                           int timeoutMs = 15000)
    {
        std::optional<SMessage> found;
        ZServiceTest::WaitFor(
            [&] {
                const auto call = app.FindFirst(tag, CLinkClient::SerialRange(low, high));
                if (call.second != kOK)
                    return false;
                const auto result = app.AwaitAnyResult(tag);
                if (result && result->id == 0x4630)
                    found = result;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return found.has_value();
            },
            timeoutMs);
        return found;
    }

    ZTest::TempRoot root;
    ZServiceTest::ProgramRunner runner;
    uint16_t port = 0;
};

} // namespace ZLinkE2E
