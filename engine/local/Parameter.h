#pragma once
// Parameters: named, addressable values of an input that remote controllers set and whose current
// value the device reports back. Three kinds: value parameters (modifier messages), selector
// parameters (selector messages, values named by a selector-item list) and text parameters (text
// messages). A parameter bound to an index list is an array of that many items.
//
// The input creates its parameters (Input::Create...Parameter, defined in Parameter.cpp) and keeps
// them in a chain in creation order: the input holds one reference on the first parameter and
// every parameter one on the next. Everything runs under the core lock; the public operations take
// it themselves.
#include "engine/core/EngineResult.h"
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/core/ChainFind.h"
#include "engine/core/VESKObject.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

class Input;
class CIndexList;
class CSelectorItemList;
class BaseAppMessage;

// What a remote information query learns about a parameter. Fields that a kind does not carry
// stay 0 or empty.
struct ParameterInfoAnswer {
    ZVNS::ParameterID identity; // kind, input index, number, item count
    ZVNS::SectionID section;    // of the parameter's input
    ZVNS::UTF8String name;
    uint16_t listId = 0;       // the bound index list, 0 without one
    uint16_t attributes[3] = {};
    // Kind 1.
    ZVNS::UTF8String texts[3];
    uint16_t valueAttributes[2] = {};
    // Kind 2.
    uint16_t selectorListId = 0;
    uint16_t selectorLastIndex = 0; // item count of the selector-item list minus 1, 0 when empty
};

// One value entry of a value parameter.
struct ParameterValueEntry {
    uint32_t key = 0;
    ZVNS::Value values[3];
};

class CParameter : public CVESKObject {
public:
    static constexpr uint16_t kObjectKind = 7;
    // Ahead of the lists they hold and the inputs they point to when the trash can ends what is left.
    static constexpr uint8_t kDestructionOrder = 1;

    // Parameter kinds and the message type each takes.
    static constexpr uint32_t kKindValue = 1;
    static constexpr uint32_t kKindSelector = 2;
    static constexpr uint32_t kKindText = 4;

    // Mark bits of a stored value.
    static constexpr uint8_t kMarkValid = 0x01;
    static constexpr uint8_t kMarkChanged = 0x02;

    static constexpr uint16_t kAnyItem = 0xFFFF;
    static constexpr int16_t kAllItems = -1;

    // Flags of the values sent back to the sources.
    static constexpr uint16_t kSendFlagCanDecrease = 0x0020;
    static constexpr uint16_t kSendFlagCanIncrease = 0x0040;
    static constexpr uint16_t kSendFlagUnknownValue = 0x4000;
    static constexpr uint16_t kSendFlagUserGesture = 0x8000;
    static constexpr const char* kUnknownValueText = "[Unknown value]";

    // The signal that tells a learning device which parameter the user touched.
    static constexpr uint16_t kSignalLearnCapture = 0x2031;

    // Lookup modes of information queries.
    static constexpr uint32_t kFindFirst = kChainFindFirst;
    static constexpr uint32_t kFindNext = kChainFindNext;
    static constexpr uint32_t kFindPrevious = kChainFindPrevious;
    static constexpr uint32_t kFindLast = kChainFindLast;
    static constexpr uint32_t kFindExact = kChainFindExact;


    ~CParameter() override;

    // ---- application operations (each takes the core lock) -------------------------------------
    // Item -1 on a list parameter: every item takes the value and is marked. Otherwise 0 or 1 is
    // the first item, n the n-th; an item past the list is ignored; an item is marked only when it
    // was not valid or its value differs. The handlers hear of marked items at the next sweep.
    void SetValue(int16_t item, uint16_t value);
    // The stored value of an item (0 or 1 the first); 0 for an item past the list.
    uint16_t GetValue(uint16_t item);
    bool IsValueValid(uint16_t item);
    // Kind 1 only (else 17); 22 when no memory.
    EEngineResult AddValueEntry(uint32_t key, const ZVNS::Value& a, const ZVNS::Value& b, const ZVNS::Value& c);
    // The value back to the upstream sources of the input: 0, 1, 17, 21 or 23. Flags bit 15 marks a
    // user gesture: while a device is learning it is announced (also when the send fails).
    EEngineResult SendValue(uint16_t item, const ZVNS::Value& value, const ZVNS::UTF8String& text, uint16_t flags);
    EEngineResult SendSelectorValue(uint16_t item, uint16_t value, uint16_t flags);
    EEngineResult SendKind4Value(uint16_t item, const ZVNS::UTF8String& text, uint16_t flags);

