#pragma once
// ZVVMidi: the virtual MIDI driver's ports for the service. The driver offers up to 32 virtual
// MIDI ports (0-31) and up to 32 link ports (32-63) that the machine's MIDI programs use like any
// other MIDI port. Port n is written on identifier 2n (towards the programs, ZVVMidi_SendData)
// and read on 2n + 1 (what programs write, delivered to the receive callback).
// Flat C interface: an opaque handle, results 1 (success) / 0 (failure).
// A handle whose driver goes away (the driver stopped or was restarted) fails its calls until it
// has opened the device again: it tries every 500 ms, and gives a driver it reaches what the handle
// had set there (the port count, port names, its link ports under the same numbers, its reads).
#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#include <uchar.h>
#endif

#define ZVVMIDI_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define ZVVMIDI_MAX_VIRTUAL_PORTS 32
#define ZVVMIDI_FIRST_LINK_PORT 32
#define ZVVMIDI_MAX_LINK_PORTS 32
#define ZVVMIDI_MAX_NAME_CHARS 60

// Port record flags (ZVVMidi_GetCaps).
#define ZVVMIDI_PORT_SERVICE_READS 0x1 // the side programs write and the service reads (2n + 1)
#define ZVVMIDI_PORT_IN_USE 0x2        // a program has this side open

// Link record flags (ZVVMidi_GetMIDILinkCaps); the directions are those given when it was added.
#define ZVVMIDI_LINK_TO_NETWORK 0x1          // programs write, the service reads
#define ZVVMIDI_LINK_FROM_NETWORK 0x2        // the service writes, programs read
#define ZVVMIDI_LINK_IN_USE_TO_NETWORK 0x4   // a program writes to it
#define ZVVMIDI_LINK_IN_USE_FROM_NETWORK 0x8 // a program reads from it

// 132 bytes, two per virtual port (identifier 2n, then 2n + 1).
typedef struct ZVVMIDI_PORT_RECORD {
    uint32_t identifier;
    uint32_t flags;
    char16_t name[62]; // NUL-terminated
} ZVVMIDI_PORT_RECORD;

// 140 bytes.
typedef struct ZVVMIDI_LINK_RECORD {
    uint32_t port;
    uint32_t flags;
    uint16_t deviceMajor; // the remote device's identifier
    uint16_t deviceMinor;
    uint32_t deviceSerial;
    uint16_t deviceSubIndex;
    char16_t name[61]; // NUL-terminated
} ZVVMIDI_LINK_RECORD;

typedef struct ZVVMIDI_HANDLE_RECORD* ZVVMIDI_HANDLE;

// Called on one of the library's two reader threads for every chunk read from a port: data points
// to {u32 odd port identifier; u32 byte count; the bytes (at most 1024)}, valid during the call.
// reserved1 and reserved2 are 0. The callback may call every function but ZVVMidi_Close and
// ZVVMidi_SetPortCount (those wait for the reader threads and refuse from them); StartRead,
// StopRead and RemoveMIDILinkPort answer 0 from it while another thread is stopping the readers.
typedef void (*ZVVMIDI_RECEIVE_CALLBACK)(uint32_t reserved1, void* context, const void* data, uint32_t reserved2);

// Finds and opens the driver and starts the reader threads; null when anything fails.
ZVVMIDI_API ZVVMIDI_HANDLE ZVVMidi_Open(ZVVMIDI_RECEIVE_CALLBACK callback, void* context);
// Stops reading every port, ends the reader threads (waiting until they have ended) and frees the
// handle. Not from the receive callback, and not while holding a lock the callback takes.
ZVVMIDI_API void ZVVMidi_Close(ZVVMIDI_HANDLE handle);

// {u32 count; 2 x count ZVVMIDI_PORT_RECORD}: 1 when *size >= 4 + 264 x count (the records are
// copied), else 0 with *size set to that size; 0 with *size = 0 when the driver fails.
ZVVMIDI_API int ZVVMidi_GetCaps(ZVVMIDI_HANDLE handle, void* buffer, uint32_t* size);
// Sends MIDI bytes to the programs of the port with even identifier 2n. 1 once the driver has taken
// them: to a virtual port within the count and a link port this handle added for data from the
// network, without waiting for the driver's answer (a driver that is gone or does not take them
// gives 0); to any other port, with the driver's answer. While this handle reads the port alone
// and the driver has no other sink for it, the bytes go straight to the port's programs (1 once
// their sockets have taken them or they are kept for them, 0 when the driver is gone).
ZVVMIDI_API int ZVVMidi_SendData(ZVVMIDI_HANDLE handle, uint32_t identifier, const void* data, uint32_t length);
// Starts and stops delivering what programs write to the port with odd identifier 2n + 1.
ZVVMIDI_API int ZVVMidi_StartRead(ZVVMIDI_HANDLE handle, uint32_t identifier);
ZVVMIDI_API int ZVVMidi_StopRead(ZVVMIDI_HANDLE handle, uint32_t identifier);
// Sets the number of virtual ports (1-32); the reader threads are stopped, joined and restarted,
// and ports that remain keep reading (new ports need ZVVMidi_StartRead). Because it waits for the
// reader threads, it must not be called under a lock that the receive callback takes (the
// service calls it outside its engine lock), nor from the callback (it answers 0 there).
ZVVMIDI_API int ZVVMidi_SetPortCount(ZVVMIDI_HANDLE handle, uint32_t count);
// Names port 0-63; the first 60 characters are used.
ZVVMIDI_API int ZVVMidi_SetPortName(ZVVMIDI_HANDLE handle, uint32_t port, const char16_t* name);
// {u32 count; count ZVVMIDI_LINK_RECORD}: 1 when the buffer holds 4 + 140 x count bytes (they are
// copied), else 0; *size is set to that size in both cases, or to 0 when the driver fails.
ZVVMIDI_API int ZVVMidi_GetMIDILinkCaps(ZVVMIDI_HANDLE handle, void* buffer, uint32_t* size);
// Adds a link port with the directions (ZVVMIDI_LINK_TO_NETWORK and/or _FROM_NETWORK) for the
// remote device; 1 with its number (32-63) in *port, else 0 with *port = -1.
ZVVMIDI_API int ZVVMidi_AddMIDILinkPort(ZVVMIDI_HANDLE handle, uint32_t directions, uint16_t deviceMajor,
                                        uint16_t deviceMinor, uint32_t deviceSerial, uint16_t deviceSubIndex,
                                        const char16_t* name, int* port);
// Stops reading the link port (failing when that fails), then removes it.
ZVVMIDI_API int ZVVMidi_RemoveMIDILinkPort(ZVVMIDI_HANDLE handle, uint32_t port);

#ifdef __cplusplus
}
#endif
