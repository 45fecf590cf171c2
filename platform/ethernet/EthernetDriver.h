#pragma once
// The Ethernet protocol driver as the Ethernet driver interface library sees it: a device that is
// opened, takes four control codes, and reads and writes whole Ethernet frames of EtherType 0x8927.
// Two implementations: raw AF_PACKET sockets (CreateEthernetDriver) and CFakeEthernetDriver for
// tests. Results are Windows error numbers (0 = success) so the library keeps its own logic.
#include "platform/base/WinTypes.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ZPlatform {

// Control codes and their buffers.
inline constexpr DWORD kEthIoctlInit = 0x12C810;            // no buffers; sent after each opening
inline constexpr DWORD kEthIoctlBind = 0x12C800;            // in: adapter name, UTF-16, no terminator
inline constexpr DWORD kEthIoctlQueryOid = 0x12C804;        // in/out: kEthOidBufferSize bytes
inline constexpr DWORD kEthIoctlDescribeBinding = 0x12C80C; // in: kEthBindingQuerySize, out: same buffer

inline constexpr DWORD kOidCurrentAddress = 0x01010102;
inline constexpr DWORD kEthOidBufferSize = 18;      // u32 OID at 0, value at kEthOidValueOffset
inline constexpr DWORD kEthOidValueOffset = 8;
inline constexpr DWORD kEthBindingQuerySize = 20;   // u32 index, name offset, name length, desc offset, desc length
inline constexpr DWORD kEthBindingBufferSize = 1024;

inline constexpr WORD kZelvorEtherType = 0x8927;
inline constexpr DWORD kEthMacSize = 6;
inline constexpr DWORD kEthWaitForever = 0xFFFFFFFF;
inline constexpr DWORD kEthHeaderSize = 14;         // destination MAC, source MAC, EtherType
inline constexpr DWORD kEthMaxPayload = 1500;
inline constexpr DWORD kEthMinPayload = 46;         // shorter payloads are zero-padded
inline constexpr DWORD kEthMinFrame = kEthHeaderSize + kEthMinPayload; // 60, without FCS

// Windows error numbers the driver answers.
namespace EthError {
inline constexpr DWORD Success = 0;
inline constexpr DWORD FileNotFound = 2;        // no such adapter
inline constexpr DWORD AccessDenied = 5;        // CAP_NET_RAW missing
inline constexpr DWORD InvalidHandle = 6;       // device not open (or broken)
inline constexpr DWORD NotEnoughMemory = 8;     // also: the send queue is full
inline constexpr DWORD GenFailure = 31;
inline constexpr DWORD NotSupported = 50;
inline constexpr DWORD DevNotExist = 55;        // the bound interface went away
inline constexpr DWORD InvalidParameter = 87;
inline constexpr DWORD NoMoreItems = 259;       // ends the binding list
inline constexpr DWORD OperationAborted = 995;  // CancelRead
inline constexpr DWORD NetworkUnreachable = 1231; // link down: the device itself is fine
inline constexpr DWORD Timeout = 1460;            // ReadWithin: no frame within the time
inline constexpr DWORD InvalidUserBuffer = 1784;
} // namespace EthError

// Thread safety: Read and CancelRead/ResetCancel may run on one thread while every other call runs
// on another one (Open/Close/Control/Write serialised by the caller).
class IEthernetDriver {
public:
    virtual ~IEthernetDriver() = default;

    virtual DWORD Open() = 0;
    // Idempotent. A Read blocked on the closed device returns InvalidHandle unless the device has
    // been opened again meanwhile, in which case it goes on reading from the new one.
    virtual void Close() = 0;
    virtual DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                          DWORD* returned) = 0;
    // Blocks until one frame arrives. *received is the frame's full length, which may be larger
    // than capacity (only capacity bytes are stored then). Copies of our own outgoing frames and
    // frames for other hosts are not returned.
    virtual DWORD Read(BYTE* frame, DWORD capacity, DWORD* received) = 0;
    // Read that gives up with EthError::Timeout when no frame has come within timeoutMs
    // (kEthWaitForever: never gives up), never before it and at most about 1 ms after it. A driver
    // without a timed wait reads without one.
    virtual DWORD ReadWithin(BYTE* frame, DWORD capacity, DWORD* received, DWORD timeoutMs)
    {
        (void)timeoutMs;
        return Read(frame, capacity, received);
    }
    // Makes the pending Read and every later one return OperationAborted until ResetCancel.
    virtual void CancelRead() = 0;
    virtual void ResetCancel() = 0;
    // Sends one whole frame as given (header included).
    virtual DWORD Write(const BYTE* frame, DWORD size) = 0;
};

// Shared part of both implementations: decodes the control buffers (bounds-checked) and dispatches.
class CEthernetDriverBase : public IEthernetDriver {
public:
    DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                  DWORD* returned) override;

protected:
    virtual DWORD DoInit() = 0;
    virtual DWORD DoBind(const std::u16string& name) = 0;
    virtual DWORD DoQueryAddress(BYTE mac[kEthMacSize]) = 0;
    virtual DWORD DoDescribeBinding(DWORD index, std::u16string* name, std::u16string* description) = 0;
};

// One adapter as listed: the kernel interface name and a short description.
struct CEthAdapterInfo {
    std::string name;
    std::string description;
};

// The longest adapter description, in bytes of UTF-8: the room the text has in an adapter entry of
// the service's interface list (128 UTF-16 units, never fewer than the bytes).
inline constexpr size_t kEthMaxDescriptionLength = 128;

// An adapter's description: its kind ("Ethernet adapter" or "wireless adapter"), its interface
// name, then its driver in parentheses when known, e.g. "Ethernet adapter enp3s0 (e1000e)". Two
// adapters of one kind are told apart by the name. Never longer than kEthMaxDescriptionLength: the
// driver is left out first, then the name is cut (on a character boundary); the kind always stays.
std::string FormatAdapterDescription(bool wireless, const std::string& name, const std::string& driver);

// Non-loopback interfaces of type Ethernet in the calling thread's network namespace, sorted by
// name. A description holds "wireless" for wireless interfaces. The environment variable
// "ZELVOR_TEST_ETH_DESCRIPTIONS" ("name=text;name=text") replaces descriptions, for tests.
bool ListEthernetAdapters(std::vector<CEthAdapterInfo>* adapters);

// The link state of the named interface in the calling thread's network namespace: 1 when it is
// administratively up and has its carrier (IFF_UP and IFF_RUNNING), 0 when not, -1 when there is no
// such interface or it cannot be asked.
int AdapterLinkState(const std::string& name);

// Replaces descriptions named in an override text ("name=text;name=text").
void ApplyDescriptionOverrides(const char* overrides, std::vector<CEthAdapterInfo>* adapters);

// UTF-8 <-> UTF-16 for adapter names and descriptions; false on malformed input.
bool EthUtf8ToUtf16(const std::string& in, std::u16string* out);
bool EthUtf16ToUtf8(const std::u16string& in, std::string* out);

// Whether this process holds CAP_NET_RAW, which raw Ethernet (and listing the adapters through
// the driver) needs. True when it cannot be told.
bool HasRawEthernetCapability();

// The raw-socket driver. Opening needs CAP_NET_RAW; without it Open answers AccessDenied and says
// so on stderr.
std::unique_ptr<IEthernetDriver> CreateEthernetDriver();

} // namespace ZPlatform
