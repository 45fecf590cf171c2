#pragma once
// SM device-information request and its self-describing reply: a `contents` word whose low byte
// names the kind of answer and whose other bits say which sections follow, in a fixed order.
#include <cstdint>
#include <memory>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesSMRegistration.h"
#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {

// Shapes of the selectors that request and reply carry (a SectionID, a ParameterID in its
// four-word form, a ControllerID).
inline constexpr int kDeviceInfoSelectorAWords = 5;
inline constexpr int kDeviceInfoSelectorBWords = 4;
inline constexpr int kDeviceInfoSelectorCWords = 3;

class CZVMessage_SM_GetDeviceInfoRequest : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10042301;
    static constexpr uint32_t kWireSize = 52;
    // The reachability probe.
    static constexpr uint16_t kRequestProbe = 0x0101;

    CZVMessage_SM_GetDeviceInfoRequest();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t request = 0;
    uint16_t operand1 = 0;
    uint16_t operand2 = 0;
    uint16_t operand3 = 0;
    uint16_t operand4 = 0;
    uint16_t selectorA[kDeviceInfoSelectorAWords] = {};
    uint16_t selectorB[kDeviceInfoSelectorBWords] = {};
    uint16_t selectorC[kDeviceInfoSelectorCWords] = {};
};

class CZVMessage_SM_GetDeviceInfoReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10022301;
    // Header, pad, `contents`.
    static constexpr uint32_t kFixedSize = 24;
    // The list adders keep the reply within this many bytes.
    static constexpr uint32_t kMaxListReplySize = 1024;
    // List arrays grow by this many entries at a time.
    static constexpr uint16_t kListGrowth = 10;
    static constexpr int kNumberCount = 8;
    static constexpr int kShortCount = 6;

    // `contents`: kind byte and section presence bits.
    static constexpr uint32_t kKindMask = 0x000000FF;
    static constexpr uint32_t kTextA = 0x00000100;
    static constexpr uint32_t kTextB = 0x00000200;
    static constexpr uint32_t kTextC = 0x00000400;
    static constexpr uint32_t kTextD = 0x00000800;
    static constexpr uint32_t kDeviceA = 0x00001000;
    static constexpr uint32_t kNumbers1And4 = 0x00002000;
    static constexpr uint32_t kNumbers2And5 = 0x00004000;
    static constexpr uint32_t kNumbers3To7 = 0x00008000;
    static constexpr uint32_t kNumber0 = 0x00010000;
    static constexpr uint32_t kShort0 = 0x00020000; // short i: kShort0 << i
    static constexpr uint32_t kValue64 = 0x00800000;
    static constexpr uint32_t kValueA = 0x01000000;
    static constexpr uint32_t kValueB = 0x02000000;
    static constexpr uint32_t kValueC = 0x04000000;
    static constexpr uint32_t kSelectorB = 0x08000000;
    static constexpr uint32_t kSelectorA = 0x10000000;
    static constexpr uint32_t kSelectorC = 0x20000000;
    static constexpr uint32_t kIndexList = 0x40000000;
    static constexpr uint32_t kTextList = 0x80000000;

    // `contents` of the kinds the answering side produces.
    static constexpr uint32_t kContents00020101 = 0x00020101;
    static constexpr uint32_t kContents0001F302 = 0x0001F302;
    static constexpr uint32_t kContents10024303 = 0x10024303;
    static constexpr uint32_t kContents10022104 = 0x10022104;
    static constexpr uint32_t kContents001E1005 = 0x001E1005;
    static constexpr uint32_t kContents187E0F18 = 0x187E0F18;
    static constexpr uint32_t kContents187E0119 = 0x187E0119;
    static constexpr uint32_t kContents181E011A = 0x181E011A;
    static constexpr uint32_t kContents0F00001E = 0x0F00001E;
    static constexpr uint32_t kContents000E011F = 0x000E011F;
    static constexpr uint32_t kContents307E0120 = 0x307E0120;
    static constexpr uint32_t kContents00060121 = 0x00060121;
    static constexpr uint32_t kContentsIndexedTextList = 0xC0060022;
    static constexpr uint32_t kContentsTextList = 0x80060023;

    using SelectorA = uint16_t[kDeviceInfoSelectorAWords];
    using SelectorB = uint16_t[kDeviceInfoSelectorBWords];
    using SelectorC = uint16_t[kDeviceInfoSelectorCWords];

    CZVMessage_SM_GetDeviceInfoReply();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // Kind setters: each stores its arguments and sets `contents`, nothing else. Texts are 8-bit
    // strings; null is taken as empty.
    void SetKind00020101(uint16_t short0, const char* textA_);
    void SetKind0001F302(const ZVNS::DeviceID& deviceA_, uint32_t number1, uint32_t number2, uint32_t number3,
                         uint32_t number4, uint32_t number5, uint32_t number6, uint32_t number7,
                         uint32_t number0, const char* textA_, const char* textB_);
    void SetKind10024303(const char* textA_, uint16_t short0, uint32_t number2, const SelectorA& selectorA_,
                         const char* textB_);
    void SetKind10022104(const char* textA_, uint16_t short0, uint32_t number1, const SelectorA& selectorA_);
    void SetKind001E1005(uint16_t short0, uint16_t short1, uint16_t short2, uint16_t short3,
                         const ZVNS::DeviceID& deviceA_);
    void SetKind187E0F18(const SelectorA& selectorA_, const SelectorB& selectorB_, const char* textA_,
                         const char* textB_, const char* textC_, const char* textD_, const uint16_t (&shorts_)[6]);
    void SetKind187E0119(const SelectorA& selectorA_, const SelectorB& selectorB_, const char* textA_,
                         const uint16_t (&shorts_)[6]);
    void SetKind181E011A(const SelectorA& selectorA_, const SelectorB& selectorB_, const char* textA_,
                         uint16_t short0, uint16_t short1, uint16_t short2, uint16_t short3);
    void SetKind0F00001E(const SelectorB& selectorB_, const ZVNS::Value& valueA_, const ZVNS::Value& valueB_,
                         const ZVNS::Value& valueC_);
    void SetKind000E011F(uint16_t short0, uint16_t short1, uint16_t short2, const char* textA_);
    void SetKind307E0120(const SelectorA& selectorA_, const SelectorC& selectorC_, const char* textA_,
                         const uint16_t (&shorts_)[6]);
    void SetKind00060121(const char* textA_, uint16_t short0, uint16_t short1);

    // Lists. Begin drops any earlier lists, stores the first entry and sets `contents`; false when
    // an allocation fails (the reply then holds no list). Add refuses (false, nothing changed) an
    // entry that would take the reply past kMaxListReplySize bytes, or when memory runs out.
    bool BeginIndexedTextList(uint16_t short0, uint16_t short1, uint16_t firstIndex, const char* firstText);
    bool AddIndexedText(uint16_t index, const char* text);
    bool BeginTextList(uint16_t short0, uint16_t short1, const char* firstText);
    bool AddText(const char* text);

    uint32_t GetContents() const { return contents; }
    uint8_t GetKind() const { return uint8_t(contents & kKindMask); }
    // Sets `contents` directly (the setters above are the ordinary way).
    void SetContents(uint32_t contents_);

    uint16_t GetIndexCount() const { return indexCount; }
    uint16_t GetIndexAt(uint16_t i) const { return i < indexCount ? indexList[i] : 0; }
    uint16_t GetTextCount() const { return textCount; }
    // kEmptyText past the end.
    const ZVNS::UTF8String& GetTextAt(uint16_t i) const;

    // The texts change the size, so they are reached through setters that mark it for recomputing.
    const ZVNS::UTF8String& GetTextA() const { return textA; }
    const ZVNS::UTF8String& GetTextB() const { return textB; }
    const ZVNS::UTF8String& GetTextC() const { return textC; }
    const ZVNS::UTF8String& GetTextD() const { return textD; }
    void SetTextA(const char* text);
    void SetTextB(const char* text);
    void SetTextC(const char* text);
    void SetTextD(const char* text);

    // Fixed-width sections: they travel when their bit in `contents` is set.
    uint32_t value64[2] = {}; // low word first
    ZVNS::DeviceID deviceA;
    ZVNS::Value valueA;
    ZVNS::Value valueB;
    ZVNS::Value valueC;
    uint16_t selectorA[kDeviceInfoSelectorAWords] = {};
    uint16_t selectorB[kDeviceInfoSelectorBWords] = {};
    uint16_t selectorC[kDeviceInfoSelectorCWords] = {};
    uint32_t numbers[kNumberCount] = {};
    uint16_t shorts[kShortCount] = {};

private:
    void DropLists();
    bool GrowIndexList();
    bool GrowTextList();
    uint32_t ComputeSize() const;

    uint32_t contents = 0;
    ZVNS::UTF8String textA;
    ZVNS::UTF8String textB;
    ZVNS::UTF8String textC;
    ZVNS::UTF8String textD;
    std::unique_ptr<uint16_t[]> indexList;
    uint16_t indexCount = 0;
    uint16_t indexCapacity = 0;
    std::unique_ptr<ZVNS::UTF8String[]> textList;
    uint16_t textCount = 0;
    uint16_t textCapacity = 0;
    mutable uint32_t cachedSize = 0;
    mutable bool sizeDirty = true;
};

} // namespace ZVG
