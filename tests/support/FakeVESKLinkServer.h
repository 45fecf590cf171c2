#pragma once
// A stand-in for the application-link server (linkserver/VESKLinkServer.h). Reset installs its
// factory, so the link application makes these servers. It keeps the server's contract as the
// link application sees it: Attach needs an engine and hands the transport its receive function,
// ready and active flags, Close clears active. It does not hang itself on the engine: nothing it
// does needs the worker. Every server made is recorded so a test can see what reached it and
// speak through it.
#include <cstdint>
#include <vector>

namespace ZRS {
class CVESKLinkServer;
}

namespace ZTest::LinkServerDouble {

struct SState {
    bool attached = false;       // Attach succeeded
    uint32_t closes = 0;         // Close calls while active
    std::vector<uint8_t> received; // bytes handed to the receive function
};

// Installs the factory, restarts the counters and clears the knobs below.
void Reset();
// The next Attach calls refuse the transport (answer false).
void SetRefuseAttach(bool refuse);
// The next successful Attach calls leave the server not ready.
void SetStayNotReady(bool notReady);

uint32_t CreatedCount();
uint32_t DestroyedCount();
uint32_t LiveCount();
// The most recently created server that still lives, or null.
ZRS::CVESKLinkServer* Latest();
// A copy of the server's record; false when it does not live.
bool GetState(const ZRS::CVESKLinkServer* server, SState& state);
// Writes bytes toward the program through the server's transport; false when the transport
// reports a short write or the server has none.
bool SendThroughTransport(ZRS::CVESKLinkServer* server, const std::vector<uint8_t>& bytes);

} // namespace ZTest::LinkServerDouble
