/*
 * Manages controllers, named endpoints of an output kept as a singly linked, reference-counted
 * chain whose head the output holds, with each controller holding a reference on the next.
 * CreateController appends to the chain and registers each controller with the core's trash can;
 * the destructor and ReleaseChain take controllers back out. A controller's assignment decides
 * what SendAssigned builds and sends on its output, and which controller DeliverParameterValue
 * picks for incoming values. Learn mode keeps at most one learning controller per device,
 * announces it by service signals and the core's global-learning state, and ends on a captured
 * assignment, a cancel or StopLearn.
 */
#include "engine/local/Controller.h"

#include <new>

#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/TaskProcessSMGetDeviceInfo.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"

namespace {

// Selector kinds reset to kSelectorMaximum; every other kind, including kinds SendAssigned
// refuses, resets to kValueMaximum.
uint16_t DefaultMaximum(uint32_t kind)
{
    return kind == CController::kKindSelector ? CController::kSelectorMaximum : CController::kValueMaximum;
}

// Output class bits that a controller's accept mask adds.
uint32_t ClassBitsOf(uint16_t acceptMask)
{
    // Each accept bit maps to one class bit independently: a mask with value and text accepted
    // gives kClassController1000 | kClassController4000. Other bits add nothing.
    uint32_t bits = 0;
    if (acceptMask & CController::kAcceptValue)
        bits |= Output::kClassController1000;
    if (acceptMask & CController::kAcceptSelector)
        bits |= Output::kClassController2000;
    if (acceptMask & CController::kAcceptText)
        bits |= Output::kClassController4000;
    return bits;
}

} // namespace

// ---- creation and chain --------------------------------------------------------------------------------

CController::CController(Output* output, const ZVNS::UTF8String& name, uint16_t acceptMask, uint32_t defaultKind,
                         uint16_t defaultParameter, uint16_t extra)
    : CVESKObject(kOrderOther, kObjectKind, output ? output->GetCore() : nullptr), m_output(output), m_name(name),
      m_acceptMask(acceptMask), m_defaultKind(defaultKind), m_defaultParameter(defaultParameter), m_extra(extra)
{
    // The assignment starts from the defaults. No lock is needed because the controller is not yet
    // in any chain.
    ResetAssignmentLocked();
}

// When unlinked, m_next is cleared once its reference passes to the predecessor or output, so the
// final Release drops nothing. If the controller is not found in its output's chain, m_next stays
// set and is released below. The learning pointer is cleared so the device keeps no pointer to a
// destroyed controller.
CController::~CController()
{
    // Ended by the trash can while still on its output: the chain closes over the gap and keeps
    // the reference this one held on the next.
    if (m_output) {
        if (m_output->GetControllers() == this) {
            m_output->SetControllers(m_next);
            m_next = nullptr;
        } else {
            for (CController* c = m_output->GetControllers(); c; c = c->m_next) {
                if (c->m_next == this) {
                    c->m_next = m_next;
                    m_next = nullptr;
                    break;
                }
            }
        }
        CLocalDevice* device = m_output->GetDevice();
        if (device && device->m_learningController == this)
            device->m_learningController = nullptr;
    }
    CTrashCanItem::Release(m_next);
}

CController* Output::CreateController(const ZVNS::UTF8String& name, uint16_t acceptMask, uint32_t defaultKind,
                                      uint16_t defaultParameter, uint16_t extra)
{
    CVESKCoreLock lock(*m_core);
    // number counts earlier controllers with the same accept mask, so ids run 0, 1, 2 per mask on
    // each output. With two value controllers already present, the next one gets number 2. The
    // same walk also finds the tail for appending.
    uint16_t number = 0;
    CController* last = nullptr;
    for (CController* c = m_controllers; c; c = c->GetNext()) {
        if (c->GetAcceptMask() == acceptMask)
            ++number;
        last = c;
    }
    // Adopt takes the creation reference, and on any early return the smart pointer releases it.
    auto controller = ZVG::CRefPtr<CController>::Adopt(
        new (std::nothrow) CController(this, name, acceptMask, defaultKind, defaultParameter, extra));
    if (!controller)
        return nullptr;
    controller->m_id.words[0] = acceptMask;
    controller->m_id.words[1] = m_index;
    controller->m_id.words[2] = number;
    // A controller the trash can refuses is detached from this output before being dropped, and
    // the chain is left untouched.
    if (!m_core->GetTrashCan().Add(controller.Get())) {
        controller->DetachFromOutput();
        return nullptr;
    }
    // The chain takes the reference over.
    if (last)
        last->SetNext(controller.Get());
    else
        m_controllers = controller.Get();
    // The output's flags only gain bits here; nothing in this file clears them.
    m_flags |= ClassBitsOf(acceptMask);
    return controller.Detach();
}

