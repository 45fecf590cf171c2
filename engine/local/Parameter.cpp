/*
 * Manages the parameters hung on an input. Each input keeps a singly linked chain of
 * reference-counted CParameter objects: the Input::Create* methods build the chain through
 * AppendParameter, and ReleaseParameters or each parameter's own destructor takes it apart. Each
 * parameter holds a value and a mark byte per item. SetValue marks slots as changed and flags the
 * input, device and manager, and a later ForEachFlushParameterChanges pass calls the input's
 * parameter handlers for each changed slot. Incoming modifier, selector and text messages are
 * matched to a parameter by kind, number and item and become handler calls, while the Send*
 * methods build control messages that go out through the input.
 */
#include "engine/local/Parameter.h"

#include <new>

#include "engine/messages/AppMessage.h"
#include "engine/local/Controller.h"
#include "engine/local/DeviceManager.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"

namespace {

// Used only by CreateDefaultParameter, as the second of the three attributes it gives.
constexpr uint16_t kDefaultParameterSize = 1024;

// The parameter kind that takes messages of an object type; 0 for none.
uint32_t KindOfMessage(const BaseAppMessage* message)
{
    switch (message->GetKind()) {
    case kObjectTypeAppModifier:
        return CParameter::kKindValue;
    case kObjectTypeAppSelector:
        return CParameter::kKindSelector;
    case kObjectTypeAppText:
        return CParameter::kKindText;
    // Any other object type yields 0, which Match treats as "no parameter takes this".
    default:
        return 0;
    }
}

// The control words of a modifier, selector or text message; null for other messages.
const uint16_t* ControlWords(const BaseAppMessage* message)
{
    // The casts are tried in turn and each yields null for another class, so a message of any
    // other class falls through to nullptr, which Match also rejects.
    if (auto* modifier = dynamic_cast<const AppModifierMessage*>(message))
        return modifier->words;
    if (auto* selector = dynamic_cast<const AppSelectorMessage*>(message))
        return selector->words;
    if (auto* text = dynamic_cast<const AppTextMessage*>(message))
        return text->words;
    return nullptr;
}

// The item a message addresses: 0 unless its item word is present.
uint16_t ItemOf(const uint16_t* words)
{
    // The item word counts only when the item flag is set; without the flag the result is 0
    // whatever the item word holds.
    return (words[AppControlWords::kFlags] & AppControlWords::kFlagItem) ? words[AppControlWords::kItem] : 0;
}

// Either relative flag makes a step. When both are set, the callers below choose clamping, because
// they wrap only when the clamp flag is absent.
bool IsRelative(uint16_t flags)
{
    return (flags & (AppControlWords::kFlagRelativeClamp | AppControlWords::kFlagRelativeWrap)) != 0;
}

// A relative step from the current value: past either end it stops there (clamped) or jumps to
// the other end (wrapping).
uint16_t StepFrom(uint16_t current, int16_t step, bool wrap)
{
    // Widened to 32 bits so that negating a step of -32768 cannot overflow and the range checks
    // cannot wrap. For example, current 3 with step -5 fails 3 < 5 and gives 0 when clamped or
    // 0xFFFF when wrapping.
    const int32_t v = step;
    if (v < 0 && int32_t(current) < -v)
        return wrap ? 0xFFFF : 0;
    // Wrapping jumps to the other end rather than taking a remainder: current 0xFFFE with step +5
    // has headroom 1 < 5, so it gives 0, not 3.
    if (v > 0 && int32_t(0xFFFF - current) < v)
        return wrap ? 0 : 0xFFFF;
    // In range, the plain sum is returned: 100 with step -30 gives 70.
    return uint16_t(int32_t(current) + v);
}

} // namespace

// ---- construction -----------------------------------------------------------------------------------

