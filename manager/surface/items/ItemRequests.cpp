#include "manager/surface/items/ItemRequests.h"

#include "manager/link/AsyncPool.h"
#include "manager/link/CoreFrame.h"

void CancelItemRequests(AsyncPool& pool, bool& cancelling)
{
    CoreFrame frame(pool.GetEngine());
    cancelling = true;
    pool.CancelAll();
    cancelling = false;
}
