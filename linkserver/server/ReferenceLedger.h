#pragma once
// The engine references a linked application holds, by handle. Every handle the server gives the
// application carries one reference recorded here; the application gives it back only through a
// release or delete call, which the server honours only for handles recorded here, so a repeated
// release can never drop one of the engine's own references. Whatever is still held when the link
// goes away is released at once. Used with the engine core lock held.
#include <cstddef>
#include <cstdint>
#include <map>

namespace ZVG {
class CTrashCanItem;
}

namespace ZRS {

class CReferenceLedger {
public:
    CReferenceLedger() = default;
    ~CReferenceLedger() { ReleaseAll(); }
    CReferenceLedger(const CReferenceLedger&) = delete;
    CReferenceLedger& operator=(const CReferenceLedger&) = delete;

    // Takes over one reference to the object for the application; the user value goes with the
    // first record of the handle. False (the reference released) for a null object or no memory.
    bool Record(ZVG::CTrashCanItem* object, uint32_t userValue = 0);
    // Takes one more reference on the object for the application and records it; the handle the
    // application names it by, or 0 for no object or when it cannot be recorded.
    uint32_t Give(ZVG::CTrashCanItem* object, uint32_t userValue = 0);
    bool Holds(uint32_t handle) const { return m_entries.count(handle) != 0; }
    // How many references the application holds on the handle.
    uint32_t CountOf(uint32_t handle) const;
    // The user value recorded with the handle, 0 when none.
    uint32_t UserValueOf(uint32_t handle) const;
    // Gives back one of the application's references; false when it holds none on that handle.
    bool Release(uint32_t handle);
    // Gives back every reference the application still holds.
    void ReleaseAll();
    size_t GetHandleCount() const { return m_entries.size(); }

private:
    // The application counts its references by hand through the link's calls, so an entry keeps
    // `count` references on one pointer and gives them back one call at a time.
    struct SEntry {
        ZVG::CTrashCanItem* object;
        uint32_t count;
        uint32_t userValue;
    };
    std::map<uint32_t, SEntry> m_entries;
};

} // namespace ZRS
