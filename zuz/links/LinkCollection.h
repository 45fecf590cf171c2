#pragma once
// The registry of live message links, keyed by link id.
#include <cstdint>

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
    uint16_t Add(CBaseMessageLinkZUZ* link);
    // Marks the link deleted and has the device table drop what came through it. The link stays
    // registered (and is skipped by the merger) until a purge deletes it.
    uint16_t Remove(CBaseMessageLinkZUZ* link) override;
    // Deletes every deleted link that is ready for deletion; a link whose threads still run stays
    // for a later purge.
    uint16_t Purge();

    // The index-th link in id order, or null.
    CBaseMessageLinkZUZ* GetAt(uint32_t index);
    // Registered links, deleted ones included.
    uint32_t GetCount();
    // Whether a link with that id is registered (deleted or not).
    bool Contains(int32_t linkID);
    // Marks every live link of that kind deleted (as Remove does); answers how many.
    uint32_t RemoveAllOfKind(uint8_t kind);
    // Registered links of that kind, deleted ones included.
    uint32_t CountOfKind(uint8_t kind);
    void PrintAll();

    ZVG::CNamedMutex* GetLock() const { return m_lock; }
    bool IsInitialised() const { return m_initialised; }

private:
    friend class CMerger;
    using Tree = ZVG::CRTAATree<CBaseMessageLinkZUZ, CMessageLinkTreeTraits>;

    // Under the lock: the link after `link` in id order, wrapping to the first.
    CBaseMessageLinkZUZ* NextWrapped(CBaseMessageLinkZUZ* link) const;
    void MarkRemoved(CBaseMessageLinkZUZ* link);

    Tree m_tree;
    CBaseMessageLinkZUZ* m_cursor = nullptr; // the link the merger polls next; null: the first
    bool m_initialised = false;
    int32_t m_nextID = 0;
    IDeviceTableHandler* m_handler = nullptr;
    ZVG::CNamedMutex* m_lock = nullptr;
};

} // namespace ZUZ