CParameter::CParameter(Input* input, uint32_t kind, uint16_t id, const ZVNS::UTF8String& name, CIndexList* list,
                       const uint16_t (&attributes)[3])
    : CVESKObject(kDestructionOrder, kObjectKind, input ? input->GetCore() : nullptr), m_kind(kind),
      m_inputIndex(input ? input->GetIndex() : 0), m_id(id), m_input(input), m_indexList(list), m_name(name)
{
    // Only a parameter with an index list has several items. The count is copied once here, so
    // later changes to the list's count are not seen by this parameter.
    if (m_indexList)
        m_itemCount = m_indexList->GetItemCount();
    for (int i = 0; i < 3; ++i)
        m_attributes[i] = attributes[i];
}

CParameter::~CParameter()
{
    // Ended by the trash can while still in its input's chain: the chain closes over the gap and
    // keeps the reference this one held on the next.
    if (m_input)
        m_input->UnlinkParameter(this);
    // After UnlinkParameter has moved the next link away this is empty. A parameter detached from
    // its input still holds its link here, so resetting it drops that reference and releasing the
    // head of a detached chain can release the rest in turn.
    m_next.Reset();
}

bool CParameter::AllocateValues()
{
    // At least one slot, so a parameter without items still has slot 0. The () zero-fills both
    // arrays, so every value starts at 0 and no mark is set.
    const uint32_t slots = m_itemCount ? m_itemCount : 1;
    m_values.reset(new (std::nothrow) uint16_t[slots]());
    m_marks.reset(new (std::nothrow) uint8_t[slots]());
    return m_values && m_marks;
}

// Adopts the caller's new reference. A null parameter, as from a failed nothrow new, gives null,
// so the Create* methods need no check of their own.
CParameter* Input::AppendParameter(CParameter* parameter, uint32_t classBit)
{
    if (!parameter)
        return nullptr;
    auto held = ZVG::CRefPtr<CParameter>::Adopt(parameter);
    // Detached first so its destructor does not look for it in a chain it never joined; the
    // adopted reference then frees it when held goes out of scope.
    if (!parameter->AllocateValues() || !m_core->GetTrashCan().Add(parameter)) {
        parameter->DetachFromInput();
        return nullptr;
    }
    // The chain takes the reference over.
    if (!m_parameters) {
        m_parameters = held.Detach();
    } else {
        // New parameters go at the tail, so the chain stays in creation order; when Match sees two
        // parameters with the same kind and number it returns the earlier one.
        CParameter* last = m_parameters;
        while (last->GetNext())
            last = last->GetNext();
        last->SetNext(held.Detach());
    }
    // The class bit records on the input that such a parameter exists; default parameters pass 0
    // and set nothing.
    m_flags |= classBit;
    return parameter;
}

CParameter* Input::CreateDefaultParameter(const ZVNS::UTF8String& name, uint16_t attribute)
{
    CVESKCoreLock lock(*m_core);
    const uint16_t attributes[3] = {attribute, kDefaultParameterSize, 0};
    // The number is advanced only on success, so a failed creation leaves it free for the next
    // call.
    const uint16_t number = m_nextParameterIndex;
    CParameter* parameter =
        AppendParameter(new (std::nothrow) CParameter(this, CParameter::kKindText, number, name, nullptr, attributes), 0);
    if (parameter)
        ++m_nextParameterIndex;
    return parameter;
}

// The caller chooses the number; the parameter created is of the text kind and marks the input
// with kClassKind4Parameter.
CParameter* Input::CreateKind4Parameter(const ZVNS::UTF8String& name, uint16_t number, CIndexList* list,
                                        uint16_t attribute1, uint16_t attribute2, uint16_t attribute3)
{
    CVESKCoreLock lock(*m_core);
    const uint16_t attributes[3] = {attribute1, attribute2, attribute3};
    return AppendParameter(new (std::nothrow) CParameter(this, CParameter::kKindText, number, name, list, attributes),
                           kClassKind4Parameter);
}

