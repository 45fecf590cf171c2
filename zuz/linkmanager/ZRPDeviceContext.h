#pragma once
// What the plug-in link controller keeps for each port a plug-in reported: an application link
// (a hosted engine driven by a program through the link server), an engine device (spoken to with
// the link-port transport, carried by a plug-in engine message link while connected), or a device
// in boot-loader mode (spoken to with ZRPB frames). The context is the port's host handle.
//
// Lifetime: counted. The controller holds one reference while the context is listed; a plug-in
// engine message link holds one for as long as it exists, so that a link still waiting for the
// purge never sees its context freed. Teardown ends the port's use (closes it) before the
// controller drops its reference.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "plugins/ZRPInterface.h"
#include "protocol/runtime/NamedMutex.h"
#include "zuz/links/ZRPVESKMsgLinkTransportProtocol.h"
#include "zuz/transport/BootLoaderPipeMessageSender.h"
#include "zuz/apps/ZRApplication.h"
#include "zuz/links/ZRPBFrame.h"

namespace ZUZ {

class CZRPLinkController;
class CZRPVESKMsgLinkZUZ;
struct SZRPPortTableEntry;

constexpr char16_t kZRPLinkEventSource[] = u"ZVVNM";
constexpr char kZRPLinkAddedFormat[] = "%09d:Link Added \n";
constexpr char kZRPLinkRemovedFormat[] = "%09d:Link Removed \n";
// Boot-loader messages that ask an engine device for its information or into its boot loader.
constexpr uint16_t kZRPBootLoaderMessageFamily = 0x4310;
constexpr uint16_t kZRPBootLoaderAskInformation = 0x40;
constexpr uint16_t kZRPBootLoaderEnterBootLoader = 0x42;
constexpr uint16_t kZRPBootLoaderMessageMinLength = 4;

class CZRPDeviceContextBase {
public:
    explicit CZRPDeviceContextBase(uint8_t kind) : m_kind(kind) {}
    CZRPDeviceContextBase(const CZRPDeviceContextBase&) = delete;
    CZRPDeviceContextBase& operator=(const CZRPDeviceContextBase&) = delete;

    // Stores the port and the plug-in's table entry; the context keeps its own copy of the
    // plug-in's record.
    virtual void SetPort(SZRPPortTableEntry* entry, ZRP_PORT port);
    // The controller's periodic step (every 250 ms).
    virtual void Tick() {}
    // Ends the context's use of its port: closes it and withdraws what hangs on it. Called once,
    // by the removal or by the controller's stop, holding no lock of the controller or the core.
    virtual void Teardown() = 0;

    void AddRef() { m_references.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the context with the last reference.
    void Release();

    uint8_t GetKind() const { return m_kind; }
    ZRP_PORT GetPort() const { return m_port; }
    SZRPPortTableEntry* GetEntry() const { return m_entry; }
    CZRPLinkController* GetController() const;
    const ZRP_INTERFACE& GetTable() const { return m_table; }

protected:
    virtual ~CZRPDeviceContextBase() = default;

    // The plug-in's record, copied at SetPort.
    ZRP_INTERFACE m_table{};
    SZRPPortTableEntry* m_entry = nullptr;
    ZRP_PORT m_port = nullptr;

private:
    std::atomic<uint32_t> m_references{1};
    const uint8_t m_kind;
};

// Kind 1: an application link.
class CZRPDeviceContextVESKLink : public CZRPDeviceContextBase {
public:
    CZRPDeviceContextVESKLink();

    // Closes a link its program has not opened within the controller's open time-out (from the
    // arrival, or from the program's close), with a line in the event log.
    void Tick() override;
    // The arrival is complete (server attached, receiving): ticks may look at the link from now.
    void MarkArrived();
    void Teardown() override;
    CZRApplication& GetApplication() { return m_application; }
    // The receive callback of the port: the host handle is this context.
    static void ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n);

private:
    ~CZRPDeviceContextVESKLink() override = default;

    CZRApplication m_application;
    // Controller thread only: when the link was last seen open, or the port arrived.
    uint32_t m_lastOpenMs = 0;
    // Held while a tick looks at the link server and while Teardown marks its start, so that a
    // tick never looks at a server being freed.
    std::mutex m_tickLock;
    bool m_arrived = false;  // under m_tickLock
    bool m_tornDown = false; // under m_tickLock
};

// Kind 2: an engine device.
class CZRPDeviceContextVESK : public CZRPDeviceContextBase,
                              public IBootLoaderPipeMessageSender,
                              public ZVG::IMessageLinkTransportProtocolHandler {
public:
    CZRPDeviceContextVESK();

    // The transport endpoint in the host role on the port; false when it cannot be set up.
    bool InitTransport();
    // A refused arrival: the plug-in frees the port, so the endpoint lets go of it unclosed.
    void ReleaseTransport() { m_transport.Release(); }
    void Tick() override { m_transport.Tick(); }
    void Teardown() override;

    ZVG::CZRPVESKMsgLinkTransportProtocol& GetTransport() { return m_transport; }
    // The current plug-in engine message link, or null (for tests and printing).
    CZRPVESKMsgLinkZUZ* GetLink();
    static void ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n);

    // Transport handler.
    void OnData(const uint8_t* payload, uint32_t length) override;
    void OnBootLoaderData(const uint8_t* message, uint32_t length, const uint8_t* deviceAddress) override;
    void OnLinkState(bool up) override;
    void OnSendEnable(bool enabled) override;

    // Pipe sender: boot-loader requests for this device become transport messages.
    bool Send(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) override;

private:
    ~CZRPDeviceContextVESK() override;
    void WithdrawLink();

    ZVG::CZRPVESKMsgLinkTransportProtocol m_transport;
    // Guards m_link: the receive thread hands data to the link under it, and whoever takes the
    // link down takes it away under it. Comes after the core lock (CVESKCore::m_lock has the
    // lock order): never held while the link collection is called.
    ZVG::CNamedMutex m_linkLock{"ZRPCtxLinkMtx"};
    CZRPVESKMsgLinkZUZ* m_link = nullptr;
    bool m_tornDown = false; // under m_linkLock
};

// Kind 4: a device in boot-loader mode.
class CZRPDeviceContextBootLoader : public CZRPDeviceContextBase, public IBootLoaderPipeMessageSender {
public:
    CZRPDeviceContextBootLoader();

    // Makes the receive buffer (unless the plug-in reads into its own) and empties the assembly
    // buffer; false when the buffer cannot be made.
    bool PrepareReceive();
    void Teardown() override;

    uint8_t* GetReceiveBuffer() const { return m_receiveBuffer.get(); }
    uint32_t GetReceiveBufferSize() const { return m_receiveBufferSize; }
    const CZRPBFrameAssembler& GetAssembler() const { return m_assembler; }
    static void ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n);
    void OnReceive(const uint8_t* data, uint32_t n);

    // Pipe sender: one ZRPB frame to the port.
    bool Send(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) override;

private:
    ~CZRPDeviceContextBootLoader() override = default;

    std::unique_ptr<uint8_t[]> m_receiveBuffer;
    uint32_t m_receiveBufferSize = 0;
    bool m_ownBuffers = false;
    CZRPBFrameAssembler m_assembler; // receive thread only
    ZVG::CNamedMutex m_sendLock{"ZRPBSendMtx"};
    uint8_t m_sendBuffer[kZRPBMaxFrameSize];
};

} // namespace ZUZ
