// The remote-device table's periodic pass.
#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"

void CVESKCore::RunRemoteMaintenance(uint32_t)
{
    if (CRemoteDeviceTable* table = PeekRemoteDeviceTable())
        table->RenewWatches();
}
