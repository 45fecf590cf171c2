#pragma once
// The link-port plug-in interface: the record a plug-in copies out of `ZRP_GetInterface`, the
// callback block the host gives to its Init, and the codes both sides use. Shared by the host
// (plug-in loader, link controller, link-port transport) and by every plug-in, so it depends on
// nothing but the standard library.
//
// Sizes: the record was laid out for 32-bit builds (184 bytes, a 20-byte callback block). We keep
// the field order with pointer-sized slots for the operations, so on a 64-bit build the record is
// 208 bytes and the callback block 40. Wherever a size is negotiated or checked, use
// kZRPInterfaceSize / kZRPCallbacksSize, which follow the pointer width; the static_asserts below
// pin every offset for both widths. The record is an in-memory structure exchanged inside one
// process, never written to a wire or a file.
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define ZRP_EXPORT __declspec(dllexport)
#else
#define ZRP_EXPORT __attribute__((visibility("default")))
#endif

// An open port as the plug-in identifies it (opaque to the host).
typedef void* ZRP_PORT;

// ---- Result codes ------------------------------------------------------------------------------
constexpr uint32_t kZRPResultSuccess = 0;
constexpr uint32_t kZRPResultFailure = 1;
constexpr uint32_t kZRPResultBufferTooSmall = 2;   // size reported through the size argument
constexpr uint32_t kZRPResultBadArgument = 5;      // null pointer, callback block of another size
constexpr uint32_t kZRPResultAlreadyInitialised = 7;
constexpr uint32_t kZRPResultAlreadyReceiving = 8; // StartReceive called twice for one port

// ---- Port kinds (fourth argument of the arrival callback) ---------------------------------------
constexpr uint32_t kZRPPortKindApplicationLink = 1; // also every port of a plug-in of version 0.x
constexpr uint32_t kZRPPortKindEngineDevice = 2;
constexpr uint32_t kZRPPortKindBootLoader = 4;

// ---- Flags word ----------------------------------------------------------------------------------
// The plug-in reads into buffers of its own; the host passes none to StartReceive.
constexpr uint16_t kZRPFlagOwnReceiveBuffers = 0x0001;
// Informative only; the host does not read it.
constexpr uint16_t kZRPFlagInformative = 0x0002;

// Receive buffer the host gives a port whose GetMaxPacketSize answers 0.
constexpr uint32_t kZRPDefaultReceiveBufferSize = 512;

// ---- Texts and field sizes -----------------------------------------------------------------------
constexpr const char* kZRPGetInterfaceName = "ZRP_GetInterface";
constexpr const char* kZRPFileSuffix = ".zrp";
// Folder beside the service's executable that holds the plug-ins.
constexpr const char* kZRPFolderName = "ZRP";
constexpr size_t kZRPVersionSize = 4;      // major, minor, build, revision
constexpr size_t kZRPPortTypeIdSize = 16;  // GUID bytes
constexpr size_t kZRPPropertiesSize = 4;
constexpr size_t kZRPVendorSize = 64;      // 8-bit text, zero-padded
constexpr size_t kZRPDescriptionSize = 64; // 8-bit text, zero-padded

// ---- Callbacks ---------------------------------------------------------------------------------
// Arrival of a port. The host stores its own handle for the port in *hostHandle. 0 accepts the
// port; any other answer refuses it and the plug-in frees the port at once.
// Plug-ins of version 0.x call the three-argument form (every port is an application link).
typedef uint32_t (*ZRP_ArrivalCallbackV0)(ZRP_PORT port, void* context, void** hostHandle);
// Plug-ins of version 1.x call the four-argument form with one of the kZRPPortKind values.
typedef uint32_t (*ZRP_ArrivalCallbackV1)(ZRP_PORT port, void* context, void** hostHandle,
                                          uint32_t kind);
// The port's peer is gone (unplugged, connection closed); the host answers later with ClosePort.
typedef void (*ZRP_RemovalCallback)(ZRP_PORT port, void* context, void* hostHandle);
// Received bytes of a port, on the port's reader thread. `data` is the plug-in's own buffer when
// it has the flag kZRPFlagOwnReceiveBuffers, otherwise the buffer given to StartReceive.
typedef void (*ZRP_ReceiveCallback)(void* hostHandle, const uint8_t* data, uint32_t length);

// One slot holds either form of the arrival callback; which one is meant follows from the
// plug-in's major version.
union ZRP_ARRIVAL_CALLBACK {
    ZRP_ArrivalCallbackV0 v0;
    ZRP_ArrivalCallbackV1 v1;
};

// The block handed to Init; the plug-in copies it.
struct ZRP_CALLBACKS {
    uint32_t Size; // kZRPCallbacksSize
    ZRP_ARRIVAL_CALLBACK Arrival;
    void* ArrivalContext;
    ZRP_RemovalCallback Removal;
    void* RemovalContext;
};

// ---- Operations -----------------------------------------------------------------------------------
typedef uint32_t (*ZRP_InitFunction)(const ZRP_CALLBACKS* callbacks); // 0, or 1 / 5 / 7
typedef uint32_t (*ZRP_TermFunction)();                                // closes every open port
// Size of the receive buffer the host gives the port (0: kZRPDefaultReceiveBufferSize).
typedef uint16_t (*ZRP_GetMaxPacketSizeFunction)(ZRP_PORT port);
typedef uint32_t (*ZRP_StartReceiveFunction)(ZRP_PORT port, uint8_t* buffer, uint32_t size,
                                             ZRP_ReceiveCallback callback); // 0, 1, 5 or 8
