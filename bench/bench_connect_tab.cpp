// How long the Connect tab takes to show a network of 200 devices: the 200 "device found"
// messages are delivered to the tab (each makes a device item and inserts it by name among the
// others), then the whole tab is drawn once. The baseline is the plainest surface doing the same
// job: 200 bare items appended to a work surface in arrival order and drawn. Both run in the
// same process, in interleaved blocks; the counters give p50 and p99 of each and the ratio's
// minimum, median and maximum over the blocks. The devices are engine proxies of one engine
// that is not connected (no query leaves the process), so the figure is the tab's own work.
//
// The second benchmark scrolls the open list: the content moves by a step (as a drag moves it)
// and the tab is drawn again, frame by frame, beside the same scroll of the bare surface.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/tabs/connect/ConnectionComponent.h"

namespace {

constexpr int kDevices = 200;
constexpr int kBlocks = 15;
constexpr int kRunsPerBlock = 3;
constexpr int kTabWidth = 1246, kTabHeight = 852;

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[size_t(p * double(v.size() - 1) + 0.5)];
}

struct Network {
    Network()
    {
        core = CTCPIPVESKCore::Create(1);
        std::mt19937 random(20261213);
        CVESKCoreLock lock(*core);
        for (int i = 0; i < kDevices; ++i) {
            RemoteDevice* d = RemoteDevice::Create(core);
            d->device = ZVNS::DeviceID(1, 0x40, uint32_t(0x1000 + i), 0);
            const std::string name = "Device " + std::to_string(random() % 100000) + " " + std::to_string(i);
            d->name = ZVNS::UTF8String(name.c_str());
            d->hostName = ZVNS::UTF8String("machine");
            d->allOutputFlags = 0x8000000D;
            d->state = RemoteDevice::kStateIdentified;
            devices.push_back(d);
        }
    }
    ~Network()
    {
        {
            CVESKCoreLock lock(*core);
            for (RemoteDevice*& d : devices)
                ZVG::CTrashCanItem::Release(d);
        }
        core->Destroy();
    }
    CTCPIPVESKCore* core = nullptr;
    std::vector<RemoteDevice*> devices;
};

double TimeTab(Network& net)
{
    ConnectionComponent tab(net.core, false);
    tab.setSize(kTabWidth, kTabHeight);
    tab.Initialise();
    const auto start = Clock::now();
    for (RemoteDevice* d : net.devices)
        tab.PostMessage(new BaseMessage(ItemMessage::kDeviceFound, &tab, d));
    tab.DeliverPending();
    juce::Image shot = tab.createComponentSnapshot(tab.getLocalBounds());
    benchmark::DoNotOptimize(shot);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    tab.Reset();
    return ms;
}

double TimeBaseline(Network& net)
{
    SurfaceContainer surface(true, BaseTabComponent::kBackground);
    surface.setSize(kTabWidth, kTabHeight);
    const auto start = Clock::now();
    for (RemoteDevice* d : net.devices)
        surface.AddTopLevelItem(new BaseSurfaceComponent(true, true, SurfaceItemType::kDevice, 2, 240, false,
                                                         juce::String(d->name.GetData()), "on machine", {}, false,
                                                         nullptr));
    juce::Image shot = surface.createComponentSnapshot(surface.getLocalBounds());
    benchmark::DoNotOptimize(shot);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    surface.ClearSurface();
    return ms;
}

void BM_ConnectTabOpens200Devices(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Network net;
    std::vector<double> tab, base, ratios;
    for (auto _ : state) {
        for (int block = 0; block < kBlocks; ++block) {
            std::vector<double> t, b;
            for (int r = 0; r < kRunsPerBlock; ++r) {
                t.push_back(TimeTab(net));
                b.push_back(TimeBaseline(net));
            }
            tab.insert(tab.end(), t.begin(), t.end());
            base.insert(base.end(), b.begin(), b.end());
            ratios.push_back(Percentile(t, 0.5) / std::max(1e-6, Percentile(b, 0.5)));
        }
    }
    state.counters["tab_p50_ms"] = Percentile(tab, 0.5);
    state.counters["tab_p99_ms"] = Percentile(tab, 0.99);
    state.counters["base_p50_ms"] = Percentile(base, 0.5);
    state.counters["base_p99_ms"] = Percentile(base, 0.99);
    state.counters["ratio_min"] = Percentile(ratios, 0.0);
    state.counters["ratio_med"] = Percentile(ratios, 0.5);
    state.counters["ratio_max"] = Percentile(ratios, 1.0);
}
BENCHMARK(BM_ConnectTabOpens200Devices)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kScrollFrames = 60;
constexpr int kScrollStep = 40;

// One frame: the content moves by a step and the whole surface is drawn.
double Frame(SurfaceContainer& surface, int step)
{
    const auto start = Clock::now();
    SurfaceItem* root = surface.GetRoot();
    root->setTopLeftPosition(root->getPosition() + juce::Point<int>(0, step));
    juce::Image shot = surface.createComponentSnapshot(surface.getLocalBounds());
    benchmark::DoNotOptimize(shot);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ConnectTabScrolls200Devices(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Network net;
    ConnectionComponent tab(net.core, false);
    tab.setSize(kTabWidth, kTabHeight);
    tab.Initialise();
    for (RemoteDevice* d : net.devices)
        tab.PostMessage(new BaseMessage(ItemMessage::kDeviceFound, &tab, d));
    tab.DeliverPending();
    SurfaceContainer bare(true, BaseTabComponent::kBackground);
    bare.setSize(kTabWidth, kTabHeight);
    for (RemoteDevice* d : net.devices)
        bare.AddTopLevelItem(new BaseSurfaceComponent(true, true, SurfaceItemType::kDevice, 2, 240, false,
                                                      juce::String(d->name.GetData()), "on machine", {}, false,
                                                      nullptr));
    std::vector<double> t, b, ratios;
    for (auto _ : state) {
        for (int block = 0; block < kBlocks; ++block) {
            std::vector<double> bt, bb;
            for (int f = 0; f < kScrollFrames; ++f) {
                // Up and down again, so the content stays around the visible part.
                const int step = (f < kScrollFrames / 2) ? -kScrollStep : kScrollStep;
                bt.push_back(Frame(tab, step));
                bb.push_back(Frame(bare, step));
            }
            t.insert(t.end(), bt.begin(), bt.end());
            b.insert(b.end(), bb.begin(), bb.end());
            ratios.push_back(Percentile(bt, 0.5) / std::max(1e-6, Percentile(bb, 0.5)));
        }
    }
    state.counters["tab_frame_p50_ms"] = Percentile(t, 0.5);
    state.counters["tab_frame_p99_ms"] = Percentile(t, 0.99);
    state.counters["base_frame_p50_ms"] = Percentile(b, 0.5);
    state.counters["base_frame_p99_ms"] = Percentile(b, 0.99);
    state.counters["ratio_min"] = Percentile(ratios, 0.0);
    state.counters["ratio_med"] = Percentile(ratios, 0.5);
    state.counters["ratio_max"] = Percentile(ratios, 1.0);
    tab.Reset();
}
BENCHMARK(BM_ConnectTabScrolls200Devices)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
