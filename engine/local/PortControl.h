#pragma once
// Control messages between ports of different devices (connect, disconnect, input class, clock
// division, transfer acknowledgement, parameter and list traffic) and the clock that
// clock-generating outputs distribute to clock-listening inputs: resolution, ticks filtered and
// scaled for each listener, clock values and transport commands.
//
// The input's side lives with Input; here are the delivery of received control and source
// messages to the ports of a local device, the output's side of the control messages and the
// output's clock operations. Everything runs under the core lock (the public clock operations
// take it themselves).
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "protocol/wire/ValueTypes.h"

class BaseAppMessage;
class CAppInternalControlMessage;
class CLocalDevice;
class CVESKObject;
class Output;
namespace ZVG {
class CEventFrameReader;
class CPacket;
}

class CPortControl {
public:

    static constexpr uint32_t kClassClockGenerator = 0x8000;
    static constexpr uint32_t kClassClockControl = 0x80000;
    static constexpr uint32_t kClassAcknowledgeEvent = 0x40000000;
    static constexpr uint32_t kPulsesPerResolution = 24;
    static constexpr uint16_t kAnyTick = 0xFFFF;
    static constexpr uint16_t kTickFrameFlags = 0x3784;
    static constexpr uint32_t kDeviceEventTransferAcknowledged = 8;

    // Clock commands.
    static constexpr uint8_t kCommandStart = 1;
    static constexpr uint8_t kCommandStop = 2;
    static constexpr uint8_t kCommandContinue = 3;
    static constexpr uint8_t kCommandSongPosition = 4;
    static constexpr uint8_t kCommand5 = 5;
    static constexpr uint8_t kCommand6 = 6;
    static constexpr uint8_t kCommand7 = 7;
    static constexpr uint8_t kCommand8 = 8;
    static constexpr uint8_t kCommand9 = 9;

    // ---- delivery inside a local device (lock held) ------------------------------------------
    // A control message for the port: flow acknowledgements go to the core's flow control,
    // smart-connect steps to the device's exchange, others by port (upstream: the output; else the
    // input; above 0x8000 a pipe); a port that does not exist drops it. Delivered port messages
    // are accounted with the incoming flow control.
    static void DeliverMessage(CLocalDevice* device, uint16_t port, BaseAppMessage* message);
    // A message of a source frame: 0xFFFF every input, else the input (or pipe) of the index; then
    // accounted with the incoming flow control.
    static void DeliverSourceMessage(CLocalDevice* device, uint16_t port, BaseAppMessage* message);
    // An application frame for the device's inputs: 0xFFFF every input, else that input.
    static void DeliverFrameToInputs(CLocalDevice* device, ZVG::CPacket& frame, uint16_t port, bool recording);
    // The same for a frame read straight from its bytes.
    static void DeliverFrameToInputs(CLocalDevice* device, const ZVG::CEventFrameReader& frame, uint16_t port,
                                     bool recording);

    // ---- the output's side (lock held) -------------------------------------------------------
    static void OutputReceiveControl(Output& output, CAppInternalControlMessage& message);
    // Whether a listener that reported division t receives the tick of a clock of resolution u.
    static bool DivisionAllowsTick(uint8_t division, uint8_t resolution, uint16_t tick);

    // ---- clock operations of an output (each takes the core lock) ----------------------------
    // 7 without class 0x8000; else stores the clock and sends the resolution: 0.
    static EEngineResult SetClockResolution(Output& output, uint16_t clockId, uint8_t resolution);
    // 7, 21, 23, 29 or 0.
    static EEngineResult SendClockTicks(Output& output, uint16_t tick);
    // 7 without class 0x8000 or 0x80000; 21 without reachable or probing destinations; else 0.
    static EEngineResult SendClockValue(Output& output, uint8_t value);
    // Delivered first to the linked clock input; 7 or 21 as above, else 0.
    static EEngineResult SendClockCommand(Output& output, uint8_t command, uint8_t relay, uint32_t argument);
    static EEngineResult SendClockStart(Output& output, uint8_t relay);
    static EEngineResult SendClockStop(Output& output, uint8_t relay);
    static EEngineResult SendClockContinue(Output& output, uint8_t relay);
    static EEngineResult SendSongPosition(Output& output, uint8_t relay, uint32_t position);
    // The object travels as its trash-can handle (0 for none).
    static EEngineResult SendClockCommand5(Output& output, uint8_t relay, CVESKObject* object);
    static EEngineResult SendClockCommand6(Output& output, uint8_t relay);
    static EEngineResult SendClockCommand7(Output& output, uint8_t relay);
    static EEngineResult SendClockCommand8or9(Output& output, uint8_t relay, bool eight);
};
