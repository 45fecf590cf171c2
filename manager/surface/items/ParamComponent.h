#pragma once
// The surface item of one parameter of a remote input: its name, and an editor that fits the
// parameter (a bar for a value, a list for a selector, a text field or label for a text). A
// parameter the input's enumeration met twice shows what it is instead of an editor; a text
// parameter marked as a heading is drawn as a title between two lines.
//
// Thread safety: built, changed and destroyed on the GUI thread only.
#include <atomic>
#include <memory>

#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Output.h"
#include "manager/link/MessengerListener.h"
#include "manager/link/RemoteListCache.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/widgets/ModifierComponent.h"
#include "manager/widgets/SelectorComponent.h"
#include "manager/widgets/TextComponent.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/ValueTypes.h"

class DeviceComponent;

// One answer of a remote input's parameter enumeration, as the input item hands it to the
// parameter item it creates. The list references are held (one reference each).
struct ParameterResult {
    enum Form { kValue = 0, kSelector = 1, kText = 2 };
    // Attribute bits of a parameter.
    static constexpr uint16_t kCentred = 0x0100;
    static constexpr uint16_t kDisabled = 0x0200;
    static constexpr uint16_t kFineMode = 0x0400; // on a value; a heading on a text
    static constexpr uint16_t kAdministrative = 0x2000;
    static constexpr uint16_t kFromOrigin = 0x4000; // on a value or selector; read-only with kDisabled
    static constexpr uint16_t kReadOnlyMask = kDisabled | 0x4000;
    static constexpr uint16_t kCommitOnFocusLost = 0x8000;

    ParameterResult() = default;
    ParameterResult(const ParameterResult& other);
    ParameterResult& operator=(const ParameterResult&) = delete;
    ~ParameterResult();

    int form = kValue;
    bool alreadySeen = false;
    ZVNS::SectionID section;
    ZVNS::ParameterID id;
    juce::String name, textB, textC, textD;
    ZVG::CRefPtr<CRemoteListReference> indexList;
    ZVG::CRefPtr<CRemoteListReference> selectorList;
    uint16_t flags = 0;
    uint16_t typeCode = 0;
    uint16_t stepCount = 0; // a value's origin on its bar
    uint16_t lastIndex = 0; // the selector list's last index, or the value's further word

    bool IsReadOnly() const { return (flags & kReadOnlyMask) != 0; }
    bool IsHeading() const { return form == kText && (flags & kFineMode) != 0; }
    bool HasIndexes() const { return id.item > 0; }
};

// What a tab hands its parameter items: how values show, and where changes go. Without an
// output the editors show values but send nothing; without a cache lists keep their numbers.
struct ParamView {
    bool developer = false;
    bool sliderYEnabled = true;
    RemoteListCache* cache = nullptr;
    Output* output = nullptr; // a local output whose destination is the parameter's input
};

