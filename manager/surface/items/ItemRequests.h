#pragma once
// Cancelling the engine requests an item has outstanding.
class AsyncPool;
class RemoteDevice;

// Cancels every request of the item's pool with `cancelling` raised meanwhile, so that a result
// delivered during the cancel posts nothing. Engine threads deliver results under the engine
// lock: given a device, the cancel holds its engine's lock too (the input and controller items,
// whose results also touch lists of their own); without, it takes no lock (the device and output
// items, whose cancels run on every selection and must not wait for an engine thread).
void CancelItemRequests(AsyncPool& pool, bool& cancelling, RemoteDevice* lockedDevice);
