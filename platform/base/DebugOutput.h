#pragma once
// Stand-in for the debugger output channel. Linux has no debugger-attached text channel, so the
// text goes to stderr, but only while the environment variable ZELVOR_DEBUG_OUTPUT is set to "1"
// (otherwise it is dropped, as debugger output is when no debugger listens).
namespace ZPlatform {

constexpr char kDebugOutputVariable[] = "ZELVOR_DEBUG_OUTPUT";

bool DebugOutputEnabled();
// Writes the text as is (no line break added). Thread safety: any thread.
void OutputDebugText(const char* text);

} // namespace ZPlatform
