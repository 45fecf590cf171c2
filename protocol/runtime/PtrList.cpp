/*
 * Keeps a doubly linked list of nodes made with non-throwing new, updating the count and the head
 * and tail pointers with every link change.
 */
#include "protocol/runtime/PtrList.h"

#include <new>

namespace ZVG {

bool CPtrList::AddTail(void* item)
{
    Node* node = new (std::nothrow) Node{item, m_tail, nullptr};
    if (!node)
        return false;
    if (m_tail)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    ++m_count;
    return true;
}

bool CPtrList::Remove(void* item)
{
    for (Node* node = m_head; node; node = node->next) {
        if (node->item != item)
            continue;
        // Unlinking the head or tail moves m_head or m_tail, so a one-node list ends empty with
        // both null.
        if (node->previous)
            node->previous->next = node->next;
        else
            m_head = node->next;
        if (node->next)
            node->next->previous = node->previous;
        else
            m_tail = node->previous;
        --m_count;
        delete node;
        return true;
    }
    return false;
}

void* CPtrList::GetAt(uint32_t index) const
{
    Node* node = m_head;
    // Walks at most index links, so GetAt takes linear time and an index at or past the count
    // gives nullptr.
    for (uint32_t i = 0; node && i < index; ++i)
        node = node->next;
    return node ? node->item : nullptr;
}

bool CPtrList::Contains(const void* item) const
{
    for (Node* node = m_head; node; node = node->next)
        if (node->item == item)
            return true;
    return false;
}

void CPtrList::RemoveAll()
{
    Node* node = m_head;
    while (node) {
        Node* next = node->next;
        delete node;
        node = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
}

} // namespace ZVG