CParameter* Input::CreateSelectorParameter(const ZVNS::UTF8String& name, uint16_t number, CSelectorItemList* items,
                                           CIndexList* list, uint16_t attribute1, uint16_t attribute2,
                                           uint16_t attribute3)
{
    // Rejected before locking, so no selector parameter is created without an item list.
    if (!items)
        return nullptr;
    CVESKCoreLock lock(*m_core);
    const uint16_t attributes[3] = {attribute1, attribute2, attribute3};
    CParameter* parameter = new (std::nothrow) CParameter(this, CParameter::kKindSelector, number, name, list, attributes);
    if (parameter)
        parameter->m_selectorList.Reset(items);
    return AppendParameter(parameter, kClassSelectorParameter);
}

CParameter* Input::CreateValueParameter(const ZVNS::UTF8String& name, uint16_t number, CIndexList* list,
                                        uint16_t attribute1, uint16_t attribute2, uint16_t attribute3)
{
    CVESKCoreLock lock(*m_core);
    const uint16_t attributes[3] = {attribute1, attribute2, attribute3};
    return AppendParameter(new (std::nothrow) CParameter(this, CParameter::kKindValue, number, name, list, attributes),
                           kClassValueParameter);
}

void Input::ReleaseParameters()
{
    // The chain is emptied first and each parameter is detached, so no destructor run by the
    // release below calls UnlinkParameter on this input. The chain's single reference, on the
    // head, is then released.
    CParameter* first = m_parameters;
    m_parameters = nullptr;
    for (CParameter* p = first; p; p = p->GetNext())
        p->DetachFromInput();
    CTrashCanItem::Release(first);
}

void Input::RemoveAllParameters()
{
    CVESKCoreLock lock(*m_core);
    ReleaseParameters();
    // Numbering restarts only here; ReleaseParameters alone leaves m_nextParameterIndex as it was.
    m_nextParameterIndex = kFirstAutomaticParameter;
}

void Input::UnlinkParameter(CParameter* parameter)
{
    // The parameter is on its way out: the reference on it is spent, and the one it holds on its
    // next passes to whoever pointed at it.
    if (m_parameters == parameter) {
        // At the head, the chain's pointer takes over the reference the dying parameter held on
        // its next.
        m_parameters = parameter->m_next.Detach();
        return;
    }
    for (CParameter* p = m_parameters; p; p = p->GetNext())
        if (p->m_next == parameter) {
            (void)p->m_next.Detach();
            p->m_next = std::move(parameter->m_next);
            return;
        }
}

EEngineResult Input::SendParameterControl(CAppInternalControlMessage* message) { return SendControlToSources(message); }

bool Input::DeliverToParameters(BaseAppMessage* message)
{
    // Returns false when no parameter takes the message, so the caller can tell that it was not
    // consumed.
    CParameter* parameter = CParameter::Match(m_parameters, message);
    if (!parameter)
        return false;
    // Held so that a handler which removes parameters cannot destroy this one while it is still
    // dispatching.
    CHeldObject hold(parameter);
    switch (parameter->GetParameterKind()) {
    case CParameter::kKindValue:
        parameter->OnModifier(message);
        break;
    case CParameter::kKindSelector:
        parameter->OnSelector(message);
        break;
    // The text kind, and any other kind, goes to OnText.
    default:
        parameter->OnText(message);
        break;
    }
    return true;
}

void Input::ForEachFlushParameterChanges(CInputTree& tree)
{
    for (uint32_t i = 0; i < tree.GetCount(); ++i) {
        Input* input = tree.GetAt(i);
        // A null entry ends the walk, and inputs after it are not looked at.
        if (!input)
            break;
        if (!input->m_parametersChanged)
            continue;
        // Cleared before flushing, so a value changed by a handler during the flush raises the
        // flag again and is picked up on the next pass.
        input->m_parametersChanged = 0;
        CHeldObject holdInput(input);
        // Each held while it works, the next taken before it is let go.
        for (ZVG::CRefPtr<CParameter> p(input->m_parameters); p; p = ZVG::CRefPtr<CParameter>(p->GetNext()))
            p->FlushChanges();
    }
}

void CLocalPortSection::FlushLocalDeviceInputs(CLocalDevice* device)
{
    Input::ForEachFlushParameterChanges(device->GetInputs());
}

