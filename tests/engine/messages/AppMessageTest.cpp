// Application messages: number byte, payload layouts of every kind (some checked byte by byte),
// the rebuild from received payloads, and malformed payloads that must give no message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/messages/AppMessage.h"
#include "engine/messages/DiagnosticsBlocks.h"
#include "engine/core/FlowControl.h"
#include "protocol/wire/EventFrameReader.h"
#include "protocol/wire/MessagesAPP.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/ProtocolVersion.h"
#include "support/FrameBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Msg = CAppInternalControlMessage;

// Releases a message at the end of a test.
struct Held {
    // Holds one reference and releases it once at scope end; a null message is allowed and then
    // nothing is released. Copying is deleted so no two Held objects release the same message.
    explicit Held(BaseAppMessage* m = nullptr) : message(m) {}
    ~Held()
    {
        if (message)
            message->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    BaseAppMessage* operator->() const { return message; }
    BaseAppMessage* get() const { return message; }
    BaseAppMessage* message;
};

// The payload as the message writes it, in a buffer with a guard area that must stay untouched.
Bytes PayloadOf(const BaseAppMessage& message)
{
    // The 0xEE fill also covers the payload bytes, so a byte the writer skips stays 0xEE and shows
    // up in the comparisons that follow.
    constexpr size_t kGuard = 16;
    const size_t size = message.GetPayloadSize();
    Bytes buffer(size + kGuard, 0xEE);
    message.WritePayload(buffer.data());
    for (size_t i = size; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xEE) << "written past the payload at " << i;
    buffer.resize(size);
    return buffer;
}

// Rebuilds from the first n payload bytes held in a heap block of exactly n bytes, so that the
// sanitizers see any read past the payload.
BaseAppMessage* Rebuild(const Bytes& payload, size_t n, uint8_t number)
{
    // For n == 0 a one-byte block is still allocated, but the end pointer equals the start, so the
    // rebuild sees an empty payload.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
    std::copy(payload.begin(), payload.begin() + std::ptrdiff_t(n), exact.get());
    // The number byte is passed apart from the payload, as a received record carries it apart; the
    // core argument is null throughout these tests.
    return BaseAppMessage::CreateFromPayload(exact.get(), exact.get() + n, nullptr, number);
}

ZVNS::UTF8String Text(const char* s) { return ZVNS::UTF8String(s); }

ZVNS::ParameterID Parameter(uint16_t input, uint32_t kind, uint16_t number, uint16_t item)
{
    ZVNS::ParameterID p;
    p.inputIndex = input;
    p.kind = kind;
    p.number = number;
    p.item = item;
    return p;
}

const ZVNS::DeviceID kIdentity(1, 2, 3, 4);
const ZVNS::Endpoint kEndpoint(ZVNS::DeviceID(5, 6, 7, 8), 9);

// ---- every kind -------------------------------------------------------------------------------

struct KindCase {
    std::string name;
    std::function<BaseAppMessage*()> make;
    uint8_t number;      // expected number byte
    size_t payloadSize;  // expected payload size
    // Lengths n from 0 up to failsBelow - 1 are tried in the truncation test, so a kind that also
    // accepts a shorter layout sets this below its full size.
    size_t failsBelow;   // every shorter payload must give no message (default: the full size)
};

std::vector<KindCase> KindCases()
{
    std::vector<KindCase> cases;
    auto add = [&](std::string name, std::function<BaseAppMessage*()> make, uint8_t number, size_t size,
                   size_t failsBelow = 0) {
        // A zero failsBelow is replaced by the full payload size, so every strict prefix of the
        // payload must fail.
        cases.push_back({std::move(name), std::move(make), number, size, failsBelow ? failsBelow : size});
    };
    // In the expected number bytes, 0x80 marks upstream and 0x40 the flow bit (see the flow-size
    // check and the rebuild test), and the low bits give the kind: 1 to 7 for these message
    // classes, 8 for control and 9 for display codes 240 to 244.
    add("event", [] {
        auto* m = AppEventMessage::Create(nullptr);
        // Each word gets a distinct value, so a swapped or dropped word changes the 18 payload
        // bytes.
        for (uint16_t i = 0; i < AppEventMessage::kWordCount; ++i)
            m->words[i] = uint16_t(0x1100 + i);
        return m;
    }, 0x41, 18);
    add("modifier upstream", [] {
        auto* m = AppModifierMessage::Create(nullptr);
        for (uint16_t i = 0; i < AppControlWords::kCount; ++i)
            m->words[i] = uint16_t(0x2200 + i);
        m->SetValue(ZVNS::Value{0x0102, 0x0304, 0x05060708, 0x090A0B0C});
        // SetUpstream sets the top bit of the number byte, which gives 0xC2.
        m->SetUpstream(true);
        return m;
    }, 0xC2, 32);
    add("selector", [] {
        auto* m = AppSelectorMessage::Create(nullptr);
        for (uint16_t i = 0; i < AppSelectorMessage::kWordCount; ++i)
            m->words[i] = uint16_t(0x3300 + i);
        return m;
    }, 0x43, 22);
    add("text", [] {
        auto* m = AppTextMessage::Create(nullptr);
        m->words[AppControlWords::kNumber] = 7;
        // The text layout is 20 bytes of words, a two-byte length and the text bytes, so "hello"
        // gives 22 + 5 = 27 and the empty text 22.
        m->text = Text("hello");
        return m;
    }, 0x44, 27);
    add("empty text", [] { return AppTextMessage::Create(nullptr); }, 0x44, 22);
    add("sysex", [] {
        auto* m = CAppMIDISysex::Create(nullptr);
        m->last = 1;
        // The last flag and the count take one byte each ahead of the bytes, so a full 128-byte
        // block gives 2 + 128 = 130.
        m->count = 128;
        for (int i = 0; i < 128; ++i)
            m->bytes[i] = uint8_t(i);
        return m;
    }, 0x45, 130);
    add("data transfer full", [] {
        auto* m = AppDataTransferMessage::Create(nullptr);
        m->flagsWord = 0xBEEF;
        // A full block of kMaxData (1024) bytes plus the flags and length words gives 1028.
        std::vector<uint8_t> data(AppDataTransferMessage::kMaxData);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7);
        // The outcome shows in what the test checks next.
        (void)m->WriteData(0, uint16_t(data.size()), data.data());
        return m;
    }, 0x46, 1028);

