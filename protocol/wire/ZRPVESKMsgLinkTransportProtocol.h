#pragma once
// The link-port message transport (MLTP): protocol frames and a few control messages over the
// byte stream of a link-port plug-in port. One class serves both ends, chosen by role: the host
// role on every plug-in port of kind engine device, the device role for the device's end (used
// by test devices and simulators).
//
// Frame (little-endian): EF 51; u16 with the message type in the top 4 bits and the payload
// length L (0..1420) in the low 12; L payload bytes; zero padding to a multiple of 4; u32 check
// value over everything before it (ComputeAdler32 from kMLTPCheckStart).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "plugins/ZRPInterface.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/VNMEnterBootLoaderHandler.h"

namespace ZVG {

class CRefCountedBuffer;

// ---- Frame -------------------------------------------------------------------------------------
constexpr uint8_t kMLTPStartByte0 = 0xEF;
constexpr uint8_t kMLTPStartByte1 = 0x51;
constexpr uint32_t kMLTPHeaderSize = 4;
constexpr uint32_t kMLTPCheckValueSize = 4;
constexpr uint32_t kMLTPMaxPayload = 1420;
constexpr uint16_t kMLTPTypeMask = 0xF000;
constexpr uint16_t kMLTPLengthMask = 0x0FFF;

// Whole frame for a payload of `length` bytes: header, payload and padding rounded to 4, check.
constexpr uint32_t MLTPFrameSize(uint32_t length)
{
    return ((length + kMLTPHeaderSize + 3) & ~3u) + kMLTPCheckValueSize;
}
constexpr uint32_t kMLTPMaxFrameSize = MLTPFrameSize(kMLTPMaxPayload); // 1428
static_assert(kMLTPMaxFrameSize == 1428);

// ---- Message types ---------------------------------------------------------------------------
// Host to device.
constexpr uint16_t kMLTPHelloAnswer = 0x0000;
constexpr uint16_t kMLTPKeepAliveAnswer = 0x1000;
constexpr uint16_t kMLTPHostData = 0x2000;
constexpr uint16_t kMLTPEnterBootLoader = 0x3000;
constexpr uint16_t kMLTPSendDeviceInformation = 0x4000;
constexpr uint16_t kMLTPHostAcknowledge = 0x7000;
// Device to host.
constexpr uint16_t kMLTPHello = 0x8000;            // 1 byte: non-zero = keep-alive supervision
constexpr uint16_t kMLTPDisconnect = 0x9000;
constexpr uint16_t kMLTPKeepAlive = 0xA000;
constexpr uint16_t kMLTPDeviceData = 0xB000;
constexpr uint16_t kMLTPEnteringBootLoader = 0xC000;
constexpr uint16_t kMLTPFlowControl = 0xD000;      // 1 byte: non-zero = the host may send
constexpr uint16_t kMLTPDeviceInformation = 0xE000; // see the layout below
constexpr uint16_t kMLTPDeviceAcknowledge = 0xF000;

// Device information payload: byte 0 non-zero = valid, byte 1 = 0, the 6-byte boot-loader
// address, then the 212-byte boot-loader message.
constexpr uint32_t kMLTPDeviceInformationSize = 220;
constexpr uint32_t kMLTPDeviceAddressOffset = 2;
constexpr uint32_t kMLTPDeviceAddressSize = 6;
constexpr uint32_t kMLTPBootLoaderMessageOffset = 8;
constexpr uint32_t kMLTPBootLoaderMessageSize = 212;
static_assert(kMLTPBootLoaderMessageOffset + kMLTPBootLoaderMessageSize == kMLTPDeviceInformationSize);

// ---- Times -------------------------------------------------------------------------------------
// Host: a device that asked for keep-alive and is silent this long is down.
constexpr uint32_t kMLTPHostKeepAliveTimeoutMs = 1000;
// Device: keep-alive interval, answer time-out and hello interval.
constexpr uint32_t kMLTPDeviceKeepAliveMs = 500;
constexpr uint32_t kMLTPHelloIntervalMs = 500;
// Device: unanswered hellos after which the information provider may give up.
constexpr uint32_t kMLTPMaxUnansweredHellos = 10;
// Host: gap between the down and up reports when a connected device says hello again.
constexpr uint32_t kMLTPRestartGapMs = 50;
// Host: pause after the device says it enters its boot loader.
constexpr uint32_t kMLTPEnteringBootLoaderWaitMs = 100;
// Device: pause between announcing the boot loader and telling the provider.
constexpr uint32_t kMLTPDeviceBootLoaderWaitMs = 50;

// Writes one frame into `out` (room for `outSize` bytes). Answers its size, 0 when the payload
// is longer than kMLTPMaxPayload, the type has bits outside the type mask, or out is too small.
uint32_t BuildMLTPFrame(uint8_t* out, size_t outSize, uint16_t type, const uint8_t* payload,
                        uint32_t length);

// Reassembles frames from stream chunks of any size. No threads, no clock: the endpoint below
// owns one, and the fuzz target drives one directly.
class CMLTPFrameAssembler {
public:
    // Called once per frame with a correct check value. The payload points into the assembler's
    // buffer and is valid during the call only; the sink must not feed the same assembler.
    using FrameSink = std::function<void(uint16_t type, const uint8_t* payload, uint32_t length)>;

