#pragma once
// ZRoNet.zrp, the TCP/IP link-port plug-in: every TCP connection accepted on its port becomes a
// link port (an application link, as the plug-in's interface version is 0.9).
#include <cstddef>
#include <cstdint>

namespace ZRoNet {

constexpr uint16_t kDefaultPort = 40988;
// Environment variable that moves the listening port (tests, a second node on one machine);
// unset, empty or not a port number in 1..65535: kDefaultPort.
constexpr char kPortVariable[] = "ZELVOR_ZRONET_PORT";
constexpr int kListenBacklog = 5;
// Pause before the listening socket is made again after creating, binding, listening or
// accepting failed.
constexpr uint32_t kListenRetryMs = 1000;
// Largest chunk a reader passes to the receive callback.
constexpr size_t kReceiveChunkSize = 512;
// Connections held at once, so that no peer can make the service grow an engine instance per
// connection without bound. A peer arriving while all are held takes the place of the connection
// that has been silent longest, once that one has sent nothing for kIdleYieldMs; when none has,
// the newcomer is closed at accept with a line in the event log. A connection that yields is
// closed (a removal for the host) and counts against kMaxConnectionsEnding until its host has
// let go of it, so yielding cannot make the list grow either.
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxConnectionsEnding = 64;
constexpr uint32_t kIdleYieldMs = 2000;
// Environment variable that shortens or lengthens kIdleYieldMs (tests): milliseconds, 1..86400000.
constexpr char kIdleYieldVariable[] = "ZELVOR_ZRONET_IDLE_MS";
// Refusals are logged one line at a time at most this often; the next line counts those between.
constexpr uint32_t kRefusalLogIntervalMs = 1000;

// What a connection owes its peer and could not write yet waits in the connection's queue. At
// kQueueHighWater bytes the reader stops taking the peer's calls (so TCP's own window holds the
// peer back) until the queue drains below it; a queue that stays at or above the mark for
// kStallLimitMs (the peer reads nothing), or that a send would take past kQueueLimit, closes the
// connection with a line in the event log. Nothing owed is ever dropped or cut while it stays open.
constexpr size_t kQueueHighWater = 64 * 1024;
constexpr size_t kQueueLimit = 256 * 1024;
constexpr uint32_t kStallLimitMs = 30000;
// A drained queue whose buffer grew past this gives its memory back.
constexpr size_t kQueueKeepCapacity = 16 * 1024;
// Environment variable that shortens or lengthens kStallLimitMs (tests): milliseconds, 1..86400000.
constexpr char kStallLimitVariable[] = "ZELVOR_ZRONET_STALL_MS";
constexpr char kEventSource[] = "ZRoNet";

constexpr uint8_t kVersion[4] = {0, 9, 0, 2};
// {C49376A2-8D44-41B2-BE3D-CA2C23E4ECEF} in GUID memory layout.
constexpr uint8_t kPortTypeId[16] = {0xA2, 0x76, 0x93, 0xC4, 0x44, 0x8D, 0xB2, 0x41,
                                     0xBE, 0x3D, 0xCA, 0x2C, 0x23, 0xE4, 0xEC, 0xEF};
constexpr uint8_t kProperties[4] = {1, 0, 0, 0};
constexpr uint16_t kFlags = 0x0001;
constexpr char kVendor[] = "Nalt S.A.";
constexpr char kDescription[] = "VESK Link over TCP/IP Ports";

// The listening port from kPortVariable's value (null: unset).
inline uint16_t PortFromSetting(const char* value)
{
    if (!value || !*value)
        return kDefaultPort;
    uint32_t port = 0;
    for (const char* c = value; *c; ++c) {
        if (*c < '0' || *c > '9')
            return kDefaultPort;
        port = port * 10 + uint32_t(*c - '0');
        if (port > 65535)
            return kDefaultPort;
    }
    return port == 0 ? kDefaultPort : uint16_t(port);
}

// Milliseconds from an environment value, 1..86400000; otherwise (null: unset) `fallback`.
inline uint32_t MillisecondsFromSetting(const char* value, uint32_t fallback)
{
    constexpr uint64_t kMost = 86400000;
    if (!value || !*value)
        return fallback;
    uint64_t ms = 0;
    for (const char* c = value; *c; ++c) {
        if (*c < '0' || *c > '9')
            return fallback;
        ms = ms * 10 + uint64_t(*c - '0');
        if (ms > kMost)
            return fallback;
    }
    return ms == 0 ? fallback : uint32_t(ms);
}

// The stall limit from kStallLimitVariable's value (null: unset).
inline uint32_t StallLimitFromSetting(const char* value) { return MillisecondsFromSetting(value, kStallLimitMs); }

} // namespace ZRoNet