    // Control messages: the creators fix the flags.
    add("connect", [] { return Msg::CreateConnect(nullptr, false); }, 0x08, 3, 2);
    add("clock resolution", [] { return Msg::CreateClockResolution(nullptr, 0x1234, 4); }, 0x08, 5);
    add("disconnect", [] { return Msg::CreateDisconnect(nullptr); }, 0x08, 2);
    add("flow acknowledge", [] { return Msg::CreateFlowAcknowledge(nullptr, 300, 4096); }, 0x08, 8);
    add("clock division", [] { return Msg::CreateClockDivision(nullptr, 2); }, 0x88, 3);
    add("transfer acknowledge", [] { return Msg::CreateTransferAcknowledge(nullptr); }, 0x88, 2);
    add("input class", [] { return Msg::CreateInputClass(nullptr, 0x80008000u); }, 0x88, 12);
    add("smart connect identities", [] {
        // Three identities of ten bytes follow the code, zero and count bytes: 4 + 30 = 34; the
        // third one uses the largest field values.
        const ZVNS::DeviceID ids[3] = {kIdentity, ZVNS::DeviceID(9, 9, 9, 0), ZVNS::DeviceID(0xFFFF, 1, 0xFFFFFFFF, 2)};
        return Msg::CreateSmartConnectIdentities(nullptr, ids, 3);
    }, 0x08, 34);
    add("smart connect 97", [] { return Msg::CreateSmartConnect97(nullptr, 0x4455); }, 0x08, 4);
    add("smart connect 98", [] { return Msg::CreateSmartConnect98(nullptr, kIdentity, 0x66); }, 0x08, 14);
    add("smart connect 99", [] { return Msg::CreateSmartConnect99(nullptr, kIdentity, 1, 2); }, 0x08, 16);
    // The 10-byte identity and the 12-byte endpoint after the two header bytes give 24.
    add("smart connect 100", [] { return Msg::CreateSmartConnect100(nullptr, kIdentity, kEndpoint); }, 0x08, 24);
    add("smart connect 101", [] {
        ZVNS::ControllerID controller;
        controller.words[0] = 0xA1;
        controller.words[1] = 0xA2;
        controller.words[2] = 0xA3;
        const uint16_t words[4] = {5, 6, 7, 8};
        return Msg::CreateSmartConnect101(nullptr, kIdentity, controller, words);
    }, 0x08, 26);
    add("smart connect 102 even text", [] {
        return Msg::CreateSmartConnect102(nullptr, kIdentity, kEndpoint, Parameter(1, 2, 3, 4), 0x11, 0x22, 0x33,
                                          Text("ab"), 0x55);
    }, 0x08, 44);
    add("smart connect 103", [] { return Msg::CreateSmartConnect103(nullptr, kIdentity); }, 0x08, 12);
    add("parameter refresh", [] { return Msg::CreateParameterRefresh(nullptr); }, 0x48, 2);
    add("clock value upstream", [] { return Msg::CreateClockValue(nullptr, 0x7F, true); }, 0xC8, 3);
    add("clock command", [] { return Msg::CreateClockCommand(nullptr, 4, false, 0x01020304, false); }, 0x48, 8);
    add("clock ticks", [] { return Msg::CreateClockTicks(nullptr, 1, 96, 48); }, 0x48, 8);
    add("parameters changed", [] { return Msg::CreateParametersChanged(nullptr); }, 0xC8, 2);
    add("value parameter", [] {
        return Msg::CreateValueParameter(nullptr, Parameter(1, 1, 2, 0), 0x77,
                                         ZVNS::Value{1, 2, 3, 4}, Text("odd"), Text("unit"));
    }, 0xC8, 36); // (25 + 3) & ~1, plus 4, plus 4
    add("selector parameter", [] {
        return Msg::CreateSelectorParameter(nullptr, Parameter(1, 2, 2, 0), 3, 9, Text("abc"), 0x0F);
    }, 0xC8, 22);
    add("kind-4 parameter", [] { return Msg::CreateKind4Parameter(nullptr, Parameter(2, 4, 1, 0), 5, Text("x")); },
        0xC8, 15);
    add("index list changed", [] { return Msg::CreateIndexListChanged(nullptr, 12); }, 0xC8, 4);
    add("selector list changed", [] { return Msg::CreateSelectorListChanged(nullptr, 12, 3); }, 0xC8, 6);
    add("display 240", [] { return Msg::CreateDisplay240(nullptr, 1, 2, 3); }, 0x49, 8);
    add("display 241", [] { return Msg::CreateDisplay241(nullptr); }, 0x49, 2);
    add("display 242", [] { return Msg::CreateDisplay242(nullptr, 1, 2, Text("line")); }, 0x49, 12);
    add("display 243", [] { return Msg::CreateDisplay243(nullptr, 1, 2, 0xAB); }, 0x49, 7);
    add("display 244", [] { return Msg::CreateDisplay244(nullptr, 1, Text("t")); }, 0x49, 7);
    // Code 77 has no layout, so only the two header bytes are written and read.
    add("code without layout", [] { return Msg::Create(nullptr, 77, false); }, 0x08, 2);

    // Diagnostics.
    add("diagnostics request", [] {
        auto* m = CAppDiagnosticsMessage::Create(nullptr);
        // A request is the 16-byte header alone, with kind, index and transaction words inside it.
        m->kindWord = 3;
        m->index = 9;
        m->transactionId = 0x4242;
        return m;
    }, 0x07, 16);
    add("diagnostics name answer", [] {
        auto* m = CAppDiagnosticsMessage::Create(nullptr);
        m->kindWord = 0x30;
        m->text = Text(" [app]");
        return m;
    }, 0x07, 16 + 8 + 72);
    add("diagnostics statistics answer", [] {
        auto* m = CAppDiagnosticsMessage::Create(nullptr);
        // kindWord 0x61 carries both the 72-byte counters block and the 160-byte timing block;
        // because a 96-byte timing block is accepted (see the short-timing test), only payloads
        // under 16 + 72 + 96 must fail.
        m->kindWord = 0x61;
        for (uint32_t i = 0; i < CAppDiagnosticsMessage::kCounters32Count; ++i)
            m->counters32[i] = 0x10000 + i;
        for (uint32_t i = 0; i < CAppDiagnosticsMessage::kCounters16Count; ++i)
            m->counters16[i] = uint16_t(0x200 + i);
        for (uint32_t i = 0; i < CAppDiagnosticsMessage::kTimingWordCount; ++i)
            m->timing[i] = 0x30000 + i;
        return m;
    }, 0x07, 16 + 72 + 160, 16 + 72 + 96);
    add("diagnostics trash item", [] {
        auto* m = CAppDiagnosticsMessage::Create(nullptr);
        m->kindWord = 0x112;
        m->text = Text("33280");
        m->lastFlag = 1;
        m->age = 1234;
        m->further[0] = 2;
        return m;
    }, 0x07, 16 + 8 + 12);
    add("diagnostics task", [] {
        auto* m = CAppDiagnosticsMessage::Create(nullptr);
        m->kindWord = 0x213;
        m->text = Text("abcdef");
        m->age = 99;
        return m;
    }, 0x07, 16 + 8 + 8);
    add("diagnostics thread", [] {
        auto* m = CAppDiagnosticsMessage::Create(nullptr);
        m->kindWord = 0x314;
        m->text = Text("VESK Thread");
        m->age = 1;
        for (uint32_t i = 0; i < CAppDiagnosticsMessage::kFurtherCount; ++i)
            m->further[i] = 40 + i;
        return m;
    }, 0x07, 16 + 16 + 28);
    return cases;
}

