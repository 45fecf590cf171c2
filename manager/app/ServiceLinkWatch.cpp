/*
 * Turns each sample of the link into warnings and requests by comparing it with what earlier calls
 * saw, so Check must see every sample in order with a rising clock. Dropped frames and links made
 * are reported as differences from the last call. The session and close flags describe one link,
 * from when it comes up until it goes down.
 */
#include "manager/app/ServiceLinkWatch.h"

ServiceLinkWatch::Result ServiceLinkWatch::Check(const Sample& s, uint32_t nowMs)
{
    Result result;
    // The parser's counters start again with every connection.
    if (s.droppedFrames < lastDropped)
        lastDropped = 0;
    // Only the growth is reported: going from 5 dropped to 8 gives one warning of 3 frames.
    if (s.droppedFrames > lastDropped) {
        result.warnings.push_back({kCodeFramesDropped, juce::String(s.droppedFrames - lastDropped) +
                                                           " malformed frames from the service were dropped"});
        lastDropped = s.droppedFrames;
    }
    if (s.sessionEstablished) {
        sessionSeen = true;
        // A session seen on link count 4 and then on 5 was carried by a new link, so the caller is
        // asked to read the service's state again.
        if (hadSession && s.connections != sessionConnection)
            result.reask = true;
        hadSession = true;
        sessionConnection = s.connections;
    }
    if (s.linkConnected) {
        if (!wasConnected)
            connectedSinceMs = nowMs;
        // Unsigned subtraction keeps the elapsed time right even when nowMs wraps.
        if (!sessionSeen && nowMs - connectedSinceMs >= kSessionStartTimeoutMs) {
            result.warnings.push_back({kCodeSessionTimeout, "The service did not start the session within " +
                                                                juce::String(kSessionStartTimeoutMs / 1000) +
                                                                " s; the link is opened again"});
            result.closeLink = true;
            closeRequested = true;
            connectedSinceMs = nowMs; // one line per attempt
        }
    } else {
        // A connection may come and go between two samples: the count of links made tells.
        if (s.connections != connectionsAtLastDown && !sessionSeen && !closeRequested)
            result.warnings.push_back({kCodeClosedBeforeSession,
                                       "The service closed the link before the session started (" +
                                           juce::String(s.connections - connectionsAtLastDown) + " attempts)"});
        // Recording the count and clearing the per-link flags here prepares for the next link. Its
        // wait is then measured afresh, and a close asked for by the timeout is not reported as
        // the service closing.
        connectionsAtLastDown = s.connections;
        sessionSeen = false;
        closeRequested = false;
    }
    wasConnected = s.linkConnected;
    return result;
}