class ParamComponent : public BaseSurfaceComponent,
                       public MessengerListener,
                       public ZVNS::IOutput_NotificationHandler,
                       public ModifierComponentListener,
                       public SelectorComponentListener,
                       public TextComponent::Listener,
                       public juce::ComboBox::Listener,
                       public RemoteListCacheNotification {
public:
    static constexpr int kWidth = 500;
    static constexpr int kControllerTargetWidth = 300;
    // Items of a search for a controller's target offer no editor.
    static constexpr int kControllerTargetSubKind = 7;
    static constexpr int kEditorHeight = 22;
    static constexpr const char* kReadOnlyMark = " (Read-only!)";
    static constexpr const char* kAllIndexText = "All Index";
    // Bits of the flags byte that comes with a value the parameter reports.
    static constexpr uint8_t kFeedbackHide = 0x02;
    static constexpr uint8_t kFeedbackDisable = 0x04;
    static constexpr uint8_t kFeedbackEnable = 0x08;
    static constexpr uint16_t kFeedbackFromOrigin = 0x0800;
    // A text goes in one frame: the editor takes no more UTF-8 bytes than this.
    static constexpr int kMaxTextBytes = 1000;

    // To the item itself, on the GUI thread.
    struct ParamMessage : public MessengerBaseMessage {
        enum Kind { kSelectorTexts = 0, kIndexList = 1, kModifierValue = 2, kSelectorValue = 3, kTextValue = 4 };
        explicit ParamMessage(int kind) : MessengerBaseMessage(kind) {}
        int value = 0;
        juce::String text;
        uint8_t flags = 0;
        uint16_t extra = 0;
    };

    ParamComponent(const ParameterResult& result, DeviceComponent* device, int subKind, const ParamView& view,
                   MessengerListener* messenger);
    ~ParamComponent() override;

    const ParameterResult& GetResult() const { return result; }
    const ZVNS::ParameterID& GetParamKey() const { return result.id; }
    bool OffersEditing() const { return !editingNotOffered; }
    DeviceComponent* GetDeviceItem() const;

    ModifierComponent* GetModifier() const { return modifier.get(); }
    SelectorComponent* GetSelector() const { return selector.get(); }
    TextComponent* GetTextEditor() const { return textEditor.get(); }
    juce::Label* GetLabel() const { return label.get(); }
    juce::ComboBox* GetIndexBox() const { return indexBox.get(); }
    // The index the editors address: the index box's selection, 0 without one.
    uint16_t GetSelectedIndex() const;
    // The one editor the item shows, or null.
    juce::Component* GetEditor() const;

    // "Device/Input|Parameter": the names of the item's ancestors up to (not including) the
    // top-level device of a search or a network link, the parameter's own name cut before " [".
    static juce::String GetItemPathText(const BaseSurfaceComponent& item);
    // The text shown for a parameter met twice.
    static juce::String DuplicateText(const ParameterResult& result);

    void OnSubContentResized(int width, int height) override;
    void OnSelectedHook() override;
    void OnDeselectedHook() override;
    void HandleMessage(MessengerBaseMessage& message) override;

    // User changes, sent to the parameter through the view's output.
    void ModifierValueChanged(ModifierComponent* source, int rawValue) override;
    void SelectorItemChosen(SelectorComponent* source, int identifier) override;
    void TextCommitted(TextComponent* source, const juce::String& text) override;
    void comboBoxChanged(juce::ComboBox* box) override;

    // Values the parameter reports (engine threads, core lock held): posted to the item.
    void OnActiveChanged(Output*, bool) override {}
    void OnTransferAcknowledged(Output*) override {}
    void OnDestinationChanged(Output*, const ZVNS::Endpoint&, uint32_t) override {}
    void OnDestinationParametersChanged(Output*, const ZVNS::Endpoint&) override {}
    void OnIndexListChanged(Output*, CVESKObject*) override {}
    void OnSelectorListChanged(Output*, CVESKObject*, uint16_t) override {}
    void OnParameterValue(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                          const ZVNS::Value& value, const ZVNS::UTF8String& text, uint16_t extra) override;
    void OnParameterSelectorValue(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                                  uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t b) override;
    void OnParameterKind4Value(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                               const ZVNS::UTF8String& text, uint16_t value) override;

    // The cache's lists (engine threads): posted to the item.
    void OnSelectorTextsComplete(CRemoteListReference* list) override;
    void OnIndexListComplete(CRemoteListReference* list) override;
    // Asks the cache again, after the parameter's device said its list changed.
    void RequestIndexList();
    void RequestSelectorTexts();

private:
    static constexpr uint16_t kAnyIndex = 0xFFFF;
    bool Accepts(const ZVNS::ParameterID& parameter);
    void FillIndexBox();
    void Send(BaseAppMessage* message);
    void ApplyFlags(juce::Component& editor, uint8_t flags);
    RemoteDevice* GetRemoteDevice() const;

    const ParameterResult result;
    const ParamView view;
    // Engine threads read it while deciding whether a value is for the index shown.
    std::atomic<int> selectedIndex{0};
    std::unique_ptr<juce::ComboBox> indexBox;
    juce::WeakReference<juce::Component> deviceItem;
    bool editingNotOffered = false;
    std::unique_ptr<ModifierComponent> modifier;
    std::unique_ptr<SelectorComponent> selector;
    std::unique_ptr<TextComponent> textEditor;
    std::unique_ptr<juce::TextEditor::InputFilter> textLimit;
    std::unique_ptr<juce::Label> label;
};
