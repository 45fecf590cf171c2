// The calls on the link itself: link control (group 0x0200) and the cancel of a pending
// asynchronous call (group 0x0500).
#include <iterator>

#include "linkserver/server/FctCallManager.h"
#include "linkserver/framing/LinkResultCodes.h"
#include "linkserver/framing/StreamFraming.h"
#include "linkserver/server/VESKLinkServer.h"

namespace ZRS {

namespace {

// The call identifiers matched in the two tables below. The 0x82xx calls are listed under group
// 0x0200, and 0x8500 is listed under group 0x0500.
constexpr uint16_t kFctSetAckTimeout = 0x8200;
constexpr uint16_t kFctAcknowledge = 0x8201;
constexpr uint16_t kFctGetLinkValue = 0x8241;
constexpr uint16_t kFctSetLinkValue = 0x8242;
constexpr uint16_t kFctEnablePassthru = 0x8243;
constexpr uint16_t kFctSendPassthru = 0x8244;
constexpr uint16_t kFctArmDeferredCall = 0x8250;
constexpr uint16_t kFctCancelAsyncCall = 0x8500;
// The link value is six bytes. SetLinkValue's table entry requires exactly this many payload
// bytes, and GetLinkValue replies with exactly this many.
constexpr uint32_t kLinkValueSize = 6;

uint16_t SetAckTimeout(SFctCall& call)
{
    // The table entry requires exactly 2 payload bytes, so this single U16 read consumes the whole
    // payload.
    call.server.SetAckTimeout(call.in.Reader().U16());
    return kZRResultOK;
}

uint16_t Acknowledge(SFctCall& call)
{
    call.server.Acknowledge();
    return kZRResultOK;
}

uint16_t GetLinkValue(SFctCall& call)
{
    // Without an owner, nothing is written to the reply, and the caller gets kZRResultNoOwner
    // instead of kZRResultOK.
    ILinkOwner* owner = call.server.GetOwner();
    if (!owner)
        return kZRResultNoOwner;
    // The buffer is zero-filled so that any byte the owner leaves unset goes out as 0, not as
    // stack contents.
    uint8_t value[kLinkValueSize] = {};
    owner->GetLinkValue(value);
    call.reply.WriteBytes(value, kLinkValueSize);
    return kZRResultOK;
}

uint16_t SetLinkValue(SFctCall& call)
{
    ILinkOwner* owner = call.server.GetOwner();
    if (!owner)
        return kZRResultNoOwner;
    uint8_t result = 0;
    // The owner receives the raw six payload bytes and reports through result. That byte is echoed
    // in the reply whatever its value.
    owner->SetLinkValue(call.in.GetPayload(), &result);
    call.reply.WriteU8(result);
    // Only a nonzero owner result arms the deferred call, with arguments 0 and false. The explicit
    // 0x8250 call arms it with true instead.
    if (result != 0)
        call.server.ArmDeferredCall(0, false);
    return kZRResultOK;
}

// The owner is there, the link is up and the application asked for pass-through at open.
uint16_t CheckPassthru(CVESKLinkServer& server)
{
    if (!server.GetOwner())
        return kZRResultNoOwner;
    // A link that is down, or that was opened without the pass-through flag, gives
    // kZRResultFailed. This keeps it distinct from the missing-owner case checked first.
    if (!server.IsLinkUp() || !(server.GetFraming().GetFlags() & CStreamFraming::kFlagPassthru))
        return kZRResultFailed;
    return kZRResultOK;
}

uint16_t EnablePassthru(SFctCall& call)
{
    const uint16_t result = CheckPassthru(call.server);
    if (result == kZRResultOK)
        call.server.GetOwner()->EnablePassthru(call.in.GetPayload()[0] != 0);
    return result;
}

uint16_t SendPassthru(SFctCall& call)
{
    // The first two payload bytes give the data length n. The table's minimum of 3 keeps
    // GetPayloadLength() - 2 from going below 1. Example: a 10-byte payload allows n up to 8, n =
    // 9 gives kZRResultBadLength, and bytes beyond the first n are not sent.
    const uint16_t n = call.in.Reader().U16();
    if (n > call.in.GetPayloadLength() - 2)
        return kZRResultBadLength;
    // The length is checked before the owner and link state, so a bad length is reported even when
    // no owner is present.
    const uint16_t result = CheckPassthru(call.server);
    if (result == kZRResultOK)
        call.server.GetOwner()->SendPassthru(call.in.GetPayload() + 2, n);
    return result;
}

uint16_t ArmDeferredCall(SFctCall& call)
{
    // Any nonzero byte becomes 1 and zero stays 0. Unlike SetLinkValue's arming, the second
    // argument here is true.
    call.server.ArmDeferredCall(call.in.GetPayload()[0] != 0 ? 1 : 0, true);
    return kZRResultOK;
}

uint16_t CancelAsyncCall(SFctCall& call)
{
    // The four payload bytes name the asynchronous call to cancel. This handler returns
    // kZRResultOK in every case.
    call.server.CancelAsyncCall(call.in.Reader().U32());
    return kZRResultOK;
}

// Each entry gives the call id, whether the payload length must match exactly or be at least the
// given count, that count, and the handler. The handlers read their fixed fields relying on these
// counts.
const SFctEntry kLinkControlFunctions[] = {
    {kFctSetAckTimeout, EPayloadRule::kExact, 2, &SetAckTimeout},
    {kFctAcknowledge, EPayloadRule::kExact, 0, &Acknowledge},
    {kFctGetLinkValue, EPayloadRule::kExact, 0, &GetLinkValue},
    {kFctSetLinkValue, EPayloadRule::kExact, kLinkValueSize, &SetLinkValue},
    {kFctEnablePassthru, EPayloadRule::kExact, 1, &EnablePassthru},
    {kFctSendPassthru, EPayloadRule::kAtLeast, 3, &SendPassthru},
    {kFctArmDeferredCall, EPayloadRule::kExact, 1, &ArmDeferredCall},
};

const SFctEntry kAsyncCancelFunctions[] = {
    {kFctCancelAsyncCall, EPayloadRule::kExact, 4, &CancelAsyncCall},
};

} // namespace

// The group has object rule kNone with zero mask and value and no object resolver, so its calls
// act on the link and call.object is not used.
const SFctGroup kLinkControlGroup = {0x0200, EObjectRule::kNone, 0, 0, nullptr, kLinkControlFunctions,
                                     std::size(kLinkControlFunctions)};
// The cancel group is set up the same way, with the single 0x8500 entry.
const SFctGroup kAsyncCancelGroup = {0x0500, EObjectRule::kNone, 0, 0, nullptr, kAsyncCancelFunctions,
                                     std::size(kAsyncCancelFunctions)};

} // namespace ZRS