TEST(AppMessage, EveryKindSerialisesAndIsRebuiltFromItsPayload)
{
    for (const KindCase& c : KindCases()) {
        SCOPED_TRACE(c.name);
        Held original(c.make());
        ASSERT_NE(original.get(), nullptr);
        EXPECT_EQ(original->GetNumberByte(), c.number);

        // Into a frame and out of its wire bytes.
        ZVG::CPacket frame;
        frame.SetUp(0x3744, 0);
        uint16_t size = 0;
        ASSERT_TRUE(original->Serialise(frame, size));
        EXPECT_EQ(size, c.payloadSize);
        // The frame goes to wire bytes and is parsed back, so the payload checked below is what a
        // receiver reads, not the sender's object.
        const Bytes wire = ZVTest::SerializeFrame(frame);
        ZVG::CPacket received;
        ASSERT_TRUE(ZVTest::ParsesAsFrame(received, wire, wire.size()));
        // The record Serialise appended is the only message in this frame, so it comes first.
        auto* record = dynamic_cast<ZVG::CZVMessage_APP_Generic*>(received.GetFirstMessage());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetNumber(), c.number);
        const Bytes payload(record->GetPayload(), record->GetPayload() + record->GetPayloadLength());
        // The received bytes must equal what WritePayload gives, so Serialise puts nothing into
        // the payload beyond the message's own bytes.
        EXPECT_EQ(payload, PayloadOf(*original.get()));

        // The rebuild must pick the same class from the number byte and payload, and write byte
        // for byte what it read.
        Held rebuilt(BaseAppMessage::CreateFromRecord(*record, nullptr));
        ASSERT_NE(rebuilt.get(), nullptr);
        const BaseAppMessage& rebuiltRef = *rebuilt.get();
        const BaseAppMessage& originalRef = *original.get();
        EXPECT_EQ(typeid(rebuiltRef), typeid(originalRef));
        EXPECT_EQ(rebuilt->GetKind(), original->GetKind());
        EXPECT_EQ(rebuilt->GetNumberByte(), c.number);
        EXPECT_EQ(PayloadOf(*rebuilt.get()), payload);
        // Flow size counts what was read when the flow bit was set.
        EXPECT_EQ(rebuilt->GetFlowSize(), (c.number & 0x40) ? c.payloadSize : 0u);
    }
}

TEST(AppMessage, EveryTruncatedPayloadGivesNoMessage)
{
    for (const KindCase& c : KindCases()) {
        SCOPED_TRACE(c.name);
        Held original(c.make());
        ASSERT_NE(original.get(), nullptr);
        const Bytes payload = PayloadOf(*original.get());
        // Every prefix shorter than failsBelow is copied into an exact-size heap block, so
        // accepting it or reading past its end both show.
        for (size_t n = 0; n < c.failsBelow; ++n) {
            Held rebuilt(Rebuild(payload, n, c.number));
            EXPECT_EQ(rebuilt.get(), nullptr) << "rebuilt from " << n << " of " << payload.size() << " bytes";
        }
        // Bytes after the layout are ignored.
        Bytes longer = payload;
        // Three trailing bytes must neither stop the rebuild nor be written back.
        longer.insert(longer.end(), {1, 2, 3});
        Held rebuilt(Rebuild(longer, longer.size(), c.number));
        ASSERT_NE(rebuilt.get(), nullptr);
        EXPECT_EQ(PayloadOf(*rebuilt.get()), payload);
    }
}

// ---- exact bytes ------------------------------------------------------------------------------

