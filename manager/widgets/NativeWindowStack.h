#pragma once
// Direct stacking of the manager's own top-level windows on the X server, for the cases where the
// toolkit's own calls either go through a window manager (which may be absent) or stack in the
// wrong direction.

namespace NativeWindowStack {

// Raises the top-level window with this native handle above its siblings. No effect without a
// display or for a null handle.
void Raise(void* nativeHandle);

// True when the window `upper` is stacked above the window `lower` (both top-level windows of
// this display, given by their native handles). False when either is not found.
bool IsAbove(void* upper, void* lower);

} // namespace NativeWindowStack
