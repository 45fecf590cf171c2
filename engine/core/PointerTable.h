#pragma once
// A growing table of object pointers with a 16-bit count, as the proxy and list-reference tables
// keep them. The table owns its storage, not the objects.
#include <cstdint>
#include <new>

template <class T, uint16_t Growth>
class CPointerTable {
public:
    CPointerTable() = default;
    ~CPointerTable() { delete[] m_entries; }
    CPointerTable(const CPointerTable&) = delete;
    CPointerTable& operator=(const CPointerTable&) = delete;

    // False when the table cannot grow (count limit or memory).
    bool Add(T* pointer)
    {
        if (m_count == m_capacity) {
            if (m_capacity > 0xFFFF - Growth)
                return false;
            const uint16_t capacity = uint16_t(m_capacity + Growth);
            auto** grown = new (std::nothrow) T*[capacity]();
            if (!grown)
                return false;
            for (uint16_t i = 0; i < m_count; ++i)
                grown[i] = m_entries[i];
            delete[] m_entries;
            m_entries = grown;
            m_capacity = capacity;
        }
        m_entries[m_count++] = pointer;
        return true;
    }

    // The first equal entry goes; later ones move down.
    void Remove(T* pointer)
    {
        for (uint16_t i = 0; i < m_count; ++i) {
            if (m_entries[i] != pointer)
                continue;
            for (uint16_t j = uint16_t(i + 1); j < m_count; ++j)
                m_entries[j - 1] = m_entries[j];
            m_entries[--m_count] = nullptr;
            return;
        }
    }

    uint16_t GetCount() const { return m_count; }
    // Null past the count.
    T* GetAt(uint16_t index) const { return index < m_count ? m_entries[index] : nullptr; }
    // Unchecked, for walks below the count.
    T* operator[](uint16_t index) const { return m_entries[index]; }

private:
    T** m_entries = nullptr;
    uint16_t m_capacity = 0;
    uint16_t m_count = 0;
};
