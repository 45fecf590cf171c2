#pragma once
// The hosted application of a link-port application-link port: a hosted engine instance that a
// program on the far side of the port uses through an application-link server running on the
// port's byte stream.
//
// Order of use (by the plug-in link controller): construct, AddApplication (hosted), then
// AttachLinkServer and Start; on removal Stop, DestroyLinkServer, RemoveApplication, destruction.
#include <cstdint>
#include <memory>

#include "plugins/ZRPInterface.h"
#include "zuz/apps/LinkServerInterface.h"
#include "zuz/apps/BaseApplication.h"

namespace ZUZ {

// Threads: the operations come from the plug-in's arrival and removal callbacks under the core
// lock; the receive callback runs on the plug-in's receive thread.
class CZRApplication : public CBaseApplication {
public:
    CZRApplication() = default;
    // Frees the link server and the buffer; the base then detaches.
    ~CZRApplication() override;

    // Makes the server and opens it on the port's byte stream with the link owner (none allowed).
    // 0x1C02 without interface; 0 when the server already exists; 0x1C03 without port; 0x1C04 the
    // server cannot be made; 0x1C05 no receive buffer; 0x1C08 the server's open failed.
    // After a failure neither server nor buffer is left.
    ELinkResult AttachLinkServer(const ZRP_INTERFACE* table, ZRP_PORT port, ZRS::ILinkOwner* owner);
    // Starts the engine's worker (0x1C07), then the server and the port's receiving: 0x1C01
    // without server, 0x1C0A while the server is not opened, 0x1C0B when the plug-in refuses; 0
    // when receiving (also when it already was). A refused start leaves the port open and the
    // server closed.
    ELinkResult Start() override;
    // When receiving, closes the port and the server (which gives back what the application held),
    // then stops the worker. 0.
    ELinkResult Stop() override;
    // Frees the server and the receive buffer. 0.
    ELinkResult DestroyLinkServer();

    // The receive callback given to StartReceive; it is called with the port's host handle, so a
    // host handle other than this application needs a callback of its own that ends in
    // OnPluginReceive. Set before Start.
    void SetReceiveCallback(ZRP_ReceiveCallback callback) { m_receiveCallback = callback; }
    // Received bytes of the port: to the server's receive function.
    void OnPluginReceive(const uint8_t* data, uint32_t n);
    // The callback used when the host handle is the application itself.
    static void ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n);

    bool IsLinkServerCreated() const { return m_linkServerCreated; }
    bool IsReceiving() const { return m_receiving; }
    ZRS::ILinkServer* GetLinkServer() const { return m_linkServer.get(); }
    uint8_t* GetReceiveBuffer() const { return m_receiveBuffer.get(); }
    uint32_t GetReceiveBufferSize() const { return m_receiveBufferSize; }

private:
    static bool TransportSend(const uint8_t* data, uint32_t n, uint32_t* written, void* context);
    static void TransportStartReceive(ZRS::StreamReceiveEntry entry, void* framing, void* context);
    void FreeServerAndBuffer();

    ZRP_INTERFACE m_table{};
    ZRS::StreamReceiveEntry m_serverReceive = nullptr;
    void* m_serverFraming = nullptr;
    ZRP_PORT m_port = nullptr;
    std::unique_ptr<ZRS::ILinkServer> m_linkServer;
    std::unique_ptr<uint8_t[]> m_receiveBuffer; // none when the plug-in reads into its own
    ZRP_SendFunction m_send = nullptr;
    uint32_t m_receiveBufferSize = 0;
    uint16_t m_flags = 0;
    ZRP_ReceiveCallback m_receiveCallback = &CZRApplication::ReceiveCallback;
    bool m_linkServerCreated = false;
    bool m_receiving = false;
};

} // namespace ZUZ
