/*
 * Shows one parameter of a remote device as a surface item, with an editor picked by the
 * parameter's form: a modifier, a selector, a text editor or a read-only label, or none for
 * headings and controller targets. Edits become app messages sent at once through the view's
 * output under the core lock. Value notifications from the output and list completions from the
 * view's cache are filtered, copied into ParamMessages and posted, and HandleMessage applies them
 * to the widgets later. An index box picks which index of an indexed parameter is shown and
 * written, or all of them.
 */
#include "manager/surface/items/ParamComponent.h"

#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/messages/AppMessage.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/EngineFunctions.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemArtwork.h"
#include "manager/surface/items/ItemMessages.h"
#include "protocol/runtime/RefPtr.h"

namespace {
using ItemArtwork::kListedSelectorType;
using ItemArtwork::kTypeCodeMask;
constexpr float kEditorLeftShare = 0.4f;
constexpr int kEditorGap = 4;
constexpr int kIndexBoxLeft = 40;
constexpr int kIndexBoxBottom = 24;
constexpr int kIndexBoxHeight = 20;
constexpr uint32_t kAbsolute = 0;
// GetItemPathText stops climbing at a parent with this sub-kind.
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

// Keeps the editor's text within a byte count: typed or pasted text is cut at a character
// boundary where it would pass it.
class Utf8ByteLimit : public juce::TextEditor::InputFilter {
public:
    explicit Utf8ByteLimit(int bytes) : maxBytes(bytes) {}
    // Room is the limit minus the bytes that remain once the selection is replaced. With a limit
    // of 10, eight bytes kept and "é!" pasted, é takes the last 2 bytes and ! is dropped, giving
    // "é".
    juce::String filterNewText(juce::TextEditor& editor, const juce::String& newInput) override
    {
        const juce::Range<int> selected = editor.getHighlightedRegion();
        const juce::String kept = editor.getText().replaceSection(selected.getStart(), selected.getLength(), {});
        int room = maxBytes - int(kept.getNumBytesAsUTF8());
        juce::String accepted;
        for (auto p = newInput.getCharPointer(); !p.isEmpty(); ++p) {
            const int bytes = int(juce::CharPointer_UTF8::getBytesRequiredFor(*p));
            if (bytes > room)
                break;
            room -= bytes;
            accepted += *p;
        }
        return accepted;
    }

private:
    const int maxBytes;
};

// In developer view the id number is appended as four hex digits, e.g. 0x2A gives " [0x002a]";
// GetItemPathText strips this suffix again. The read-only mark goes only on a fresh, non-heading
// controller target with a read-only flag.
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

ParameterResult::ParameterResult(const ParameterResult&) = default;
ParameterResult::~ParameterResult() = default;

// The base gets the narrower width for a controller target, and a single space as its second text
// only when the item will get an index box, under the same conditions as below.
ParamComponent::ParamComponent(const ParameterResult& r, DeviceComponent* device, int subKind, const ParamView& v,
                               MessengerListener* messenger)
    : BaseSurfaceComponent(false, false, SurfaceItemType::kParameter, subKind,
                           subKind == kControllerTargetSubKind ? kControllerTargetWidth : kWidth, true,
                           Title(r, subKind, v.developer), r.HasIndexes() && !r.alreadySeen && !r.IsHeading() &&
                                                                   subKind != kControllerTargetSubKind
                                                               ? " "
                                                               : "",
                           {}, false, messenger),
      result(r), view(v), deviceItem(device)
{
    const bool developer = view.developer;
    const bool sliderYEnabled = view.sliderYEnabled;
    setComponentID("param|" + juce::String(result.id.kind) + "|" + juce::String(result.id.number));
    const bool controllerTarget = subKind == kControllerTargetSubKind;
    // A heading is drawn as a title, without a picture.
    if (!result.IsHeading())
        SetIcon(ItemArtwork::GetParameterIcon(result.typeCode));
    // A parameter already shown elsewhere gets only a label naming it, and headings get no editor;
    // both set editingNotOffered, so selecting them posts nothing.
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
            // The step count is clamped to 0..kRawMax before it reaches the modifier.
            modifier = std::make_unique<ModifierComponent>(
                result.textB, result.textC, juce::jlimit(0, ModifierMath::kRawMax, int(result.stepCount)),
                (result.flags & ParameterResult::kDisabled) != 0, fromOrigin,
                sliderYEnabled && (result.flags & ParameterResult::kFineMode) != 0);
            if (result.flags & ParameterResult::kDisabled)
                modifier->DisableEditing();
            break;
        case ParameterResult::kSelector:
            // The selector lists its values when the masked type code is 0x009, the same code that
            // picks the listed-selector picture.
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
                // The filter is passed without ownership, so the item keeps it alive in textLimit.
                textLimit = std::make_unique<Utf8ByteLimit>(kMaxTextBytes);
                textEditor->setInputFilter(textLimit.get(), false);
            }
            break;
        }
    }
    if (modifier)
        modifier->AddListener(this);
    if (selector) {
        selector->AddListener(this);
        // The texts arrive later: the cache reports completion through OnSelectorTextsComplete,
        // which posts the refill.
        RequestSelectorTexts();
    }
    if (textEditor)
        textEditor->AddListener(this);
    // Only editable parameters get an index box and register with the output, so duplicates,
    // headings and controller targets never receive values.
    if (!result.alreadySeen && !result.IsHeading() && !controllerTarget) {
        if (result.HasIndexes()) {
            indexBox = std::make_unique<juce::ComboBox>("index");
            FillIndexBox();
            indexBox->addListener(this);
            AddToSubContent(indexBox.get());
            RequestIndexList();
        }
        if (view.output)
            view.output->AddNotificationHandler(this);
    }
    if (juce::Component* editor = GetEditor()) {
        AddToSubContent(editor);
        // The content area was laid out by the base, before the editor existed.
        OnSubContentResized(GetSubContent().getWidth(), GetSubContent().getHeight());
    }
}

