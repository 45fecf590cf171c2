// The Overview's surface with 200 devices and 150 curves under Xvfb. First figure: the message
// loop runs for one second from a fresh scatter with the world stepping on its 20 ms timer, and
// the intervals between drawn frames are the samples; side by side, in interleaved blocks, with
// the plainest baseline: the same window redrawn whole on a 20 ms timer, nothing moving. fps is
// 1000 / interval. Second figure: whole settles from a scatter, physics only, in steps. Third:
// from a scatter, the world on its own timer until it stops itself (the settle time), then the
// window at rest: its repaints per second and the process's CPU share over that time. Fourth: the
// 200 devices arrive one by one on the message loop, as the Overview receives them, with the view
// centred every few arrivals; from the last arrival, the time until the world stops itself and
// the CPU share meanwhile, then the window at rest: repaints, CPU and items that still moved.
#include <juce_gui_basics/juce_gui_basics.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "manager/guisupport/GuiTestState.h"
#include "manager/guisupport/XvfbDisplay.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/SurfaceSpline.h"

namespace {

constexpr int kDevices = 200;
constexpr int kCurves = 150;
constexpr int kItemWidth = 240; // a device item's width
constexpr int kSkin = 20;       // as the Overview gives its bodies
constexpr int kWindowW = 1280, kWindowH = 800;
constexpr uint32_t kBlocks = 8;
constexpr int kBlockMs = 1000;
constexpr int kSettleRuns = 3;
constexpr int kMaxSettleSteps = 6000;
constexpr int kStillSteps = 25; // half a second of the world's time without a move

class BenchItem : public BaseSurfaceComponent {
public:
    explicit BenchItem(int i)
        : BaseSurfaceComponent(true, false, SurfaceItemType::kDevice, 0, kItemWidth, false,
                               "Device " + juce::String(i), "machine-" + juce::String(i % 7), "Group A", true,
                               nullptr)
    {
    }
};

// The surface, recording when the window is drawn (every frame that shows a move repaints some
// of the background, so the surface's own paint runs once per drawn frame).
class RigSurface : public SurfaceContainer {
public:
    RigSurface() : SurfaceContainer(true, juce::Colour(69, 77, 79)) {}
    void paint(juce::Graphics& g) override
    {
        SurfaceContainer::paint(g);
        paints.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> paints;
};

class OverviewRig : public juce::Timer {
public:
    OverviewRig() : random(42)
    {
        surface.setBounds(0, 0, kWindowW, kWindowH);
        surface.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        surface.setVisible(true);
        for (int i = 0; i < kDevices; ++i) {
            auto* item = new BenchItem(i);
            surface.AddTopLevelItem(item);
            item->GetBody().SetSkin(kSkin);
            item->GetBody().Attach(item, &surface.GetWorld());
            items.push_back(item);
        }
        for (int i = 0; i < kCurves; ++i) {
            auto* c = new SurfaceSpline(items[(size_t)random.nextInt(kDevices)],
                                        items[(size_t)random.nextInt(kDevices)]);
            surface.GetViewport().addAndMakeVisible(c);
            c->toFront(false);
        }
        surface.GetWorld().Enable();
        surface.GetWorld().Pause(); // steps only inside a measured block
        Scatter();
    }
    ~OverviewRig() override
    {
        stopTimer();
        surface.removeFromDesktop();
    }

    // As the Overview places new devices: right of the root, at random offsets of a few item sizes.
    void Scatter()
    {
        for (BenchItem* item : items) {
            const int w = item->getWidth(), h = item->getHeight();
            item->FollowComponent(surface.GetRoot(), SurfaceRelation::kRight, random.nextInt(3 * w),
                                  int((random.nextDouble() * 6.0 - 3.0) * h));
            item->GetBody().Wake();
        }
        surface.CenterView();
    }

    // Runs the message loop for ms and answers the intervals between drawn frames.
    std::vector<double> Run(int ms)
    {
        surface.paints.clear();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
        std::vector<double> intervals;
        for (size_t i = 1; i < surface.paints.size(); ++i)
            intervals.push_back(
                std::chrono::duration<double, std::milli>(surface.paints[i] - surface.paints[i - 1]).count());
        return intervals;
    }

