#include "manager/surface/items/ParamComponent.h"

#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemMessages.h"

namespace {
// A selector whose type code is this one always lists its items.
constexpr uint16_t kListedSelectorType = 9;
constexpr uint16_t kTypeCodeMask = 0x0FFF;
constexpr float kEditorLeftShare = 0.4f;
constexpr int kEditorGap = 4;
constexpr int kSearchTopLevelSubKind = 2;

juce::String FormName(int form)
{
    switch (form) {
    case ParameterResult::kValue:
        return "Modifier";
    case ParameterResult::kSelector:
        return "Selector";
    case ParameterResult::kText:
        return "Text";
    default:
        return "?";
    }
}

juce::String Title(const ParameterResult& r, int subKind, bool developer)
{
    juce::String title = r.name;
    if (developer)
        title << " [0x" << juce::String::toHexString(int(r.id.number)).paddedLeft('0', 4) << "]";
    if (subKind == ParamComponent::kControllerTargetSubKind && !r.alreadySeen && !r.IsHeading() &&
        (r.flags & ParameterResult::kReadOnlyMask))
        title << ParamComponent::kReadOnlyMark;
    return title;
}
} // namespace

ParameterResult::ParameterResult(const ParameterResult& o)
    : form(o.form), alreadySeen(o.alreadySeen), section(o.section), id(o.id), name(o.name), textB(o.textB),
      textC(o.textC), textD(o.textD), indexList(o.indexList), selectorList(o.selectorList), flags(o.flags),
      typeCode(o.typeCode), stepCount(o.stepCount), lastIndex(o.lastIndex)
{
    if (indexList)
        indexList->AddRef();
    if (selectorList)
        selectorList->AddRef();
}

ParameterResult::~ParameterResult()
{
    ZVG::CTrashCanItem::Release(indexList);
    ZVG::CTrashCanItem::Release(selectorList);
}

ParamComponent::ParamComponent(const ParameterResult& r, DeviceComponent* device, int subKind, bool developer,
                               bool sliderYEnabled, MessengerListener* messenger)
    : BaseSurfaceComponent(false, false, SurfaceItemType::kParameter, subKind,
                           subKind == kControllerTargetSubKind ? kControllerTargetWidth : kWidth, true,
                           Title(r, subKind, developer), r.HasIndexes() ? " " : "", {}, false, messenger),
      result(r), deviceItem(device)
{
    setComponentID("param|" + juce::String(result.id.kind) + "|" + juce::String(result.id.number));
    const bool controllerTarget = subKind == kControllerTargetSubKind;
    if (result.alreadySeen) {
        editingNotOffered = true;
        label = std::make_unique<juce::Label>("duplicate", DuplicateText(result));
    } else if (result.IsHeading()) {
        editingNotOffered = true;
        SetTitleStyle(true);
    } else if (controllerTarget) {
        // Only chosen as a target here, never edited.
    } else {
        editingNotOffered = result.IsReadOnly();
        const bool fromOrigin = (result.flags & ParameterResult::kFromOrigin) != 0;
        switch (result.form) {
        case ParameterResult::kValue:
            modifier = std::make_unique<ModifierComponent>(
                result.textB, result.textC, juce::jlimit(0, ModifierMath::kRawMax, int(result.stepCount)),
                (result.flags & ParameterResult::kDisabled) != 0, fromOrigin,
                sliderYEnabled && (result.flags & ParameterResult::kFineMode) != 0);
            if (result.flags & ParameterResult::kDisabled)
                modifier->DisableEditing();
            break;
        case ParameterResult::kSelector:
            selector = std::make_unique<SelectorComponent>(fromOrigin,
                                                           (result.typeCode & kTypeCodeMask) == kListedSelectorType);
            selector->SetShowIdentifiers(developer);
            break;
        default:
            if (result.IsReadOnly()) {
                label = std::make_unique<juce::Label>("text", result.textB);
                label->setJustificationType((result.flags & ParameterResult::kCentred)
                                                ? juce::Justification::centred
                                                : juce::Justification::centredLeft);
            } else {
                textEditor = std::make_unique<TextComponent>(
                    false, false, (result.flags & ParameterResult::kCommitOnFocusLost) != 0);
            }
            break;
        }
    }
    if (juce::Component* editor = GetEditor()) {
        AddToSubContent(editor);
        // The content area was laid out by the base, before the editor existed.
        OnSubContentResized(GetSubContent().getWidth(), GetSubContent().getHeight());
    }
}

ParamComponent::~ParamComponent() = default;

juce::Component* ParamComponent::GetEditor() const
{
    if (modifier)
        return modifier.get();
    if (selector)
        return selector.get();
    if (textEditor)
        return textEditor.get();
    return label.get();
}

DeviceComponent* ParamComponent::GetDeviceItem() const
{
    return dynamic_cast<DeviceComponent*>(deviceItem.get());
}

juce::String ParamComponent::DuplicateText(const ParameterResult& r)
{
    return "Duplicate parameter: Type(" + FormName(r.form) + ") ParamID: " +
           FormatHex16Quad(r.id);
}

juce::String ParamComponent::GetItemPathText(const BaseSurfaceComponent& item)
{
    juce::String own = item.GetItemName();
    const int cut = own.indexOf(" [");
    if (cut >= 0)
        own = own.substring(0, cut);
    juce::String path = "|" + own;
    bool first = true;
    for (SurfaceItem* p = item.GetParentItem(); p; p = p->GetParentItem()) {
        auto* b = dynamic_cast<BaseSurfaceComponent*>(p);
        if (!b || b->GetSubKind() == kSearchTopLevelSubKind || b->GetType() == SurfaceItemType::kNetworkLink)
            break;
        path = b->GetItemName() + (first ? "" : "/") + path;
        first = false;
    }
    return path;
}

void ParamComponent::OnSubContentResized(int w, int h)
{
    const int x = int(kEditorLeftShare * float(w)) + kEditorGap;
    if (juce::Component* editor = GetEditor())
        editor->setBounds(x, (h - kEditorHeight) / 2, juce::jmax(0, w - x - kEditorGap), kEditorHeight);
}

void ParamComponent::OnSelectedHook()
{
    if (editingNotOffered)
        return;
    if (MessengerListener* m = GetMessenger())
        m->PostMessage(new BaseMessage(ItemMessage::kAssignParameter, this));
}
