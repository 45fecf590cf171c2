#pragma once
// Notices from the parts of the manager below its windows (the settings file, pages from a server)
// for the user: each is held until the main component takes them (it shows each as a notice
// bubble), so that one posted before the window exists is not lost.
// Thread safety: the sink runs on the thread that posts (or that sets it, for the held ones), so
// notices are posted on the message thread; the list itself is locked.
#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace ManagerNotices {

struct Notice {
    juce::String title;
    juce::String text;
};

using Sink = std::function<void(const Notice&)>;

void Post(const juce::String& title, const juce::String& text);
// Hands every held notice to the sink at once, then each new one as it comes; null stops that
// (later notices are held again).
void SetSink(Sink sink);
// The held notices, taken away (for a caller without a sink, and for tests).
std::vector<Notice> TakeHeld();

} // namespace ManagerNotices
