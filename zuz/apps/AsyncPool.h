#pragma once
// The asynchronous engine requests one of the service's components has out, so that it can cancel
// them together and tell a result it asked for (and did not cancel) from one it no longer wants.
//
// Thread safety: every operation takes the engine lock, the lock the engine holds when it calls a
// result handler, so a handler's Remove and a thread's Add or CancelAll never interleave.
#include <cstdint>
#include <vector>

#include "engine/core/VESKCore.h"

namespace ZUZ {

class AsyncPool {
public:
    struct CItem {
        ZVG::CRequestHandle request;
        bool cancelled = false;
        uint64_t startUs = 0; // engine time when it was pooled
    };

    // Set before first use.
    void SetEngine(CVESKCore* core) { m_engine = core; }

    // Pools the request while the engine still holds it (true); one that already ended: false.
    bool Add(ZVG::CRequestHandle request);
    // Forgets the request; true when the pool is empty afterwards.
    bool Remove(ZVG::CRequestHandle request);
    // Cancels every pooled request the engine still holds (its handler hears of it inside, marked
    // cancelled here) and empties the pool; true when any was cancelled.
    bool CancelAll();
    // The request is pooled and not being cancelled: its result is wanted.
    bool IsWanted(ZVG::CRequestHandle request);
    bool IsEmpty();
    size_t GetCount();

private:
    CVESKCore* m_engine = nullptr;
    std::vector<CItem> m_items; // oldest first
};

} // namespace ZUZ
