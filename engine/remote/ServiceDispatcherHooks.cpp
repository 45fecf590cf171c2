// Receivers of the services that the service dispatcher hands work to.
#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/ServiceSection.h"

// The watchers of the remote-device proxies.
void CServiceSection::RemoteDevicesWatcherNotice(const ZVNS::DeviceID& sender, uint32_t slot, uint32_t value)
{
    if (CRemoteDeviceTable* table = m_core.PeekRemoteDeviceTable())
        table->NotifyWatchers(slot, sender, value);
}