CController* CLocalDevice::CreateOutputWithController(uint32_t flags, const ZVNS::UTF8String& name,
                                                      const ZVNS::SectionID& type, uint16_t acceptMask,
                                                      uint32_t defaultKind, uint16_t defaultParameter, uint16_t extra)
{
    // Without a core there is no lock to take, so nothing is created. The lock spans both steps so
    // the output and its controller appear together; a failed controller leaves the new output in
    // place.
    if (!m_core)
        return nullptr;
    CVESKCoreLock lock(*m_core);
    Output* output = CreateOutput(flags, name, type);
    return output ? output->CreateController(name, acceptMask, defaultKind, defaultParameter, extra) : nullptr;
}

void CController::ReleaseChain(Output& output)
{
    // The output's head is cleared first, so lookups made during teardown see no controllers. Each
    // controller is then detached, and the device's learning pointer is dropped if it names one of
    // them. Releasing the head drops the output's reference, and each destructor releases its
    // successor in turn.
    CController* first = output.GetControllers();
    output.SetControllers(nullptr);
    CLocalDevice* device = output.GetDevice();
    bool wasLearning = false;
    for (CController* c = first; c; c = c->m_next) {
        if (device && device->m_learningController == c) {
            device->m_learningController = nullptr;
            wasLearning = true;
        }
        c->DetachFromOutput();
    }
    if (wasLearning) {
        // The network would otherwise stay in learn mode until the keep-alive expires. No handler
        // is told and no reference taken: the output (and maybe its device) is on its way out.
        const ZVNS::Endpoint endpoint(device->GetID(), 0);
        // Signals are best effort: receivers time out on a lost one.
        (void)device->SendServiceMessage(kSignalGlobalLearning, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint);
        // Global learning is cleared only while the core still has a device manager.
        CVESKCore* core = device->GetCore();
        if (core && core->GetDeviceManager())
            core->SetGlobalLearning(false, endpoint);
    }
    CTrashCanItem::Release(first);
}

void CController::ResetAll(Output& output)
{
    // Takes no lock itself. Every controller returns to its defaults and is marked changed, and
    // each marking flags the output and device again.
    for (CController* c = output.GetControllers(); c; c = c->m_next) {
        c->ResetAssignmentLocked();
        c->MarkChanged();
    }
}

// ---- assignment ------------------------------------------------------------------------------------------

void CController::ResetAssignmentLocked()
{
    // Item and value go to 0, mode to kResetMode, and the maximum follows the default kind.
    m_assignment = ControllerAssignment{m_defaultKind, m_defaultParameter, 0, kResetMode,
                                        DefaultMaximum(m_defaultKind), 0};
}

void CController::MarkChanged()
{
    // A detached controller marks nothing; otherwise both the output and its device's controller
    // section are flagged.
    if (!m_output)
        return;
    m_output->MarkControllerChanged();
    if (CLocalDevice* device = m_output->GetDevice())
        device->MarkChanged(kPendingControllers);
}

void CController::ResetAssignment()
{
    // The public forms take the core lock, which ResetAssignmentLocked and MarkChanged rely on
    // being held.
    CVESKCoreLock lock(*m_core);
    ResetAssignmentLocked();
    MarkChanged();
}

void CController::SetAssignment(const ControllerAssignment& assignment)
{
    CVESKCoreLock lock(*m_core);
    // The whole assignment is replaced as given, with no check of value against maximum.
    m_assignment = assignment;
    MarkChanged();
}

ControllerAssignment CController::GetAssignment()
{
    CVESKCoreLock lock(*m_core);
    return m_assignment;
}

