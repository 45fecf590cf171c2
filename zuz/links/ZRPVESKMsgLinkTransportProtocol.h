#pragma once
// The link-port message transport (MLTP) endpoint: one class serves both ends, chosen by role: the
// host role on every plug-in port of kind engine device, the device role for the device's end
// (used by test devices and simulators). Its frame is protocol/wire/MLTPFrame.h.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "plugins/ZRPInterface.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/NamedMutex.h"
#include "protocol/wire/MLTPFrame.h"
#include "protocol/wire/VNMEnterBootLoaderHandler.h"

namespace ZVG {

class CRefCountedBuffer;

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
