#pragma once
// The application-link server: lets a program on the far side of a link-port plug-in port use an
// engine instance hosted by the service, over the port's byte stream. The link application
// (zuz/ZRApplication.h) makes one per application-link port.
//
// Declared here are the operations the link application uses. Servers are made through
// CreateVESKLinkServer; until a server implementation installs its factory there is none, and an
// application-link port is refused.
#include <cstdint>

#include "engine/core/VESKSTNotificationHandler.h"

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
    // Deleted by the link application when its port goes away or its set-up fails.
    ~CVESKLinkServer() override = default;

    // Clears the ready flag; false without an engine or when the stream layer refuses the
    // transport. A handler registry, when given, receives the server's pass-through and
    // enter-boot-loader handlers. On success the server is the engine's periodic handler and
    // ready.
    virtual bool Attach(CVESKCore* engine, const SVESKLinkTransport& transport, void* handlerRegistry) = 0;
    virtual bool IsReady() const = 0;
    virtual bool IsActive() const = 0;
    // Set by the link application before the plug-in starts receiving.
    virtual void SetActive(bool active) = 0;
    // When active: detaches from the engine, stops its worker, resets the server and closes the
    // stream layer; clears the active flag. True.
    virtual bool Close() = 0;
};

// Makes a server that is neither ready nor active; null when none can be made.
using VESKLinkServerFactory = CVESKLinkServer* (*)();
void SetVESKLinkServerFactory(VESKLinkServerFactory factory);
CVESKLinkServer* CreateVESKLinkServer();

} // namespace ZRS