TEST(AppMessage, PayloadBytesAreTheWireLayout)
{
    struct Exact {
        const char* name;
        std::function<BaseAppMessage*()> make;
        Bytes bytes;
    };
    // Multi-byte fields go out little-endian, as the flow acknowledge row shows: code 68, a zero
    // byte, count 0x1234 as 34 12, then limit 0x00010002 as 02 00 01 00.
    const std::vector<Exact> cases = {
        {"event", [] {
             auto* m = AppEventMessage::Create(nullptr);
             const uint16_t w[9] = {0x0007, 0, 5, 60, 100, AppEventMessage::kEventNoteOn, 0xAAAA, 0xBBBB, 0xCCCC};
             // The nine words are written low byte first, two bytes each: 0x0007 gives 07 00 and
             // 0xAAAA gives AA AA.
             std::copy(w, w + 9, m->words);
             return m;
         },
         {0x07, 0, 0, 0, 5, 0, 0x3C, 0, 0x64, 0, 0x10, 0, 0xAA, 0xAA, 0xBB, 0xBB, 0xCC, 0xCC}},
        // A 3-byte text: 25 bytes, no fill byte.
        {"text", [] {
             auto* m = AppTextMessage::Create(nullptr);
             m->words[AppControlWords::kNumber] = 7;
             m->text = Text("abc");
             return m;
         },
         {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c'}},
        {"modifier value", [] {
             auto* m = AppModifierMessage::Create(nullptr);
             m->words[AppControlWords::kFlags] = AppControlWords::kFlagItem;
             m->words[AppControlWords::kItem] = 2;
             m->SetValue(ZVNS::Value{0xFFFF, 0x0102, 0x03040506, 0});
             // SetValueWord puts 9 in the first value word over 0xFFFF; the 32-bit part 0x03040506
             // stays and shows as 06 05 04 03.
             m->SetValueWord(9); // second word becomes 0
             return m;
         },
         {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 6, 5, 4, 3, 0, 0, 0, 0}},
        {"sysex", [] {
             auto* m = CAppMIDISysex::Create(nullptr);
             m->last = 1;
             // Only count bytes follow the last flag and the count, so the payload is 2 + 3 = 5
             // bytes.
             m->count = 3;
             m->bytes[0] = 0xF0;
             m->bytes[1] = 0x7E;
             m->bytes[2] = 0xF7;
             return m;
         },
         {1, 3, 0xF0, 0x7E, 0xF7}},
        {"data transfer", [] {
             auto* m = AppDataTransferMessage::Create(nullptr);
             // Writing two bytes at offset 1 makes the length 3 and leaves data byte 0 as 0, so
             // the payload is the flags word 01 02, length 03 00, then 00 DE AD.
             m->flagsWord = 0x0201;
             const uint8_t d[2] = {0xDE, 0xAD};
             // The outcome shows in what the test checks next.
             (void)m->WriteData(1, 2, d);
             return m;
         },
         {1, 2, 3, 0, 0, 0xDE, 0xAD}},
        {"flow acknowledge", [] { return Msg::CreateFlowAcknowledge(nullptr, 0x1234, 0x00010002); },
         {68, 0, 0x34, 0x12, 2, 0, 1, 0}},
        {"connect without upstream", [] { return Msg::CreateConnect(nullptr, false); }, {0, 0, 0}},
        {"clock command relayed", [] { return Msg::CreateClockCommand(nullptr, 3, true, 0x01020304, false); },
         {132, 0, 3, 1, 4, 3, 2, 1}},
        // Identity, endpoint, parameter, three words, odd text, pad, word: (39 + 3) & ~1, plus 4.
        {"smart connect 102 odd text", [] {
             return Msg::CreateSmartConnect102(nullptr, kIdentity, kEndpoint, Parameter(1, 2, 3, 4), 0x11, 0x22, 0x33,
                                               Text("xyz"), 0x55);
         },
         {102, 0, 1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0, 0, 8, 0, 9, 0, 1, 0, 2, 0, 3, 0, 4, 0,
          0x11, 0, 0x22, 0, 0x33, 0, 3, 0, 'x', 'y', 'z', 0, 0x55, 0}},
        // Controller words 1, 0, 2 then the four words.
        {"smart connect 101", [] {
             ZVNS::ControllerID controller;
             controller.words[0] = 0xA1;
             controller.words[1] = 0xA2;
             controller.words[2] = 0xA3;
             const uint16_t words[4] = {5, 6, 7, 8};
             return Msg::CreateSmartConnect101(nullptr, ZVNS::DeviceID(1, 0, 0, 0), controller, words);
         },
         {101, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA2, 0, 0xA1, 0, 0xA3, 0, 5, 0, 6, 0, 7, 0, 8, 0}},
        // Parameter, value word, first text, pad, then the fourth word; p3 (1) is not sent.
        {"selector parameter", [] {
             return Msg::CreateSelectorParameter(nullptr, Parameter(1, 2, 3, 0), 0x0A, 0x0B, Text("q"), 0x0C);
         },
         {194, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0x0B, 0, 0x0A, 0, 1, 0, 'q', 0, 0x0C, 0}},
        {"input class", [] { return Msg::CreateInputClass(nullptr, 0x11223344); },
         {71, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}},
        {"diagnostics request", [] {
             auto* m = CAppDiagnosticsMessage::Create(nullptr);
             // machineId, mode and managerVersion go out little-endian at offsets 0, 4 and 8; the
             // bytes at offsets 6 and 7 are not set by the test, and kind, index and transaction
             // follow at 10, 12 and 14.
             m->machineId = 0x11223344;
             m->mode = 3;
             m->managerVersion = 0x0123;
             m->kindWord = 2;
             m->index = 5;
             m->transactionId = 0x77;
             return m;
         },
         {0x44, 0x33, 0x22, 0x11, 3, 0, 0x07, 0x12, 0x23, 0x01, 2, 0, 5, 0, 0x77, 0}},
        // Text block filled to a multiple of 4 from the payload start, then the task item.
        {"diagnostics task answer", [] {
             auto* m = CAppDiagnosticsMessage::Create(nullptr);
             m->kindWord = 0x213;
             m->text = Text("T");
             m->lastFlag = 1;
             // The age 0x0A0B0C0D closes the payload as 0D 0C 0B 0A, after the last flag word.
             m->age = 0x0A0B0C0D;
             return m;
         },
         {0, 0, 0, 0, 0, 0, 0x07, 0x12, 0, 0, 0x13, 0x02, 0, 0, 0, 0, 1, 0, 'T', 0, 1, 0, 0, 0, 0x0D, 0x0C, 0x0B,
          0x0A}},
    };
    for (const Exact& c : cases) {
        SCOPED_TRACE(c.name);
        Held m(c.make());
        ASSERT_NE(m.get(), nullptr);
        EXPECT_EQ(PayloadOf(*m.get()), c.bytes);
    }
}

TEST(AppMessage, FlowAcknowledgementIsWhatTheFlowControlReads)
{
    Held m(Msg::CreateFlowAcknowledge(nullptr, 500, 70000));
    const Bytes payload = PayloadOf(*m.get());
    uint16_t count = 0;
    uint32_t limit = 0;
    // The reader gets back the count and a limit of 70000, which needs more than 16 bits.
    ASSERT_TRUE(CAppInternalControlMessage::ReadFlowAcknowledge(payload.data(), uint32_t(payload.size()), count, limit));
    EXPECT_EQ(count, 500);
    EXPECT_EQ(limit, 70000u);
    // The number byte must equal the kind the flow control checks for.
    EXPECT_EQ(m->GetNumberByte(), CFlowControl::kAcknowledgementAppKind);
}

// ---- rebuilding -------------------------------------------------------------------------------

TEST(AppMessage, RebuildTakesFlagsFromTheNumberByteAndTheCode)
{
    const Bytes event(18, 0);
    const Bytes code129 = {129, 0};
    const Bytes code97 = {97, 0, 1, 0};
    struct Case {
        const char* name;
        const Bytes* payload;
        uint8_t number;
        bool flowControlled;
        bool upstream;
        uint16_t flowSize;
    };
    // Event 0x01 is flow-controlled with flow size 0, since only bit 0x40 makes bytes count;
    // control code 129 is flow-controlled under 0x08, while code 97 is not even under 0xC8, though
    // there the 0x40 bit still counts its 4 bytes.
    const Case cases[] = {
        {"event 0x01", &event, 0x01, true, false, 0},
        {"event 0x41", &event, 0x41, true, false, 18},
        {"event 0x81", &event, 0x81, true, true, 0},
        {"control 129", &code129, 0x08, true, false, 0},
        {"control 97", &code97, 0x08, false, false, 0},
        {"control 97 counted upstream", &code97, 0xC8, false, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held m(Rebuild(*c.payload, c.payload->size(), c.number));
        ASSERT_NE(m.get(), nullptr);
        EXPECT_EQ(m->IsFlowControlled(), c.flowControlled);
        EXPECT_EQ(m->IsUpstream(), c.upstream);
        EXPECT_EQ(m->GetFlowSize(), c.flowSize);
    }
    // Diagnostics are never flow-controlled, whatever the number byte says.
    const Bytes request(16, 0);
    Held diagnostics(Rebuild(request, request.size(), 0x47));
    ASSERT_NE(diagnostics.get(), nullptr);
    EXPECT_FALSE(diagnostics->IsFlowControlled());
}

TEST(AppMessage, ConnectWithoutItsByteAllowsUpstream)
{
    const Bytes headerOnly = {0, 0};
    // A header-only payload, code 0 and the zero byte, gives a connect whose p1 is 1, where a sent
    // connect without upstream has 0 in its third byte.
    Held m(Rebuild(headerOnly, headerOnly.size(), 0x08));
    auto* control = dynamic_cast<Msg*>(m.get());
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->code, Msg::kCodeConnect);
    EXPECT_EQ(control->p1, 1u);
}

TEST(AppMessage, OutOfRangeLengthsAndCountsGiveNoMessage)
{
    Bytes identities5 = {96, 0, 5, 0};
    identities5.resize(4 + 40); // room for four identities only
    Bytes identities129 = {96, 0, 129, 0};
    // 129 identities with every byte present still fail, as at most 128 are accepted.
    identities129.resize(4 + 129 * 10);
    // Length bytes 01 04 read little-endian as 0x0401 = 1025, one over the 1024-byte data limit.
    Bytes data1025 = {0, 0, 0x01, 0x04};
    data1025.resize(4 + 1025);
    // Count 4, but only three bytes follow it.
    const Bytes sysexShort = {1, 4, 0xF0, 0x01, 0x02};
    const Bytes textShort = [] {
        Bytes b(20, 0);
        // Length 5 with four text bytes after it.
        b.insert(b.end(), {5, 0, 'a', 'b', 'c', 'd'});
        return b;
    }();
    // Counters announced (0x20) but only the 40 bytes of an older sender.
    Bytes shortCounters(16, 0);
    // Byte 10 is the low byte of the kind word in the 16-byte header.
    shortCounters[10] = 0x21;
    shortCounters.resize(16 + 40);
    // Text length that runs past the payload.
    Bytes diagnosticsText(16, 0);
    diagnosticsText[10] = 0x30;
    // Length 0xFFFF with a single text byte after it.
    diagnosticsText.insert(diagnosticsText.end(), {0xFF, 0xFF, 'x'});
    // Number bytes 0x00, 0x0A and 0x3F name no message kind, so even this 40-byte zero payload
    // gives nothing.
    const Bytes unknownKind(40, 0);

    struct Case {
        const char* name;
        const Bytes* payload;
        uint8_t number;
    };
    const Case cases[] = {
        {"5 identities announced, 4 present", &identities5, 0x08},
        {"129 identities", &identities129, 0x08},
        {"data length 1025", &data1025, 0x46},
        {"sysex count past the payload", &sysexShort, 0x45},
        {"text past the payload", &textShort, 0x44},
        {"short counters block", &shortCounters, 0x07},
        {"diagnostics text past the payload", &diagnosticsText, 0x07},
        {"kind 0", &unknownKind, 0x00},
        {"kind 10", &unknownKind, 0x0A},
        {"kind 63", &unknownKind, 0x3F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held m(Rebuild(*c.payload, c.payload->size(), c.number));
        EXPECT_EQ(m.get(), nullptr);
    }
}

// A malformed record must not read into the record after it, and must not stop that record from
// being rebuilt.
TEST(AppMessage, MalformedRecordIsDroppedAndTheNextRecordIsRead)
{
    ZVG::CPacket frame;
    frame.SetUp(0x3744, 0);
    // An event cut to 10 bytes: the next record's bytes would complete it if the bound were ignored.
    ZVG::CZVMessage_APP_Generic* cut = frame.AddAPP_Generic(10, 0x41);
    ASSERT_NE(cut, nullptr);
    // A data transfer that claims 1025 bytes.
    ZVG::CZVMessage_APP_Generic* oversized = frame.AddAPP_Generic(8, 0x46);
    ASSERT_NE(oversized, nullptr);
    // Bytes 2 and 3 hold the data length, 01 04 read as 0x0401.
    uint8_t* p = oversized->GetWritablePayload();
    p[2] = 0x01;
    p[3] = 0x04;
    Held event(AppEventMessage::Create(nullptr));
    // A mark in word 3 shows the third record was read from its own bytes.
    static_cast<AppEventMessage*>(event.get())->words[3] = 64;
    uint16_t size = 0;
    ASSERT_TRUE(event->Serialise(frame, size));

    const Bytes wire = ZVTest::SerializeFrame(frame);
    ZVG::CPacket received;
    ASSERT_TRUE(ZVTest::ParsesAsFrame(received, wire, wire.size()));
    std::vector<BaseAppMessage*> rebuilt;
    for (ZVG::CZVMessage_Generic* m = received.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
        rebuilt.push_back(BaseAppMessage::CreateFromRecord(*static_cast<ZVG::CZVMessage_APP_Generic*>(m), nullptr));
    // Each record yields one entry, null for the two malformed ones.
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt[0], nullptr);
    EXPECT_EQ(rebuilt[1], nullptr);
    auto* last = dynamic_cast<AppEventMessage*>(rebuilt[2]);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->words[3], 64);
    // 18 bytes are counted because the number byte 0x41 has the flow bit.
    EXPECT_EQ(last->GetFlowSize(), 18);
    last->Release();
}

TEST(AppMessage, SerialiseWithoutRoomAppendsNothing)
{
    ZVG::CPacket frame;
    frame.SetUp(0x3744, 0);
    Held big(AppDataTransferMessage::Create(nullptr));
    // Setting dataLength to the maximum without writing data still makes a 1028-byte payload.
    static_cast<AppDataTransferMessage*>(big.get())->dataLength = AppDataTransferMessage::kMaxData;
    uint16_t size = 0;
    ASSERT_TRUE(big->Serialise(frame, size));
    EXPECT_EQ(size, 1028);
    const uint16_t before = frame.GetMessageCount();
    // A second one would take the frame to 1420 bytes.
    size = 0;
    // On failure the size stays 0 and no record is appended, so the frame is left as it was.
    EXPECT_FALSE(big->Serialise(frame, size));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(frame.GetMessageCount(), before);
}

TEST(AppMessage, ReceivedMessageTakesTheFrameContext)
{
    ZVG::CPacket frame;
    frame.SetUp(0x3784, 0);
    frame.SetSource(kEndpoint);
    ASSERT_EQ(frame.ReserveDestinations(1), ZVG::kPacketOK);
    ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(kIdentity, 2)), ZVG::kPacketOK);
    // Extension value and time stamp both show as send options on the message that takes this
    // frame's context.
    ASSERT_EQ(frame.SetExtensionValue(0xCAFE), ZVG::kPacketOK);
    ASSERT_EQ(frame.SetExtensionTimestamp(0x123456789ull), ZVG::kPacketOK);

    Held m(AppEventMessage::Create(nullptr));
    m->TakeFrameContext(frame);
    EXPECT_EQ(m->GetSource(), kEndpoint);
    EXPECT_EQ(m->GetSendOptions(), BaseAppMessage::kSendOptionExtensionValue | BaseAppMessage::kSendOptionTimestamp);
    EXPECT_EQ(m->GetExtensionValue(), 0xCAFEu);
    EXPECT_EQ(m->GetTimeStamp(), 0x123456789ull);
    // Without recording destinations no destination list is kept.
    EXPECT_EQ(m->GetDestinations().GetCount(), 0);

    ASSERT_EQ(frame.ReserveRecordingDestinations(1), ZVG::kPacketOK);
    // Once the frame has a recording destination, the message keeps the frame's ordinary
    // destinations, not the recording one at (3, 3, 3, 0).
    ASSERT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(ZVNS::DeviceID(3, 3, 3, 0), 1)), ZVG::kPacketOK);
    m->TakeFrameContext(frame);
    ASSERT_EQ(m->GetDestinations().GetCount(), 1);
    EXPECT_EQ(m->GetDestinations().GetAt(0), ZVNS::Endpoint(kIdentity, 2));
}

