#pragma once
// The surface item of one parameter of a remote input: its name, and an editor that fits the
// parameter (a bar for a value, a list for a selector, a text field or label for a text). A
// parameter the input's enumeration met twice shows what it is instead of an editor; a text
// parameter marked as a heading is drawn as a title between two lines.
//
// Thread safety: built, changed and destroyed on the GUI thread only.
#include <memory>

#include "manager/link/MessengerListener.h"
#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/widgets/ModifierComponent.h"
#include "manager/widgets/SelectorComponent.h"
#include "manager/widgets/TextComponent.h"
#include "protocol/wire/ValueTypes.h"

class CRemoteListReference;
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
    CRemoteListReference* indexList = nullptr;
    CRemoteListReference* selectorList = nullptr;
    uint16_t flags = 0;
    uint16_t typeCode = 0;
    uint16_t stepCount = 0; // a value's origin on its bar
    uint16_t lastIndex = 0; // the selector list's last index, or the value's further word

    bool IsReadOnly() const { return (flags & kReadOnlyMask) != 0; }
    bool IsHeading() const { return form == kText && (flags & kFineMode) != 0; }
    bool HasIndexes() const { return id.item > 0; }
};

class ParamComponent : public BaseSurfaceComponent {
public:
    static constexpr int kWidth = 500;
    static constexpr int kControllerTargetWidth = 300;
    // Items of a search for a controller's target offer no editor.
    static constexpr int kControllerTargetSubKind = 7;
    static constexpr int kEditorHeight = 22;
    static constexpr const char* kReadOnlyMark = " (Read-only!)";

    ParamComponent(const ParameterResult& result, DeviceComponent* device, int subKind, bool developer,
                   bool sliderYEnabled, MessengerListener* messenger);
    ~ParamComponent() override;

    const ParameterResult& GetResult() const { return result; }
    const ZVNS::ParameterID& GetParamKey() const { return result.id; }
    bool OffersEditing() const { return !editingNotOffered; }
    DeviceComponent* GetDeviceItem() const;

    ModifierComponent* GetModifier() const { return modifier.get(); }
    SelectorComponent* GetSelector() const { return selector.get(); }
    TextComponent* GetTextEditor() const { return textEditor.get(); }
    juce::Label* GetLabel() const { return label.get(); }
    // The one editor the item shows, or null.
    juce::Component* GetEditor() const;

    // "Device/Input|Parameter": the names of the item's ancestors up to (not including) the
    // top-level device of a search or a network link, the parameter's own name cut before " [".
    static juce::String GetItemPathText(const BaseSurfaceComponent& item);
    // The text shown for a parameter met twice.
    static juce::String DuplicateText(const ParameterResult& result);

    void OnSubContentResized(int width, int height) override;
    void OnSelectedHook() override;

private:
    const ParameterResult result;
    juce::WeakReference<juce::Component> deviceItem;
    bool editingNotOffered = false;
    std::unique_ptr<ModifierComponent> modifier;
    std::unique_ptr<SelectorComponent> selector;
    std::unique_ptr<TextComponent> textEditor;
    std::unique_ptr<juce::Label> label;
};
