#pragma once
// What a core reports about itself in a diagnostics answer: the counters block and the timing
// block, gathered from the core with its lock held. The diagnostics message copies them into its
// payload field by field, in the order of the members.
#include <cstdint>

#include "protocol/runtime/PerfCounter.h"

class CVESKCore;

struct CDiagnosticsCounters {
    uint64_t framesReceived = 0; // by the core's sender
    uint64_t framesSent = 0;
    uint64_t messagesSent = 0; // accounted by outputs
    uint64_t messagesReceived = 0; // by inputs and pipes
    uint32_t linkCounter1 = 0; // the message link's counters 11 and 12, argument 0
    uint32_t linkCounter2 = 0;
    uint32_t linkPending = 0;
    uint32_t incomingFlowEntries = 0;
    uint32_t outgoingFlowEntries = 0;
    uint16_t trashCount = 0;
    uint16_t trashMaxCount = 0;
    uint16_t taskCount = 0;
    uint16_t taskMaxCount = 0;
    // The device manager's statistics record: devices, inputs, outputs, destinations, the
    // largest destination total seen.
    uint16_t devices[5] = {};
    uint16_t threads = 0;
};

// One timing record as reported: total and count keep running, minimum and maximum are those
// since the previous report.
struct CDiagnosticsTimingRecord {
    uint64_t total = 0;
    uint32_t count = 0;
    uint64_t minimum = ZVG::CPerfCounter::kNoMinimum;
    uint64_t maximum = 0;
};

struct CDiagnosticsTimings {
    static constexpr uint32_t kRecordCount = 5;
    // Receive, worker tick, application callbacks, the core event's reaction, the core lock's wait.
    CDiagnosticsTimingRecord records[kRecordCount];
};

// With the core lock held. deviceStatistics: the device manager's record (five values).
CDiagnosticsCounters CollectDiagnosticsCounters(CVESKCore& core, const uint16_t deviceStatistics[5]);
// Copies the five records, then restarts the extremes of the three the core keeps itself (the
// event's and the lock's records restart in their own classes).
CDiagnosticsTimings TakeDiagnosticsTimings(CVESKCore& core);
// The receive, worker-tick and callback records back to their empty state.
void ResetDiagnosticsTimings(CVESKCore& core);
