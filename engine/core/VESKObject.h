#pragma once
// Base of every object the engine hands to an application: a reference-counted trash-can item
// that knows its core, reaches the core lock through it, and tells its watchers when it ends.
// Also the pointer array in which the engine keeps handler and watcher lists.
#include <cstdint>
#include <new>

#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"

class CVESKCore;
class CVESKObject;

namespace ZVNS {

class IObject_NotificationHandler {
public:
    // The object is being destroyed; called with the core lock held.
    virtual void OnObjectDestroyed(CVESKObject* object) = 0;
    virtual ~IObject_NotificationHandler() = default;
};

} // namespace ZVNS

// Entries and a u16 count. Readers walk from index 0 and stop at the first empty entry or at the
// count, so empty entries may trail after removals; the same pointer may be added twice.
template <class T>
class CPointerArray {
public:
    static constexpr uint32_t kMaxCount = 0xFFFF;

    CPointerArray() = default;
    ~CPointerArray() { Clear(); }
    CPointerArray(const CPointerArray&) = delete;
    CPointerArray& operator=(const CPointerArray&) = delete;

    // Null empties the array. Otherwise the pointer goes into the first entry of a trailing run of
    // empty entries, or into a new last entry; answers its index, -1 when memory runs out or the
    // array is full.
    int Add(T* pointer)
    {
        if (!pointer) {
            Clear();
            return 0;
        }
        if (m_count > 0 && !m_entries[m_count - 1]) {
            uint32_t i = m_count - 1;
            while (i > 0 && !m_entries[i - 1])
                --i;
            m_entries[i] = pointer;
            return int(i);
        }
        if (m_count >= kMaxCount)
            return -1;
        T** grown = new (std::nothrow) T*[m_count + 1];
        if (!grown)
            return -1;
        for (uint32_t i = 0; i < m_count; ++i)
            grown[i] = m_entries[i];
        grown[m_count] = pointer;
        delete[] m_entries;
        m_entries = grown;
        return int(m_count++);
    }

    // Null empties the array. Otherwise the first equal entry goes and later entries move down
    // by one; the last entry becomes empty and the count stays.
    void Remove(T* pointer)
    {
        if (!pointer) {
            Clear();
            return;
        }
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i] != pointer)
                continue;
            for (uint32_t j = i + 1; j < m_count; ++j)
                m_entries[j - 1] = m_entries[j];
            m_entries[m_count - 1] = nullptr;
            return;
        }
    }

    void Clear()
    {
        delete[] m_entries;
        m_entries = nullptr;
        m_count = 0;
    }

    uint16_t GetCount() const { return m_count; }
    // Null past the count.
    T* Get(uint32_t index) const { return index < m_count ? m_entries[index] : nullptr; }

private:
    T** m_entries = nullptr;
    uint16_t m_count = 0;
};

class CVESKObject : public ZVG::CTrashCanItem {
public:
    // Destruction orders the engine's objects use.
    static constexpr uint8_t kOrderLocalDevice = 20;
    static constexpr uint8_t kOrderShared = 10; // remote devices, lists, application messages
    static constexpr uint8_t kOrderOther = 0;
    // The reference count while the watchers hear of the object's end.
    static constexpr int32_t kDyingRefCount = 0x40000000;

    // One reference (the creator's), not registered; the owner is the object itself.
    CVESKObject(uint8_t destructionOrder, uint16_t kind, CVESKCore* core);
    // Tells every watcher, then frees the watcher array.
    ~CVESKObject() override;

    CVESKCore* GetCore() const { return m_core; }
    // The object that operations given this object act on.
    CVESKObject* GetOwner() const { return m_owner; }

    // Under the core lock.
    void AddWatcher(ZVNS::IObject_NotificationHandler* watcher);
    void LockCore();
    void UnlockCore();

protected:
    CVESKCore* m_core;
    CVESKObject* m_owner;
    CPointerArray<ZVNS::IObject_NotificationHandler> m_watchers;
};

// Holds one reference on an object for a scope, so that a handler called inside may drop it.
using CHeldObject = ZVG::CRefPtr<CVESKObject>;
