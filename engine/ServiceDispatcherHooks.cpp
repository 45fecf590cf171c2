// Receivers of the services that the service dispatcher hands work to. Each does nothing until
// its service is built: that service deletes the body here and defines it in its own file.
#include "engine/VESKCore.h"

// The watchers of the remote-device proxies.
void CVESKCore::RemoteDevicesWatcherNotice(const ZVNS::DeviceID&, uint32_t, uint32_t) {}
