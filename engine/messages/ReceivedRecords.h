#pragma once
// The walk over a received frame's APP records that inputs and pipes share. Runs under the core
// lock; the caller holds a reference on itself, since a handler may release it.
#include "engine/messages/AppMessage.h"
#include "engine/core/FlowControl.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"

// A message decoded from a received record (none when it failed to decode): carries the frame's
// context, goes to `deliver`, is accounted to flow control and released.
template <class Frame, class Deliver, class Receiver>
void DeliverReceivedMessage(CVESKCore& core, BaseAppMessage* message, const Frame& frame, Deliver& deliver,
                            Receiver& receiver)
{
    if (!message)
        return;
    const auto held = ZVG::CRefPtr<BaseAppMessage>::Adopt(message);
    message->SetReceived(true);
    message->TakeFrameContext(frame);
    deliver(message);
    core.GetFlowControl().AccountReceived(message, receiver());
}

// Every APP record counts as received; one of an application kind becomes a message carrying the
// frame's context, goes to `deliver`, is accounted to flow control for the receiving port (asked
// after each delivery: a handler may take the port off its device) and is released. Records that
// fail to decode are passed over.
template <class Deliver, class Receiver>
void DeliverReceivedRecords(CVESKCore& core, ZVG::CPacket& frame, Deliver deliver, Receiver receiver)
{
    for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
        auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(m);
        if (!record)
            continue;
        ++core.GetStatistics().messagesReceived;
        if (!BaseAppMessage::IsApplicationKind(record->GetNumber()))
            continue;
        BaseAppMessage* message = BaseAppMessage::CreateFromRecord(*record, &core);
        DeliverReceivedMessage(core, message, frame, deliver, receiver);
    }
}

// The same for a frame read straight from its bytes: each call walks its records from the first.
template <class Deliver, class Receiver>
void DeliverReceivedRecords(CVESKCore& core, const ZVG::CEventFrameReader& frame, Deliver deliver, Receiver receiver)
{
    ZVG::CEventFrameReader records = frame;
    for (ZVG::SEventRecord record; records.Next(record);) {
        ++core.GetStatistics().messagesReceived;
        if (!BaseAppMessage::IsApplicationKind(record.GetNumber()))
            continue;
        BaseAppMessage* message = BaseAppMessage::CreateFromPayload(
            record.payload, record.payload + record.payloadLength, &core, record.GetNumber());
        DeliverReceivedMessage(core, message, frame, deliver, receiver);
    }
}
