/*
 * Start stores the request and a fresh shared wanted flag, then runs it on the thread. run reads
 * into a Reply and posts it to the message thread, which delivers it only while that flag is still
 * set. Cancel clears the flag, marks the fetch idle and aborts the stream that run publishes under
 * streamLock.
 */
#include "manager/upgrade/software/BackgroundFetch.h"

BackgroundFetch::BackgroundFetch(const juce::String& threadName) : juce::Thread(threadName) {}

BackgroundFetch::~BackgroundFetch()
{
    // Cancel comes before stopThread so the flag is cleared first; a reply already queued then
    // does nothing once this object is gone.
    Cancel();
    stopThread(kStopWaitMs);
}

bool BackgroundFetch::Start(const Request& r, Done d)
{
    if (busy)
        return false;
    // The last request's thread may still be on its way out after handing its reply over.
    if (isThreadRunning())
        stopThread(kStopWaitMs);
    request = r;
    done = std::move(d);
    // Each request gets a new flag. A reply still queued from an earlier, cancelled request holds
    // the old, cleared flag and is dropped.
    wanted = std::make_shared<bool>(true);
    busy = true;
    if (!startThread()) {
        busy = false;
        return false;
    }
    return true;
}

void BackgroundFetch::Cancel()
{
    if (wanted)
        *wanted = false;
    busy = false;
    signalThreadShouldExit();
    std::lock_guard<std::mutex> lock(streamLock);
    if (stream)
        stream->cancel();
}

void BackgroundFetch::run()
{
    Reply reply;
    {
        auto in = std::make_unique<juce::WebInputStream>(request.url, request.post);
        in->withConnectionTimeout(request.connectTimeoutMs);
        {
            std::lock_guard<std::mutex> lock(streamLock);
            stream = in.get();
        }
        if (!threadShouldExit())
            reply.connected = in->connect(nullptr);
        if (reply.connected) {
            reply.status = in->getStatusCode();
            char chunk[kReadBytes];
            while (!threadShouldExit() && !in->isExhausted()) {
                const int got = in->read(chunk, int(sizeof chunk));
                if (got <= 0)
                    break;
                // The limit is checked before appending, so body never exceeds maxBytes; a reply
                // of exactly maxBytes still counts as complete.
                if (reply.body.getSize() + size_t(got) > request.maxBytes) {
                    reply.tooLong = true;
                    break;
                }
                reply.body.append(chunk, size_t(got));
            }
        }
        std::lock_guard<std::mutex> lock(streamLock);
        stream = nullptr;
    }
    if (!threadShouldExit()) {
        juce::MessageManager::callAsync([this, flag = wanted, reply = std::move(reply)] {
            if (!*flag)
                return;
            // Still wanted, so this fetch still exists (its destructor clears the flag first).
            *flag = false;
            busy = false;
            if (done)
                done(reply);
        });
    }
}