// Every registration made in the constructor or by a cache request is undone first, and queued
// messages are voided last, once no source can post a new one.
ParamComponent::~ParamComponent()
{
    if (view.output)
        view.output->RemoveNotificationHandler(this);
    if (view.cache)
        view.cache->RemoveListener(this);
    if (modifier)
        modifier->RemoveListener(this);
    if (selector)
        selector->RemoveListener(this);
    if (textEditor)
        textEditor->RemoveListener(this);
    if (indexBox)
        indexBox->removeListener(this);
    VoidQueuedMessages();
}

RemoteDevice* ParamComponent::GetRemoteDevice() const
{
    DeviceComponent* d = GetDeviceItem();
    return d ? d->GetRemoteDevice() : nullptr;
}

// Asks only when the cache, the device, the list reference and indexes are all present; otherwise
// the box keeps its "Index n" entries.
void ParamComponent::RequestIndexList()
{
    RemoteDevice* device = GetRemoteDevice();
    if (view.cache && device && result.indexList && result.HasIndexes())
        view.cache->RequestIndexList(device->GetCore(), device, result.indexList.Get(), result.id.item, this);
}

void ParamComponent::RequestSelectorTexts()
{
    RemoteDevice* device = GetRemoteDevice();
    if (view.cache && device && result.selectorList)
        view.cache->RequestSelectorTexts(device->GetCore(), device, result.selectorList.Get(), result.lastIndex, this);
}

// Item ids are 1..n for the indexes, n+1 for the all entry and n+2 for the marker, where n is
// result.id.item; with n = 3 the box holds Index 1 to 3 and all at id 4. Each refill resets the
// choice to index 1.
void ParamComponent::FillIndexBox()
{
    indexBox->clear(juce::dontSendNotification);
    // Past the cache's limit the list ends with its marker, which cannot be chosen.
    const int listed = juce::jmin(int(result.id.item), int(RemoteListCache::kMaxItemIndex));
    for (int i = 1; i <= listed; ++i) {
        juce::String text;
        if (view.cache && result.indexList)
            text = juce::String::fromUTF8(view.cache->GetIndexListItem(result.indexList.Get(), uint16_t(i)).c_str());
        indexBox->addItem(text.isEmpty() ? "Index " + juce::String(i) : text, i);
    }
    if (listed < int(result.id.item)) {
        const int markerId = int(result.id.item) + 2;
        indexBox->addItem(RemoteListCache::kTooManyItemsText, markerId);
        indexBox->setItemEnabled(markerId, false);
    }
    indexBox->addItem(kAllIndexText, int(result.id.item) + 1);
    indexBox->setSelectedItemIndex(0, juce::dontSendNotification);
    selectedIndex = 1;
}

uint16_t ParamComponent::GetSelectedIndex() const
{
    // Minus one stands for the all entry and becomes kAnyIndex in sent messages.
    const int i = selectedIndex;
    return i < 0 ? kAnyIndex : uint16_t(i);
}

void ParamComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box != indexBox.get())
        return;
    const int id = indexBox->getSelectedId();
    if (id > int(result.id.item) + 1)
        return; // the marker of a list too long to show
    // With n = 3, id 4 selects all (-1) and ids 1 to 3 select that index.
    selectedIndex = id > int(result.id.item) ? -1 : id;
    // The refresh goes under the core lock so the values for the newly chosen index come back
    // through the notification handlers.
    if (view.output) {
        CVESKCoreLock lock(*view.output->GetCore());
        // Best effort: the values come with the next refresh.
        (void)view.output->SendParameterRefreshRequest();
    }
}

void ParamComponent::Send(BaseAppMessage* message)
{
    // Adopt takes over the reference the creator returned, so the message is released when held
    // leaves scope; a null message sends nothing. Callers hold the core lock and have checked
    // view.output.
    const auto held = ZVG::CRefPtr<BaseAppMessage>::Adopt(message);
    if (!held)
        return;
    // One change per gesture: it goes at once, nothing else would flush it.
    // Best effort: nothing here to report a failure to.
    (void)view.output->SendAppMessage(message, true);
}

void ParamComponent::ModifierValueChanged(ModifierComponent*, int rawValue)
{
    if (!view.output)
        return;
    CVESKCore* core = view.output->GetCore();
    CVESKCoreLock lock(*core);
    ZVNS::Value v;
    v.word0 = uint16_t(juce::jlimit(0, ModifierMath::kRawMax, rawValue));
    Send(core->CreateModifierMessage(result.id.number, GetSelectedIndex(), v, kAbsolute));
}

void ParamComponent::SelectorItemChosen(SelectorComponent*, int identifier)
{
    // Items the list could not name (a missing text, the end of a list too long) carry no value.
    if (!view.output || identifier < 0)
        return;
    CVESKCore* core = view.output->GetCore();
    CVESKCoreLock lock(*core);
    Send(core->CreateSelectorMessage(result.id.number, GetSelectedIndex(), uint16_t(identifier), kAbsolute));
}

void ParamComponent::TextCommitted(TextComponent*, const juce::String& text)
{
    if (!view.output)
        return;
    CVESKCore* core = view.output->GetCore();
    CVESKCoreLock lock(*core);
    Send(CreateNamedAppMessage(*core, result.id.number, GetSelectedIndex(), text.toStdString()));
}

// Matches kind and number; with no index box, or the all entry chosen, any item index passes, else
// only the chosen one: with index 2 chosen, a value for item 3 is dropped. Duplicates never
// accept.
bool ParamComponent::Accepts(const ZVNS::ParameterID& parameter)
{
    if (result.alreadySeen || parameter.kind != result.id.kind || parameter.number != result.id.number)
        return false;
    const int shown = selectedIndex;
    return !indexBox || shown < 0 || parameter.item == shown;
}

// The notification is copied into a message and posted rather than applied here; the low byte of
// extra becomes the feedback flags and the whole of it is kept for the from-origin bit.
void ParamComponent::OnParameterValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& parameter,
                                      const ZVNS::Value& value, const ZVNS::UTF8String& text, uint16_t extra)
{
    if (!Accepts(parameter))
        return;
    auto* m = new ParamMessage(ParamMessage::kModifierValue);
    m->value = value.word0;
    m->text = juce::String::fromUTF8(text.GetData(), int(text.GetLength()));
    m->flags = uint8_t(extra);
    m->extra = extra;
    PostMessage(m);
}

void ParamComponent::OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& parameter,
                                              uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t)
{
    if (!Accepts(parameter))
        return;
    auto* m = new ParamMessage(ParamMessage::kSelectorValue);
    m->value = value;
    m->text = juce::String::fromUTF8(text.GetData(), int(text.GetLength()));
    m->flags = uint8_t(a);
    PostMessage(m);
}

void ParamComponent::OnParameterKind4Value(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& parameter,
                                           const ZVNS::UTF8String& text, uint16_t value)
{
    if (!Accepts(parameter))
        return;
    auto* m = new ParamMessage(ParamMessage::kTextValue);
    m->text = juce::String::fromUTF8(text.GetData(), int(text.GetLength()));
    m->flags = uint8_t(value);
    PostMessage(m);
}

void ParamComponent::OnSelectorTextsComplete(CRemoteListReference* list)
{
    if (list == result.selectorList)
        PostMessage(new ParamMessage(ParamMessage::kSelectorTexts));
}

void ParamComponent::OnIndexListComplete(CRemoteListReference* list)
{
    if (list == result.indexList)
        PostMessage(new ParamMessage(ParamMessage::kIndexList));
}

