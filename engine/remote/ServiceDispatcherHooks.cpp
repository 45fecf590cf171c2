// Receivers of the services that the service dispatcher hands work to.
#include "engine/core/VESKCore.h"

// The watchers of the remote-device proxies.
void CVESKCore::RemoteDevicesWatcherNotice(const ZVNS::DeviceID&, uint32_t, uint32_t) {}
