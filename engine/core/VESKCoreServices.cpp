// Index and selector lists, remote-device maintenance, watch list and snapshot countdown: seam of
// the core, replaced as those services are built.
#include "engine/core/VESKCore.h"

void CVESKCore::RunRemoteMaintenance(uint32_t) {}
