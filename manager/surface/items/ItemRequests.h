#pragma once
// Cancelling the engine requests an item has outstanding.
namespace ZVNS {
class AsyncPool;
}

// Cancels every request of the item's pool with `cancelling` raised meanwhile, so that a result
// delivered during the cancel posts nothing. Engine threads deliver results, and read the flag,
// under the engine lock: the flag changes under the pool's engine lock too (the pool's cancel
// takes that lock anyway, and it is recursive).
void CancelItemRequests(ZVNS::AsyncPool& pool, bool& cancelling);
