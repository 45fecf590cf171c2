#pragma once
// Library internals that tests reach: the driver the library opens, the waits (so recovery and
// stopping are driven without sleeping) and per-handle counters. Not exported by the shared
// library; tests link the static form.
#include "drivers/ethapi/ZVoEthAPI.h"
#include "platform/ethernet/EthernetDriver.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ZVEth {

// Manual-reset event.
class CEvent {
public:
    void Set();
    void Reset();
    bool IsSet() const;
    // Answers whether the event is set, after waiting at most ms for it.
    bool WaitFor(uint32_t ms);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

struct CHooks {
    // Empty: the raw-socket driver.
    std::function<std::unique_ptr<ZPlatform::IEthernetDriver>()> createDriver;
    // Waits at most ms for the event and answers whether it is set. Empty: CEvent::WaitFor.
    std::function<bool(CEvent& event, uint32_t ms)> wait;
};

// Call only while no handle is open; a handle keeps the hooks it was opened with.
void SetHooks(CHooks hooks);
void ResetHooks();

struct CStatistics {
    uint32_t delivered = 0;
    uint32_t runts = 0;      // header only, or shorter
    uint32_t ownFrames = 0;  // sent from the adapter's own address
    uint32_t otherTypes = 0; // another EtherType
    uint32_t oversized = 0;  // payload above 1500 bytes
    uint32_t reopens = 0;
    uint32_t sendErrors = 0;
};
bool GetStatistics(ZVETH_HANDLE handle, CStatistics* statistics);

inline constexpr uint32_t kReopenDelayMs = 500;
inline constexpr uint32_t kStopTimeoutMs = 5000;

} // namespace ZVEth
