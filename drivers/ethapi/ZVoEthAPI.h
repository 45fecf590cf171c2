#pragma once
// ZVoEthAPI: raw Ethernet frames of EtherType 0x8927 through the Ethernet protocol driver.
// Flat C interface: an opaque handle, results 1 (success) / 0 (failure).
#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h>
#endif

#define ZVETH_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Adapter list: names are the kernel interface names, descriptions short texts (a wireless
// adapter's holds "wireless"). Both arrays have count entries, NUL-terminated UTF-16.
typedef struct ZVETH_INTERFACES_INFO {
    uint32_t count;
    char16_t** names;
    char16_t** descriptions;
} ZVETH_INTERFACES_INFO;

typedef struct ZVETH_HANDLE_RECORD* ZVETH_HANDLE;

// Called on the receive thread for every frame of the protocol from another host; the payload
// (length bytes, at most 1500) has been copied to the start of the buffer given to StartReceive
// and must be taken over before the callback returns.
typedef void (*ZVETH_RECEIVE_CALLBACK)(void* context, uint32_t length, const uint8_t* sourceMac);

// Null when the driver cannot be opened (without CAP_NET_RAW, too), memory runs out or a query
// fails; no adapter gives count 0. Free with ZVEth_FreeInterfacesInfo.
ZVETH_API ZVETH_INTERFACES_INFO* ZVEth_GetInterfacesInfo(void);
ZVETH_API void ZVEth_FreeInterfacesInfo(ZVETH_INTERFACES_INFO* info);

// The named adapter's link: 1 up (switched on, carrier present), 0 down, -1 unknown (no such
// interface in the calling thread's network namespace).
ZVETH_API int ZVEth_GetLinkState(const char16_t* adapterName);

// Opens the driver bound to the named adapter; null on failure.
ZVETH_API ZVETH_HANDLE ZVEth_Open(const char16_t* adapterName);
// Stops receiving, closes the driver and frees the handle.
ZVETH_API void ZVEth_Close(ZVETH_HANDLE handle);
ZVETH_API int ZVEth_GetInterfaceMac(ZVETH_HANDLE handle, uint8_t mac[6]);
// One frame from the adapter's MAC to destMac, the payload (at most 1500 bytes) zero-padded to
// the Ethernet minimum. 1 when handed to the adapter.
ZVETH_API int ZVEth_Send(ZVETH_HANDLE handle, const void* payload, uint32_t length, const uint8_t destMac[6]);
// buffer: room for 1500 bytes. 1 when a receive thread was started, 0 when one already runs.
ZVETH_API int ZVEth_StartReceive(ZVETH_HANDLE handle, void* buffer, ZVETH_RECEIVE_CALLBACK callback,
                                 void* context);
// Called on the receive thread after every frame handed to the receive callback and whenever the
// time it last answered has passed without a frame: answers how many milliseconds the thread may
// then wait for the next frame before calling it again (ZVETH_WAIT_FOREVER: until a frame comes).
typedef uint32_t (*ZVETH_IDLE_CALLBACK)(void* context);
#define ZVETH_WAIT_FOREVER 0xFFFFFFFFu
// StartReceive with an idle callback (null: none), called with the same context.
ZVETH_API int ZVEth_StartReceiveWithIdle(ZVETH_HANDLE handle, void* buffer, ZVETH_RECEIVE_CALLBACK callback,
                                         ZVETH_IDLE_CALLBACK idle, void* context);
// 1 when a receive thread was stopped, 0 when none ran.
ZVETH_API int ZVEth_StopReceive(ZVETH_HANDLE handle);

#ifdef __cplusplus
}
#endif