    CMLTPFrameAssembler() = default;
    CMLTPFrameAssembler(const CMLTPFrameAssembler&) = delete;
    CMLTPFrameAssembler& operator=(const CMLTPFrameAssembler&) = delete;

    // Takes the bytes in as many pieces as fit the buffer, handling every complete frame.
    void Receive(const uint8_t* data, size_t n, const FrameSink& sink);
    void Reset();

    // Frames thrown away: oversized length, wrong check value, or an overfull buffer.
    uint32_t GetDroppedFrameCount() const { return m_droppedFrames.load(std::memory_order_relaxed); }
    // Bytes passed over while looking for the start of a frame.
    uint32_t GetSkippedByteCount() const { return m_skippedBytes.load(std::memory_order_relaxed); }
    uint32_t GetBufferedSize() const { return m_writePosition; }

private:
    void Parse(const FrameSink& sink);

    uint32_t m_writePosition = 0;
    // The frame being read, and where the parser waits (0 start, 1 header, 2 payload, 3 check).
    uint16_t m_type = 0;
    uint16_t m_length = 0;
    uint8_t m_parseState = 0;
    std::atomic<uint32_t> m_droppedFrames{0};
    std::atomic<uint32_t> m_skippedBytes{0};
    alignas(4) uint8_t m_buffer[kMLTPMaxFrameSize];
};

// ---- Endpoint --------------------------------------------------------------------------------------

// The endpoint's owner. Called on the thread that delivered the bytes (OnData, OnBootLoaderData,
// OnSendEnable, OnLinkState) or on the thread of Tick (OnLinkState).
class IMessageLinkTransportProtocolHandler {
public:
    virtual ~IMessageLinkTransportProtocolHandler() = default;
    virtual void OnData(const uint8_t* payload, uint32_t length) = 0;
    // `message` is the 212-byte boot-loader message, `deviceAddress` the device's 6-byte address.
    virtual void OnBootLoaderData(const uint8_t* message, uint32_t length, const uint8_t* deviceAddress) = 0;
    virtual void OnLinkState(bool up) = 0;
    virtual void OnSendEnable(bool enabled) = 0;
};

// Device role only: what the device knows about itself.
class IMLTPDeviceInformationProvider {
public:
    virtual ~IMLTPDeviceInformationProvider() = default;
    // The host asked the device into its boot loader, or the device gave up on the host (1).
    virtual void OnEnterBootLoader(uint8_t reason) = 0;
    // Fills the 220-byte device information; false when there is none.
    virtual bool GetDeviceInformation(uint8_t* information) = 0;
    // Asked after more than kMLTPMaxUnansweredHellos hellos went unanswered.
    virtual bool ShouldGiveUp() = 0;
};

class CZRPVESKMsgLinkTransportProtocol : public IVNMEnterBootLoaderHandler {
public:
    // Device role output: non-zero when all bytes were written.
    using SendCallback = uint32_t (*)(void* context, const uint8_t* data, uint32_t length);
    // Blocks the calling thread for the given milliseconds (tests replace it).
    using WaitFunction = std::function<void(uint32_t ms)>;

    enum ConnectionState : uint8_t {
        kNotConnected = 0, // device role, sending hellos
        kConnected = 1,
        kDisconnected = 2, // initial
    };
    static constexpr uint8_t kRoleHost = 1;
    static constexpr uint8_t kRoleDevice = 0;

    CZRPVESKMsgLinkTransportProtocol();
    ~CZRPVESKMsgLinkTransportProtocol() override;
    CZRPVESKMsgLinkTransportProtocol(const CZRPVESKMsgLinkTransportProtocol&) = delete;
    CZRPVESKMsgLinkTransportProtocol& operator=(const CZRPVESKMsgLinkTransportProtocol&) = delete;

