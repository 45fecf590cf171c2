// Incoming frame dispatch: seam of the core. Until the dispatch is built, received frames are
// taken and counted but reach nobody; this file is then replaced.
#include "engine/VESKCore.h"

void CVESKCore::DispatchFrame(ZVG::CPacket&) {}
