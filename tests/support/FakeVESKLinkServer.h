#pragma once
// A stand-in for the application-link server (zuz/apps/LinkServerInterface.h). Reset installs its
// factory, so the link application makes these servers. It keeps the server's contract as the
// link application sees it: Open needs an engine and hands the transport its receive entry,
// opened and started flags, Close clears started. It does not hang itself on the engine: nothing
// it does needs the worker. Every server made is recorded so a test can see what reached it and
// speak through it.
#include <cstdint>
#include <vector>

namespace ZRS {
class ILinkServer;
}

namespace ZTest::LinkServerDouble {

struct SState {
    bool attached = false;       // Open succeeded
    uint32_t closes = 0;         // Close calls while active
    std::vector<uint8_t> received; // bytes handed to the receive function
};

// Installs the factory, restarts the counters and clears the knobs below.
void Reset();
// The next Open calls refuse the transport (answer false).
void SetRefuseAttach(bool refuse);
// The next successful Open calls leave the server not opened.
void SetStayNotReady(bool notReady);

uint32_t CreatedCount();
uint32_t DestroyedCount();
uint32_t LiveCount();
// Close calls on started servers since Reset.
uint32_t CloseCount();
// The most recently created server that still lives, or null.
ZRS::ILinkServer* Latest();
// A copy of the server's record; false when it does not live.
bool GetState(const ZRS::ILinkServer* server, SState& state);
// Writes bytes toward the program through the server's transport; false when the transport
// reports a short write or the server has none.
bool SendThroughTransport(ZRS::ILinkServer* server, const std::vector<uint8_t>& bytes);

} // namespace ZTest::LinkServerDouble
