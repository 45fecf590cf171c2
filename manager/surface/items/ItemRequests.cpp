#include "manager/surface/items/ItemRequests.h"

#include <optional>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/link/AsyncPool.h"

void CancelItemRequests(AsyncPool& pool, bool& cancelling, RemoteDevice* lockedDevice)
{
    std::optional<CVESKCoreLock> lock;
    if (lockedDevice)
        lock.emplace(*lockedDevice->GetCore());
    cancelling = true;
    pool.CancelAll();
    cancelling = false;
}