// ---- values ---------------------------------------------------------------------------------------------

uint8_t CParameter::GetMark(uint16_t item) const
{
    // Items 0 and 1 both map to slot 0 and item n to slot n-1: with 4 items, item 3 reads slot 2
    // and item 5 (slot 4) reads 0. No lock is taken here; IsValueValid takes it before calling.
    const uint16_t slot = item <= 1 ? 0 : uint16_t(item - 1);
    const uint32_t slots = m_itemCount ? m_itemCount : 1;
    return slot < slots ? m_marks[slot] : 0;
}

uint16_t CParameter::GetValue(uint16_t item)
{
    CVESKCoreLock lock(*m_core);
    // Same mapping as GetMark; an item out of range reads 0, which looks the same as a stored 0
    // unless IsValueValid is checked.
    const uint16_t slot = item <= 1 ? 0 : uint16_t(item - 1);
    const uint32_t slots = m_itemCount ? m_itemCount : 1;
    return slot < slots ? m_values[slot] : 0;
}

bool CParameter::IsValueValid(uint16_t item)
{
    CVESKCoreLock lock(*m_core);
    return (GetMark(item) & kMarkValid) != 0;
}

void CParameter::SetValue(int16_t item, uint16_t value)
{
    CVESKCoreLock lock(*m_core);
    bool marked = false;
    // For a single item, a write equal to a value already valid is skipped, so repeated equal
    // writes raise no notification. Writing all items marks every slot, changed or not.
    auto setSlot = [&](uint32_t slot, bool always) {
        if (!always && (m_marks[slot] & kMarkValid) && m_values[slot] == value)
            return;
        m_values[slot] = value;
        m_marks[slot] |= kMarkValid | kMarkChanged;
        marked = true;
    };
    // Writing all items needs an index list; without one, kAllItems falls through to the
    // single-slot branch.
    if (m_indexList && item == kAllItems) {
        for (uint32_t slot = 0; slot < m_itemCount; ++slot)
            setSlot(slot, true);
    } else if (item >= kAllItems) {
        const uint32_t slot = item <= 1 ? 0 : uint32_t(item - 1);
        // Without an index list only slot 0 exists, so items 0 and 1 are written and any higher
        // item is ignored.
        const uint32_t slots = m_indexList ? m_itemCount : 1;
        if (slot < slots)
            setSlot(slot, false);
    }
    // A write that changed nothing, or one to a detached parameter, raises no flags.
    if (!marked || !m_input)
        return;
    // The input flag is what ForEachFlushParameterChanges checks; the device's pending bit and the
    // manager's sweep flag are set alongside it.
    m_input->MarkParametersChanged();
    if (CLocalDevice* device = m_input->GetDevice())
        device->MarkPending(kPendingParameters);
    if (CDeviceManager* manager = m_core->GetDeviceManager())
        manager->m_sweep = true;
}

EEngineResult CParameter::AddValueEntry(uint32_t key, const ZVNS::Value& a, const ZVNS::Value& b, const ZVNS::Value& c)
{
    CVESKCoreLock lock(*m_core);
    // Value entries exist only for the value kind.
    if (m_kind != kKindValue)
        return kResultWrongKind;
    std::unique_ptr<ValueEntryNode> node(new (std::nothrow) ValueEntryNode);
    if (!node)
        return kResultNoMemory;
    node->entry.key = key;
    node->entry.values[0] = a;
    node->entry.values[1] = b;
    node->entry.values[2] = c;
    // Pushed at the head, so entries run newest first: kFindFirst in AnswerValueEntry returns the
    // latest added, and with duplicate keys an exact lookup finds the newest.
    node->next = std::move(m_valueEntries);
    m_valueEntries = std::move(node);
    return kResultOK;
}

// Stored for any kind, but AnswerInfo reports these texts and the value attributes only for the
// value kind.
void CParameter::SetTexts(const ZVNS::UTF8String& a, const ZVNS::UTF8String& b, const ZVNS::UTF8String& c)
{
    CVESKCoreLock lock(*m_core);
    m_texts[0] = a;
    m_texts[1] = b;
    m_texts[2] = c;
}

