#pragma once
// What the core keeps about its message link: the link, the frame counters and the frame object
// that every received frame is parsed into.
#include <cstdint>

#include "engine/core/MessageLinkVESK.h"
#include "protocol/wire/Packet.h"

class CVESKCore;

class CEngineSender {
public:
    explicit CEngineSender(CVESKCore* core_) : core(core_) {}
    virtual ~CEngineSender() = default;
    CEngineSender(const CEngineSender&) = delete;
    CEngineSender& operator=(const CEngineSender&) = delete;

    uint64_t framesReceived = 0; // every frame dispatched
    uint64_t framesSent = 0;     // every frame the link accepted (Send or Post)
    uint64_t framesDropped = 0;  // received frames whose header did not parse
    ZVG::IMessageLinkVESK* link = nullptr;
    CVESKCore* core;
    ZVG::CPacket receiveFrame;
    // The frames this core builds are serialised into it: no allocation per frame once the link
    // has let go of the previous one.
    ZVG::CReusableFrameBuffer sendBuffer;
};
