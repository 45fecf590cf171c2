// The device manager's statistics record, which the diagnostics answer reports: recomputed over
// every local device, with the largest destination total kept.
#include <gtest/gtest.h>

#include "LocalDeviceTestSupport.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"

namespace {

using ZTest::LocalDeviceFixture;

class DeviceStatisticsTest : public LocalDeviceFixture {};

TEST_F(DeviceStatisticsTest, CountsPortsAndDestinationsOverEveryDeviceAndKeepsTheLargestTotal)
{
    enum { kDevices, kInputs, kOutputs, kDestinations, kLargest };
    CLocalDevice* a = Create(0x10, 1);
    CLocalDevice* b = Create(0x11, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint32_t devicesBefore = Manager().GetDeviceCount(); // the root device is one of them
    // The root's "Mirror" input and output count too.
    const uint16_t inputsBefore = Manager().GetStatistics()[kInputs];
    const uint16_t outputsBefore = Manager().GetStatistics()[kOutputs];

    ASSERT_NE(a->CreateInput(0, ZVNS::UTF8String("in"), ZVNS::SectionID()), nullptr);
    Output* out = a->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID());
    ASSERT_NE(out, nullptr);
    ASSERT_NE(b->CreateOutput(0, ZVNS::UTF8String("out"), ZVNS::SectionID()), nullptr);
    ASSERT_EQ(out->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(1, 7, 0x1000, 0), 3)), kResultOK);
    ASSERT_EQ(out->AddDestination(ZVNS::Endpoint(ZVNS::DeviceID(1, 8, 0x2000, 0), 3)), kResultOK);

    const uint16_t* s = Manager().GetStatistics();
    EXPECT_EQ(s[kDevices], devicesBefore);
    EXPECT_EQ(s[kInputs], inputsBefore + a->GetInputCount() + b->GetInputCount());
    EXPECT_GE(s[kInputs], 1u);
    EXPECT_EQ(s[kOutputs], outputsBefore + a->GetOutputCount() + b->GetOutputCount());
    EXPECT_GE(s[kOutputs], 2u);
    EXPECT_EQ(s[kDestinations], 2u);
    EXPECT_EQ(s[kLargest], 2u);

    // The outcome shows in what the test checks next.
    (void)out->RemoveAllDestinations();
    s = Manager().GetStatistics();
    EXPECT_EQ(s[kDestinations], 0u);
    EXPECT_EQ(s[kLargest], 2u) << "the largest total seen only grows";
}

} // namespace
