#pragma once
// The round-robin reader over the registered links.
#include <cstdint>

#include "protocol/wire/Packet.h"
#include "zuz/links/LinkCollection.h"

namespace ZUZ {

// Takes frames from the links in turn, at most one per link per round.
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
    // header does not parse are dropped and counted.
    uint16_t GetNextFrame(ZVG::CPacket& packet, CBaseMessageLinkZUZ*& link);

    uint32_t GetDroppedFrameCount() const { return m_droppedFrames; }

private:
    CLinkCollection* m_collection = nullptr;
    bool m_initialised = false;
    uint32_t m_droppedFrames = 0;
};

} // namespace ZUZ
