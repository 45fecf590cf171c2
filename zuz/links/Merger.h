#pragma once
// The round-robin reader over the registered links.
#include <cstdint>

#include "protocol/wire/Packet.h"
#include "zuz/links/LinkCollection.h"

namespace ZUZ {

// Takes frames from the links in turn, at most one per link per round. Only links on the
// collection's ready list (those with frames queued) are visited, so the cost of a frame does not
// grow with the number of idle links; a link that still has frames goes back to the list's end.
// Threads: called from the core's thread; takes the core lock for each call.
class CMerger {
public:
    CMerger() = default;
    virtual ~CMerger() = default;
    CMerger(const CMerger&) = delete;
    CMerger& operator=(const CMerger&) = delete;

    void Init(CLinkCollection* collection);
    void Term();

    // 0 with the next frame attached to `packet` (its header parsed) and the link it came from;
    // 0x1204 when no link had a frame, 0x1203 without links, 0x1201 before Init. Frames whose
    // header does not parse are dropped and counted; when the call found only such frames it
    // answers kMergerFrameDropped, which is progress: frames may wait behind them.
    ELinkResult GetNextFrame(ZVG::CPacket& packet, CBaseMessageLinkZUZ*& link);

    uint32_t GetDroppedFrameCount() const { return m_droppedFrames; }
    // Counts a frame dropped elsewhere for a header that does not parse (under the core lock).
    void CountDroppedFrame() { ++m_droppedFrames; }

private:
    CLinkCollection* m_collection = nullptr;
    bool m_initialised = false;
    uint32_t m_droppedFrames = 0;
};

} // namespace ZUZ
