// What the parameters tell other devices: their information, value entries and list texts for
// device-information requests, and list changes announced to the inputs' sources.
#include "engine/messages/AppMessage.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"
#include "engine/local/TaskProcessSMGetDeviceInfo.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"

// Looks the parameter up among this input's parameters with the query's mode, using kind and
// number from the task's ParameterID, and completes the task in the form that the found
// parameter's kind takes. False, with the task left uncompleted, when input or task is null or the
// lookup finds nothing.
bool CLocalServiceSection::AnswerParameterInfo(Input* input, CTaskProcessSMGetDeviceInfo* task, uint32_t mode)
{
    if (!input || !task)
        return false;
    const ZVNS::ParameterID& asked = task->GetParameterID();
    CParameter* parameter = CParameter::Find(input->GetParameters(), mode, asked.kind, asked.number);
    if (!parameter)
        return false;
    ParameterInfoAnswer a;
    parameter->AnswerInfo(a);
    // Kind 1 gets the texts and value attributes, kind 2 the selector list and its last index, and
    // any other kind the text form. The completion takes its fields in its own order: texts[0]
    // follows the name, valueAttributes[1] comes before texts[1] and texts[2], and
    // valueAttributes[0] comes after them.
    switch (parameter->GetParameterKind()) {
    case CParameter::kKindValue:
        task->CompleteValueParameterInfo(a.identity, a.name, a.texts[0], a.section, a.listId, a.valueAttributes[1],
                                         a.texts[1], a.texts[2], a.valueAttributes[0], a.attributes[0],
                                         a.attributes[1], a.attributes[2]);
        break;
    case CParameter::kKindSelector:
        task->CompleteSelectorParameterInfo(a.identity, a.name, a.section, a.listId, a.selectorLastIndex,
                                            a.selectorListId, a.attributes[0], a.attributes[1], a.attributes[2]);
        break;
    default:
        task->CompleteTextParameterInfo(a.identity, a.name, a.section, a.listId, a.attributes[0], a.attributes[1],
                                        a.attributes[2]);
        break;
    }
    return true;
}

bool CLocalServiceSection::AnswerParameterValueEntry(CLocalDevice* device, CTaskProcessSMGetDeviceInfo* task,
                                                     uint16_t key, uint32_t mode)
{
    if (!device || !task)
        return false;
    const ZVNS::ParameterID& asked = task->GetParameterID();
    // An input index with the pipe bit set names a pipe, which has no parameters, so the answer is
    // false. The parameter itself is always found exactly by kind and number; mode and key only
    // pick the entry inside it.
    Input* input = (asked.inputIndex & kPortIndexPipeBit) ? nullptr : device->GetInputs().Get(asked.inputIndex);
    CParameter* parameter =
        input ? CParameter::Find(input->GetParameters(), CParameter::kFindExact, asked.kind, asked.number) : nullptr;
    ParameterValueEntry entry;
    // This one false covers a missing input, a missing parameter and an entry that
    // AnswerValueEntry cannot give.
    if (!parameter || !parameter->AnswerValueEntry(mode, key, entry))
        return false;
    task->CompleteValueEntry(entry.values[0], entry.values[1], entry.values[2]);
    return true;
}

bool CLocalServiceSection::AnswerSelectorTexts(CTaskProcessSMGetDeviceInfo* task)
{
    if (!task)
        return false;
    // The single-text request gets its one item only; any other request walks on from that item
    // until the list ends or the task reports its reply full.
    const bool single = task->GetRequest() == CTaskProcessSMGetDeviceInfo::kRequestSelectorText;
    return CParameter::AnswerSelectorTexts(
        m_core.FindSelectorItemList(task->GetListId()), task->GetItem(), single,
        [&](uint16_t value, const ZVNS::UTF8String& text, bool last) { return task->CompleteSelectorText(value, text, last); });
}

bool CLocalServiceSection::AnswerIndexListTexts(CTaskProcessSMGetDeviceInfo* task)
{
    if (!task)
        return false;
    const bool single = task->GetRequest() == CTaskProcessSMGetDeviceInfo::kRequestIndexListText;
    return CParameter::AnswerIndexListTexts(
        m_core.FindIndexList(task->GetListId()), task->GetItem(), single,
        [&](const ZVNS::UTF8String& text, bool last) { return task->CompleteIndexListText(text, last); });
}

// ---- list changes ------------------------------------------------------------------------------------------

void CLocalPortSection::NotifyInputsListChanged(CLocalDevice* device, CSelectorItemList* list, uint16_t item)
{
    if (!device || !list)
        return;
    // For each held input, the first selector parameter on this list sends the notice, and the
    // return ends that input's walk. An input with several such parameters therefore still sends
    // one notice, and it carries the changed item.
    ForEachHeldPort(device->GetInputs(), [&](Input* input) {
        for (CParameter* p = input->GetParameters(); p; p = p->GetNext()) {
            if (p->GetParameterKind() != CParameter::kKindSelector || p->GetSelectorList() != list)
                continue;
            // A list-change notice is best effort.
            (void)input->SendParameterControl(
                CAppInternalControlMessage::CreateSelectorListChanged(&m_core, list->GetId(), item));
            return;
        }
    });
}

void CLocalPortSection::NotifyInputsIndexListChanged(CLocalDevice* device, CIndexList* list)
{
    if (!device || !list)
        return;
    ForEachHeldPort(device->GetInputs(), [&](Input* input) {
        for (CParameter* p = input->GetParameters(); p; p = p->GetNext()) {
            // Any parameter kind can hold an index list, so there is no kind test here. Again each
            // input sends one notice, and it names only the list.
            if (p->GetIndexList() != list)
                continue;
            // A list-change notice is best effort.
            (void)input->SendParameterControl(
                CAppInternalControlMessage::CreateIndexListChanged(&m_core, list->GetId()));
            return;
        }
    });
}
