#pragma once
// Controllers: control elements of a local device (knobs, faders, switches) attached to one of its
// outputs. A controller is assigned to one remote parameter and sends that parameter's messages
// through its output; the assignment is made by the application, by a remote device, or by learn
// mode, in which the controller waits until the user touches a parameter anywhere on the network
// and the device owning that parameter tells the learning device which one it was.
//
// The output creates its controllers (Output::CreateController, defined in Controller.cpp) and
// keeps them in a chain in creation order: the output holds one reference on the first controller
// and every controller one on the next. Everything runs under the core lock; the public operations
// take it themselves.
#include "engine/core/EngineResult.h"
#include <cstdint>

#include "engine/core/ChainFind.h"
#include "engine/core/VESKObject.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class Output;
class CLocalDevice;
class CAppInternalControlMessage;

// What a controller drives (16 bytes on the wire).
struct ControllerAssignment {
    uint32_t kind = 0; // 1 value, 2 selector; other kinds send nothing
    uint16_t parameter = 0;
    uint16_t item = 0; // 0 for none
    uint32_t mode = 0;
    uint16_t maximum = 0;
    uint16_t value = 0;

    friend bool operator==(const ControllerAssignment&, const ControllerAssignment&) = default;
};

// What a remote information query learns about a controller.
struct ControllerInfoAnswer {
    ZVNS::ControllerID identity;
    ZVNS::UTF8String name;
    ZVNS::SectionID section; // of the controller's output
    // defaultKind, defaultParameter, assignment kind, parameter, item, extra.
    uint16_t numbers[6] = {};
};

class CController : public CVESKObject {
public:
    static constexpr uint16_t kObjectKind = 6;

    // Accept-mask bits: the parameter kinds the controller can drive.
    static constexpr uint16_t kAcceptValue = 0x1000;
    static constexpr uint16_t kAcceptSelector = 0x2000;
    static constexpr uint16_t kAcceptText = 0x4000;
    static constexpr uint32_t kAcceptShift = 12;
    static constexpr uint16_t kKindNibble = 0x000F;

    static constexpr uint32_t kKindValue = 1;
    static constexpr uint32_t kKindSelector = 2;
    static constexpr uint32_t kResetMode = 3;
    static constexpr uint16_t kSelectorMaximum = 1;
    static constexpr uint16_t kValueMaximum = 0xFFFF;

    // SendSimpleValue types.
    static constexpr uint32_t kTypeClamp = 1;
    static constexpr uint32_t kTypeWrap = 2;
    static constexpr uint32_t kTypeNormalised = 3;
    // Option word of SendValue.
    static constexpr uint16_t kOptionA = 8;
    static constexpr uint16_t kOptionB = 4;
    static constexpr uint16_t kOptionLowBits = 0x000F;

    // Learn protocol.
    static constexpr uint16_t kSignalGlobalLearning = 0x3030;
    static constexpr uint16_t kSignalLearnCapture = 0x2031;
    static constexpr uint16_t kSignalLearnCancelled = 0x2032;
    // A capture this soon after learn began is taken for the gesture that started it.
    static constexpr uint32_t kLearnCaptureGuardMs = 500;

    // Lookup modes of information queries.
    static constexpr uint32_t kFindFirst = kChainFindFirst;
    static constexpr uint32_t kFindNext = kChainFindNext;
    static constexpr uint32_t kFindPrevious = kChainFindPrevious;
    static constexpr uint32_t kFindLast = kChainFindLast;
    static constexpr uint32_t kFindExact = kChainFindExact;


    ~CController() override;

    // ---- application operations (each takes the core lock) -------------------------------------
    void ResetAssignment();
    void SetAssignment(const ControllerAssignment& assignment);
    ControllerAssignment GetAssignment();
    // Results of Output::SendAppMessage; 17 when the assignment kind is neither 1 nor 2.
    EEngineResult SendCurrentValue();
    EEngineResult SendMaximumValue();
    // type 1 relative clamped, 2 relative wrapping, 3 normalised (selectors), else absolute.
    EEngineResult SendSimpleValue(uint16_t value, uint32_t type);
    // As SendSimpleValue with the option word: low four bits 8 for a, plus 4 for b, then + add.
    EEngineResult SendValue(uint16_t value, uint32_t type, bool a, bool b, uint16_t add);
    // 0, or 31 while another device of the network is learning.
    EEngineResult StartLearn();

