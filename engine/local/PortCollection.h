#pragma once
// The ports of one kind that a local device holds (outputs, inputs or pipes), ordered by port
// index. The collection owns one reference on each port; the port classes stay opaque here, so
// each entry also keeps the port's engine-object base and its detach operation, taken where the
// port type is complete. A port that leaves the collection is detached from its device before its
// reference is dropped: an application may still hold it, and the device may go before it.
// Everything runs with the core lock held.
#include <cstdint>
#include <new>
#include <utility>

#include "engine/core/VESKObject.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/ValueTypes.h"

// Answered when no further port index can be given.
constexpr uint16_t kNoPortIndex = 0xFFFF;

// Index ranges: outputs and inputs count up from 0, pipes down from 0xFFFE. Bit 15 tells a pipe
// from the others, so neither range may reach 0x8000.
constexpr uint16_t kMaxPortIndex = 0x7FFE;
constexpr uint32_t kMaxPorts = 0x7FFF; // indices 0..0x7FFE
constexpr uint16_t kFirstPipeIndex = 0xFFFE;
constexpr uint16_t kLowestPipeIndex = 0x8001;
// 0xFFFE down to 0x8001: a 0x7FFFth pipe would get 0x8000, which no lookup or delivery reaches.
constexpr uint32_t kMaxPipes = 0x7FFE;
constexpr uint16_t kPortIndexPipeBit = 0x8000;
constexpr uint16_t kPortIndexAll = 0xFFFF;

template <class Port>
class CPortCollection {
public:
    // Ports are kept in creation order, which is descending for pipes, so that creating one only
    // appends.
    explicit CPortCollection(bool descending = false) : m_descending(descending) {}
    ~CPortCollection() { ReleaseAll(); }
    CPortCollection(const CPortCollection&) = delete;
    CPortCollection& operator=(const CPortCollection&) = delete;

    uint16_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Index a new output or input gets: the number of ports before it; none when full.
    uint16_t NextAscendingIndex() const { return m_count < kMaxPorts ? uint16_t(m_count) : kNoPortIndex; }
    // Index a new pipe gets: 0xFFFE minus the number of pipes; none when full.
    uint16_t NextPipeIndex() const { return m_count < kMaxPipes ? uint16_t(kFirstPipeIndex - m_count) : kNoPortIndex; }

    // Takes over the caller's reference on the port; false (reference kept by the caller) when the
    // index is taken or memory runs out. P is the complete port type.
    template <class P>
    bool Insert(uint16_t index, P* port)
    {
        return port && InsertEntry(index, port, static_cast<CVESKObject*>(port), &DetachPort<P>);
    }

    Port* Get(uint16_t index) const
    {
        const uint32_t at = Find(index);
        return at < m_count ? m_entries[at].port : nullptr;
    }
    Port* GetFirst() const { return GetAt(0); }
    Port* GetLast() const { return m_count ? GetAt(m_count - 1) : nullptr; }
    // Neighbours in index order of the port with that index; none when no port has it.
    Port* GetNext(uint16_t index) const
    {
        const uint32_t at = Find(index);
        return at < m_count ? GetAt(PositionOf(at) + 1) : nullptr;
    }
    Port* GetPrevious(uint16_t index) const
    {
        const uint32_t at = Find(index);
        const uint32_t position = at < m_count ? PositionOf(at) : 0;
        return position > 0 ? GetAt(position - 1) : nullptr;
    }
    // By position in index order (0 = lowest index), for walks that tolerate the collection
    // changing under them.
    Port* GetAt(uint32_t position) const { return position < m_count ? m_entries[PositionOf(position)].port : nullptr; }
    uint16_t GetIndexAt(uint32_t position) const
    {
        return position < m_count ? m_entries[PositionOf(position)].index : kNoPortIndex;
    }

    // Takes the port out and hands its reference to the caller; none when absent.
    Port* Remove(uint16_t index)
    {
        const uint32_t at = Find(index);
        if (at >= m_count)
            return nullptr;
        Port* port = m_entries[at].port;
        // The reference goes to the caller with the port.
        (void)m_entries[at].object.Detach();
        for (uint32_t i = at + 1; i < m_count; ++i)
            m_entries[i - 1] = std::move(m_entries[i]);
        --m_count;
        return port;
    }