void CParameter::SetValueAttributes(uint16_t a, uint16_t b)
{
    CVESKCoreLock lock(*m_core);
    m_valueAttributes[0] = a;
    m_valueAttributes[1] = b;
}

void CParameter::FlushChanges()
{
    // Not locked here; the flag walk above calls it for each parameter of a changed input.
    if (!m_input || !m_core)
        return;
    CHeldObject hold(this);
    const uint32_t slots = m_itemCount ? m_itemCount : 1;
    // m_input is checked again on each slot because a handler may detach this parameter. Only the
    // changed mark is cleared, so the slot stays valid.
    for (uint32_t slot = 0; slot < slots && m_input; ++slot) {
        if (!(m_marks[slot] & kMarkChanged))
            continue;
        m_marks[slot] &= uint8_t(~kMarkChanged);
        // Handlers get item slot+1 with an index list and 0 without one.
        const uint16_t item = m_indexList ? uint16_t(slot + 1) : 0;
        CallEachHandler(m_core->GetStatistics(), m_input->GetParameterHandlers(),
                        [&](ZVNS::IInput_ParameterNotificationHandler* h) { h->OnParameterValueChanged(this, item); });
    }
}

void CParameter::NotifyAll(CParameter* first)
{
    // Each held while its handlers run, the next taken before it is let go.
    for (ZVG::CRefPtr<CParameter> p(first); p; p = ZVG::CRefPtr<CParameter>(p->m_next.Get())) {
        if (p->m_input && p->m_core) {
            // Every item is reported whatever its marks, and the changed marks are left as they
            // are.
            const uint32_t items = p->m_indexList ? p->m_itemCount : 1;
            for (uint32_t i = 0; i < items && p->m_input; ++i) {
                const uint16_t item = p->m_indexList ? uint16_t(i + 1) : 0;
                CallEachHandler(p->m_core->GetStatistics(), p->m_input->GetParameterHandlers(),
                                [&](ZVNS::IInput_ParameterNotificationHandler* h) {
                                    h->OnParameterValueChanged(p.Get(), item);
                                });
            }
        }
    }
}

// ---- incoming messages ------------------------------------------------------------------------------------

CParameter* CParameter::Match(CParameter* first, BaseAppMessage* message)
{
    if (!message)
        return nullptr;
    const uint32_t kind = KindOfMessage(message);
    const uint16_t* words = ControlWords(message);
    if (kind == 0 || !words)
        return nullptr;
    const uint16_t number = words[AppControlWords::kNumber];
    const uint16_t item = ItemOf(words);
    for (CParameter* p = first; p; p = p->GetNext())
        if (p->m_kind == kind && p->m_id == number && (item == kAnyItem || p->m_itemCount >= item))
            return p;
    return nullptr;
}

bool CParameter::SlotOfMessageItem(uint16_t item, uint16_t& slot) const
{
    slot = 0;
    // Without an index list, or for any item, slot 0 is used and the message is always accepted.
    if (!m_indexList || item == kAnyItem)
        return true;
    // Item 0 and item 1 both give slot 0; the item is accepted only while the slot is below the
    // item count.
    slot = item == 0 ? 0 : uint16_t(item - 1);
    return slot < m_itemCount;
}

void CParameter::OnModifier(BaseAppMessage* message)
{
    auto* modifier = dynamic_cast<AppModifierMessage*>(message);
    if (!modifier || !m_input || !m_core)
        return;
    const uint16_t flags = modifier->words[AppControlWords::kFlags];
    const uint16_t item = ItemOf(modifier->words);
    uint16_t slot = 0;
    if (!SlotOfMessageItem(item, slot))
        return;
    // Read signed so that relative steps can be negative; an absolute value uses the same bits
    // unsigned, so 0xFFF6 is a step of -10 or the value 65526.
    const int16_t v = int16_t(modifier->GetValueWord());
    uint16_t value = uint16_t(v);
    if (IsRelative(flags)) {
        // "Every item" has no single current value to step from.
        if (m_indexList && item == kAnyItem)
            return;
        // Steps from the stored slot value and wraps unless the clamp flag is set. The result goes
        // only to the handlers; nothing is stored until SetValue is called.
        value = StepFrom(m_values[slot], v, !(flags & AppControlWords::kFlagRelativeClamp));
    }
    CallEachHandler(m_core->GetStatistics(), m_input->GetParameterHandlers(),
                    [&](ZVNS::IInput_ParameterNotificationHandler* h) { h->OnParameterModifier(this, value, message); });
}

