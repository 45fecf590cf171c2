#pragma once
// The asynchronous engine requests one component has out, so that it can cancel them together
// before it resets or goes away, and tell a result it asked for (and did not cancel) from one it
// no longer wants.
//
// Thread safety: with an engine set, every operation takes the engine's core lock, the lock the
// engine holds when it calls a result handler, so a handler's Remove on an engine thread and an
// Add or CancelAll on another thread never interleave.
#include <cstddef>
#include <vector>

#include "engine/core/VESKCore.h"

namespace ZVNS {

class AsyncPool {
public:
    AsyncPool() = default;
    AsyncPool(const AsyncPool&) = delete;
    AsyncPool& operator=(const AsyncPool&) = delete;

    // Set by the owner before first use; cleared once the pool is empty.
    void SetEngine(CVESKCore* core) { m_engine = core; }
    CVESKCore* GetEngine() const { return m_engine; }

    // Pools the request while the engine still holds it (true, also when it is pooled already);
    // a request that has already ended gets no item (false).
    bool Add(ZVG::CRequestHandle request);
    // Forgets the request; true when the pool is empty afterwards. Result handlers call it first.
    bool Remove(ZVG::CRequestHandle request);
    // Cancels every pooled request the engine still holds (its handler hears of it inside, the
    // item marked cancelled) and empties the pool; true when any was cancelled. False at once
    // without an engine.
    bool CancelAll();

    // The request is pooled and not being cancelled: its result is wanted.
    bool IsWanted(ZVG::CRequestHandle request);
    // The request is pooled, being cancelled or not.
    bool Contains(ZVG::CRequestHandle request);
    bool IsEmpty();
    size_t GetCount();
    // The pooled requests, oldest first (diagnostics).
    std::vector<ZVG::CRequestHandle> GetRequests();

private:
    struct SItem {
        ZVG::CRequestHandle request;
        bool cancelled = false;
    };

    // The engine's core lock for a scope, when there is an engine (it is recursive, so a result
    // handler running under it may use the pool).
    class CFrame {
    public:
        explicit CFrame(CVESKCore* core);
        ~CFrame();
        CFrame(const CFrame&) = delete;
        CFrame& operator=(const CFrame&) = delete;

    private:
        CVESKCore* m_core;
    };

    std::vector<SItem>::iterator Find(ZVG::CRequestHandle request);

    CVESKCore* m_engine = nullptr;
    std::vector<SItem> m_items; // oldest first
};

} // namespace ZVNS
