// The USB link driver's stand-in and its simulator: a plugged device is seen whole (one arrival,
// its configuration readable at once), pipes keep packet boundaries both ways, an unplug ends the
// streams and is one removal, paths longer than a unix socket address still work, and waits end
// on their stop signal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/UsbLink.h"
#include "platform/usb/UsbLinkSimulator.h"
#include "platform/base/ZelvorRoot.h"
#include "support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace ZPlatform;

// Waits for the watcher's next changes; a helper sets the stop signal when none come in time.
std::vector<SUsbLinkChange> NextChanges(IUsbLinkWatcher& watcher, int timeoutMs = 5000)
{
    CStopSignal stop;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread timer([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!done.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return finished; }))
            stop.Set();
    });
    std::vector<SUsbLinkChange> changes;
    watcher.Wait(changes, stop);
    {
        std::lock_guard<std::mutex> hold(lock);
        finished = true;
    }
    done.notify_all();
    timer.join();
    return changes;
}

Bytes Read(IUsbLinkPipe& pipe, size_t size, ssize_t& result)
{
    CStopSignal stop;
    Bytes b(size);
    result = pipe.Read(b.data(), b.size(), stop);
    b.resize(result > 0 ? size_t(result) : 0);
    return b;
}

class UsbLinkTest : public ::testing::Test {
protected:
    ZTest::TempRoot root;
    IUsbLinkDriver& driver = GetUsbLinkDriver();
};

TEST_F(UsbLinkTest, PluggedDeviceIsSeenWholeAndUnpluggedOnce)
{
    auto watcher = driver.Watch(kUsbLinkClassGuid);
    ASSERT_TRUE(watcher);
    const Bytes configuration = BuildUsbLinkConfiguration(SUsbLinkSimConfiguration{});
    CUsbLinkSimDevice device("dev1", configuration);
    ASSERT_TRUE(device.Plug());
    EXPECT_FALSE(device.Plug()); // already plugged

    const auto arrived = NextChanges(*watcher);
    ASSERT_EQ(arrived.size(), 1u); // the hidden folder it was built in is never reported
    EXPECT_TRUE(arrived[0].arrival);
    EXPECT_EQ(arrived[0].devicePath, device.DevicePath());
    EXPECT_EQ(arrived[0].devicePath, GetUsbLinkClassFolder() + "/dev1");
    EXPECT_EQ(driver.EnumerateDevices(kUsbLinkClassGuid), std::vector<std::string>{device.DevicePath()});

    // Complete at arrival: the configuration answers at once.
    Bytes answer(kUsbLinkConfigurationBufferSize);
    size_t returned = 0;
    ASSERT_TRUE(driver.GetConfiguration(device.DevicePath(), answer.data(), answer.size(), returned));
    answer.resize(returned);
    EXPECT_EQ(answer, configuration);
    // An answer that does not fit the buffer is no answer.
    Bytes small(configuration.size() - 1);
    EXPECT_FALSE(driver.GetConfiguration(device.DevicePath(), small.data(), small.size(), returned));
    EXPECT_FALSE(driver.GetConfiguration(GetUsbLinkClassFolder() + "/none", answer.data(), answer.size(), returned));

    device.Unplug();
    const auto removed = NextChanges(*watcher);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_FALSE(removed[0].arrival);
    EXPECT_EQ(removed[0].devicePath, device.DevicePath());
    EXPECT_TRUE(driver.EnumerateDevices(kUsbLinkClassGuid).empty());
    EXPECT_TRUE(NextChanges(*watcher, 200).empty()); // nothing more
}

TEST_F(UsbLinkTest, PipesKeepPacketsBothWaysAndEndAtUnplug)
{
    CUsbLinkSimDevice device("dev", BuildUsbLinkConfiguration(SUsbLinkSimConfiguration{}));
    ASSERT_TRUE(device.Plug());
    auto in = driver.OpenPipe(device.DevicePath(), 0, true);
    auto out = driver.OpenPipe(device.DevicePath(), 1, false);
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(driver.OpenPipe(device.DevicePath(), 2, true)); // no such pipe

    Bytes message(150);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i);
    ASSERT_TRUE(device.SendToHost(message));
    ssize_t result = 0;
    Bytes got;
    for (size_t expected : {64, 64, 22}) {
        const Bytes packet = Read(*in, 512, result);
        EXPECT_EQ(packet.size(), expected);
        got.insert(got.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(got, message);

    const Bytes toDevice = {1, 2, 3, 4, 5};
    EXPECT_EQ(out->Write(toDevice.data(), toDevice.size()), ssize_t(toDevice.size()));
    EXPECT_EQ(device.ReceivedFromHost(toDevice.size()), toDevice);

    // A set stop signal ends a read that has nothing to read.
    CStopSignal stop;
    stop.Set();
    uint8_t b[8];
    EXPECT_EQ(in->Read(b, sizeof b, stop), kUsbLinkReadStopped);
    stop.Reset();
    EXPECT_FALSE(stop.IsSet());

    device.Unplug();
    Read(*in, 64, result);
    EXPECT_EQ(result, kUsbLinkReadEnded);
    EXPECT_LE(out->Write(toDevice.data(), toDevice.size()), 0);
    EXPECT_FALSE(driver.OpenPipe(device.DevicePath(), 0, true));
}

TEST_F(UsbLinkTest, RootLongerThanASocketAddressStillWorks)
{
    std::string longRoot = root.path().string() + "/" + std::string(100, 'r');
    ASSERT_TRUE(MakeDirectories(longRoot));
    ::setenv(kZelvorRootVariable, longRoot.c_str(), 1);
    CUsbLinkSimDevice device("long-named-device", BuildUsbLinkConfiguration(SUsbLinkSimConfiguration{}));
    ASSERT_TRUE(device.Plug());
    ASSERT_GT(UsbLinkPipePath(device.DevicePath(), 0).size(), 108u);
    auto in = driver.OpenPipe(device.DevicePath(), 0, true);
    ASSERT_TRUE(in);
    ASSERT_TRUE(device.SendToHost({7, 7}));
    ssize_t result = 0;
    EXPECT_EQ(Read(*in, 64, result), (Bytes{7, 7}));
    device.Unplug();
    ::setenv(kZelvorRootVariable, root.path().c_str(), 1);
}

TEST_F(UsbLinkTest, WatcherWaitEndsOnItsStopSignal)
{
    auto watcher = driver.Watch(kUsbLinkClassGuid);
    ASSERT_TRUE(watcher);
    CStopSignal stop;
    stop.Set();
    std::vector<SUsbLinkChange> changes;
    EXPECT_FALSE(watcher->Wait(changes, stop));
    EXPECT_TRUE(changes.empty());
}

} // namespace