    // Host role on a plug-in port. False when a pointer is missing, the record lacks the
    // operations the endpoint calls, the endpoint is already set up, or the receive buffer
    // cannot be made. Unless the plug-in reads into its own buffers, a receive buffer of
    // GetMaxPacketSize (port) bytes (kZRPDefaultReceiveBufferSize for 0) is made; the owner
    // passes GetReceiveBuffer / GetReceiveBufferSize to the plug-in's StartReceive.
    bool Init(IMessageLinkTransportProtocolHandler* handler, const ZRP_INTERFACE* plugin, ZRP_PORT port);
    // Device role: writes through `send`. The provider may be null. Starts not connected; Tick
    // sends the hellos.
    bool InitDevice(IMessageLinkTransportProtocolHandler* handler, SendCallback send, void* context,
                    IMLTPDeviceInformationProvider* provider, bool wantKeepAlive);
    // Ends the endpoint: in the host role closes the port. The state is left as it is. Waits for
    // a frame being written; no frame goes out afterwards.
    void Term();
    // Ends the endpoint like Term but leaves the port open: for a port the plug-in frees itself
    // (an arrival the host refuses).
    void Release();

    // Builds and writes one frame; true when the whole frame was written.
    bool SendFrame(uint16_t type, const uint8_t* payload, uint32_t length);
    // A protocol frame as MLTP data; false when longer than kMLTPMaxPayload.
    bool SendData(const uint8_t* frame, uint32_t length);
    bool SendData(const CRefCountedBuffer* frame);
    // Asks the device into its boot loader.
    bool EnterBootLoader() override;

    // The port's received bytes (the plug-in's receive callback, forwarded by the owner). In the
    // host role without plug-in buffers the bytes are read from the receive buffer.
    void OnReceive(const uint8_t* data, uint32_t n);
    // Keep-alive and hello timing; called every 250 ms.
    void Tick();

    uint8_t* GetReceiveBuffer() { return m_receiveBuffer.get(); }
    uint32_t GetReceiveBufferSize() const { return m_receiveBufferSize; }
    uint8_t GetConnectionState() const { return m_connectionState.load(); }
    bool IsConnected() const { return GetConnectionState() == kConnected; }
    bool IsSetUp() const { return m_setUp; }
    bool IsHostRole() const { return m_role == kRoleHost; }
    bool IsKeepAliveWanted() const { return m_keepAliveWanted.load(); }
    uint32_t GetDroppedFrameCount() const { return m_assembler.GetDroppedFrameCount(); }
    CNamedEvent& GetAcknowledgeEvent() { return m_ackEvent; }
    void SetWaitFunction(WaitFunction wait) { m_wait = std::move(wait); }

private:
    void End(bool closePort);
    void HandleFrame(uint16_t type, const uint8_t* payload, uint32_t length);
    void HandleHostMessage(uint16_t type, const uint8_t* payload, uint32_t length, uint32_t now);
    void HandleDeviceMessage(uint16_t type, const uint8_t* payload, uint32_t length);
    void SendDeviceInformation();
    // Milliseconds since a stamp the receive thread keeps.
    static uint32_t SinceStamp(const std::atomic<uint32_t>& stamp);
    void TickHost(uint32_t now);
    void TickDevice(uint32_t now);
    void ReportKeepAliveTimeout(uint32_t now);
    void Wait(uint32_t ms);

    CMLTPFrameAssembler m_assembler;
    CNamedMutex m_sendLock{"ZRPSendBufferMtx"};
    CNamedEvent m_ackEvent{"ZRPAckEvent"};
    IMessageLinkTransportProtocolHandler* m_handler = nullptr;
    IMLTPDeviceInformationProvider* m_provider = nullptr;
    alignas(4) uint8_t m_sendBuffer[kMLTPMaxFrameSize];
    // Host role: the plug-in record (owned by the plug-in list) and the port.
    const ZRP_INTERFACE* m_plugin = nullptr;
    ZRP_PORT m_port = nullptr;
    // Device role: where frames go.
    SendCallback m_send = nullptr;
    void* m_sendContext = nullptr;
    std::unique_ptr<uint8_t[]> m_receiveBuffer;
    uint32_t m_receiveBufferSize = 0;
    std::atomic<uint8_t> m_connectionState{kDisconnected};
    // Read on the receive and timer threads while the owner may end the endpoint.
    std::atomic<bool> m_setUp{false};
    uint8_t m_role = kRoleHost;
    bool m_ownBuffers = false;
    std::atomic<bool> m_keepAliveWanted{false};
    std::atomic<uint32_t> m_lastActivity{0};
    // Device role.
    std::atomic<uint32_t> m_lastKeepAliveSent{0};
    std::atomic<bool> m_keepAlivePending{false};
    uint32_t m_unansweredHellos = 0;
    WaitFunction m_wait;
};

} // namespace ZVG