    // The Overview: the world steps on its own 20 ms timer and the moved items are redrawn.
    bool PhysicsBlock(std::vector<double>& out)
    {
        Scatter();
        surface.GetWorld().Resume();
        const auto intervals = Run(kBlockMs);
        surface.GetWorld().Pause();
        framesDrawn += intervals.size() + 1;
        out.insert(out.end(), intervals.begin(), intervals.end());
        return !intervals.empty();
    }
    // The baseline: the whole window redrawn on a 20 ms timer, nothing moving.
    bool RedrawBlock(std::vector<double>& out)
    {
        startTimer(SurfacePhysics::kStepMs);
        const auto intervals = Run(kBlockMs);
        stopTimer();
        out.insert(out.end(), intervals.begin(), intervals.end());
        return !intervals.empty();
    }
    void timerCallback() override { surface.repaint(); }

    // Steps without drawing until no item has moved for a while; answers the steps taken.
    int SettleSteps(std::vector<double>& stepMs)
    {
        Scatter();
        std::vector<juce::Point<int>> last;
        int still = 0, n = 0;
        while (n < kMaxSettleSteps && still < kStillSteps) {
            const auto t0 = std::chrono::steady_clock::now();
            surface.GetWorld().Step();
            stepMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            ++n;
            std::vector<juce::Point<int>> now;
            for (BenchItem* item : items)
                now.push_back(item->getPosition());
            still = now == last ? still + 1 : 0;
            last = std::move(now);
        }
        return n;
    }

    RigSurface surface;
    std::vector<BenchItem*> items;
    juce::Random random;
    size_t framesDrawn = 0;
};

// The display and JUCE's GUI support, set up by main before the benchmarks run and shut down after.
struct Gui {
    bool ok = false;
    std::string failure;
};

Gui& TheGui()
{
    static Gui gui;
    return gui;
}

void BM_OverviewFramesSideBySide(benchmark::State& state)
{
    if (!TheGui().ok) {
        state.SkipWithError(TheGui().failure.c_str());
        return;
    }
    OverviewRig rig;
    ZBench::SSideBySide result;
    for (auto _ : state) {
        if (!result.Run(kBlocks, [&](std::vector<double>& o) { return rig.RedrawBlock(o); },
                        [&](std::vector<double>& o) { return rig.PhysicsBlock(o); })) {
            state.SkipWithError("no frame was drawn");
            return;
        }
    }
    result.Report(state, "ms");
    const double p50 = ZBench::Quantile(result.subject, 0.5), p99 = ZBench::Quantile(result.subject, 0.99);
    state.counters["node_fps_p50"] = p50 > 0 ? 1000.0 / p50 : 0;
    state.counters["node_fps_p99"] = p99 > 0 ? 1000.0 / p99 : 0;
    state.counters["node_frames_per_s"] = double(rig.framesDrawn) / (kBlocks * kBlockMs / 1000.0);
    state.counters["devices"] = kDevices;
}

// Whole settles from a scatter, physics only: steps until no item moves for kStillSteps steps.
void BM_OverviewSettle(benchmark::State& state)
{
    if (!TheGui().ok) {
        state.SkipWithError(TheGui().failure.c_str());
        return;
    }
    OverviewRig rig;
    std::vector<double> steps, stepMs;
    for (auto _ : state)
        for (int run = 0; run < kSettleRuns; ++run)
            steps.push_back(rig.SettleSteps(stepMs));
    state.counters["settle_steps_p50"] = ZBench::Quantile(steps, 0.5);
    state.counters["settle_steps_max"] = *std::max_element(steps.begin(), steps.end());
    state.counters["settle_s_p50"] = ZBench::Quantile(steps, 0.5) * SurfacePhysics::kStepMs / 1000.0;
    state.counters["step_p50_ms"] = ZBench::Quantile(stepMs, 0.5);
    state.counters["step_p99_ms"] = ZBench::Quantile(stepMs, 0.99);
    state.counters["devices"] = kDevices;
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_OverviewSettlesThenRests(benchmark::State& state)
{
    if (!TheGui().ok) {
        state.SkipWithError(TheGui().failure.c_str());
        return;
    }
    constexpr int kRuns = 3;
    constexpr int kLimitMs = 20000;
    constexpr int kRestMs = 5000;
    OverviewRig rig;
    MyWorld& world = rig.surface.GetWorld();
    std::vector<double> settle, restPaints, restCpu;
    int stopped = 0;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            rig.Scatter();
            const auto t0 = std::chrono::steady_clock::now();
            world.Resume();
            double ms = 0;
            while (world.IsRunning() && ms < kLimitMs) {
                juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
                ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            }
            // A world still running at the limit counts as the limit and is measured as it is.
            stopped += world.IsRunning() ? 0 : 1;
            settle.push_back(ms / 1000.0);
            const double cpu0 = CpuSeconds();
            rig.Run(kRestMs);
            restCpu.push_back(100.0 * (CpuSeconds() - cpu0) / (kRestMs / 1000.0));
            restPaints.push_back(double(rig.surface.paints.size()) / (kRestMs / 1000.0));
            world.Pause();
        }
    }
    state.counters["settle_s_p50"] = ZBench::Quantile(settle, 0.5);
    state.counters["settle_s_max"] = *std::max_element(settle.begin(), settle.end());
    state.counters["runs_stopped"] = stopped;
    state.counters["runs"] = kRuns;
    state.counters["rest_paints_per_s_max"] = *std::max_element(restPaints.begin(), restPaints.end());
    state.counters["rest_cpu_pct_max"] = *std::max_element(restCpu.begin(), restCpu.end());
    state.counters["devices"] = kDevices;
}

// The Overview receiving its devices: one more every kArrivalMs on the message loop.
class ArrivalRig : public juce::Timer {
public:
    static constexpr int kArrivalMs = 20;
    static constexpr int kCentreEvery = 10;