void CParameter::OnSelector(BaseAppMessage* message)
{
    auto* selector = dynamic_cast<AppSelectorMessage*>(message);
    if (!selector || !m_input || !m_core)
        return;
    const uint16_t flags = selector->words[AppControlWords::kFlags];
    const uint16_t item = ItemOf(selector->words);
    uint16_t slot = 0;
    if (!SlotOfMessageItem(item, slot))
        return;
    const uint16_t v = selector->words[AppSelectorMessage::kWordValue];
    ZVNS::UTF8String text;
    uint16_t value = v;
    bool found = false;
    if (flags & AppControlWords::kFlagNormalised) {
        if (m_selectorList) {
            // Scales the full word range onto item indexes: 0x8000 with 5 items gives 2, and
            // 0xFFFF gives 4, so the index always stays below the count.
            const uint32_t index = uint32_t(v) * m_selectorList->GetItemCount() / 0x10000u;
            found = m_selectorList->GetItem(uint16_t(index), text, value);
        }
    } else if (IsRelative(flags)) {
        if (m_indexList && item == kAnyItem)
            return;
        // Clamping is chosen when its flag is set, wrapping otherwise.
        const uint32_t mode = (flags & AppControlWords::kFlagRelativeClamp) ? CSelectorItemList::kStepClamp
                                                                             : CSelectorItemList::kStepWrap;
        if (m_selectorList)
            found = m_selectorList->StepValue(mode, m_values[slot], int16_t(v), value, text);
    } else if (m_selectorList) {
        // An absolute selection carries the chosen item's value, as value reports and list
        // answers do; reading it as an index would pick another item where values are small.
        uint16_t position = 0;
        found = m_selectorList->FindValue(v, text, position);
    }
    // When nothing matched, handlers get the raw word and a null text pointer.
    if (!found)
        value = v;
    const ZVNS::UTF8String* selected = found ? &text : nullptr;
    CallEachHandler(m_core->GetStatistics(), m_input->GetParameterHandlers(),
                    [&](ZVNS::IInput_ParameterNotificationHandler* h) {
                        h->OnParameterSelector(this, value, selected, message);
                    });
}

void CParameter::OnText(BaseAppMessage* message)
{
    auto* text = dynamic_cast<AppTextMessage*>(message);
    if (!text || !m_input || !m_core)
        return;
    uint16_t slot = 0;
    // The slot is computed only to reject an item outside the list; the message itself is passed
    // on whole.
    if (!SlotOfMessageItem(ItemOf(text->words), slot))
        return;
    CallEachHandler(m_core->GetStatistics(), m_input->GetParameterHandlers(),
                    [&](ZVNS::IInput_ParameterNotificationHandler* h) { h->OnParameterText(this, message); });
}

// ---- sending values back -------------------------------------------------------------------------------

EEngineResult CParameter::SendControl(CAppInternalControlMessage* message)
{
    // Adopted at once, so each early return releases the message; on success the reference passes
    // on to the input.
    auto held = ZVG::CRefPtr<CAppInternalControlMessage>::Adopt(message);
    // Checked before the message, so a detached parameter reports kResultNoSource even for a null
    // message.
    if (!m_input)
        return kResultNoSource;
    if (!message)
        return kResultNotSent;
    return m_input->SendParameterControl(held.Detach());
}

