// Application notifications: seam of the core, replaced when the handler lists are built.
#include "engine/VESKCore.h"

void CVESKCore::BuildNotificationPart() {}

void CVESKCore::FreeNotificationPart() {}

void CVESKCore::ClearHandlers() {}

void CVESKCore::NotifyNetwork(uint32_t, const ZVNS::Endpoint&) {}

void CVESKCore::RunWatchSubscription() {}
