#pragma once
// What the manager hands to the rest of the desktop: web and folder addresses opened in the
// user's default programs, a program started on its own, and the request that the manager quit.
// Each goes through a replaceable function, so that tests see what would be opened or started
// without a browser, a stray process or the end of the test program. Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>

namespace ExternalLaunch {

using UrlOpener = std::function<bool(const juce::URL& url)>;
// Starts the program with its folder as working folder, in a session of its own so that it
// outlives the manager.
using ProcessStarter = std::function<bool(const juce::File& program, const juce::File& workingFolder)>;
using QuitRequester = std::function<void()>;

// An empty function restores the default.
void SetUrlOpener(UrlOpener opener);
void SetProcessStarter(ProcessStarter starter);
void SetQuitRequester(QuitRequester requester);

bool OpenUrl(const juce::URL& url);
// Opens a folder in the desktop's file manager.
bool ShowFolder(const juce::File& folder);
bool StartProcess(const juce::File& program, const juce::File& workingFolder);
void RequestQuit();

// The defaults, also for tests that want the real thing behind a recording seam.
bool DefaultStartProcess(const juce::File& program, const juce::File& workingFolder);

// Replaces one function for a scope.
template <class Fn, void (*Set)(Fn)>
class Scoped {
public:
    explicit Scoped(Fn fn) { Set(std::move(fn)); }
    ~Scoped() { Set({}); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
};
using ScopedUrlOpener = Scoped<UrlOpener, &SetUrlOpener>;
using ScopedProcessStarter = Scoped<ProcessStarter, &SetProcessStarter>;
using ScopedQuitRequester = Scoped<QuitRequester, &SetQuitRequester>;

} // namespace ExternalLaunch
