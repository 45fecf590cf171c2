#pragma once
// The lookup that parameter and controller chains share: singly linked through GetNext().
#include <cstdint>

// Find modes.
constexpr uint32_t kChainFindFirst = 1;
constexpr uint32_t kChainFindNext = 2;
constexpr uint32_t kChainFindPrevious = 3;
constexpr uint32_t kChainFindLast = 4;
constexpr uint32_t kChainFindExact = 5;

// The first or last item of the chain, or the item `matches` names (exact) or the one after or
// before it; null when there is none or the mode is unknown.
template <class T, class Matches>
T* FindInChain(T* first, uint32_t mode, Matches matches)
{
    switch (mode) {
    case kChainFindFirst:
        return first;
    case kChainFindLast: {
        T* last = first;
        while (last && last->GetNext())
            last = last->GetNext();
        return last;
    }
    case kChainFindNext:
    case kChainFindPrevious:
    case kChainFindExact: {
        T* previous = nullptr;
        for (T* item = first; item; previous = item, item = item->GetNext()) {
            if (!matches(*item))
                continue;
            if (mode == kChainFindExact)
                return item;
            return mode == kChainFindNext ? item->GetNext() : previous;
        }
        return nullptr;
    }
    default:
        return nullptr;
    }
}