typedef uint32_t (*ZRP_ClosePortFunction)(ZRP_PORT port);                   // 0 or 5
// Answers the number of bytes written; 0 or less is a failure.
typedef int32_t (*ZRP_SendFunction)(ZRP_PORT port, const uint8_t* data, uint32_t length);

// ---- The interface record ------------------------------------------------------------------------
struct ZRP_INTERFACE {
    uint32_t Size;                          // kZRPInterfaceSize
    uint8_t Version[kZRPVersionSize];       // major, minor, build, revision
    uint8_t PortTypeId[kZRPPortTypeIdSize]; // identifies the plug-in kind
    ZRP_InitFunction Init;
    ZRP_TermFunction Term;
    ZRP_GetMaxPacketSizeFunction GetMaxPacketSize;
    ZRP_StartReceiveFunction StartReceive;
    ZRP_ClosePortFunction ClosePort;
    ZRP_SendFunction Send;
    uint8_t Properties[kZRPPropertiesSize]; // informative
    uint16_t Flags;                         // kZRPFlag...
    char Vendor[kZRPVendorSize];
    char Description[kZRPDescriptionSize];  // name of the hosted application of a link port
    uint8_t Padding[2];
};

// Sizes as negotiated on this build (see the note at the top).
constexpr uint32_t kZRPInterfaceSize = uint32_t(sizeof(ZRP_INTERFACE));
constexpr uint32_t kZRPCallbacksSize = uint32_t(sizeof(ZRP_CALLBACKS));
// The same sizes on a 32-bit build, where they were first fixed.
constexpr uint32_t kZRPInterfaceSize32 = 184;
constexpr uint32_t kZRPCallbacksSize32 = 20;

// Offset of the first operation; the operations follow each other in pointer-sized slots.
constexpr size_t kZRPOperationsOffset = 0x18;
constexpr size_t kZRPPointer = sizeof(void*);

static_assert(offsetof(ZRP_INTERFACE, Size) == 0x00);
static_assert(offsetof(ZRP_INTERFACE, Version) == 0x04);
static_assert(offsetof(ZRP_INTERFACE, PortTypeId) == 0x08);
static_assert(offsetof(ZRP_INTERFACE, Init) == kZRPOperationsOffset + 0 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, Term) == kZRPOperationsOffset + 1 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, GetMaxPacketSize) == kZRPOperationsOffset + 2 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, StartReceive) == kZRPOperationsOffset + 3 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, ClosePort) == kZRPOperationsOffset + 4 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, Send) == kZRPOperationsOffset + 5 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, Properties) == kZRPOperationsOffset + 6 * kZRPPointer);
static_assert(offsetof(ZRP_INTERFACE, Flags) == offsetof(ZRP_INTERFACE, Properties) + 4);
static_assert(offsetof(ZRP_INTERFACE, Vendor) == offsetof(ZRP_INTERFACE, Flags) + 2);
static_assert(offsetof(ZRP_INTERFACE, Description) == offsetof(ZRP_INTERFACE, Vendor) + 64);
static_assert(offsetof(ZRP_INTERFACE, Padding) == offsetof(ZRP_INTERFACE, Description) + 64);
static_assert(offsetof(ZRP_CALLBACKS, Arrival) == kZRPPointer);
static_assert(offsetof(ZRP_CALLBACKS, ArrivalContext) == 2 * kZRPPointer);
static_assert(offsetof(ZRP_CALLBACKS, Removal) == 3 * kZRPPointer);
static_assert(offsetof(ZRP_CALLBACKS, RemovalContext) == 4 * kZRPPointer);
static_assert(sizeof(ZRP_ARRIVAL_CALLBACK) == kZRPPointer);
static_assert(kZRPPointer != 4 || (kZRPInterfaceSize == kZRPInterfaceSize32 &&
                                   kZRPCallbacksSize == kZRPCallbacksSize32));
static_assert(kZRPPointer != 8 || (kZRPInterfaceSize == 208 && kZRPCallbacksSize == 40));
// 32-bit offsets as first fixed: flags at 0x34, vendor at 0x36, description at 0x76.
static_assert(kZRPPointer != 4 || (offsetof(ZRP_INTERFACE, Flags) == 0x34 &&
                                   offsetof(ZRP_INTERFACE, Vendor) == 0x36 &&
                                   offsetof(ZRP_INTERFACE, Description) == 0x76));

// Interface versions the host accepts: 0.x with any minor, and 1.0.
constexpr bool ZRPIsSupportedVersion(uint8_t major, uint8_t minor)
{
    return major == 0 || (major == 1 && minor == 0);
}
// Plug-ins of major version 1 and above call the four-argument arrival callback.
constexpr bool ZRPUsesPortKinds(uint8_t major) { return major >= 1; }

// The one export of a plug-in: a null size answers 5; a size below kZRPInterfaceSize is set to
// kZRPInterfaceSize and answers 2 (nothing written); otherwise the record is copied, the size set
// to kZRPInterfaceSize, and 0 answered.
typedef uint32_t (*ZRP_GetInterfaceFunction)(ZRP_INTERFACE* buffer, uint32_t* size);
extern "C" ZRP_EXPORT uint32_t ZRP_GetInterface(ZRP_INTERFACE* buffer, uint32_t* size);
