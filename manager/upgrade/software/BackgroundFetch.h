#pragma once
// One HTTP request at a time on a thread of its own, its reply handed to the message thread, so
// that the window never waits for a server: one that is silent, trickles its reply or never
// accepts costs the window nothing. Cancelling (also by destroying the fetch) ends the request
// within about a second, and its reply is then never handed over.
// Start, Cancel and the destructor run on the message thread; so does the done handler.
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class BackgroundFetch : private juce::Thread {
public:
    struct Request {
        juce::URL url;
        // Its parameters as a form in the body (else in the address).
        bool post = false;
        int connectTimeoutMs = 10000;
        // A reply longer than this is not read further (tooLong).
        size_t maxBytes = size_t(1) << 20;
    };
    struct Reply {
        bool connected = false;
        int status = 0;
        bool tooLong = false;
        juce::MemoryBlock body;
    };
    using Done = std::function<void(const Reply&)>;

    explicit BackgroundFetch(const juce::String& threadName);
    ~BackgroundFetch() override;

    // False (nothing started) while a request is still running.
    bool Start(const Request& request, Done done);
    bool IsBusy() const { return busy; }
    // Ends the running request; its done handler is not called.
    void Cancel();

private:
    void run() override;

    static constexpr int kReadBytes = 4096;
    static constexpr int kStopWaitMs = 10000;

    Request request;
    Done done;
    bool busy = false; // message thread
    // Whether the reply of the running request is still wanted (checked on the message thread).
    std::shared_ptr<bool> wanted;
    std::mutex streamLock;
    juce::WebInputStream* stream = nullptr; // the running request's, under streamLock
};
