#pragma once
// The application-link server: lets a program on the far side of a link-port plug-in port use an
// engine instance hosted by the service, over the port's byte stream. The link application
// (zuz/ZRApplication.h) creates one per application-link port.
//
// Only the operations the link application uses are declared here so far.
#include <atomic>
#include <cstdint>

#include "engine/VESKSTNotificationHandler.h"

class CVESKCore;

namespace ZRS {

// Takes received bytes of the stream (handed to the transport through its set-receiver function).
using VESKLinkReceiveFunction = void (*)(const uint8_t* data, uint32_t n, void* receiveContext);
// Writes n bytes; true only when all n were written (written tells how many were).
using VESKLinkSendFunction = bool (*)(const uint8_t* data, uint32_t n, uint32_t* written, void* context);
// Stores the function (and its context) that received bytes are to be passed to.
using VESKLinkSetReceiverFunction = void (*)(VESKLinkReceiveFunction receive, void* receiveContext, void* context);

// The byte stream the server runs on; context is passed back to both functions.
struct SVESKLinkTransport {
    VESKLinkSendFunction send = nullptr;
    VESKLinkSetReceiverFunction setReceiver = nullptr;
    void* context = nullptr;
};

// Threads: Attach, Close and the flags are used by the link application under the service's
// locks; the receive function runs on the plug-in's receive thread; OnPeriodic on the engine's
// worker with the engine lock held.
class CVESKLinkServer : public ZVVESK::IVESKSTNotificationHandler {
public:
    // No engine instance; not ready, not active.
    CVESKLinkServer();
    ~CVESKLinkServer() override;
    CVESKLinkServer(const CVESKLinkServer&) = delete;
    CVESKLinkServer& operator=(const CVESKLinkServer&) = delete;

    // Clears the ready flag; false without an engine or when the stream layer refuses the
    // transport. A handler registry, when given, receives the server's pass-through and
    // enter-boot-loader handlers. On success the server is the engine's periodic handler and
    // ready.
    bool Attach(CVESKCore* engine, const SVESKLinkTransport& transport, void* handlerRegistry);
    bool IsReady() const { return m_ready.load(); }
    bool IsActive() const { return m_active.load(); }
    // Set by the link application before the plug-in starts receiving.
    void SetActive(bool active) { m_active.store(active); }
    // When active: detaches from the engine, stops its worker, resets the server and closes the
    // stream layer; clears the active flag. True.
    bool Close();

    // The periodic job of the engine's worker.
    void OnPeriodic() override;

private:
    CVESKCore* m_engine = nullptr;
    SVESKLinkTransport m_transport;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_active{false};
};

} // namespace ZRS
