// Index and selector lists, remote-device maintenance, watch list and snapshot countdown: seam of
// the core, replaced as those services are built.
#include "engine/VESKCore.h"

void CVESKCore::BuildListParts() {}

void CVESKCore::FreeListParts() {}

void CVESKCore::ReleaseAllLists() {}

void CVESKCore::RunRemoteMaintenance(uint32_t) {}

void CVESKCore::RunSnapshotCountdown() {}

void CVESKCore::AgeWatchers(uint32_t) {}