    ArrivalRig() : random(7)
    {
        surface.setBounds(0, 0, kWindowW, kWindowH);
        surface.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        surface.setVisible(true);
        surface.GetWorld().Enable();
    }
    ~ArrivalRig() override
    {
        stopTimer();
        surface.removeFromDesktop();
    }
    void Start() { startTimer(kArrivalMs); }
    bool Done() const { return (int)items.size() == kDevices; }
    void timerCallback() override
    {
        auto* item = new BenchItem((int)items.size());
        surface.AddTopLevelItem(item);
        item->GetBody().SetSkin(kSkin);
        item->GetBody().Attach(item, &surface.GetWorld());
        const int w = item->getWidth(), h = item->getHeight();
        item->FollowComponent(surface.GetRoot(), SurfaceRelation::kRight, random.nextInt(3 * w),
                              int((random.nextDouble() * 6.0 - 3.0) * h));
        items.push_back(item);
        if (items.size() % kCentreEvery == 0)
            surface.CenterView();
        if (Done())
            stopTimer();
    }

    RigSurface surface;
    std::vector<BenchItem*> items;
    juce::Random random;
};

void BM_OverviewArrivalsSettle(benchmark::State& state)
{
    if (!TheGui().ok) {
        state.SkipWithError(TheGui().failure.c_str());
        return;
    }
    constexpr int kLimitMs = 30000;
    constexpr int kRestMs = 5000;
    double settleS = 0, settleCpu = 0, restPaints = 0, restCpu = 0, moved = 0, stopped = 0;
    for (auto _ : state) {
        ArrivalRig rig;
        rig.Start();
        while (!rig.Done())
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        MyWorld& world = rig.surface.GetWorld();
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = CpuSeconds();
        double ms = 0;
        while (world.IsRunning() && ms < kLimitMs) {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        stopped = world.IsRunning() ? 0 : 1;
        settleS = ms / 1000.0;
        settleCpu = ms > 0 ? 100.0 * (CpuSeconds() - cpu0) / (ms / 1000.0) : 0;
        std::vector<juce::Point<int>> at;
        for (BenchItem* item : rig.items)
            at.push_back(item->getPosition());
        rig.surface.paints.clear();
        const double cpu1 = CpuSeconds();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(kRestMs);
        restCpu = 100.0 * (CpuSeconds() - cpu1) / (kRestMs / 1000.0);
        restPaints = double(rig.surface.paints.size()) / (kRestMs / 1000.0);
        moved = 0;
        for (size_t i = 0; i < at.size(); ++i)
            moved += rig.items[i]->getPosition() != at[i] ? 1 : 0;
    }
    state.counters["settle_after_last_s"] = settleS;
    state.counters["settle_cpu_pct"] = settleCpu;
    state.counters["world_stopped"] = stopped;
    state.counters["rest_paints_per_s"] = restPaints;
    state.counters["rest_cpu_pct"] = restCpu;
    state.counters["rest_items_moved"] = moved;
    state.counters["devices"] = kDevices;
}

BENCHMARK(BM_OverviewFramesSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewSettle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewSettlesThenRests)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewArrivalsSettle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ZTest::XvfbDisplay xvfb;
    std::string error;
    bool juceUp = false;
    if (xvfb.Start(kWindowW, 1024, &error)) {
        setenv("DISPLAY", xvfb.Name().c_str(), 1);
        ZTest::InstallQuietXErrorHandler(); // no window manager: some window properties are refused
        juce::initialiseJuce_GUI();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        juceUp = true;
        TheGui().ok = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
        if (!TheGui().ok)
            TheGui().failure = "JUCE could not open the display";
    } else {
        TheGui().failure = "no Xvfb: " + error;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (juceUp)
        juce::shutdownJuce_GUI();
    return 0;
}
