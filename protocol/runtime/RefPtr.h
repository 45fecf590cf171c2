#pragma once
// A holder of one reference on a reference-counted object (a frame buffer, a trash-can item, an
// engine object): AddRef when a holder is copied from another, Release when a holder lets go.
// The object keeps its own counting; the holder only makes each reference one variable's.
//
// Thread safety: as for a raw pointer. Two threads may hold references on one object (its count
// is the object's business), but one holder is not changed by two threads at once.
#include <cstddef>
#include <type_traits>
#include <utility>

namespace ZVG {

template <class T>
class CRefPtr {
public:
    CRefPtr() noexcept = default;
    CRefPtr(std::nullptr_t) noexcept {}

    // Takes a reference of its own on `object` (AddRef).
    explicit CRefPtr(T* object) noexcept : m_object(object)
    {
        if (m_object)
            m_object->AddRef();
    }

    // Takes over a reference the caller already holds (a fresh object's first count, or one
    // handed over): no AddRef, and the holder releases it.
    [[nodiscard]] static CRefPtr Adopt(T* object) noexcept
    {
        CRefPtr holder;
        holder.m_object = object;
        return holder;
    }

    CRefPtr(const CRefPtr& other) noexcept : CRefPtr(other.m_object) {}
    CRefPtr(CRefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CRefPtr(const CRefPtr<U>& other) noexcept : CRefPtr(other.Get())
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CRefPtr(CRefPtr<U>&& other) noexcept : m_object(other.Detach())
    {
    }

    ~CRefPtr() { Reset(); }

    // Copy by swap, so assigning a holder to itself (or to a holder of the same object) never
    // releases the last reference before taking the new one.
    CRefPtr& operator=(const CRefPtr& other) noexcept
    {
        CRefPtr(other).Swap(*this);
        return *this;
    }
    CRefPtr& operator=(CRefPtr&& other) noexcept
    {
        CRefPtr(std::move(other)).Swap(*this);
        return *this;
    }
    CRefPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    // Lets go of the object held, if any.
    void Reset() noexcept
    {
        if (T* object = std::exchange(m_object, nullptr))
            object->Release();
    }
    // Holds `object` with a reference of its own (AddRef) in place of what was held.
    void Reset(T* object) noexcept { CRefPtr(object).Swap(*this); }
    // Holds `object` by taking over the caller's reference (no AddRef) in place of what was held.
    void Attach(T* object) noexcept { Adopt(object).Swap(*this); }
    // Gives the reference to the caller, who releases it; the holder is empty afterwards.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(m_object, nullptr); }

    void Swap(CRefPtr& other) noexcept { std::swap(m_object, other.m_object); }

    // Borrowed: valid while this holder holds it.
    T* Get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    friend bool operator==(const CRefPtr& a, const CRefPtr& b) noexcept { return a.m_object == b.m_object; }
    friend bool operator==(const CRefPtr& a, const T* b) noexcept { return a.m_object == b; }
    friend bool operator==(const CRefPtr& a, std::nullptr_t) noexcept { return a.m_object == nullptr; }

private:
    T* m_object = nullptr;
};

} // namespace ZVG