// A frame read straight from its bytes gives a received message the context the parsed frame gives.
TEST(AppMessage, FrameReadFromItsBytesGivesTheSameContextAsTheParsedFrame)
{
    struct Case {
        const char* name;
        uint16_t flags;
        bool value, timestamp, flag;
        uint16_t destinations, recording;
    };
    // The cases vary the header extensions and both lists; the last one uses other flags and no
    // destinations at all.
    const Case cases[] = {
        {"plain", 0x3784, false, false, false, 1, 0},
        {"value and time stamp", 0x3784, true, true, false, 1, 0},
        {"flag only", 0x3784, false, false, true, 2, 0},
        {"recording", 0x3784, false, true, false, 3, 1},
        {"recording, no destinations", 0x3784, false, false, false, 0, 2},
        {"to every device", 0x3794, true, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVG::CPacket frame;
        frame.SetUp(c.flags, 0);
        frame.SetSource(kEndpoint);
        if (c.destinations) {
            ASSERT_EQ(frame.ReserveDestinations(c.destinations), ZVG::kPacketOK);
            for (uint16_t i = 0; i < c.destinations; ++i)
                ASSERT_EQ(frame.AddDestination(ZVNS::Endpoint(kIdentity, uint16_t(2 + i))), ZVG::kPacketOK);
        }
        if (c.recording) {
            ASSERT_EQ(frame.ReserveRecordingDestinations(c.recording), ZVG::kPacketOK);
            for (uint16_t i = 0; i < c.recording; ++i)
                ASSERT_EQ(frame.AddRecordingDestination(ZVNS::Endpoint(ZVNS::DeviceID(3, 3, 3, i), 1)), ZVG::kPacketOK);
        }
        if (c.value) {
            ASSERT_EQ(frame.SetExtensionValue(0xCAFE), ZVG::kPacketOK);
        }
        if (c.timestamp) {
            ASSERT_EQ(frame.SetExtensionTimestamp(0x123456789ull), ZVG::kPacketOK);
        }
        if (c.flag) {
            ASSERT_EQ(frame.SetExtensionFlag(), ZVG::kPacketOK);
        }
        // A 4-byte record with number byte 1 gives the frame a message to carry.
        ASSERT_NE(frame.AddAPP_Generic(4, 1), nullptr);
        ZVG::CRefCountedBuffer* bytes = frame.Serialize();
        ASSERT_NE(bytes, nullptr);
        ZVG::CEventFrameReader reader;
        // The reader parses the same serialised bytes the packet parses below, so both contexts
        // come from one byte sequence.
        ASSERT_EQ(reader.Parse(bytes->GetData(), bytes->GetSize()), ZVG::kEventFrameOK);
        ZVG::CPacket parsed;
        ASSERT_TRUE(parsed.ParseHeader(bytes)); // takes the reference; the reader's bytes stay with it

        Held general(AppEventMessage::Create(nullptr));
        general->TakeFrameContext(parsed);
        Held direct(AppEventMessage::Create(nullptr));
        direct->TakeFrameContext(reader);
        EXPECT_EQ(direct->GetSource(), general->GetSource());
        EXPECT_EQ(direct->GetSendOptions(), general->GetSendOptions());
        EXPECT_EQ(direct->GetExtensionValue(), general->GetExtensionValue());
        EXPECT_EQ(direct->GetTimeStamp(), general->GetTimeStamp());
        const ZVG::CEndpointList& d = direct->GetDestinations();
        const ZVG::CEndpointList& g = general->GetDestinations();
        // Destinations are kept only when the frame has recording destinations, as with the parsed
        // frame, and then they are the ordinary ones.
        EXPECT_EQ(d.GetCount(), c.recording ? c.destinations : 0);
        ASSERT_EQ(d.GetCount(), g.GetCount());
        for (uint16_t i = 0; i < d.GetCount(); ++i)
            EXPECT_EQ(d.GetAt(i), g.GetAt(i));
    }
}

// Every code filled with every field it could carry, written and read back: the size and which
// fields come through show each code's layout, so a row under the wrong code, a field swapped for
// another of the same size or a code left without its row cannot pass as a round trip.
TEST(AppMessage, EveryControlCodeCarriesItsLayoutsFields)
{
    // One bit per field, p1 to p8 at bits 1 to 8 to match the loop that fills seen, then identity,
    // endpoint, parameter, value and the two texts.
    constexpr uint32_t kP1 = 1u << 1, kP2 = 1u << 2, kP3 = 1u << 3, kP4 = 1u << 4, kP5 = 1u << 5, kP6 = 1u << 6,
                       kP7 = 1u << 7, kP8 = 1u << 8, kId = 1u << 9, kEp = 1u << 10, kPar = 1u << 11,
                       kVal = 1u << 12, kT1 = 1u << 13, kT2 = 1u << 14;
    const ZVNS::UTF8String text1 = Text("abc"), text2 = Text("wxyz");
    const uint32_t id = ZVNS::DeviceID::kWireSize, ep = ZVNS::Endpoint::kWireSize;
    const uint32_t par = ZVNS::ParameterID::kWireSize, val = ZVNS::Value::kWireSize;
    const uint32_t t1 = uint32_t(text1.GetWireSize()), t2 = uint32_t(text2.GetWireSize());
    // Rounds up to even; the rows that use it pad after a text counting from the payload start,
    // header included, then subtract the two header bytes.
    auto even = [](uint32_t n) { return (n + 1u) & ~1u; };
    struct Layout {
        uint8_t code;
        uint32_t size; // payload bytes after the code and zero bytes
        uint32_t carried;
    };
    // Row 102 worked through: with the 10-byte identity, 12-byte endpoint and 8-byte parameter of
    // the smart connect 102 exact bytes and t1 = 5 for "abc" (length word plus three bytes),
    // even(2 + 10 + 12 + 8 + 6 + 5) = 44, minus 2 plus the last word's 2 gives 44, so the payload
    // is 46 bytes.
    const Layout layouts[] = {
        {0, 1, kP1},
        {2, 3, kP1 | kP2},
        {68, 6, kP1 | kP3},
        {69, 1, kP1},
        {71, 10, kP1},
        {96, 2 + id, kId},
        {97, 2, kP1},
        {98, id + 2, kId | kP2},
        {99, id + 4, kId | kP2 | kP3},
        {100, id + ep, kId | kEp},
        {101, id + 14, kId | kP2 | kP3 | kP4 | kP5 | kP6 | kP7 | kP8},
        {102, even(2 + id + ep + par + 6 + t1) - 2 + 2, kId | kEp | kPar | kP2 | kP3 | kP4 | kT1 | kP5},
        {103, id, kId},
        {131, 1, kP1},
        {132, 6, kP1 | kP3 | kP5},
        {133, 6, kP1 | kP2 | kP3},
        {193, even(2 + par + 2 + val + t1) - 2 + t2, kPar | kP1 | kVal | kT1 | kT2},
        {194, even(2 + par + 4 + t1) - 2 + 2, kPar | kP1 | kP2 | kT1 | kP4},
        {195, par + 2 + t1, kPar | kP1 | kT1},
        {200, 2, kP1},
        {201, 4, kP1 | kP2},
        {240, 6, kP1 | kP2 | kP3},
        {242, 4 + t1, kP1 | kP2 | kT1},
        {243, 5, kP1 | kP2 | kP3},
        {244, 2 + t1, kP1 | kT1},
    };
    const ZVNS::ParameterID parameter = Parameter(3, 4, 5, 6);
    const ZVNS::Value value{0x0102, 0x0304, 0x05060708, 0x090A0B0C};
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const auto row = std::find_if(std::begin(layouts), std::end(layouts),
                                      [&](const Layout& l) { return l.code == code; });
        // A code without a row must write only the header and carry nothing back.
        const uint32_t size = row == std::end(layouts) ? 0 : row->size;
        const uint32_t carried = row == std::end(layouts) ? 0 : row->carried;

        Held held(Msg::Create(nullptr, uint8_t(code), false));
        auto* m = static_cast<Msg*>(held.get());
        ASSERT_NE(m, nullptr);
        // Every word non-zero and small enough for a byte field, so that any field keeps it.
        m->p1 = 0x11;
        // p2 to p8 get 0x22 to 0x88 in steps of 0x11 and p1 gets 0x11, so each word is distinct as
        // well.
        uint16_t* words[] = {&m->p2, &m->p3, &m->p4, &m->p5, &m->p6, &m->p7, &m->p8};
        for (uint16_t i = 0; i < 7; ++i)
            *words[i] = uint16_t(0x22 + 0x11 * i);
        // Every field is filled whether or not the code's layout uses it, so the rebuild shows
        // which ones the layout carries.
        ASSERT_TRUE(m->SetIdentities(&kIdentity, 1));
        m->endpoint = kEndpoint;
        m->parameter = parameter;
        m->value = value;
        m->text1 = text1;
        m->text2 = text2;
        const Bytes payload = PayloadOf(*m);
        ASSERT_EQ(payload.size(), Msg::kHeaderSize + size);

        Held rebuilt(Rebuild(payload, payload.size(), m->GetNumberByte()));
        auto* r = dynamic_cast<Msg*>(rebuilt.get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(PayloadOf(*r), payload);
        const uint32_t rebuiltWords[] = {r->p1, r->p2, r->p3, r->p4, r->p5, r->p6, r->p7, r->p8};
        uint32_t seen = 0;
        // Bit i + 1 is set for each word that came back non-zero, matching kP1 to kP8.
        for (uint32_t i = 0; i < 8; ++i)
            seen |= rebuiltWords[i] != 0 ? 1u << (i + 1) : 0;
        seen |= r->GetIdentityCount() != 0 ? kId : 0;
        seen |= r->endpoint == kEndpoint ? kEp : 0;
        seen |= r->parameter == parameter ? kPar : 0;
        seen |= r->value == value ? kVal : 0;
        seen |= r->text1 == text1 ? kT1 : 0;
        seen |= r->text2 == text2 ? kT2 : 0;
        EXPECT_EQ(seen, carried) << std::hex << "carried 0x" << seen << ", layout 0x" << carried;
        // Flags come back as 1; the other words as they were.
        if (carried & kP5) {
            // For the clock command, p5 set to 0x55 comes back as 1.
            EXPECT_EQ(r->p5, code == Msg::kCodeClockCommand ? 1 : m->p5);
        }
    }
}

// ---- creators and content operations ----------------------------------------------------------

TEST(AppMessage, ControlCreatorsFixUpstreamAndFlowControl)
{
    const uint8_t upstreamCodes[] = {69, 70, 71, 192, 193, 194, 195, 200, 201};
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        Held m(Msg::Create(nullptr, uint8_t(code), false));
        // Flow control follows the code alone: every code from 128 up is flow-controlled, and
        // codes 240 to 244 take kind 9, all others kind 8.
        EXPECT_EQ(m->IsFlowControlled(), code >= 128);
        EXPECT_EQ(static_cast<Msg*>(m.get())->GetAppKind(), code >= 240 && code <= 244 ? 9 : 8);
    }
    const ZVNS::ParameterID p;
    Held m69(Msg::CreateClockDivision(nullptr, 1)), m70(Msg::CreateTransferAcknowledge(nullptr)),
        m71(Msg::CreateInputClass(nullptr, 1)), m192(Msg::CreateParametersChanged(nullptr)),
        m193(Msg::CreateValueParameter(nullptr, p, 0, ZVNS::Value{}, Text(""), Text(""))),
        m194(Msg::CreateSelectorParameter(nullptr, p, 0, 0, Text(""), 0)),
        m195(Msg::CreateKind4Parameter(nullptr, p, 0, Text(""))), m200(Msg::CreateIndexListChanged(nullptr, 1)),
        m201(Msg::CreateSelectorListChanged(nullptr, 1, 1));
    // Each of these creators must give an upstream message whose code is in the upstream list.
    for (Held* h : {&m69, &m70, &m71, &m192, &m193, &m194, &m195, &m200, &m201}) {
        ASSERT_NE(h->get(), nullptr);
        const uint8_t code = static_cast<Msg*>(h->get())->code;
        EXPECT_NE(std::find(std::begin(upstreamCodes), std::end(upstreamCodes), code), std::end(upstreamCodes));
        EXPECT_TRUE((*h)->IsUpstream()) << int(code);
    }
    Held down0(Msg::CreateConnect(nullptr, true)), down68(Msg::CreateFlowAcknowledge(nullptr, 1, 1)),
        down133(Msg::CreateClockTicks(nullptr, 1, 24, 0)), down240(Msg::CreateDisplay240(nullptr, 0, 0, 0));
    for (Held* h : {&down0, &down68, &down133, &down240})
        EXPECT_FALSE((*h)->IsUpstream()) << int(static_cast<Msg*>(h->get())->code);
    Held up131(Msg::CreateClockValue(nullptr, 1, true)), down132(Msg::CreateClockCommand(nullptr, 1, false, 0, false));
    EXPECT_TRUE(up131->IsUpstream());
    EXPECT_FALSE(down132->IsUpstream());
    // The selector parameter creator sets p3 to 1, which the exact layout above leaves out of the
    // payload.
    EXPECT_EQ(static_cast<Msg*>(m194.get())->p3, 1);

    // More than 128 identities cannot be sent.
    std::vector<ZVNS::DeviceID> ids(129, kIdentity);
    Held tooMany(Msg::CreateSmartConnectIdentities(nullptr, ids.data(), 129));
    EXPECT_EQ(tooMany.get(), nullptr);
    Held most(Msg::CreateSmartConnectIdentities(nullptr, ids.data(), 128));
    ASSERT_NE(most.get(), nullptr);
    // Header and count take 4 bytes, then 128 identities of ten bytes each.
    EXPECT_EQ(most->GetPayloadSize(), 4u + 1280u);
}