    // Releases every port, the newest first. A port's release may call back into the device, so
    // the array is detached first.
    void ReleaseAll()
    {
        Entry* entries = m_entries;
        uint32_t count = m_count;
        m_entries = nullptr;
        m_count = 0;
        m_capacity = 0;
        while (count > 0) {
            Entry& entry = entries[--count];
            entry.detach(entry.object.Get());
            entry.object.Reset();
        }
        delete[] entries;
    }

private:
    struct Entry {
        uint16_t index = 0;
        Port* port = nullptr;
        // The collection's reference on the port.
        ZVG::CRefPtr<CVESKObject> object;
        void (*detach)(CVESKObject*) = nullptr;
    };

    template <class P>
    static void DetachPort(CVESKObject* object)
    {
        static_cast<P*>(object)->DetachFromDevice();
    }

    // Index order and storage order map onto each other both ways.
    uint32_t PositionOf(uint32_t at) const { return m_descending ? m_count - 1 - at : at; }
    bool Before(uint16_t a, uint16_t b) const { return m_descending ? a > b : a < b; }
    // Storage slot where the index is or would go.
    uint32_t LowerBound(uint16_t index) const
    {
        uint32_t lo = 0;
        uint32_t hi = m_count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (Before(m_entries[mid].index, index))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Storage slot of the index, or m_count.
    uint32_t Find(uint16_t index) const
    {
        const uint32_t at = LowerBound(index);
        return at < m_count && m_entries[at].index == index ? at : m_count;
    }

    bool InsertEntry(uint16_t index, Port* port, CVESKObject* object, void (*detach)(CVESKObject*))
    {
        const uint32_t at = LowerBound(index);
        if (at < m_count && m_entries[at].index == index)
            return false;
        if (m_count >= kMaxPorts)
            return false;
        if (m_count == m_capacity) {
            const uint32_t capacity = m_capacity ? m_capacity * 2 : kInitialCapacity;
            Entry* grown = new (std::nothrow) Entry[capacity];
            if (!grown)
                return false;
            for (uint32_t i = 0; i < m_count; ++i)
                grown[i] = std::move(m_entries[i]);
            delete[] m_entries;
            m_entries = grown;
            m_capacity = capacity;
        }
        for (uint32_t i = m_count; i > at; --i)
            m_entries[i] = std::move(m_entries[i - 1]);
        m_entries[at] = Entry{index, port, ZVG::CRefPtr<CVESKObject>::Adopt(object), detach};
        ++m_count;
        return true;
    }

    static constexpr uint32_t kInitialCapacity = 4;

    bool m_descending;
    Entry* m_entries = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

// The section a new input or output takes: an empty type becomes the default type with no
// sub-index, and a port without a sub-index gets one more than the highest of its type so far.
template <class Port>
ZVNS::SectionID AssignPortSection(const CPortCollection<Port>& ports, const ZVNS::SectionID& given,
                                  uint32_t defaultTypeHigh, uint16_t noIndex)
{
    ZVNS::SectionID section = given;
    if (section.TypeLow() == 0 && section.TypeHigh() == 0) {
        section.SetType(0, defaultTypeHigh);
        section.index = noIndex;
    }
    if (section.index == noIndex) {
        uint32_t next = 0;
        for (uint32_t i = 0; i < ports.GetCount(); ++i) {
            const Port* other = ports.GetAt(i);
            if (other && other->GetSection().type == section.type && uint32_t(other->GetSection().index) + 1 > next)
                next = uint32_t(other->GetSection().index) + 1;
        }
        section.index = uint16_t(next);
    }
    return section;
}

// Every port in index order, each held while `f` works on it (a handler may remove ports); the
// walk stops at the first empty entry.
template <class Port, class F>
void ForEachHeldPort(CPortCollection<Port>& ports, F f)
{
    for (uint32_t i = 0; i < ports.GetCount(); ++i) {
        Port* port = ports.GetAt(i);
        if (!port)
            break;
        const ZVG::CRefPtr<Port> held(port);
        f(port);
    }
}