// ---- sending -----------------------------------------------------------------------------------------------

EEngineResult CController::SendAssigned(uint16_t value, uint32_t type, bool withOption, uint16_t option)
{
    CVESKCoreLock lock(*m_core);
    // Only value and selector assignments can send; other kinds fail before any message is built.
    // A detached controller gets kResultNoDestination.
    if (m_assignment.kind != kKindValue && m_assignment.kind != kKindSelector)
        return kResultWrongKind;
    if (!m_output)
        return kResultNoDestination;
    BaseAppMessage* message = nullptr;
    uint16_t* words = nullptr;
    if (m_assignment.kind == kKindValue) {
        // Value kind: the value travels in the first word of a Value inside a modifier message for
        // the assigned parameter and item, with the caller's type.
        ZVNS::Value v;
        v.word0 = value;
        AppModifierMessage* modifier =
            m_core->CreateModifierMessage(m_assignment.parameter, m_assignment.item, v, type);
        if (modifier) {
            message = modifier;
            words = modifier->words;
        }
    } else {
        // Selector kind: kTypeNormalised is not passed on as a type. The message gets type 0 and
        // the normalised flag instead, while any other type goes through as given.
        const bool normalised = type == kTypeNormalised;
        AppSelectorMessage* selector =
            m_core->CreateSelectorMessage(m_assignment.parameter, m_assignment.item, value, normalised ? 0 : type);
        if (selector) {
            message = selector;
            words = selector->words;
            if (normalised)
                words[AppControlWords::kFlags] |= AppControlWords::kFlagNormalised;
        }
    }
    // Either builder may return null, which gives kResultNotSent.
    if (!message)
        return kResultNotSent;
    // The option flag and word are set only on request, in the flag word that both message kinds
    // share.
    if (withOption) {
        words[AppControlWords::kFlags] |= AppControlWords::kFlagOption;
        words[AppControlWords::kOption] = option;
    }
    // The hold keeps the output alive through the send. Adopting the message releases its creation
    // reference after SendAppMessage returns, whatever the result.
    CHeldObject hold(m_output);
    const auto held = ZVG::CRefPtr<BaseAppMessage>::Adopt(message);
    return m_output->SendAppMessage(message, true);
}

EEngineResult CController::SendCurrentValue()
{
    CVESKCoreLock lock(*m_core);
    // Sends the stored value with type 0 and no option; SendAssigned takes the lock again.
    return SendAssigned(m_assignment.value, 0, false, 0);
}

EEngineResult CController::SendMaximumValue()
{
    CVESKCoreLock lock(*m_core);
    return SendAssigned(m_assignment.maximum, 0, false, 0);
}

// Like SendCurrentValue but with a caller's value and type; the lock is taken inside SendAssigned.
EEngineResult CController::SendSimpleValue(uint16_t value, uint32_t type) { return SendAssigned(value, type, false, 0); }

EEngineResult CController::SendValue(uint16_t value, uint32_t type, bool a, bool b, uint16_t add)
{
    // a and b set their option bits, masked to kOptionLowBits, and add is summed on top in 16
    // bits. With both false the option is just add, and the option flag is set in every case.
    const uint16_t low = uint16_t(((a ? kOptionA : 0) | (b ? kOptionB : 0)) & kOptionLowBits);
    return SendAssigned(value, type, true, uint16_t(low + add));
}

// ---- lookups --------------------------------------------------------------------------------------------------

CController* CController::FindOnOutput(Output* output, const ZVNS::ControllerID& id)
{
    // Linear walk in chain order; a null output finds nothing.
    for (CController* c = output ? output->GetControllers() : nullptr; c; c = c->m_next)
        if (c->m_id == id)
            return c;
    return nullptr;
}

CController* CController::FindOnDevice(CLocalDevice* device, const ZVNS::ControllerID& id)
{
    // The id's second word is the output index that CreateController stored. An index with the
    // pipe bit, a missing output or an internal-class output gives null, so these never expose
    // controllers by id.
    const uint16_t index = id.words[1];
    if (!device || (index & kPortIndexPipeBit))
        return nullptr;
    Output* output = device->GetOutputs().Get(index);
    if (!output || (output->GetFlags() & Output::kClassInternal))
        return nullptr;
    return FindOnOutput(output, id);
}