    // ---- readers (lock held) -------------------------------------------------------------------
    uint32_t GetParameterKind() const { return m_kind; }
    uint16_t GetInputIndex() const { return m_inputIndex; }
    uint16_t GetId() const { return m_id; }
    uint16_t GetItemCount() const { return m_itemCount; }
    Input* GetInput() const { return m_input; }
    CParameter* GetNext() const { return m_next.Get(); }
    CIndexList* GetIndexList() const { return m_indexList.Get(); }
    CSelectorItemList* GetSelectorList() const { return m_selectorList.Get(); }
    const ZVNS::UTF8String& GetNameRef() const { return m_name; }
    uint8_t GetMark(uint16_t item) const;

    // Kind-1 extras.
    void SetTexts(const ZVNS::UTF8String& a, const ZVNS::UTF8String& b, const ZVNS::UTF8String& c);
    void SetValueAttributes(uint16_t a, uint16_t b);

    // ---- engine operations (lock held) -----------------------------------------------------------
    // Every marked item in item order: mark cleared, handlers told (item 0 without list).
    void FlushChanges();
    // Every item of every parameter of the chain reported to the handlers.
    static void NotifyAll(CParameter* first);
    // The first parameter of the chain that takes the message (type, number, item); none when no
    // parameter matches, and then the input's general handlers get it.
    static CParameter* Match(CParameter* first, BaseAppMessage* message);
    void OnModifier(BaseAppMessage* message);
    void OnSelector(BaseAppMessage* message);
    void OnText(BaseAppMessage* message);

    // Information lookups for remote queries: modes 1 first, 2 after (kind, id), 3 before it,
    // 4 last, 5 the one of (kind, id). None when there is no such parameter.
    static CParameter* Find(CParameter* first, uint32_t mode, uint32_t kind, uint16_t id);
    void AnswerInfo(ParameterInfoAnswer& answer) const;
    // Kind 1: the entry by mode (1 first, 2 after the key, 3 before it, 4 last, 5 the key); false
    // when there is none.
    bool AnswerValueEntry(uint32_t mode, uint32_t key, ParameterValueEntry& entry) const;
    // List texts for queries, from an item on, one call of `sink` per item with last set on the
    // list's last item or when only one was asked; a sink answer other than 0 stops the walk
    // (the reply is full). False when the list has no such item.
    using IndexTextSink = std::function<int(const ZVNS::UTF8String& text, bool last)>;
    using SelectorTextSink = std::function<int(uint16_t value, const ZVNS::UTF8String& text, bool last)>;
    static bool AnswerIndexListTexts(CIndexList* list, uint16_t item, bool single, const IndexTextSink& sink);
    // From the item of that index on, each call with the item's value and text.
    static bool AnswerSelectorTexts(CSelectorItemList* list, uint16_t item, bool single,
                                    const SelectorTextSink& sink);

    // Chain bookkeeping for the input.
    // Takes over the caller's reference on `next`.
    void SetNext(CParameter* next) { m_next.Attach(next); }
    void DetachFromInput() { m_input = nullptr; }

protected:
    CParameter(Input* input, uint32_t kind, uint16_t id, const ZVNS::UTF8String& name, CIndexList* list,
               const uint16_t (&attributes)[3]);

private:
    friend class Input;

    // Storage for the items (one without list); false when memory runs out.
    bool AllocateValues();
    // The zero-based storage slot of a message item; false when the item is outside the list.
    bool SlotOfMessageItem(uint16_t item, uint16_t& slot) const;
    // The text announced to a learning device: input full name, "|", name, "[item]".
    ZVNS::UTF8String LearnText(uint16_t item) const;
    void AnnounceToLearning(uint16_t item);
    // Builds and sends the control message to the upstream sources: 0, 1, 21 or 23.
    EEngineResult SendControl(class CAppInternalControlMessage* message);

    uint32_t m_kind;
    uint16_t m_inputIndex;
    uint16_t m_id;
    uint16_t m_itemCount = 0;
    Input* m_input;
    ZVG::CRefPtr<CIndexList> m_indexList;
    ZVNS::UTF8String m_name;
    uint16_t m_attributes[3] = {};
    std::unique_ptr<uint16_t[]> m_values;
    std::unique_ptr<uint8_t[]> m_marks;
    ZVG::CRefPtr<CParameter> m_next;

    // Kind 1.
    struct ValueEntryNode {
        ParameterValueEntry entry;
        std::unique_ptr<ValueEntryNode> next;
    };
    std::unique_ptr<ValueEntryNode> m_valueEntries; // newest first
    ZVNS::UTF8String m_texts[3];
    uint16_t m_valueAttributes[2] = {};
    // Kind 2.
    ZVG::CRefPtr<CSelectorItemList> m_selectorList;
};
