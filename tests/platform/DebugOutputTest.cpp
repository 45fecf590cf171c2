/*
 * Checks that OutputDebugText reaches stderr only when the switch variable is exactly "1": unset,
 * "0" and "yes" print nothing, and a null text adds nothing.
 */
#include "platform/base/DebugOutput.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DebugOutputTest, ReachesStderrOnlyWhileTheSwitchIsOne)
{
    const struct {
        const char* value; // null: unset
        bool shown;
    } cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
    for (const auto& c : cases) {
        if (c.value)
            setenv(ZPlatform::kDebugOutputVariable, c.value, 1);
        else
            unsetenv(ZPlatform::kDebugOutputVariable);
        ::testing::internal::CaptureStderr();
        ZPlatform::OutputDebugText("Footprint report:\n");
        ZPlatform::OutputDebugText(nullptr);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.shown ? "Footprint report:\n" : "") << (c.value ? c.value : "(unset)");
    }
    // Unset afterwards so no later test inherits the last case's "1".
    unsetenv(ZPlatform::kDebugOutputVariable);
}

} // namespace
