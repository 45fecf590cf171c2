#pragma once
// Cancelling the engine requests an item has outstanding.
class AsyncPool;
class RemoteDevice;

// Cancels every request of the item's pool. Engine threads deliver results under the engine
// lock; the cancel holds it too (when the item has a device) and raises `cancelling` meanwhile,
// so a result delivered during the cancel sees the flag and posts nothing.
void CancelItemRequests(AsyncPool& pool, bool& cancelling, RemoteDevice* device);
