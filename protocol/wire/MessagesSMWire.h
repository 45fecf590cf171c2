#pragma once
// Wire helpers of the SM message classes beyond those every message shares: fixed groups of u16
// words (selectors, signal words, assignment words).
#include <cstddef>
#include <cstdint>

#include "protocol/wire/WireCodec.h"

namespace ZVG::SMWire {

template <size_t N>
void PutWords(uint8_t*& p, const uint16_t (&w)[N])
{
    for (uint16_t v : w)
        PutU16(p, v);
}
template <size_t N>
bool ReadWords(CWireReader& in, uint16_t (&w)[N])
{
    for (uint16_t& v : w)
        v = in.U16();
    return in.ok();
}

} // namespace ZVG::SMWire
