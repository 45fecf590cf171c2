#pragma once
// The asynchronous engine requests a component has started, by task handle, so that it can cancel
// all of them before it resets or goes away and can recognise a result it no longer wants.
//
// Thread safety: every operation runs under the engine's core lock (the lock the engine holds
// when it calls a result handler), so Remove from a handler on an engine thread and Add or
// CancelAll on the GUI thread never interleave.
#include <vector>

#include "engine/core/VESKCore.h"

class AsyncPool {
public:
    class CItem {
    public:
        CItem(ZVG::CRequestHandle handle) : request(handle) {}
        // Also deletes the items linked after it.
        virtual ~CItem();
        CItem(const CItem&) = delete;
        CItem& operator=(const CItem&) = delete;

        CItem* next = nullptr;
        ZVG::CRequestHandle request;
        bool cancelled = false;
    };

    AsyncPool() = default;
    ~AsyncPool();
    AsyncPool(const AsyncPool&) = delete;
    AsyncPool& operator=(const AsyncPool&) = delete;

    // Set by the owner before first use.
    void SetEngine(CVESKCore* core) { engine = core; }
    CVESKCore* GetEngine() const { return engine; }

    // Tracks the request while the engine still holds it (true); a request that has already
    // ended gets no item (false).
    bool Add(ZVG::CRequestHandle request);
    // Forgets the request; true when the pool is empty afterwards. Result handlers call it first.
    bool Remove(ZVG::CRequestHandle request);
    // Cancels every tracked request the engine still holds and empties the pool; true when at
    // least one was cancelled. False at once without an engine.
    bool CancelAll();

    bool Contains(ZVG::CRequestHandle request);
    int GetCount();
    // The tracked requests, oldest first (diagnostics).
    std::vector<ZVG::CRequestHandle> GetRequests();

private:
    CVESKCore* engine = nullptr;
    CItem* items = nullptr; // oldest first
};
