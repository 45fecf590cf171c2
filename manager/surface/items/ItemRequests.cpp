#include "manager/surface/items/ItemRequests.h"

#include <optional>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/link/AsyncPool.h"

void CancelItemRequests(AsyncPool& pool, bool& cancelling, RemoteDevice* device)
{
    std::optional<CVESKCoreLock> lock;
    if (device)
        lock.emplace(*device->GetCore());
    cancelling = true;
    pool.CancelAll();
    cancelling = false;
}
