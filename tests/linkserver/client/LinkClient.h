#pragma once
// A scripted program on the far side of an application link: it speaks the link's stream framing
// (sync bytes, type and length word, payload, CRC-8/DVB-S2 check byte) and its messages (8-byte
// header, little-endian payload) over a TCP connection, with one helper per call and waits for
// replies, asynchronous results and notifications.
//
// It is written from the wire layout alone and shares no code with the server, so a fault in the
// server's codecs shows up as a wrong byte here instead of cancelling out.
//
// One thread drives a client. Every server message (a notification or a result) is acknowledged
// with 0x8201 as soon as it is read, as the outgoing queue waits for that before its next message;
// the replies to those acknowledgements are consumed without being returned.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zuz/ZRPTestSupport.h"

namespace ZLinkClient {

using Bytes = std::vector<uint8_t>;

// Frame types as the application sends them and as the server sends them.
constexpr uint16_t kFrameOpen = 0x8000;
constexpr uint16_t kFrameKeepAliveAnswer = 0x8800;
constexpr uint16_t kFrameCloseFromApp = 0x9000;
constexpr uint16_t kFrameDataFromApp = 0x9800;
constexpr uint16_t kFrameOpenAnswer = 0x0000;
constexpr uint16_t kFrameKeepAliveRequest = 0x0800;
constexpr uint16_t kFrameClose = 0x1000;
constexpr uint16_t kFrameData = 0x1800;
constexpr uint16_t kLargestPayload = 1528;
constexpr uint16_t kLargestFrame = 1533;
constexpr uint8_t kOpenKeepAlive = 0x01;

// Result codes of the reply header.
constexpr uint16_t kOK = 0;
constexpr uint16_t kFailed = 1;
constexpr uint16_t kNoSuchGroup = 0x0201;
constexpr uint16_t kNotRegistered = 0x0202;
constexpr uint16_t kNoSuchFunction = 0x0304;
constexpr uint16_t kBadLength = 0x0305;
constexpr uint16_t kNoSuchObject = 0x030A;
constexpr uint16_t kNotCreated = 0x030D;
constexpr uint16_t kBadIdentity = 0x0601;

// CRC-8/DVB-S2: polynomial 0xD5, initial 0, no reflection, no final XOR.
inline uint8_t Crc8(const uint8_t* p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0xD5 : crc << 1);
    }
    return crc;
}