CController* CController::FindByAssignment(Output* output, uint32_t kind, uint16_t parameter, uint16_t item)
{
    // Returns the first match in chain order, so when two controllers share kind, parameter and
    // item, only the earlier one is found.
    for (CController* c = output ? output->GetControllers() : nullptr; c; c = c->m_next)
        if (c->m_assignment.kind == kind && c->m_assignment.parameter == parameter && c->m_assignment.item == item)
            return c;
    return nullptr;
}

CController* CController::Find(Output* output, uint32_t mode, const ZVNS::ControllerID& id)
{
    CController* first = output ? output->GetControllers() : nullptr;
    // The mode is handed to FindInChain unchanged, and matching is on the full id.
    return FindInChain(first, mode, [&](const CController& c) { return c.m_id == id; });
}

void CController::AnswerInfo(ControllerInfoAnswer& answer) const
{
    // Starting from a fresh answer leaves the section at its default for a detached controller.
    answer = ControllerInfoAnswer();
    answer.identity = m_id;
    answer.name = m_name;
    if (m_output)
        answer.section = m_output->GetSection();
    // numbers holds the defaults first, then the current kind, parameter and item, then extra;
    // kinds are cut to 16 bits.
    answer.numbers[0] = uint16_t(m_defaultKind);
    answer.numbers[1] = m_defaultParameter;
    answer.numbers[2] = uint16_t(m_assignment.kind);
    answer.numbers[3] = m_assignment.parameter;
    answer.numbers[4] = m_assignment.item;
    answer.numbers[5] = m_extra;
}

// ---- values coming back -------------------------------------------------------------------------------------

bool CController::DeliverParameterValue(Output& output, const CAppInternalControlMessage& message)
{
    // The message's parameter kind, number and item select the controller by its assignment. No
    // match, or no core, returns false and tells nobody.
    CController* controller =
        FindByAssignment(&output, message.parameter.kind, message.parameter.number, message.parameter.item);
    if (!controller || !output.GetCore())
        return false;
    // The hold keeps a handler that releases the controller from destroying it while the remaining
    // handlers run.
    CHeldObject hold(controller);
    CallEachHandler(output.GetCore()->GetStatistics(), output.GetControllerHandlers(),
                    [&](ZVNS::IOutput_ControllerNotificationHandler* h) {
                        // Value codes pass value, text and p1. Selector codes pass p1 as the
                        // selection, with text, p2 and p4. Every other code goes to
                        // OnControllerKind4Value.
                        switch (message.code) {
                        case CAppInternalControlMessage::kCodeValueParameter:
                            h->OnControllerValue(controller, message.value, message.text1, uint16_t(message.p1));
                            break;
                        case CAppInternalControlMessage::kCodeSelectorParameter:
                            h->OnControllerSelectorValue(controller, uint16_t(message.p1), message.text1, message.p2,
                                                         message.p4);
                            break;
                        default:
                            h->OnControllerKind4Value(controller, message.text1, uint16_t(message.p1));
                            break;
                        }
                    });
    // True means a controller matched, even if the output has no controller handlers.
    return true;
}

// ---- learn mode -------------------------------------------------------------------------------------------------

bool CController::IsNetworkLearning(CVESKCore* core)
{
    // The network counts as learning while the manager has an expiry set or a non-default learning
    // endpoint; either one is enough.
    CDeviceManager* manager = core ? core->GetDeviceManager() : nullptr;
    return manager && (manager->m_learningExpiry != 0 || manager->m_learningEndpoint != ZVNS::Endpoint());
}

void CController::NotifyLearnChanged(bool on)
{
    // Without an output or a core there is nobody to tell.
    if (!m_output || !m_core)
        return;
    CallEachHandler(m_core->GetStatistics(), m_output->GetControllerHandlers(),
                    [&](ZVNS::IOutput_ControllerNotificationHandler* h) { h->OnLearnChanged(this, on); });
}

