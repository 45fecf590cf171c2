#pragma once
// Reference-counted objects that are registered under a 32-bit handle, and the trash can that
// registers them, finds them by handle and kind, and destroys whatever is left when its owner ends.
#include <atomic>
#include <cstdint>

#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/RTAATree.h"

namespace ZVG {

class CTrashCan;

class CTrashCanItem {
public:
    // Destruction orders: DeleteAll destroys the highest first.
    static constexpr uint8_t kDestructionOrderFirst = 255;
    static constexpr uint8_t kDestructionOrderLast = 0;

    // Count 1, held by the creator; not registered until CTrashCan::Add.
    CTrashCanItem(uint16_t kind, uint8_t destructionOrder) : kind(kind), destructionOrder(destructionOrder) {}
    virtual ~CTrashCanItem() = default;
    CTrashCanItem(const CTrashCanItem&) = delete;
    CTrashCanItem& operator=(const CTrashCanItem&) = delete;

    void AddRef() { refcount.fetch_add(1, std::memory_order_relaxed); }

    // Adds a reference only while the item is alive (count above 0), so a lookup never revives an
    // item whose last holder is already on its way to deleting it.
    bool TryAddRef()
    {
        int32_t n = refcount.load(std::memory_order_relaxed);
        while (n > 0) {
            if (refcount.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // Drops a reference; at 0 the item leaves its trash can and is deleted. Answers the count left.
    int32_t Release();

    // Releases through the holder's variable and clears it; 0 for an empty variable.
    template <class T>
    static int32_t Release(T*& ref)
    {
        T* item = ref;
        ref = nullptr;
        return item ? static_cast<CTrashCanItem*>(item)->Release() : 0;
    }

    uint32_t GetHandle() const { return handle; }
    uint16_t GetKind() const { return kind; }
    CTrashCan* GetOwner() const { return owner; }
    int32_t GetRefCount() const { return refcount.load(std::memory_order_relaxed); }
    uint32_t GetRegisteredMs() const { return registeredMs; }
    uint8_t GetDestructionOrder() const { return destructionOrder; }
    uint8_t GetEngineFlag() const { return engineFlag; }
    void SetEngineFlag(uint8_t value) { engineFlag = value; }

protected:
    // For a destructor that calls out while the item dies (see CVESKObject).
    void SetRefCount(int32_t n) { refcount.store(n, std::memory_order_relaxed); }

private:
    friend class CTrashCan;
    friend struct TrashCanTreeTraits;

    CTrashCan* owner = nullptr;
    uint32_t handle = 0;
    std::atomic<int32_t> refcount{1};
    uint32_t registeredMs = 0;
    uint16_t kind;
    uint8_t engineFlag = 0;
    CRTAANode<CTrashCanItem> treeLinks;
    uint8_t destructionOrder;
};

struct TrashCanTreeTraits {
    using Key = uint32_t;
    static CRTAANode<CTrashCanItem>& Node(CTrashCanItem& item) { return item.treeLinks; }
    static uint32_t KeyOf(const CTrashCanItem& item) { return item.handle; }
    static int Compare(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

class CTrashCan {
public:
    static constexpr const char* kMutexName = "TrashCanMtx";
    static constexpr uint32_t kFirstHandle = 1;

    CTrashCan();
    // Destroys every item still registered (DeleteAll).
    ~CTrashCan();
    CTrashCan(const CTrashCan&) = delete;
    CTrashCan& operator=(const CTrashCan&) = delete;

    // Registers the item under a free handle. False for none, for an item already registered, or
    // when the tree is too deep.
    bool Add(CTrashCanItem* item);
    // Takes the item out of the tree (it keeps living); false when it is not registered here.
    bool Remove(CTrashCanItem* item);

    // The live item with that handle with one reference added for the caller, or none.
    CTrashCanItem* Lookup(uint32_t handle);
    // As Lookup, but none unless the item is of that kind.
    CTrashCanItem* LookupOfKind(uint32_t handle, uint16_t kind);
    // The index-th item in handle order with one reference added, or none.
    CTrashCanItem* GetAt(uint32_t index);

    uint32_t GetCount();
    uint32_t GetMaxCount();

    // Destroys every item, highest destruction order first, each order in handle order, whatever
    // the reference counts.
    void DeleteAll();

    CNamedMutex& GetMutex() { return mutex; }

    // The handle counter is shared by every trash can of the process.
    static uint32_t GetNextHandle();
    static void SetNextHandle(uint32_t next); // for tests; 0 becomes 1

private:
    CRTAATree<CTrashCanItem, TrashCanTreeTraits> tree;
    // The innermost lock (CVESKCore::m_lock has the lock order): no item is destroyed and nothing
    // is called while it is held.
    CNamedMutex mutex{kMutexName};
    uint32_t maxCount = 0;
};

} // namespace ZVG