ZVNS::UTF8String CParameter::LearnText(uint16_t item) const
{
    // Input full name "Mix", name "Gain" and item 2 give "Mix|Gain[2]", while item 0 gives
    // "Mix|Gain"; with no input the text starts with "|".
    ZVNS::UTF8String text = m_input ? m_input->GetFullName() : ZVNS::UTF8String();
    text.Append("|");
    text.Append(m_name);
    if (item != 0) {
        text.Append("[");
        text.AppendDecimal(item);
        text.Append("]");
    }
    return text;
}

void CParameter::AnnounceToLearning(uint16_t item)
{
    // Announces only while network learning is active.
    if (!m_input || !CController::IsNetworkLearning(m_core))
        return;
    CLocalDevice* device = m_input->GetDevice();
    if (!device)
        return;
    // Signals are best effort: receivers time out on a lost one.
    (void)device->SendServiceMessage(kSignalLearnCapture, m_inputIndex, uint16_t(m_kind), m_id, item, LearnText(item),
                               ZVNS::Endpoint());
}

EEngineResult CParameter::SendValue(uint16_t item, const ZVNS::Value& value, const ZVNS::UTF8String& text, uint16_t flags)
{
    CVESKCoreLock lock(*m_core);
    EEngineResult result = kResultWrongKind;
    if (m_kind == kKindValue) {
        uint16_t sent = flags;
        // Direction flags follow the first word: 0 leaves only increase allowed, 0xFFFF only
        // decrease, and anything between allows both.
        if (value.word0 != 0)
            sent |= kSendFlagCanDecrease;
        if (value.word0 != 0xFFFF)
            sent |= kSendFlagCanIncrease;
        const ZVNS::ParameterID id{m_kind, m_inputIndex, m_id, item};
        result = SendControl(
            CAppInternalControlMessage::CreateValueParameter(m_core, id, sent, value, text, ZVNS::UTF8String()));
    }
    // The learning announcement follows a user gesture even when the kind did not match and
    // nothing was sent.
    if (flags & kSendFlagUserGesture)
        AnnounceToLearning(item);
    return result;
}

EEngineResult CParameter::SendSelectorValue(uint16_t item, uint16_t value, uint16_t flags)
{
    CVESKCoreLock lock(*m_core);
    EEngineResult result = kResultWrongKind;
    if (m_kind == kKindSelector) {
        uint16_t sent = flags;
        ZVNS::UTF8String text;
        uint16_t position = 0;
        // A value not in the list is sent with placeholder text, the unknown flag and position 0.
        if (!m_selectorList || !m_selectorList->FindValue(value, text, position)) {
            text = kUnknownValueText;
            sent |= kSendFlagUnknownValue;
        }
        // Without an item list both directions are offered.
        if (!m_selectorList || !m_selectorList->IsFirstValue(value))
            sent |= kSendFlagCanDecrease;
        if (!m_selectorList || !m_selectorList->IsLastValue(value))
            sent |= kSendFlagCanIncrease;
        const ZVNS::ParameterID id{m_kind, m_inputIndex, m_id, item};
        result = SendControl(CAppInternalControlMessage::CreateSelectorParameter(m_core, id, value, sent, text, position));
    }
    if (flags & kSendFlagUserGesture)
        AnnounceToLearning(item);
    return result;
}

EEngineResult CParameter::SendKind4Value(uint16_t item, const ZVNS::UTF8String& text, uint16_t flags)
{
    CVESKCoreLock lock(*m_core);
    EEngineResult result = kResultWrongKind;
    // Only the text kind sends here; the flags are passed on unchanged.
    if (m_kind == kKindText) {
        const ZVNS::ParameterID id{m_kind, m_inputIndex, m_id, item};
        result = SendControl(CAppInternalControlMessage::CreateKind4Parameter(m_core, id, flags, text));
    }
    if (flags & kSendFlagUserGesture)
        AnnounceToLearning(item);
    return result;
}

// ---- information lookups ---------------------------------------------------------------------------------

