#pragma once
// Doubly linked list whose links live inside the elements. The list never owns or deletes its
// elements. The links an instance uses are named by a member pointer, so one element type can sit
// in several lists at once through different link members.
#include <cstdint>

namespace ZVG {

template <class T>
struct ZVListLinks {
    T* previous = nullptr;
    T* next = nullptr;
};

template <class T, ZVListLinks<T> T::*Links>
class ZVList {
public:
    T* GetFirst() const { return first; }
    T* GetLast() const { return last; }
    uint32_t GetCount() const { return count; }
    bool IsEmpty() const { return first == nullptr; }

    static T* Next(const T* e) { return (e->*Links).next; }
    static T* Previous(const T* e) { return (e->*Links).previous; }

    void AddTail(T* e)
    {
        ZVListLinks<T>& l = e->*Links;
        l.previous = last;
        l.next = nullptr;
        if (last)
            (last->*Links).next = e;
        else
            first = e;
        last = e;
        ++count;
    }

    // False when the list is empty or the element is not linked (no previous link and not the
    // first element), so unlinking twice is harmless.
    bool Unlink(T* e)
    {
        if (!first || !e)
            return false;
        ZVListLinks<T>& l = e->*Links;
        if (!l.previous && first != e)
            return false;
        if (l.previous)
            (l.previous->*Links).next = l.next;
        else
            first = l.next;
        if (l.next)
            (l.next->*Links).previous = l.previous;
        else
            last = l.previous;
        l.previous = l.next = nullptr;
        --count;
        return true;
    }

    bool Contains(const T* e) const
    {
        for (T* p = first; p; p = Next(p))
            if (p == e)
                return true;
        return false;
    }

    void Reset()
    {
        first = last = nullptr;
        count = 0;
    }

private:
    T* first = nullptr;
    T* last = nullptr;
    uint32_t count = 0;
};

} // namespace ZVG
