#pragma once
// What a fuzz target asserts: a broken property stops the run at once, as a crash would, in the
// fuzzer and in the seed replay alike.

namespace ZFuzz {

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace ZFuzz
