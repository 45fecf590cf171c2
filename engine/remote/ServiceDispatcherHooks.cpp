// Receivers of the services that the service dispatcher hands work to.
#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"

// The watchers of the remote-device proxies.
void CVESKCore::RemoteDevicesWatcherNotice(const ZVNS::DeviceID& sender, uint32_t slot, uint32_t value)
{
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->NotifyWatchers(slot, sender, value);
}