void ParamComponent::ApplyFlags(juce::Component& editor, uint8_t flags)
{
    if (flags & kFeedbackEnable)
        editor.setEnabled(true);
    if (flags & kFeedbackDisable)
        editor.setEnabled(false);
}

// List messages refill and return at once; only the three value messages reach the end, where the
// kFeedbackHide bit of their flags shows or hides the whole item.
void ParamComponent::HandleMessage(MessengerBaseMessage& message)
{
    auto* m = dynamic_cast<ParamMessage*>(&message);
    if (!m)
        return;
    switch (m->type) {
    case ParamMessage::kSelectorTexts:
        if (selector && view.cache) {
            // A list that changed may have shrunk: none of the old items stays.
            selector->Clear();
            const uint16_t count = view.cache->GetSelectorItemCount(result.selectorList.Get());
            for (uint16_t i = 0; i < count; ++i) {
                const RemoteListCache::SelectorItem item = view.cache->GetSelectorItem(result.selectorList.Get(), i);
                selector->SetItemAt(i, item.value, juce::String::fromUTF8(item.text.c_str()));
                // The cache's too-many-items text ends the list, so nothing past that marker is
                // shown.
                if (item.text == RemoteListCache::kTooManyItemsText)
                    break;
            }
            repaint();
        }
        return;
    case ParamMessage::kIndexList:
        if (indexBox)
            FillIndexBox();
        return;
    case ParamMessage::kModifierValue:
        if (modifier) {
            // The from-origin bit is read from the full extra word, the enable and disable bits
            // from its low byte.
            modifier->SetValue(m->text, m->value, (m->extra & kFeedbackFromOrigin) != 0);
            if (m->flags & kFeedbackEnable)
                modifier->EnableEditing();
            if (m->flags & kFeedbackDisable)
                modifier->DisableEditing();
        }
        break;
    case ParamMessage::kSelectorValue:
        if (selector) {
            selector->SelectItem(m->text, m->value);
            if (m->flags & kFeedbackEnable)
                selector->Enable();
            if (m->flags & kFeedbackDisable)
                selector->Disable();
        }
        break;
    case ParamMessage::kTextValue:
        if (textEditor) {
            textEditor->SetText(m->text);
            ApplyFlags(*textEditor, m->flags);
        } else if (label) {
            label->setText(m->text, juce::dontSendNotification);
        }
        break;
    default:
        return;
    }
    setVisible((m->flags & kFeedbackHide) == 0);
}

// At most one of the editors exists; the label stands in for duplicates and read-only text, and
// headings and controller targets get null.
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
    // Null when the held item is absent or is not a DeviceComponent, and then no cache request is
    // made.
    return dynamic_cast<DeviceComponent*>(deviceItem.get());
}

juce::String ParamComponent::DuplicateText(const ParameterResult& r)
{
    return "Duplicate parameter: Type(" + FormName(r.form) + ") ParamID: " +
           FormatHex16Quad(r.id);
}

juce::String ParamComponent::GetItemPathText(const BaseSurfaceComponent& item)
{
    // Names are joined with "/" and the own name follows "|": "Gain [0x0010]" under Mixer under
    // "Channel 1" gives "Channel 1/Mixer|Gain". Only the own name loses its developer suffix. The
    // climb stops at a non-surface parent, a search top-level item or a network link.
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
    // With w = 200 the editor starts at x = 84 and is 112 wide, vertically centred; the index box
    // runs from 40 to 80, 24 above the bottom.
    const int x = int(kEditorLeftShare * float(w)) + kEditorGap;
    if (juce::Component* editor = GetEditor())
        editor->setBounds(x, (h - kEditorHeight) / 2, juce::jmax(0, w - x - kEditorGap), kEditorHeight);
    if (indexBox)
        indexBox->setBounds(kIndexBoxLeft, h - kIndexBoxBottom, juce::jmax(0, x - kIndexBoxLeft - kEditorGap),
                            kIndexBoxHeight);
}

void ParamComponent::OnSelectedHook()
{
    // Items without editing, such as duplicates, headings and read-only ones, are never offered to
    // the tab for assignment.
    if (editingNotOffered)
        return;
    if (MessengerListener* m = GetMessenger())
        m->PostMessage(new BaseMessage(ItemMessage::kAssignParameter, this));
}

// Deselecting voids the item's queued messages, as the destructor does.
void ParamComponent::OnDeselectedHook() { VoidQueuedMessages(); }