TEST(AppMessage, SelectorBuiltUpstreamHasNumberByteC3)
{
    Held m(AppSelectorMessage::Create(nullptr));
    EXPECT_EQ(m->GetNumberByte(), 0x43);
    m->SetUpstream(true);
    EXPECT_EQ(m->GetNumberByte(), 0xC3);
}

TEST(AppMessage, CoreCreatorsSetNumberItemAndValueType)
{
    ZTest::EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    struct Case {
        uint16_t item;
        uint32_t type;
        uint16_t flags;
    };
    const Case cases[] = {{0, 0, 0}, {5, 1, 0x0024}, {5, 2, 0x0104}, {0, 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The flags word depends on type and item together: types 1 and 2 with item 5 give 0x0024
        // and 0x0104, while types 0 and 7 leave it 0.
        Held selector(core.CreateSelectorMessage(12, c.item, 99, c.type));
        auto* s = dynamic_cast<AppSelectorMessage*>(selector.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->words[AppControlWords::kFlags], c.flags);
        EXPECT_EQ(s->words[AppControlWords::kNumber], 12);
        EXPECT_EQ(s->words[AppControlWords::kItem], c.item);
        EXPECT_EQ(s->words[AppSelectorMessage::kWordValue], 99);
        EXPECT_EQ(s->GetNumberByte(), 0x43);

        const ZVNS::Value value{1, 2, 3, 4};
        Held modifier(core.CreateModifierMessage(13, c.item, value, c.type));
        auto* m = dynamic_cast<AppModifierMessage*>(modifier.get());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->words[AppControlWords::kFlags], c.flags);
        EXPECT_EQ(m->words[AppControlWords::kNumber], 13);
        EXPECT_EQ(m->GetValue(), value);
    }
    Held data(core.CreateAppDataTransferMessage(0x8001));
    ASSERT_NE(data.get(), nullptr);
    EXPECT_EQ(static_cast<AppDataTransferMessage*>(data.get())->flagsWord, 0x8001);
    // The core creator ties the message to the core that made it.
    EXPECT_EQ(data->GetCore(), &core);
}

