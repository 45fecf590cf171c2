#pragma once
// The registry of live message links, keyed by link id.
#include <cstdint>
#include <atomic>
#include <mutex>

#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RTAATree.h"
#include "zuz/links/MessageLink.h"

namespace ZUZ {

class IDeviceTableHandler;

// Threads: every operation takes the core lock (recursive); links call Remove from their own
// threads, the controllers Add from theirs, the core purges and reads from its own.
class CLinkCollection : public ILinkRegistry {
public:
    CLinkCollection() = default;
    // Forgets the links still registered without deleting them: a live link may still be held by
    // its other half (an engine's in-process link). The link manager's Stop ends and frees the
    // TCP/IP links, which belong to the collection alone, before this runs.
    virtual ~CLinkCollection();
    CLinkCollection(const CLinkCollection&) = delete;
    CLinkCollection& operator=(const CLinkCollection&) = delete;

    // Next id 0; the handler and the lock are shared, not owned. lock may be null (no locking).
    void Init(IDeviceTableHandler* handler, ZVG::CNamedMutex* lock);

    // Gives the link the next id and registers it; the collection then owns it (see Purge). A link
    // that already carries an id is refused (0x1404) rather than linked into the tree twice.
    ELinkResult Add(CBaseMessageLinkZUZ* link);
    // Marks the link deleted and has the device table drop what came through it. The link stays
    // registered (and is skipped by the merger) until a purge deletes it.
    ELinkResult Remove(CBaseMessageLinkZUZ* link) override;
    // Deletes every deleted link that is ready for deletion; a link whose threads still run stays
    // for a later purge.
    ELinkResult Purge();

    // The index-th link in id order, or null.
    CBaseMessageLinkZUZ* GetAt(uint32_t index);
    // Registered links, deleted ones included.
    uint32_t GetCount();
    // Whether a link with that id is registered (deleted or not).
    bool Contains(int32_t linkID);
    // Calls fn(link) for every registered link in id order (deleted ones included), under the lock.
    template <class F>
    void ForEach(F&& fn)
    {
        ZVG::COptionalNamedMutexLock scope(m_lock);
        for (CBaseMessageLinkZUZ* link = m_tree.First(); link; link = Tree::Next(link))
            fn(link);
    }
    // Runs the idle checks of every live link with nothing queued (see
    // CBaseMessageLinkZUZ::RunIdleChecks); the core calls it on its period.
    void RunIdleChecks();
    // Marks every live link of that kind deleted (as Remove does); answers how many.
    uint32_t RemoveAllOfKind(uint8_t kind);
    // Registered links of that kind, deleted ones included.
    uint32_t CountOfKind(uint8_t kind);
    void PrintAll();
    // Frames the links dropped at a full receive queue, those of purged links included.
    uint64_t GetReceiveQueueOverflows();

    // The ready list: links with frames queued for the core, in the order they became ready.
    void OnLinkReady(CBaseMessageLinkZUZ* link) override;
    void OnLinkDestroyed(CBaseMessageLinkZUZ* link) override { UnlinkReady(link); }
    // The router for frames routed on the links' own threads (null: none).
    void SetFrameRouter(ILinkFrameRouter* router) { m_router.store(router, std::memory_order_release); }
    ILinkFrameRouter* GetFrameRouter() override { return m_router.load(std::memory_order_acquire); }

    ZVG::CNamedMutex* GetLock() const { return m_lock; }
    bool IsInitialised() const { return m_initialised; }

private:
    friend class CMerger;
    using Tree = ZVG::CRTAATree<CBaseMessageLinkZUZ, CMessageLinkTreeTraits>;

    void MarkRemoved(CBaseMessageLinkZUZ* link);
    // Ready list: takes the oldest ready link off (null: none).
    CBaseMessageLinkZUZ* PopReady();
    // Takes the link off the ready list wherever it is (before it is deleted).
    void UnlinkReady(CBaseMessageLinkZUZ* link);

    Tree m_tree;
    CBaseMessageLinkZUZ* m_cursor = nullptr; // the link the merger polls next; null: the first
    bool m_initialised = false;
    int32_t m_nextID = 0;
    uint64_t m_purgedOverflows = 0; // dropped at a full receive queue by links purged since
    IDeviceTableHandler* m_handler = nullptr;
    ZVG::CNamedMutex* m_lock = nullptr;
    // Guards the ready list alone: links mark themselves ready from their receive threads without
    // the core lock. Never held while another lock is taken.
    std::mutex m_readyGuard;
    CBaseMessageLinkZUZ* m_readyFirst = nullptr;
    CBaseMessageLinkZUZ* m_readyLast = nullptr;
    std::atomic<ILinkFrameRouter*> m_router{nullptr};
};

} // namespace ZUZ
