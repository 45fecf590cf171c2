#pragma once
// The footprint report each engine core prints to the debugger output when it is built: the size
// in this build of every class the engine is made of, one line each ("CVESKCore: 1234").
#include <cstddef>

constexpr char kFootprintReportTitle[] = "Footprint report:";
constexpr size_t kFootprintClassCount = 56;

// Every class of the report, in the order it is printed.
extern const char* const kFootprintClassNames[kFootprintClassCount];

struct FootprintSize {
    const char* name;
    size_t size;
};

// Writes the title and, in the order of kFootprintClassNames, one line for every class of
// `sizes` (classes missing from it are left out).
void PrintFootprint(const FootprintSize* sizes, size_t count);