inline Bytes Frame(uint16_t type, const Bytes& payload)
{
    const uint16_t word = uint16_t((type & 0xF800) | payload.size());
    Bytes f = {0xFE, 0xA1, uint8_t(word), uint8_t(word >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(Crc8(f.data(), f.size()));
    return f;
}

// The identifier of a device: first word, second word, serial number, last word.
struct SDeviceID {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t serial = 0;
    uint16_t sub = 0;
    bool operator==(const SDeviceID&) const = default;
};

struct SEndpoint {
    SDeviceID device;
    uint16_t port = 0;
    bool operator==(const SEndpoint&) const = default;
};

// Builds a payload field by field, little-endian.
class CPayload {
public:
    CPayload& U8(uint8_t v)
    {
        m_bytes.push_back(v);
        return *this;
    }
    CPayload& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
    CPayload& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
    CPayload& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
    // The text and its zero byte.
    CPayload& Text(const std::string& s)
    {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return U8(0);
    }
    CPayload& Raw(const Bytes& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    CPayload& Device(const SDeviceID& d) { return U16(d.major).U16(d.minor).U32(d.serial).U16(d.sub); }
    // Five u16: serial high, serial low, second word, first word, last word.
    CPayload& ReversedDevice(const SDeviceID& d)
    {
        return U16(uint16_t(d.serial >> 16)).U16(uint16_t(d.serial)).U16(d.minor).U16(d.major).U16(d.sub);
    }
    CPayload& Endpoint(const SEndpoint& e) { return Device(e.device).U16(e.port); }
    // Pads with zero bytes to an even length counted from `start`.
    CPayload& AlignEven(size_t start)
    {
        if ((m_bytes.size() - start) % 2)
            U8(0);
        return *this;
    }
    size_t Size() const { return m_bytes.size(); }
    const Bytes& Get() const { return m_bytes; }
    operator const Bytes&() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Reads a payload field by field; a read past the end fails the reader and gives zeros.
class CReader {
public:
    explicit CReader(const Bytes& b, size_t at = 0) : m_b(b), m_at(at) {}
    uint8_t U8() { return Has(1) ? m_b[m_at++] : Fail(); }
    uint16_t U16()
    {
        const uint16_t lo = U8();
        return uint16_t(lo | (U8() << 8));
    }
    uint32_t U32()
    {
        const uint32_t lo = U16();
        return lo | (uint32_t(U16()) << 16);
    }
    uint64_t U64()
    {
        const uint64_t lo = U32();
        return lo | (uint64_t(U32()) << 32);
    }
    // A zero-terminated text; fails when no zero byte is left.
    std::string Text()
    {
        const size_t start = m_at;
        while (m_at < m_b.size() && m_b[m_at] != 0)
            ++m_at;
        if (m_at >= m_b.size()) {
            m_ok = false;
            return {};
        }
        return std::string(m_b.begin() + long(start), m_b.begin() + long(m_at++));
    }
    SDeviceID Device()
    {
        SDeviceID d;
        d.major = U16();
        d.minor = U16();
        d.serial = U32();
        d.sub = U16();
        return d;
    }
    SDeviceID ReversedDevice()
    {
        SDeviceID d;
        const uint32_t high = U16();
        d.serial = (high << 16) | U16();
        d.minor = U16();
        d.major = U16();
        d.sub = U16();
        return d;
    }
    SEndpoint Endpoint()
    {
        SEndpoint e;
        e.device = Device();
        e.port = U16();
        return e;
    }
    Bytes Take(size_t n)
    {
        if (!Has(n)) {
            m_ok = false;
            return {};
        }
        Bytes out(m_b.begin() + long(m_at), m_b.begin() + long(m_at + n));
        m_at += n;
        return out;
    }
    bool ok() const { return m_ok; }
    size_t Left() const { return m_b.size() - m_at; }
    size_t Position() const { return m_at; }

private:
    bool Has(size_t n) const { return m_ok && m_at + n <= m_b.size(); }
    uint8_t Fail()
    {
        m_ok = false;
        return 0;
    }
    const Bytes& m_b;
    size_t m_at;
    bool m_ok = true;
};

// A message from the server: a reply (id with bit 15, result in `word`), a notification or an
// asynchronous result (id without bit 15, word 0).
struct SMessage {
    uint32_t handle = 0;
    uint16_t id = 0;
    uint16_t word = 0;
    Bytes payload;

    bool IsReply() const { return (id & 0x8000) != 0; }
    uint16_t Result() const { return word; }
    CReader Read(size_t at = 0) const { return CReader(payload, at); }
    // The application tag of an asynchronous result; the numeric property result 0x4709 carries
    // it third, behind two u32.
    uint32_t Tag() const { return Read(id == 0x4709 ? 8 : 0).U32(); }
};

inline Bytes MessageBytes(uint32_t handle, uint16_t id, const Bytes& payload, uint16_t word = 0)
{
    CPayload m;
    m.U32(handle).U16(id).U16(word).Raw(payload);
    return m.Get();
}

struct SFrame {
    uint16_t type = 0;
    Bytes payload;
};

// A handle and a 16-bit index, the answer of the calls that create or walk ports.
struct SHandleIndex {
    uint32_t handle = 0;
    uint16_t index = 0;
    uint16_t result = 0xFFFF;
};

class CLinkClient {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kWaitMs = 10000;

    CLinkClient() = default;
    ~CLinkClient() { Disconnect(); }
    CLinkClient(const CLinkClient&) = delete;
    CLinkClient& operator=(const CLinkClient&) = delete;

    // ---- connection and framing ------------------------------------------------------------

    bool Connect(uint16_t port)
    {
        Disconnect();
        if (m_tcp.Connect(port))
            return true;
        Disconnect();
        return false;
    }

    // Drops the TCP connection (the service sees the port go).
    void Disconnect()
    {
        if (m_tcp.fd >= 0)
            ::close(m_tcp.fd);
        m_tcp.fd = -1;
        m_in.clear();
        m_frames.clear();
        m_inbox.clear();
        m_acksPending = 0;
        m_linkClosed = false;
    }
    bool Connected() const { return m_tcp.fd >= 0; }

    bool SendRaw(const Bytes& bytes) { return m_tcp.fd >= 0 && ZZRPTest::WriteAll(m_tcp.fd, bytes.data(), bytes.size()); }
    bool SendFrame(uint16_t type, const Bytes& payload) { return SendRaw(Frame(type, payload)); }

    // The open exchange; the status byte of the answer, -1 when none came.
    // Messages of an earlier link on the same connection are dropped: they belong to its session.
    int Open(uint16_t largestFrame = kLargestFrame, uint16_t largestPayload = kLargestPayload, uint8_t flags = 0)
    {
        m_linkClosed = false;
        m_acksPending = 0;
        m_inbox.clear();
        if (!SendFrame(kFrameOpen, CPayload().U16(largestFrame).U16(largestPayload).U8(flags)))
            return -1;
        const auto f = NextFrame(kWaitMs, [](const SFrame& x) { return x.type == kFrameOpenAnswer; });
        // The server sends nothing of the new link before its answer.
        m_inbox.clear();
        return f && f->payload.size() == 1 ? f->payload[0] : -1;
    }

    // The application closes its side of the link; the TCP connection stays.
    bool CloseLink()
    {
        m_acksPending = 0;
        m_inbox.clear();
        return SendFrame(kFrameCloseFromApp, {});
    }

    // Whether the server sent a close frame since the last open.
    bool LinkClosedByServer() const { return m_linkClosed; }

    // ---- calls -----------------------------------------------------------------------------

    // Sends a call without waiting (also one without the reply bit).
    bool Send(uint32_t handle, uint16_t id, const Bytes& payload = {})
    {
        return SendFrame(kFrameDataFromApp, MessageBytes(handle, id, payload));
    }

    // Sends a call and waits for its reply (same handle and id); none when none came in time.
    std::optional<SMessage> Call(uint32_t handle, uint16_t id, const Bytes& payload = {}, int timeoutMs = kWaitMs)
    {
        if (!Send(handle, id, payload))
            return std::nullopt;
        return WaitReply(handle, id, timeoutMs);
    }

    // The result code of a call's reply (0xFFFF when no reply came), for calls with no answer
    // behind the header.
    uint16_t CallResult(uint32_t handle, uint16_t id, const Bytes& payload = {})
    {
        const auto r = Call(handle, id, payload);
        return r ? r->Result() : 0xFFFF;
    }

    std::optional<SMessage> WaitReply(uint32_t handle, uint16_t id, int timeoutMs = kWaitMs)
    {
        return WaitMessage([&](const SMessage& m) { return m.IsReply() && m.handle == handle && m.id == id; },
                           timeoutMs);
    }

    // The first message (taken from those already received, then from the link) that meets the
    // condition; the others stay for later waits.
    std::optional<SMessage> WaitMessage(const std::function<bool(const SMessage&)>& match, int timeoutMs = kWaitMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it)
                if (match(*it)) {
                    SMessage m = std::move(*it);
                    m_inbox.erase(it);
                    return m;
                }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !Pump(left))
                return std::nullopt;
        }
    }

    // An asynchronous result of that id carrying the tag.
    std::optional<SMessage> AwaitResult(uint16_t id, uint32_t tag, int timeoutMs = kWaitMs)
    {
        return WaitMessage([&](const SMessage& m) { return !m.IsReply() && m.id == id && m.Tag() == tag; },
                           timeoutMs);
    }
    // Any asynchronous result carrying the tag (the find results and the remote-device results).
    std::optional<SMessage> AwaitAnyResult(uint32_t tag, int timeoutMs = kWaitMs)
    {
        return WaitMessage(
            [&](const SMessage& m) {
                const bool result = m.id == 0x4630 || m.id == 0x4631 || (m.id > 0x4700 && m.id < 0x4800);
                return !m.IsReply() && result && m.Tag() == tag;
            },
            timeoutMs);
    }
    // A notification of that id about that handle.
    std::optional<SMessage> AwaitNotification(uint16_t id, uint32_t handle, int timeoutMs = kWaitMs)
    {
        return WaitMessage([&](const SMessage& m) { return !m.IsReply() && m.id == id && m.handle == handle; },
                           timeoutMs);
    }
    // Reads what arrives for the time and keeps it; the messages received and not yet taken.
    const std::deque<SMessage>& Drain(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0)
                break;
            Pump(left);
        }
        return m_inbox;
    }
    std::deque<SMessage>& Inbox() { return m_inbox; }

    // Whether keep-alive requests are answered as they are read (on by default).
    void SetAnswerKeepAlive(bool on) { m_answerKeepAlive = on; }
    // Whether server messages are acknowledged as they arrive (on by default).
    void SetAutoAcknowledge(bool on) { m_autoAck = on; }

    // ---- link control and cancel (groups 0x0200, 0x0500) ----------------------------------------

    uint16_t SetAckTimeout(uint16_t ms) { return CallResult(0, 0x8200, CPayload().U16(ms)); }
    uint16_t Acknowledge() { return CallResult(0, 0x8201); }
    uint16_t Cancel(uint32_t callId) { return CallResult(0, 0x8500, CPayload().U32(callId)); }

    // ---- core calls (group 0x0600) ---------------------------------------------------------------

    struct SVersions {
        uint16_t engine = 0;
        uint16_t manager = 0;
        std::string text;
        uint16_t result = 0xFFFF;
    };
    SVersions GetVersions()
    {
        SVersions v;
        if (const auto r = Call(0, 0x8600)) {
            CReader in = r->Read();
            v.engine = in.U16();
            v.manager = in.U16();
            v.text = in.Text();
            v.result = in.ok() ? r->Result() : 0xFFFE;
        }
        return v;
    }
    uint16_t SetName(const std::string& name) { return CallResult(0, 0x8601, CPayload().Text(name)); }
    uint16_t SetFitness(uint8_t fitness) { return CallResult(0, 0x8602, CPayload().U8(fitness)); }
    uint16_t SubscribeCore(uint32_t mask) { return CallResult(0, 0x8603, CPayload().U32(mask)); }
    std::optional<uint64_t> GetGlobalClockTime() { return U64Answer(0, 0x8610); }
    uint16_t RedeclareLocalDevices() { return CallResult(0, 0x8620); }

    struct SNewDevice {
        uint32_t identity = 0;
        uint32_t identityPolicy = 0;
        uint32_t userValue = 0;
        uint16_t type = 0x0100;
        uint16_t minor = 0;
        uint8_t options = 0;
        uint8_t flag = 0;
        std::string name;
    };
    static Bytes NewDevicePayload(const SNewDevice& d)
    {
        return CPayload()
            .U32(d.identity)
            .U32(d.identityPolicy)
            .U32(d.userValue)
            .U16(d.type)
            .U16(d.minor)
            .U8(d.options)
            .U8(d.flag)
            .Text(d.name);
    }
    // The new top-level device's handle and the call's result.
    std::pair<uint32_t, uint16_t> CreateLocalDevice(const SNewDevice& d) { return U32Answer(0, 0x8621, NewDevicePayload(d)); }
    uint16_t DeleteLocalDevice(uint32_t handle) { return CallResult(0, 0x8622, CPayload().U32(handle)); }
    uint16_t DisconnectEngine() { return CallResult(0, 0x8631); }
    std::optional<uint8_t> IsLinkEstablished() { return U8Answer(0, 0x8632); }
    uint16_t SetGroups(uint32_t mask) { return CallResult(0, 0x8638, CPayload().U32(mask)); }
    std::optional<uint32_t> GetGroups()
    {
        const auto r = U32Answer(0, 0x8639);
        return r.second == kOK ? std::optional<uint32_t>(r.first) : std::nullopt;
    }

    // Search criteria: eight u32, the scope device, five u16 (see FindFirst).
    struct SCriteria {
        uint32_t values[8] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF};
        SDeviceID scope;
        uint16_t words[5] = {0x04, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    };
    // A search criteria that finds every device whose serial number lies in [low, high].
    static SCriteria SerialRange(uint32_t low, uint32_t high)
    {
        SCriteria c;
        c.values[6] = low;
        c.values[7] = high;
        return c;
    }
    static Bytes CriteriaPayload(uint32_t tag, const SCriteria& c)
    {
        CPayload p;
        p.U32(tag);
        for (uint32_t v : c.values)
            p.U32(v);
        p.Device(c.scope);
        for (uint16_t w : c.words)
            p.U16(w);
        return p.Get();
    }
    // The call id and the result.
    std::pair<uint32_t, uint16_t> FindFirst(uint32_t tag, const SCriteria& c)
    {
        return U32Answer(0, 0x8640, CriteriaPayload(tag, c));
    }
    std::pair<uint32_t, uint16_t> FindNext(uint32_t tag, uint32_t cursor)
    {
        return U32Answer(0, 0x8641, CPayload().U32(tag).U32(cursor));
    }
    std::pair<uint32_t, uint16_t> FindPrevious(uint32_t tag, uint32_t cursor)
    {
        return U32Answer(0, 0x8642, CPayload().U32(tag).U32(cursor));
    }
    std::pair<uint32_t, uint16_t> CreateDataTransferMessage(uint16_t flags)
    {
        return U32Answer(0, 0x8693, CPayload().U16(flags));
    }

    // Server-side lists.
    std::pair<uint32_t, uint16_t> CreateIndexList(uint16_t capacity)
    {
        return U32Answer(0, 0x86C0, CPayload().U16(capacity));
    }
    uint16_t AppendIndexItems(uint32_t list, const std::vector<std::string>& texts)
    {
        CPayload p;
        p.U32(list).U16(uint16_t(texts.size()));
        for (const std::string& t : texts)
            p.Text(t);
        return CallResult(0, 0x86C1, p);
    }
    uint16_t DeleteIndexList(uint32_t list) { return CallResult(0, 0x86C2, CPayload().U32(list)); }
    std::pair<uint32_t, uint16_t> CreateSelectorList(uint16_t capacity)
    {
        return U32Answer(0, 0x86C8, CPayload().U16(capacity));
    }
    // Each item: u16 value, text, padding to an even offset from the start of the items.
    static Bytes SelectorItemsPayload(uint32_t list, const std::vector<std::pair<uint16_t, std::string>>& items)
    {
        CPayload p;
        p.U32(list).U16(uint16_t(items.size()));
        const size_t start = p.Size();
        for (const auto& [value, text] : items)
            p.U16(value).Text(text).AlignEven(start);
        return p.Get();
    }
    uint16_t AppendSelectorItems(uint32_t list, const std::vector<std::pair<uint16_t, std::string>>& items)
    {
        return CallResult(0, 0x86C9, SelectorItemsPayload(list, items));
    }
    uint16_t DeleteSelectorList(uint32_t list) { return CallResult(0, 0x86CA, CPayload().U32(list)); }

    // ---- references (group 0x0400) ----------------------------------------------------------------

    uint16_t AddReference(uint32_t handle) { return CallResult(handle, 0x8400); }
    uint16_t ReleaseReference(uint32_t handle) { return CallResult(handle, 0x8401); }
    std::pair<uint32_t, uint16_t> GetReferenceCount(uint32_t handle) { return U32Answer(handle, 0x8402); }

    // ---- remote devices (group 0x0700) ------------------------------------------------------------

    std::optional<SMessage> GetRemoteDescriptor(uint32_t remote) { return Call(remote, 0x8700); }
    std::pair<uint32_t, uint16_t> GetRemoteName(uint32_t remote, uint32_t tag, uint16_t which = 0)
    {
        return U32Answer(remote, 0x8710, CPayload().U32(tag).U16(which));
    }
    std::pair<uint32_t, uint16_t> GetRemoteInputInfo(uint32_t remote, uint32_t tag, uint16_t index, uint8_t b = 0)
    {
        return U32Answer(remote, 0x8712, CPayload().U32(tag).U16(index).U8(b));
    }
    std::pair<uint32_t, uint16_t> GetRemoteOutputInfo(uint32_t remote, uint32_t tag, uint16_t index, uint8_t b = 0)
    {
        return U32Answer(remote, 0x8713, CPayload().U32(tag).U16(index).U8(b));
    }
    std::pair<uint32_t, uint16_t> GetRemoteDestinationCount(uint32_t remote, uint32_t tag, uint16_t output)
    {
        return U32Answer(remote, 0x8724, CPayload().U32(tag).U16(output));
    }
    uint16_t AddRemoteDestination(uint32_t remote, uint16_t output, const SEndpoint& to, bool recording = false)
    {
        return CallResult(remote, 0x8728, CPayload().U16(output).Endpoint(to).U8(recording ? 1 : 0));
    }

    // ---- local devices and their ports (groups 0x0800 to 0x1200) --------------------------------------

    std::pair<uint32_t, uint16_t> CreateSubDevice(uint32_t device, uint32_t a, uint32_t userValue, uint16_t type,
                                                  uint16_t minor, uint8_t flag, const std::string& name)
    {
        return U32Answer(device, 0x8800, CPayload().U32(a).U32(userValue).U16(type).U16(minor).U8(flag).Text(name));
    }
    // The device's own, parent and top identifiers and its state.
    struct SDeviceIDs {
        SDeviceID own, parent, top;
        uint8_t state = 0;
        uint16_t result = 0xFFFF;
    };
    SDeviceIDs GetDeviceIDs(uint32_t device)
    {
        SDeviceIDs ids;
        if (const auto r = Call(device, 0x8820)) {
            CReader in = r->Read();
            ids.own = in.Device();
            ids.parent = in.Device();
            ids.top = in.Device();
            ids.state = in.U8();
            ids.result = in.ok() && in.Left() == 0 ? r->Result() : 0xFFFE;
        }
        return ids;
    }
    uint16_t SubscribeDevice(uint32_t device, uint16_t id, uint32_t mask)
    {
        return CallResult(device, id, CPayload().U32(mask));
    }
    SHandleIndex CreateOutput(uint32_t device, uint32_t flags, uint32_t userValue, const SDeviceID& cls,
                              const std::string& name)
    {
        return HandleIndexAnswer(device, 0x8830,
                                 CPayload().U32(flags).U32(userValue).ReversedDevice(cls).Text(name));
    }
    SHandleIndex CreateInput(uint32_t device, uint32_t flags, uint32_t userValue, const SDeviceID& cls,
                             const std::string& name)
    {
        return HandleIndexAnswer(device, 0x8840,
                                 CPayload().U32(flags).U32(userValue).ReversedDevice(cls).Text(name));
    }
    SHandleIndex CreatePipe(uint32_t device, uint32_t userValue, uint8_t flag)
    {
        return HandleIndexAnswer(device, 0x8850, CPayload().U32(userValue).U8(flag));
    }
    // The output, its controller and the output's index.
    struct SOutputWithController {
        uint32_t output = 0;
        uint32_t controller = 0;
        uint16_t index = 0;
        uint16_t result = 0xFFFF;
    };
    SOutputWithController CreateOutputWithController(uint32_t device, uint32_t flags, uint32_t outputUser,
                                                     uint32_t controllerUser, const SDeviceID& cls,
                                                     const uint16_t (&settings)[4], const std::string& name)
    {
        CPayload p;
        p.U32(flags).U32(outputUser).U32(controllerUser).ReversedDevice(cls);
        for (uint16_t s : settings)
            p.U16(s);
        p.Text(name);
        SOutputWithController o;
        if (const auto r = Call(device, 0x8839, p)) {
            CReader in = r->Read();
            o.output = in.U32();
            o.controller = in.U32();
            o.index = in.U16();
            o.result = in.ok() ? r->Result() : 0xFFFE;
        }
        return o;
    }
    // The output's endpoint (from its state call 0x8D08).
    std::optional<SEndpoint> OutputEndpoint(uint32_t output)
    {
        const auto r = Call(output, 0x8D08);
        if (!r || r->Result() != kOK)
            return std::nullopt;
        CReader in = r->Read(4 + 10);
        const SEndpoint e = in.Endpoint();
        return in.ok() ? std::optional<SEndpoint>(e) : std::nullopt;
    }
    // The input's endpoint (from its state call 0x8C10).
    std::optional<SEndpoint> InputEndpoint(uint32_t input)
    {
        const auto r = Call(input, 0x8C10);
        if (!r || r->Result() != kOK)
            return std::nullopt;
        CReader in = r->Read(4 + 10);
        const SEndpoint e = in.Endpoint();
        return in.ok() ? std::optional<SEndpoint>(e) : std::nullopt;
    }
    uint16_t AddOutputDestination(uint32_t output, const SEndpoint& to, bool recording = false)
    {
        return CallResult(output, 0x8D11, CPayload().Endpoint(to).U8(recording ? 1 : 0));
    }
    // An event message from nine u16 and the flag byte.
    uint16_t SendEvent(uint32_t output, const uint16_t (&fields)[9], uint8_t flag = 0)
    {
        CPayload p;
        for (uint16_t f : fields)
            p.U16(f);
        return CallResult(output, 0x8D24, p.U8(flag));
    }
    uint16_t SendAppMessage(uint32_t output, uint32_t message, uint8_t flag = 0)
    {
        return CallResult(output, 0x8D21, CPayload().U32(message).U8(flag));
    }

    // A value parameter on an input: index list (0: none), user value, number, three attributes,
    // two value attributes, the name and three texts. The parameter's handle and the result.
    std::pair<uint32_t, uint16_t> CreateValueParameter(uint32_t input, uint32_t indexList, uint32_t userValue,
                                                       uint16_t number, const std::string& name)
    {
        return U32Answer(input, 0x8C40,
                         CPayload()
                             .U32(indexList)
                             .U32(userValue)
                             .U16(number)
                             .U16(0)
                             .U16(0)
                             .U16(0)
                             .U16(0)
                             .U16(0xFFFF)
                             .Text(name)
                             .Text("")
                             .Text("")
                             .Text(""));
    }
    // A selector parameter on an input: index list (0: none), selector list, user value, number,
    // three attributes, name.
    std::pair<uint32_t, uint16_t> CreateSelectorParameter(uint32_t input, uint32_t indexList, uint32_t selectorList,
                                                          uint32_t userValue, uint16_t number, const std::string& name)
    {
        return U32Answer(input, 0x8C41,
                         CPayload().U32(indexList).U32(selectorList).U32(userValue).U16(number).U16(0).U16(0).U16(0).Text(
                             name));
    }

    // Answers of one u32, one u8 or one u64 behind the header.
    std::pair<uint32_t, uint16_t> U32Answer(uint32_t handle, uint16_t id, const Bytes& payload = {})
    {
        const auto r = Call(handle, id, payload);
        if (!r)
            return {0, 0xFFFF};
        CReader in = r->Read();
        const uint32_t v = in.U32();
        // A refused call may carry nothing behind the header.
        return {v, in.ok() || r->payload.empty() ? r->Result() : uint16_t(0xFFFE)};
    }
    std::optional<uint8_t> U8Answer(uint32_t handle, uint16_t id, const Bytes& payload = {})
    {
        const auto r = Call(handle, id, payload);
        if (!r || r->Result() != kOK || r->payload.size() != 1)
            return std::nullopt;
        return r->payload[0];
    }
    std::optional<uint64_t> U64Answer(uint32_t handle, uint16_t id, const Bytes& payload = {})
    {
        const auto r = Call(handle, id, payload);
        if (!r || r->Result() != kOK || r->payload.size() != 8)
            return std::nullopt;
        return r->Read().U64();
    }
    SHandleIndex HandleIndexAnswer(uint32_t handle, uint16_t id, const Bytes& payload)
    {
        SHandleIndex h;
        if (const auto r = Call(handle, id, payload)) {
            CReader in = r->Read();
            h.handle = in.U32();
            h.index = in.U16();
            h.result = in.ok() || r->payload.empty() ? r->Result() : 0xFFFE;
        }
        return h;
    }

    // The next frame that meets the condition (others of interest are handled on the way).
    std::optional<SFrame> NextFrame(int timeoutMs, const std::function<bool(const SFrame&)>& match)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!m_frames.empty()) {
                SFrame f = std::move(m_frames.front());
                m_frames.pop_front();
                if (match(f))
                    return f;
                Handle(std::move(f));
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !ReadMore(left))
                return std::nullopt;
        }
    }

    // Frames with a bad check byte or a bad sync seen on the way (a fault of the server).
    uint32_t BadFrames() const { return m_badFrames; }