void CController::NotifyLearnAssigned(const ZVNS::UTF8String& text)
{
    if (!m_output || !m_core)
        return;
    // A copy: a handler may change the assignment while later handlers are still to hear this one.
    const ControllerAssignment assignment = m_assignment;
    CallEachHandler(m_core->GetStatistics(), m_output->GetControllerHandlers(),
                    [&](ZVNS::IOutput_ControllerNotificationHandler* h) { h->OnLearnAssigned(this, assignment, text); });
}

EEngineResult CController::StartLearn()
{
    CVESKCoreLock lock(*m_core);
    // Learn needs a device, since the learning pointer lives there.
    CLocalDevice* device = m_output ? m_output->GetDevice() : nullptr;
    if (!device)
        return kResultLearnRefused;
    CHeldObject holdDevice(device);
    CController* current = device->m_learningController;
    // Starting again on the current learner succeeds without a new signal or notice.
    if (current == this)
        return kResultOK;
    if (current) {
        // Learn mode passes within the device; the next keep-alive tells the network again.
        CHeldObject holdCurrent(current);
        device->m_learningController = nullptr;
        current->NotifyLearnChanged(false);
    } else {
        // With no learner on this device, a learn already running on the network refuses this one.
        // Otherwise learn-on goes out with this output's index in the endpoint, and the core
        // records it.
        if (IsNetworkLearning(m_core))
            return kResultLearnRefused;
        const ZVNS::Endpoint endpoint(device->GetID(), m_output->GetIndex());
        // Signals are best effort: receivers time out on a lost one.
        (void)device->SendServiceMessage(kSignalGlobalLearning, 1, 0, 0, 0, ZVNS::UTF8String(), endpoint);
        m_core->SetGlobalLearning(true, endpoint);
    }
    device->m_learningController = this;
    // The start time feeds the capture guard in OnLearnCapture.
    device->m_learnStart = ZVG::GetMilliseconds32();
    NotifyLearnChanged(true);
    return kResultOK;
}

void CLocalDevice::StopLearn()
{
    if (!m_core)
        return;
    CVESKCoreLock lock(*m_core);
    CController* controller = m_learningController;
    if (!controller)
        return;
    CHeldObject holdDevice(this);
    CHeldObject holdController(controller);
    // The off signal uses index 0 in the endpoint, unlike StartLearn. The learner is cleared
    // before the controller is told, so a handler calling IsLearning sees false.
    const ZVNS::Endpoint endpoint(m_id, 0);
    // Signals are best effort: receivers time out on a lost one.
    (void)SendServiceMessage(CController::kSignalGlobalLearning, 0, 0, 0, 0, ZVNS::UTF8String(), endpoint);
    m_core->SetGlobalLearning(false, endpoint);
    m_learningController = nullptr;
    controller->NotifyLearnChanged(false);
}

bool CLocalDevice::IsLearning()
{
    // Reports only this device's learner, not learning elsewhere on the network.
    if (!m_core)
        return false;
    CVESKCoreLock lock(*m_core);
    return m_learningController != nullptr;
}

void CController::RefreshLearning(CLocalDevice* device)
{
    // Re-announces learn-on and re-records global learning only while the device has a learner,
    // using endpoint index 0.
    if (!device || !device->m_learningController || !device->GetCore())
        return;
    const ZVNS::Endpoint endpoint(device->GetID(), 0);
    // Signals are best effort: receivers time out on a lost one.
    (void)device->SendServiceMessage(kSignalGlobalLearning, 1, 0, 0, 0, ZVNS::UTF8String(), endpoint);
    device->GetCore()->SetGlobalLearning(true, endpoint);
}

