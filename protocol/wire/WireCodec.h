#pragma once
// Little-endian field-by-field encoding shared by every wire and file layout. Layouts are never
// written as raw structs: every field goes through these helpers.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ZVG {

// Fields go through one unaligned load or store of the value's bytes on a little-endian host (a
// byte-by-byte form elsewhere): a store through a byte pointer may alias anything, so byte stores
// would each reload the cursor.
template <class T>
inline void StoreLE(uint8_t* p, T v)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
}
template <class T>
inline T LoadLE(const uint8_t* p)
{
    if constexpr (std::endian::native == std::endian::little) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    } else {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = T(v | (T(p[i]) << (8 * i)));
        return v;
    }
}

// Writing at a cursor that the caller has sized beforehand (the serialise step computes the size
// first, then writes exactly that many bytes).
inline void PutU8(uint8_t*& p, uint8_t v) { *p++ = v; }
inline void PutU16(uint8_t*& p, uint16_t v)
{
    StoreLE(p, v);
    p += 2;
}
inline void PutU32(uint8_t*& p, uint32_t v)
{
    StoreLE(p, v);
    p += 4;
}
inline void PutU64(uint8_t*& p, uint64_t v)
{
    StoreLE(p, v);
    p += 8;
}
inline void PutBytes(uint8_t*& p, const void* src, size_t n)
{
    if (n)
        std::memcpy(p, src, n);
    p += n;
}
inline void PutZeros(uint8_t*& p, size_t n)
{
    if (n)
        std::memset(p, 0, n);
    p += n;
}

// Unchecked reads at a cursor, for callers that have already checked the remaining size.
inline uint8_t GetU8(const uint8_t*& p) { return *p++; }
inline uint16_t GetU16(const uint8_t*& p)
{
    const uint16_t v = LoadLE<uint16_t>(p);
    p += 2;
    return v;
}
inline uint32_t GetU32(const uint8_t*& p)
{
    const uint32_t v = LoadLE<uint32_t>(p);
    p += 4;
    return v;
}
inline uint64_t GetU64(const uint8_t*& p)
{
    const uint64_t v = LoadLE<uint64_t>(p);
    p += 8;
    return v;
}

// Value reads at an offset, without moving a cursor.
inline uint16_t LoadU16(const uint8_t* p) { return LoadLE<uint16_t>(p); }
inline uint32_t LoadU32(const uint8_t* p) { return LoadLE<uint32_t>(p); }
inline void StoreU16(uint8_t* p, uint16_t v) { StoreLE(p, v); }
inline void StoreU32(uint8_t* p, uint32_t v) { StoreLE(p, v); }

// Bounds-checked reading of bytes that came from outside (a socket, a file, a device). Every read
// checks the bytes left first; once a read fails the reader stays failed and reads give zero, so a
// parser can read a whole record and test ok() once.
class CWireReader {
public:
    CWireReader(const uint8_t* data, size_t size) : m_p(data), m_left(data ? size : 0) {}

    bool ok() const { return m_ok; }
    size_t left() const { return m_left; }
    const uint8_t* cursor() const { return m_p; }

    bool Has(size_t n) const { return m_ok && n <= m_left; }

    uint8_t U8() { return Need(1) ? GetU8(m_p) : 0; }
    uint16_t U16() { return Need(2) ? GetU16(m_p) : 0; }
    uint32_t U32() { return Need(4) ? GetU32(m_p) : 0; }
    uint64_t U64() { return Need(8) ? GetU64(m_p) : 0; }
    // Copies n bytes out; fails (and copies nothing) when fewer remain.
    bool Bytes(void* dst, size_t n)
    {
        if (!Need(n))
            return false;
        if (n)
            std::memcpy(dst, m_p, n);
        m_p += n;
        return true;
    }
    // Hands out a view of n bytes and steps over them; null when fewer remain.
    const uint8_t* View(size_t n)
    {
        if (!Need(n))
            return nullptr;
        const uint8_t* v = m_p;
        m_p += n;
        return v;
    }
    bool Skip(size_t n)
    {
        if (!Need(n))
            return false;
        m_p += n;
        return true;
    }
    void Fail() { m_ok = false; m_left = 0; }

private:
    bool Need(size_t n)
    {
        if (!m_ok || n > m_left) {
            Fail();
            return false;
        }
        m_left -= n;
        return true;
    }

    const uint8_t* m_p;
    size_t m_left;
    bool m_ok = true;
};

} // namespace ZVG
