#pragma once
// What the link application needs of an application-link server: the byte transport it gives the
// server, the optional link owner, and the server's open/start/close. The server itself lives in
// linkserver/ (above this subsystem); it installs its factory, and until it has, an
// application-link port is refused.
#include <cstdint>

class CVESKCore;
namespace ZVG {
class IEthernetPassthruHandler;
class IVNMEnterBootLoaderHandler;
}

namespace ZRS {

// The framing's receive entry: every block of bytes received on the link, with the framing object.
using StreamReceiveEntry = void (*)(const uint8_t* bytes, uint32_t count, void* framing);

// The link's byte transport; context is passed back to both operations.
struct StreamTransport {
    // Writes a frame; true on success, with the number of bytes taken in *sent.
    bool (*send)(const uint8_t* bytes, uint32_t length, uint32_t* sent, void* context) = nullptr;
    // Registers the receive entry: every block received later goes to entry(bytes, count, framing).
    void (*startReceive)(StreamReceiveEntry entry, void* framing, void* context) = nullptr;
    void* context = nullptr;
};

// The object that owns the link (the plug-in link controller's port), reachable by the server.
// What the 6-byte value and the deferred call switch is the owner's business.
class ILinkOwner {
public:
    virtual ~ILinkOwner() = default;
    // A deferred call, made by the server's tick 200 ms after it was armed.
    virtual void OnDeferredCall(uint8_t value) = 0;
    // Sets the link's 6-byte value; the owner's result byte goes back to the application.
    virtual void SetLinkValue(const uint8_t* value6, uint8_t* result) = 0;
    // Reads the link's 6-byte value.
    virtual void GetLinkValue(uint8_t* value6) = 0;
    virtual void EnablePassthru(bool enable) = 0;
    // One Ethernet pass-through payload from the application.
    virtual void SendPassthru(const uint8_t* bytes, uint32_t length) = 0;
    // Given by the server at open, so the owner can reach it.
    virtual void SetPassthruHandler(ZVG::IEthernetPassthruHandler* handler) = 0;
    virtual void SetEnterBootLoaderHandler(ZVG::IVNMEnterBootLoaderHandler* handler) = 0;
};

// Threads: Open, Start and Close come from the link application; the transport's receive entry
// runs on the port's reader thread.
class ILinkServer {
public:
    // Deleted by the link application when its port goes away; Close first.
    virtual ~ILinkServer() = default;
    // False without an engine or when the transport is refused; on success the server is the
    // engine's periodic handler and opened.
    virtual bool Open(ILinkOwner* owner, CVESKCore* core, const StreamTransport& transport) = 0;
    // False unless opened.
    virtual bool Start() = 0;
    // When started: detaches from the engine, stops it and drops what the server holds.
    virtual void Close() = 0;
    virtual bool IsOpened() const = 0;
    virtual bool IsStarted() const = 0;
    // Whether the program's side is open (its open was accepted and no close followed).
    virtual bool IsLinkUp() const = 0;
};

// Makes a server that is neither opened nor started; null when none can be made.
using LinkServerFactory = ILinkServer* (*)();
void SetLinkServerFactory(LinkServerFactory factory);
ILinkServer* CreateLinkServer();

} // namespace ZRS