TEST(AppMessage, DataTransferReadAndWriteStayInsideTheData)
{
    Held held(AppDataTransferMessage::Create(nullptr));
    auto* m = static_cast<AppDataTransferMessage*>(held.get());
    uint8_t source[12];
    for (uint8_t i = 0; i < 12; ++i)
        source[i] = uint8_t(i + 1);
    // The length becomes the end of the written range, 0 + 12.
    EXPECT_EQ(m->WriteData(0, 12, source), kResultOK);
    EXPECT_EQ(m->dataLength, 12);

    uint8_t out[16] = {};
    // The numbers show the count first and the offset second: up to 10 bytes from offset 5, where
    // only 12 - 5 = 7 remain, so out[0] is data[5] = 6, out[6] is data[11] = 12 and out[7] keeps
    // its 0.
    EXPECT_EQ(m->ReadData(10, 5, out), 7);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[6], 12);
    EXPECT_EQ(out[7], 0);
    // Offset 12 is the end of the data, so nothing is read.
    EXPECT_EQ(m->ReadData(4, 12, out), 0);

    // Past 1024: nothing written, the length unchanged.
    EXPECT_EQ(m->WriteData(1020, 5, source), kResultOutOfRange);
    EXPECT_EQ(m->dataLength, 12);
    // A write inside the data does not shorten it.
    EXPECT_EQ(m->WriteData(2, 2, source), kResultOK);
    EXPECT_EQ(m->dataLength, 12);
    // 1020 + 4 ends exactly at 1024, so the write is accepted and the length grows to the limit.
    EXPECT_EQ(m->WriteData(1020, 4, source), kResultOK);
    EXPECT_EQ(m->dataLength, 1024);
}

