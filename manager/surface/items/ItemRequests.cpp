/*
 * Cancels all the pool's requests with the flag raised, inside a CoreFrame on its engine.
 */
#include "manager/surface/items/ItemRequests.h"

#include "engine/core/AsyncPool.h"
#include "manager/link/CoreFrame.h"

void CancelItemRequests(ZVNS::AsyncPool& pool, bool& cancelling)
{
    CoreFrame frame(pool.GetEngine());
    cancelling = true;
    pool.CancelAll();
    cancelling = false;
}
