#pragma once
// Steps the input, output and pipe families share: settings a linked application changes on a
// port directly, under the engine core lock.
#include "engine/core/VESKCore.h"
#include "linkserver/calls/CallHelpers.h"
#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"

namespace ZRS {

template <class Port>
Port& PortOf(SFctCall& call)
{
    return *static_cast<Port*>(call.object);
}

template <class Port>
uint16_t SetPortName(SFctCall& call)
{
    ZVNS::UTF8String name;
    if (!ReadUTF8Text(call, name))
        return kZRResultBadLength;
    CVESKCoreLock lock(*call.server.GetCore());
    PortOf<Port>(call).SetName(name);
    return kZRResultOK;
}

// The class identifier, word-reversed.
template <class Port>
uint16_t SetPortSection(SFctCall& call)
{
    ZVNS::SectionID section;
    call.in.ReadWordReversedSectionID(section);
    CVESKCoreLock lock(*call.server.GetCore());
    PortOf<Port>(call).SetSection(section);
    return kZRResultOK;
}

// The option byte an input or pipe keeps for the application (the optional blocks it wants with
// the messages it receives).
template <class Port>
uint16_t SetPortUserByte(SFctCall& call)
{
    const uint8_t options = call.in.Reader().U8();
    CVESKCoreLock lock(*call.server.GetCore());
    PortOf<Port>(call).m_userByte = options;
    // The notifications of the port's messages carry the optional blocks these bits ask for.
    call.server.GetNotificationManager().SetOptionBits(call.handle, options);
    return kZRResultOK;
}

} // namespace ZRS
