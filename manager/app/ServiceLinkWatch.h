#pragma once
// Watches the manager's link to the service for what the engine itself does not report: frames the
// service sent that were dropped as malformed, a service that closed the link before the session
// started (an answer cut off mid-frame among them), and a service that keeps the link open without
// ever starting the session, which would hold the manager in "No Zelvor" with no retry. Each finding
// becomes a line for the warnings log; the last one also asks for the link to be closed, so that
// the engine's own reconnection takes over. A session started again on a new link asks the
// caller to read the service's state afresh: what was learnt on the old link may be stale, and
// answers lost with it never come. Plain logic on samples: the caller reads the link.
#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

class ServiceLinkWatch {
public:
    static constexpr uint32_t kSessionStartTimeoutMs = 10000;
    static constexpr uint16_t kWarningDomain = 0xFFFF; // the manager's own warnings
    static constexpr uint16_t kCodeFramesDropped = 1;
    static constexpr uint16_t kCodeClosedBeforeSession = 2;
    static constexpr uint16_t kCodeSessionTimeout = 3;
    static constexpr const char* kWarningTitle = "Service link";

    struct Sample {
        bool linkConnected = false;
        bool sessionEstablished = false;
        uint32_t droppedFrames = 0; // malformed and overflowing frames since the link was made
        uint32_t connections = 0; // links made so far
    };

    struct Warning {
        uint16_t code;
        juce::String content;
    };

    struct Result {
        std::vector<Warning> warnings;
        bool closeLink = false;
        // A session runs on a link made after the one the last session ran on.
        bool reask = false;
    };

    Result Check(const Sample& sample, uint32_t nowMs);

private:
    bool wasConnected = false;
    bool sessionSeen = false;
    bool closeRequested = false;
    uint32_t connectedSinceMs = 0;
    uint32_t lastDropped = 0;
    uint32_t connectionsAtLastDown = 0;
    bool hadSession = false;
    uint32_t sessionConnection = 0; // the link count the last session was seen on
};
