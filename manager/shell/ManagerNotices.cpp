/*
 * Holds notices in a locked list until a sink is set, then hands them over. Past kMaxHeld, new
 * notices are dropped and the first sixteen are kept. Post and SetSink copy what they need under
 * the lock and call the sink only after releasing it.
 */
#include "manager/shell/ManagerNotices.h"

#include <mutex>

namespace ManagerNotices {
namespace {

// A page refused again and again must not pile notices up without bound.
constexpr size_t kMaxHeld = 16;

std::mutex g_lock;
Sink g_sink;
std::vector<Notice> g_held;

} // namespace

void Post(const juce::String& title, const juce::String& text)
{
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_sink) {
            if (g_held.size() < kMaxHeld)
                g_held.push_back({title, text});
            return;
        }
        sink = g_sink;
    }
    // Called outside the lock, so a sink that posts again does not deadlock on the non-recursive
    // mutex.
    sink({title, text});
}

void SetSink(Sink sink)
{
    std::vector<Notice> held;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_sink = sink;
        if (sink)
            held.swap(g_held);
    }
    for (const Notice& n : held)
        sink(n);
}

std::vector<Notice> TakeHeld()
{
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<Notice> held;
    held.swap(g_held);
    return held;
}

} // namespace ManagerNotices