    // ---- readers (lock held) -------------------------------------------------------------------
    const ZVNS::ControllerID& GetID() const { return m_id; }
    const ZVNS::UTF8String& GetNameRef() const { return m_name; }
    uint16_t GetAcceptMask() const { return m_acceptMask; }
    uint32_t GetDefaultKind() const { return m_defaultKind; }
    uint16_t GetDefaultParameter() const { return m_defaultParameter; }
    uint16_t GetExtra() const { return m_extra; }
    const ControllerAssignment& GetAssignmentRef() const { return m_assignment; }
    Output* GetOutput() const { return m_output; }
    CController* GetNext() const { return m_next; }

    // ---- engine operations (lock held) -----------------------------------------------------------
    // Whether some device of the network is learning, as the core's device manager knows it.
    static bool IsNetworkLearning(CVESKCore* core);
    // On an output, by all three words of the identifier.
    static CController* FindOnOutput(Output* output, const ZVNS::ControllerID& id);
    // On a device: the output of the identifier's second word (none with class 0x1000000), then
    // the controller on it. For the assign-controller and learn requests.
    static CController* FindOnDevice(CLocalDevice* device, const ZVNS::ControllerID& id);
    // On an output, by the assignment's kind, parameter and item.
    static CController* FindByAssignment(Output* output, uint32_t kind, uint16_t parameter, uint16_t item);
    // Information queries: 1 first, 2 after the id, 3 before it, 4 last, 5 the id.
    static CController* Find(Output* output, uint32_t mode, const ZVNS::ControllerID& id);
    void AnswerInfo(ControllerInfoAnswer& answer) const;

    // A parameter value (control codes 193 to 195) for the output: when a controller is assigned
    // to its parameter, the controller handlers get it and the answer is true.
    static bool DeliverParameterValue(Output& output, const CAppInternalControlMessage& message);

    // A remote assign-controller request for the output's controller: the six words (kind low,
    // kind high, parameter, item, mode low, mode high) become the assignment and the handlers hear
    // OnLearnAssigned with the name. False when there is no such controller.
    static bool ApplyRemoteAssignment(Output* output, const ZVNS::ControllerID& id, const uint16_t (&words)[6],
                                      const ZVNS::UTF8String& name);
    // Signal 0x2031 addressed to the device: p0 input index, p1 kind, p2 parameter, p3 item.
    static void OnLearnCapture(CLocalDevice* device, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                               const ZVNS::UTF8String& text, const ZVNS::DeviceID& sender);
    // Signal 0x2032: the owner cancelled learn mode.
    static void OnLearnCancelled(CLocalDevice* device);
    // The device's 550 ms step while a controller learns.
    static void RefreshLearning(CLocalDevice* device);

    // Slots 4 and 3 of the output's controller handlers.
    void NotifyLearnChanged(bool on);
    void NotifyLearnAssigned(const ZVNS::UTF8String& text);

    // Chain bookkeeping for the output.
    void SetNext(CController* next) { m_next = next; }
    void DetachFromOutput() { m_output = nullptr; }
    // Detaches and releases the output's chain (its destruction or detach).
    static void ReleaseChain(Output& output);
    // Every controller of the output back to its defaults (Output::Reset).
    static void ResetAll(Output& output);

private:
    friend class Output;

    CController(Output* output, const ZVNS::UTF8String& name, uint16_t acceptMask, uint32_t defaultKind,
                uint16_t defaultParameter, uint16_t extra);

    // The output's and the device's change marks.
    void MarkChanged();
    void ResetAssignmentLocked();
    // Builds the message of the assignment with `value`; sends it through the output.
    EEngineResult SendAssigned(uint16_t value, uint32_t type, bool withOption, uint16_t option);

    Output* m_output;
    ZVNS::UTF8String m_name;
    uint16_t m_acceptMask;
    uint32_t m_defaultKind;
    uint16_t m_defaultParameter;
    uint16_t m_extra;
    ZVNS::ControllerID m_id;
    ControllerAssignment m_assignment;
    CController* m_next = nullptr; // one reference held
};
