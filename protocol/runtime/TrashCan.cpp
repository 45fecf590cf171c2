#include "protocol/runtime/TrashCan.h"

#include <mutex>

#include "protocol/runtime/Clock.h"

namespace ZVG {

namespace {

// Shared by all trash cans, which each hold their own lock: the counter needs one of its own.
// Taken only inside a trash can's lock, never the other way round.
std::mutex g_handleMutex;
uint32_t g_nextHandle = CTrashCan::kFirstHandle;

constexpr uint32_t AdvanceHandle(uint32_t h) { return h == 0xFFFFFFFFu ? CTrashCan::kFirstHandle : h + 1; }

constexpr int kDestructionOrders = 256;

} // namespace

int32_t CTrashCanItem::Release()
{
    int32_t left = refcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        if (CTrashCan* can = owner)
            can->Remove(this);
        owner = nullptr;
        handle = 0;
        delete this;
    }
    return left;
}

CTrashCan::CTrashCan() = default;

CTrashCan::~CTrashCan()
{
    DeleteAll();
}

uint32_t CTrashCan::GetNextHandle()
{
    std::lock_guard<std::mutex> guard(g_handleMutex);
    return g_nextHandle;
}

void CTrashCan::SetNextHandle(uint32_t next)
{
    std::lock_guard<std::mutex> guard(g_handleMutex);
    g_nextHandle = next ? next : kFirstHandle;
}

bool CTrashCan::Add(CTrashCanItem* item)
{
    if (!item)
        return false;
    CNamedMutexLock lock(mutex);
    if (item->owner)
        return false;
    {
        std::lock_guard<std::mutex> guard(g_handleMutex);
        uint32_t h = g_nextHandle;
        // The tree holds at most about 65535 items, so a free handle is always near.
        while (tree.Find(h))
            h = AdvanceHandle(h);
        item->handle = h;
        if (!tree.Insert(item)) {
            item->handle = 0;
            return false;
        }
        g_nextHandle = AdvanceHandle(h);
    }
    item->registeredMs = GetMilliseconds32();
    item->owner = this;
    if (tree.GetCount() > maxCount)
        maxCount = tree.GetCount();
    return true;
}

bool CTrashCan::Remove(CTrashCanItem* item)
{
    if (!item)
        return false;
    CNamedMutexLock lock(mutex);
    if (item->owner != this || tree.Find(item->handle) != item)
        return false;
    tree.Remove(item->handle);
    item->owner = nullptr;
    return true;
}

CTrashCanItem* CTrashCan::Lookup(uint32_t handle)
{
    CNamedMutexLock lock(mutex);
    CTrashCanItem* item = tree.Find(handle);
    return item && item->TryAddRef() ? item : nullptr;
}

CTrashCanItem* CTrashCan::LookupOfKind(uint32_t handle, uint16_t kind)
{
    CNamedMutexLock lock(mutex);
    CTrashCanItem* item = tree.Find(handle);
    if (!item || item->kind != kind)
        return nullptr;
    return item->TryAddRef() ? item : nullptr;
}

CTrashCanItem* CTrashCan::GetAt(uint32_t index)
{
    CNamedMutexLock lock(mutex);
    CTrashCanItem* item = tree.GetAt(index);
    return item && item->TryAddRef() ? item : nullptr;
}

uint32_t CTrashCan::GetCount()
{
    CNamedMutexLock lock(mutex);
    return tree.GetCount();
}

uint32_t CTrashCan::GetMaxCount()
{
    CNamedMutexLock lock(mutex);
    return maxCount;
}

void CTrashCan::DeleteAll()
{
    // A destructor may release (and so remove) other items, or even register new ones: the walk
    // re-finds its place by handle after every deletion and repeats until nothing is left. Each
    // item is taken out under the lock and destroyed outside it, because a destructor takes the
    // engine's lock, which comes before this one.
    mutex.Lock();
    while (!tree.IsEmpty()) {
        bool present[kDestructionOrders] = {};
        for (CTrashCanItem* it = tree.First(); it; it = tree.Next(it))
            present[it->destructionOrder] = true;
        for (int order = kDestructionOrders - 1; order >= 0; --order) {
            if (!present[order])
                continue;
            CTrashCanItem* it = tree.First();
            while (it) {
                if (it->destructionOrder != order) {
                    it = tree.Next(it);
                    continue;
                }
                uint32_t h = it->handle;
                tree.Remove(h);
                it->owner = nullptr;
                it->handle = 0;
                mutex.Unlock();
                delete it;
                mutex.Lock();
                it = tree.FindAbove(h);
            }
        }
    }
    mutex.Unlock();
}

} // namespace ZVG