TEST(AppMessage, DiagnosticsAcceptsTheShortTimingBlock)
{
    Held full(CAppDiagnosticsMessage::Create(nullptr));
    auto* original = static_cast<CAppDiagnosticsMessage*>(full.get());
    // Kind 0x41 carries the timing block but no counters, so the payload is the 16-byte header
    // plus 160 timing bytes.
    original->kindWord = 0x41;
    for (uint32_t i = 0; i < CAppDiagnosticsMessage::kTimingWordCount; ++i)
        original->timing[i] = i + 1;
    const Bytes payload = PayloadOf(*original);
    ASSERT_EQ(payload.size(), 16u + 160u);

    // Cut to a 96-byte timing block, the first kShortTimingWordCount words come back and the rest
    // stay 0.
    Held shortened(Rebuild(payload, 16 + 96, 0x07));
    auto* m = dynamic_cast<CAppDiagnosticsMessage*>(shortened.get());
    ASSERT_NE(m, nullptr);
    for (uint32_t i = 0; i < CAppDiagnosticsMessage::kTimingWordCount; ++i)
        EXPECT_EQ(m->timing[i], i < CAppDiagnosticsMessage::kShortTimingWordCount ? i + 1 : 0u) << i;
}

TEST(AppMessage, DiagnosticsBlocksCopyTheCoreReportInOrder)
{
    CDiagnosticsCounters counters;
    // A 64-bit counter is split low word first: 0x100000002 gives 2 then 1.
    counters.framesReceived = 0x100000002ull;
    counters.messagesReceived = 7;
    counters.outgoingFlowEntries = 9;
    counters.trashCount = 11;
    counters.devices[4] = 13;
    counters.threads = 15;
    CDiagnosticsTimings timings;
    // Record 1's 64-bit total splits the same way, 3 then 2, ahead of its count.
    timings.records[1].total = 0x200000003ull;
    timings.records[1].count = 4;
    timings.records[4].maximum = 5;

    Held held(CAppDiagnosticsMessage::Create(nullptr));
    auto* m = static_cast<CAppDiagnosticsMessage*>(held.get());
    m->SetCounters(counters);
    m->SetTimings(timings);
    EXPECT_EQ(m->counters32[0], 2u);
    EXPECT_EQ(m->counters32[1], 1u);
    EXPECT_EQ(m->counters32[6], 7u);
    EXPECT_EQ(m->counters32[12], 9u);
    EXPECT_EQ(m->counters16[0], 11);
    EXPECT_EQ(m->counters16[8], 13);
    EXPECT_EQ(m->counters16[9], 15);
    // Record 1: total low, high, count, zero, minimum (none measured), maximum.
    EXPECT_EQ(m->timing[8], 3u);
    EXPECT_EQ(m->timing[9], 2u);
    EXPECT_EQ(m->timing[10], 4u);
    EXPECT_EQ(m->timing[11], 0u);
    EXPECT_EQ(m->timing[12], 0xFFFFFFFFu);
    EXPECT_EQ(m->timing[13], 0x7FFFFFFFu);
    EXPECT_EQ(m->timing[38], 5u);
}

} // namespace