private:
    // Reads and handles frames until at least one more message is kept or the time is up;
    // false when the time ran out or the connection ended.
    bool Pump(int timeoutMs)
    {
        const size_t before = m_inbox.size();
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_inbox.size() == before) {
            while (!m_frames.empty() && m_inbox.size() == before) {
                SFrame f = std::move(m_frames.front());
                m_frames.pop_front();
                Handle(std::move(f));
            }
            if (m_inbox.size() != before)
                break;
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !ReadMore(left))
                return false;
        }
        return true;
    }

    void Handle(SFrame f)
    {
        switch (f.type) {
        case kFrameKeepAliveRequest:
            if (m_answerKeepAlive)
                SendFrame(kFrameKeepAliveAnswer, {});
            return;
        case kFrameClose:
            m_linkClosed = true;
            return;
        case kFrameData:
            break;
        default:
            return;
        }
        if (f.payload.size() < 8) {
            ++m_badFrames;
            return;
        }
        SMessage m;
        CReader in(f.payload);
        m.handle = in.U32();
        m.id = in.U16();
        m.word = in.U16();
        m.payload.assign(f.payload.begin() + 8, f.payload.end());
        if (m.IsReply() && m.id == 0x8201 && m.handle == 0 && m_acksPending > 0) {
            --m_acksPending;
            return;
        }
        if (!m.IsReply() && m_autoAck) {
            Send(0, 0x8201);
            ++m_acksPending;
        }
        m_inbox.push_back(std::move(m));
    }

    // Reads from the socket and splits whole frames; false on time-out or end of connection.
    bool ReadMore(int timeoutMs)
    {
        if (m_tcp.fd < 0)
            return false;
        pollfd p{m_tcp.fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buffer[4096];
        const ssize_t n = ::read(m_tcp.fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_in.insert(m_in.end(), buffer, buffer + n);
        size_t i = 0;
        for (;;) {
            while (i + 1 < m_in.size() && !(m_in[i] == 0xFE && m_in[i + 1] == 0xA1)) {
                ++i;
                ++m_badFrames;
            }
            if (i + 4 > m_in.size())
                break;
            const uint16_t word = uint16_t(m_in[i + 2] | (m_in[i + 3] << 8));
            const size_t length = word & 0x7FF;
            if (i + length + 5 > m_in.size())
                break;
            if (Crc8(m_in.data() + i, length + 4) != m_in[i + 4 + length]) {
                ++m_badFrames;
                i += 2;
                continue;
            }
            m_frames.push_back({uint16_t(word & 0xF800),
                                Bytes(m_in.begin() + long(i) + 4, m_in.begin() + long(i + 4 + length))});
            i += length + 5;
        }
        m_in.erase(m_in.begin(), m_in.begin() + long(i));
        return true;
    }

    ZZRPTest::TcpClient m_tcp;
    Bytes m_in;
    std::deque<SFrame> m_frames;
    std::deque<SMessage> m_inbox;
    uint32_t m_acksPending = 0;
    uint32_t m_badFrames = 0;
    bool m_autoAck = true;
    bool m_answerKeepAlive = true;
    bool m_linkClosed = false;
};

} // namespace ZLinkClient
