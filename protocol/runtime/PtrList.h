#pragma once
// A list of untyped references in insertion order. The list owns its nodes, never the items.
#include <cstdint>

namespace ZVG {

class CPtrList {
public:
    // {item, previous, next}: 12 bytes in a 32-bit build, 24 here.
    struct Node {
        void* item;
        Node* previous;
        Node* next;
    };

    CPtrList() = default;
    ~CPtrList() { RemoveAll(); }
    CPtrList(const CPtrList&) = delete;
    CPtrList& operator=(const CPtrList&) = delete;

    // Appends a node; false only when the node cannot be allocated.
    bool AddTail(void* item);
    // Unlinks and frees the first node that refers to `item`; false when there is none.
    bool Remove(void* item);
    // The index-th item in insertion order, or nullptr.
    void* GetAt(uint32_t index) const;
    bool Contains(const void* item) const;
    void RemoveAll();

    Node* GetHead() const { return m_head; }
    Node* GetTail() const { return m_tail; }
    uint32_t GetCount() const { return m_count; }

private:
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    uint32_t m_count = 0;
};

} // namespace ZVG