void CController::OnLearnCapture(CLocalDevice* device, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
                                 const ZVNS::UTF8String& text, const ZVNS::DeviceID& sender)
{
    CController* controller = device ? device->m_learningController : nullptr;
    if (!controller || !controller->m_output)
        return;
    // Captures arriving within kLearnCaptureGuardMs of the learn start are ignored, and learn
    // continues.
    if (ZVG::ElapsedMs32(ZVG::GetMilliseconds32(), device->m_learnStart) <= kLearnCaptureGuardMs)
        return;
    // The low nibble of p1 names the kind; shifted by kAcceptShift, it must be a bit set in the
    // accept mask. A nibble of 0, or one with any bit the controller does not accept, is ignored.
    const uint16_t kindBit = uint16_t((p1 & kKindNibble) << kAcceptShift);
    if (kindBit == 0 || (controller->m_acceptMask & kindBit) != kindBit)
        return;
    CHeldObject holdDevice(device);
    CHeldObject holdController(controller);
    // The output's destinations are replaced by the single sender endpoint, with p0 as its index.
    Output* output = controller->m_output;
    {
        CHeldObject holdOutput(output);
        // Clearing a list cannot fail.
        (void)output->RemoveAllDestinations();
        // The list refuses only what it cannot hold; the lists show what was applied.
        (void)output->AddDestination(ZVNS::Endpoint(sender, p0));
    }
    // The assignment takes p1 as kind and p2 and p3 as parameter and item, with the rest 0.
    controller->SetAssignment(ControllerAssignment{p1, p2, p3, 0, 0, 0});
    controller->NotifyLearnAssigned(text);
    // StopLearn comes last, so handlers hear OnLearnAssigned before OnLearnChanged(false).
    device->StopLearn();
}

void CController::OnLearnCancelled(CLocalDevice* device)
{
    if (!device || !device->GetCore())
        return;
    // Global learning is cleared for any cancel, even when this device has no learner. A learner
    // also gets StopLearn, which signals off again.
    device->GetCore()->SetGlobalLearning(false, ZVNS::Endpoint());
    if (device->m_learningController)
        device->StopLearn();
}

bool CController::ApplyRemoteAssignment(Output* output, const ZVNS::ControllerID& id, const uint16_t (&words)[6],
                                        const ZVNS::UTF8String& name)
{
    CController* controller = FindOnOutput(output, id);
    if (!controller)
        return false;
    CHeldObject hold(controller);
    // Kind and mode arrive as two 16-bit halves, low word first: words 0 and 1 of 2 and 1 give
    // kind 0x10002.
    const uint32_t kind = uint32_t(words[0]) | (uint32_t(words[1]) << 16);
    const uint32_t mode = uint32_t(words[4]) | (uint32_t(words[5]) << 16);
    // The request carries no range nor value: those of a reset controller of that kind.
    controller->SetAssignment(ControllerAssignment{kind, words[2], words[3], mode, DefaultMaximum(kind), 0});
    controller->NotifyLearnAssigned(name);
    // False only when the id names no controller on the output.
    return true;
}

// ---- the core's service section ------------------------------------------------------------------------------------

void CLocalServiceSection::RefreshDeviceLearning(CLocalDevice* device)
{
    // The core's smart connect countdown runs for the device whether or not it has a learner.
    CController::RefreshLearning(device);
    m_core.RunSmartConnectCountdown(device);
}

// ---- receivers of the service dispatcher and the device-information answers -------------------------------------

void CLocalServiceSection::AssignOutputController(Output* output, const ZVNS::ControllerID& controller,
                                                  const uint16_t (&parameter)[6], const ZVNS::UTF8String& name)
{
    // The result is dropped, so an unknown controller id is ignored without a reply.
    CController::ApplyRemoteAssignment(output, controller, parameter, name);
}

void CLocalServiceSection::StartOutputControllerLearn(Output* output, const ZVNS::ControllerID& controller)
{
    if (CController* found = CController::FindOnOutput(output, controller))
        // A refused learn leaves the controller as it was.
        (void)found->StartLearn();
}

void CLocalServiceSection::StopDeviceLearn(CLocalDevice* device)
{
    // A null device is ignored.
    if (device)
        device->StopLearn();
}

bool CLocalServiceSection::AnswerControllerInfo(Output* output, CTaskProcessSMGetDeviceInfo* task, uint32_t mode)
{
    if (!task)
        return false;
    // Without a task or a matching controller the result is false and the task is not completed.
    CController* controller = CController::Find(output, mode, task->GetControllerID());
    if (!controller)
        return false;
    ControllerInfoAnswer answer;
    controller->AnswerInfo(answer);
    task->CompleteControllerInfo(answer.identity, answer.name, answer.section, answer.numbers);
    return true;
}