CParameter* CParameter::Find(CParameter* first, uint32_t mode, uint32_t kind, uint16_t id)
{
    // FindInChain applies the mode to the parameters whose kind and id both match.
    return FindInChain(first, mode, [&](const CParameter& p) { return p.m_kind == kind && p.m_id == id; });
}

void CParameter::AnswerInfo(ParameterInfoAnswer& answer) const
{
    answer = ParameterInfoAnswer();
    // The identity's last field carries the item count here, not a single item.
    answer.identity = ZVNS::ParameterID{m_kind, m_inputIndex, m_id, m_itemCount};
    if (m_input)
        answer.section = m_input->GetSection();
    answer.name = m_name;
    answer.listId = m_indexList ? m_indexList->GetId() : 0;
    for (int i = 0; i < 3; ++i)
        answer.attributes[i] = m_attributes[i];
    if (m_kind == kKindValue) {
        for (int i = 0; i < 3; ++i)
            answer.texts[i] = m_texts[i];
        answer.valueAttributes[0] = m_valueAttributes[0];
        answer.valueAttributes[1] = m_valueAttributes[1];
    } else if (m_kind == kKindSelector && m_selectorList) {
        answer.selectorListId = m_selectorList->GetId();
        const uint16_t count = m_selectorList->GetItemCount();
        // The last index is count-1, and 0 for an empty list, which reads the same as a list of
        // one item.
        answer.selectorLastIndex = count ? uint16_t(count - 1) : 0;
    }
}

bool CParameter::AnswerValueEntry(uint32_t mode, uint32_t key, ParameterValueEntry& entry) const
{
    if (m_kind != kKindValue)
        return false;
    const ValueEntryNode* found = nullptr;
    const ValueEntryNode* previous = nullptr;
    // kFindFirst takes the head, which is the newest entry, and kFindLast the tail. The keyed
    // modes stop at the first entry with the key: exact returns it, next the one after, previous
    // the one before. A missing neighbour, an unknown mode or an empty list gives false.
    for (const ValueEntryNode* n = m_valueEntries.get(); n; previous = n, n = n->next.get()) {
        if (mode == kFindFirst) {
            found = n;
            break;
        }
        if (mode == kFindLast) {
            found = n;
            continue;
        }
        if (n->entry.key != key)
            continue;
        found = mode == kFindExact ? n : (mode == kFindNext ? n->next.get() : (mode == kFindPrevious ? previous : nullptr));
        break;
    }
    if (!found)
        return false;
    entry = found->entry;
    return true;
}

bool CParameter::AnswerIndexListTexts(CIndexList* list, uint16_t item, bool single, const IndexTextSink& sink)
{
    // Streams texts from the asked item to the end, or just one when single is set. With 5 items
    // starting at 3, texts 3 and 4 are sent, the last flagged on 4. A non-zero answer from the
    // sink stops early, but the result is still true.
    if (!list || item >= list->GetItemCount())
        return false;
    const uint32_t count = list->GetItemCount();
    for (uint32_t i = item; i < count; ++i) {
        ZVNS::UTF8String text;
        list->GetItemText(uint16_t(i), text);
        const bool last = single || i + 1 == count;
        if (sink(text, last) != 0 || last)
            break;
    }
    return true;
}

bool CParameter::AnswerSelectorTexts(CSelectorItemList* list, uint16_t item, bool single,
                                     const SelectorTextSink& sink)
{
    if (!list)
        return false;
    // The asked number is an item index, never looked up as a value: askers walk the list by
    // index, and a list whose values are small numbers (4, 8, ...) would otherwise answer an
    // index with another item that holds that value.
    const uint32_t count = list->GetItemCount();
    if (item >= count)
        return false;
    ZVNS::UTF8String text;
    uint16_t itemValue = 0;
    // Same streaming as for index lists, but each call to the sink also gets the item's value.
    for (uint32_t i = item; i < count; ++i) {
        list->GetItem(uint16_t(i), text, itemValue);
        const bool last = single || i + 1 == count;
        if (sink(itemValue, text, last) != 0 || last)
            break;
    }
    return true;
}
