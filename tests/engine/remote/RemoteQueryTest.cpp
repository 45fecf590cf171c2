// Queries about a remote device through its proxy, with the answers scripted into the engine as
// reply frames: every query's request field by field, every answer kind turned into its result
// call, wrong answers and silence turned into the failure forms at the retry times, cancellation,
// the detailed destination with its follow-up identity query, the signal queries and the
// setup-data chunks.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/remote/DeviceSearch.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/MessagesSMSetupData.h"
#include "protocol/wire/Packet.h"
#include "support/FrameBytes.h"

using ZTest::EngineNetworkRig;
using ZTest::FakeMessageLink;
using Reply = ZVG::CZVMessage_SM_GetDeviceInfoReply;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

namespace {

// Longer than the worker's longest tick delay: one task pass surely runs.
constexpr uint32_t kTaskPassMs = 50;
// Slack for the worker's tick spacing when a time is measured.
constexpr uint32_t kTickSlackMs = 60;
// The device every rig asks; QueryRig::Answer replies from it by default, and Of(list) expects
// every reported list to belong to it.
const ZVNS::DeviceID kPiano(1, 9, 0x77, 0);

std::string Text(const ZVNS::UTF8String& s)
{
    return s.GetText();
}

// Lower-case hex with no prefix and no padding. The 24-byte buffer holds the 16 digits of any
// 64-bit value plus the terminator. Request codes, flags and section types in the expected lines
// are written this way, so 0x11223344 appears as 11223344.
std::string Hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// Prints the type in hex and the index in decimal. The expected lines show SetType(low, high)
// putting `high` above `low`: Section(0x00020001, 0x80000000, 3) prints as S(8000000000020001,3).
std::string Of(const ZVNS::SectionID& s)
{
    return "S(" + Hex(s.type) + "," + std::to_string(s.index) + ")";
}
// Fields print in the order kind, input, number, item. This differs from the reply's selector
// words, which put the input first.
std::string Of(const ZVNS::ParameterID& p)
{
    return "P(" + std::to_string(p.kind) + "," + std::to_string(p.inputIndex) + "," + std::to_string(p.number) + "," +
           std::to_string(p.item) + ")";
}
// The three controller words print in their stored order. The wire order swaps the first two, as
// the first test's askedController and answerController show.
std::string Of(const ZVNS::ControllerID& c)
{
    return "C(" + std::to_string(c.words[0]) + "," + std::to_string(c.words[1]) + "," + std::to_string(c.words[2]) +
           ")";
}
// Prints word0, word1, dword0, dword1. MakeValue sets only word0 and dword0, so MakeValue(1, 10)
// prints V(1,0,10,0).
std::string Of(const ZVNS::Value& v)
{
    return "V(" + std::to_string(v.word0) + "," + std::to_string(v.word1) + "," + std::to_string(v.dword0) + "," +
           std::to_string(v.dword1) + ")";
}
std::string Of(const ZVNS::Endpoint& e)
{
    return e.ToString();
}
// A null list prints as L-. The EXPECT inside only records a failure and still returns the text,
// so a wrong device shows up as a test failure next to the line that named it.
std::string Of(CRemoteListReference* list)
{
    if (!list)
        return "L-";
    // Always a list of the asked device.
    EXPECT_TRUE(list->IsOfDevice(kPiano));
    return "L(" + std::to_string(list->listKind) + "," + std::to_string(list->listId) + ")";
}

// Joins the arguments of one result call into a line.
template <class... Args>
std::string Line(const char* what, const Args&... args)
{
    // Each argument follows one space. The handlers pass uint8_t fields with a unary plus so the
    // stream prints them as numbers rather than as characters.
    std::ostringstream out;
    out << what;
    ((out << ' ' << args), ...);
    return out.str();
}

// Every result call of every query, as one line each, with the request it came for.
class QueryLog : public ZVNS::IRemoteDevice_GetName_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetInputInfo_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetOutputInfo_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetDestination_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetDetailedDestination_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetConnectedDevices_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetControllerInfo_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetModifierDataTypeInfo_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_CollectSnapshotData_AsyncReturnHandler,
                 public ZVNS::IRemoteDevice_RestoreSnapshotData_AsyncReturnHandler {
public:
    void OnGetNameResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t selector, const ZVNS::UTF8String& text) override
    {
        Add(r, Line("name", +ok, selector, "'" + Text(text) + "'"));
    }
    void OnTextPropertyResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t key, const ZVNS::UTF8String& text) override
    {
        Add(r, Line("tprop", +ok, key, "'" + Text(text) + "'"));
    }
    void OnNumericPropertyResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t key, uint32_t low, uint32_t high) override
    {
        Add(r, Line("nprop", +ok, key, Hex(low), Hex(high)));
        // Only the numeric property result records the request's context. contexts[0] therefore
        // comes from the first numeric answer in a test.
        contexts.push_back(r->GetContext());
    }
    void OnInputInfoResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t index, const ZVNS::UTF8String& name, uint32_t flags,
                           const ZVNS::SectionID& section) override
    {
        Add(r, Line("input", +ok, index, "'" + Text(name) + "'", Hex(flags), Of(section)));
    }
    void OnOutputInfoResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t index, const ZVNS::UTF8String& name, uint32_t flags,
                            const ZVNS::SectionID& section, const ZVNS::UTF8String& sectionName) override
    {
        Add(r,
            Line("output", +ok, index, "'" + Text(name) + "'", Hex(flags), Of(section), "'" + Text(sectionName) + "'"));
    }
    void OnDestinationResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t out, uint8_t rec, uint16_t ordinal,
                             const ZVNS::UTF8String& text, const ZVNS::Endpoint& e) override
    {
        Add(r, Line("dest", +ok, out, +rec, ordinal, "'" + Text(text) + "'", Of(e)));
    }
    void OnDetailedDestinationResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t out, uint8_t rec, uint16_t ordinal,
                                     const ZVNS::Endpoint& e, RemoteDevice* device, const ZVNS::UTF8String& name,
                                     const ZVNS::UTF8String& host) override
    {
        // The sub-proxy pointer may be null. The line only says "proxy" or "none", and the device
        // ID is kept separately in proxyDevices.
        Add(r, Line("detailed", +ok, out, +rec, ordinal, Of(e), device ? "proxy" : "none", "'" + Text(name) + "'",
                    "'" + Text(host) + "'"));
        if (device) {
            proxyDevices.push_back(device->device);
            device->AddRef(); // kept past the call, as an application would
            keptProxies.push_back(device);
        }
    }
    void OnDestinationCountResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t out, uint16_t count) override
    {
        Add(r, Line("count", +ok, out, count));
    }
    // `more` comes first. The signal tests use it to tell the open entries (1) from the closing
    // call (0).
    void OnConnectedDeviceResult(ZVG::CRequestHandle r, uint8_t more, const ZVNS::DeviceID& answering,
                                 const ZVNS::DeviceID& connected) override
    {
        Add(r, Line("connected", +more, answering.ToString(), connected.ToString()));
    }
    void OnValueParameterInfo(ZVG::CRequestHandle r, const ZVNS::SectionID& s, const ZVNS::ParameterID& p,
                              const ZVNS::UTF8String& name, CRemoteListReference* list, uint16_t s1,
                              const ZVNS::UTF8String& b, const ZVNS::UTF8String& c, const ZVNS::UTF8String& d,
                              uint16_t s2, uint16_t s3, uint16_t s4, uint16_t s5) override
    {
        Add(r, Line("pvalue", Of(s), Of(p), "'" + Text(name) + "'", Of(list), s1, Text(b), Text(c), Text(d), s2, s3, s4,
                    s5));
    }
    void OnSelectorParameterInfo(ZVG::CRequestHandle r, const ZVNS::SectionID& s, const ZVNS::ParameterID& p,
                                 const ZVNS::UTF8String& name, CRemoteListReference* list, uint16_t s1,
                                 CRemoteListReference* selectors, uint16_t s2, uint16_t s3, uint16_t s4) override
    {
        Add(r, Line("pselector", Of(s), Of(p), "'" + Text(name) + "'", Of(list), s1, Of(selectors), s2, s3, s4));
    }
    void OnTextParameterInfo(ZVG::CRequestHandle r, const ZVNS::SectionID& s, const ZVNS::ParameterID& p,
                             const ZVNS::UTF8String& name, CRemoteListReference* list, uint16_t s1, uint16_t s2,
                             uint16_t s3) override
    {
        Add(r, Line("ptext", Of(s), Of(p), "'" + Text(name) + "'", Of(list), s1, s2, s3));
    }
    void OnParameterInfoFailed(ZVG::CRequestHandle r, const ZVNS::SectionID& filter) override
    {
        Add(r, Line("pfail", Of(filter)));
    }
    void OnControllerInfoResult(ZVG::CRequestHandle r, uint8_t ok, const ZVNS::SectionID& s, const ZVNS::ControllerID& c,
                                const ZVNS::UTF8String& name, uint16_t s0, uint16_t s1, uint16_t s2, uint16_t s3,
                                uint16_t s4, uint16_t s5) override
    {
        Add(r, Line("ctrl", +ok, Of(s), Of(c), "'" + Text(name) + "'", s0, s1, s2, s3, s4, s5));
    }
    void OnModifierDataTypeInfoResult(ZVG::CRequestHandle r, uint8_t ok, const ZVNS::ParameterID& p, const ZVNS::Value& a,
                                      const ZVNS::Value& b, const ZVNS::Value& c) override
    {
        Add(r, Line("mod", +ok, Of(p), Of(a), Of(b), Of(c)));
    }
    void OnSelectorValueTextResult(ZVG::CRequestHandle r, uint8_t status, CRemoteListReference* list, uint16_t position,
                                   uint16_t value, const ZVNS::UTF8String& text) override
    {
        Add(r, Line("seltext", +status, Of(list), position, value, "'" + Text(text) + "'"));
    }
    void OnIndexListItemResult(ZVG::CRequestHandle r, uint8_t status, CRemoteListReference* list, uint16_t item,
                               const ZVNS::UTF8String& text) override
    {
        Add(r, Line("index", +status, Of(list), item, "'" + Text(text) + "'"));
    }
    // The chunk prints as exactly `length` raw characters, so a four-byte 'W','X','Y','Z' chunk
    // shows as WXYZ. A null pointer prints "-", and `last` prints as 1 or 0.
    void OnCollectSnapshotDataResult(ZVG::CRequestHandle r, uint8_t ok, uint8_t format, uint8_t mode, uint32_t context,
                                     uint32_t next, uint16_t length, bool last, const uint8_t* data) override
    {
        Add(r, Line("collect", +ok, Hex(format), +mode, Hex(context), next, length, last,
                    data ? std::string(reinterpret_cast<const char*>(data), length) : std::string("-")));
    }
    void OnRestoreSnapshotDataResult(ZVG::CRequestHandle r, uint8_t status, uint32_t context, uint32_t next) override
    {
        Add(r, Line("restore", +status, Hex(context), next));
    }

    // Only lines and requests are cleared. Times, contexts, proxyDevices and keptProxies keep
    // growing over a test, so times.back() read before Take is the time of the latest result call.
    Lines Take()
    {
        Lines out;
        out.swap(lines);
        requests.clear();
        return out;
    }

    Lines lines;
    // Parallel to lines: entry i is the handle that the i-th result call received.
    std::vector<ZVG::CRequestHandle> requests;
    // Engine milliseconds at each result call, in the same order as lines.
    std::vector<uint32_t> times;
    std::vector<void*> contexts;
    std::vector<ZVNS::DeviceID> proxyDevices;
    std::vector<RemoteDevice*> keptProxies; // one reference each, released by the test

private:
    // All three vectors grow together, so one index refers to the same call in each.
    void Add(ZVG::CRequestHandle request, std::string line)
    {
        requests.push_back(request);
        times.push_back(ZVG::GetMilliseconds32());
        lines.push_back(std::move(line));
    }
};

// One device-information request as it went out, with its frame's addressing.
struct SentRequest {
    uint16_t transactionId;
    ZVNS::DeviceID asking;
    ZVG::CTaskGetDeviceInfo::RequestValues values;
    // Left at the default DeviceID unless the frame names exactly one destination.
    ZVNS::DeviceID destination;
};

bool Parse(const Bytes& bytes, ZVG::CPacket& frame)
{
    return ZVTest::ParsesAsFrame(frame, bytes, bytes.size());
}

// Drains every frame the link has sent since the last take. Frames that fail to parse and messages
// of other types are skipped, so the core's own traffic adds nothing. A frame that carries several
// requests gives one entry for each.
std::vector<SentRequest> TakeRequests(FakeMessageLink& link)
{
    std::vector<SentRequest> out;
    for (const Bytes& bytes : link.TakeSent()) {
        ZVG::CPacket frame;
        if (!Parse(bytes, frame))
            continue;
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            auto* r = dynamic_cast<ZVG::CZVMessage_SM_GetDeviceInfoRequest*>(m);
            if (!r)
                continue;
            // The asking device is the request message's own device field, which the tests compare
            // with the engine's root device.
            SentRequest s{r->transactionId, r->device, {}, {}};
            s.values.request = r->request;
            s.values.operand1 = r->operand1;
            s.values.operand2 = r->operand2;
            s.values.operand3 = r->operand3;
            s.values.operand4 = r->operand4;
            // The three selector arrays are copied word for word so Describe can compare them with
            // the expected values.
            std::copy(std::begin(r->selectorA), std::end(r->selectorA), s.values.selectorA);
            std::copy(std::begin(r->selectorB), std::end(r->selectorB), s.values.selectorB);
            std::copy(std::begin(r->selectorC), std::end(r->selectorC), s.values.selectorC);
            if (frame.GetDestinations().GetCount() == 1)
                s.destination = frame.GetDestinations().GetAt(0).device;
            out.push_back(s);
        }
    }
    return out;
}

// The query messages among the frames the engine sent (the core's own periodic frames aside):
// signals of the signal queries and setup-data requests.
size_t TakeQueryMessages(FakeMessageLink& link)
{
    // Counts query messages and skips other messages. It drains the link just as TakeRequests
    // does, so the two must not be used on the same frames.
    size_t n = 0;
    for (const Bytes& bytes : link.TakeSent()) {
        ZVG::CPacket frame;
        if (!Parse(bytes, frame))
            continue;
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            auto* signal = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(m);
            // A signal counts only when its first word is one of the two query signal codes. Every
            // collect or restore setup-data request counts as well.
            if ((signal && (signal->words[0] == CTaskVESKDevice_SignalQuery::kSignalDestinationCount ||
                            signal->words[0] == CTaskVESKDevice_SignalQuery::kSignalConnectedDevices)) ||
                dynamic_cast<ZVG::CZVMessage_SM_D_CollectSetupDataRequest*>(m) ||
                dynamic_cast<ZVG::CZVMessage_SM_D_RestoreSetupDataRequest*>(m))
                ++n;
        }
    }
    return n;
}

// Comparing this text rather than the struct makes a mismatch print every field. The request code
// and the selector words are in hex, and the operands are in decimal.
std::string Describe(const ZVG::CTaskGetDeviceInfo::RequestValues& v)
{
    std::string s = Hex(v.request) + " " + std::to_string(v.operand1) + " " + std::to_string(v.operand2) + " " +
                    std::to_string(v.operand3) + " " + std::to_string(v.operand4) + " A";
    for (uint16_t w : v.selectorA)
        s += " " + Hex(w);
    s += " B";
    for (uint16_t w : v.selectorB)
        s += " " + Hex(w);
    s += " C";
    for (uint16_t w : v.selectorC)
        s += " " + Hex(w);
    return s;
}

// One engine, connected, with an identified proxy of a device that lives elsewhere: its requests
// are read off the link and its answers are delivered to the link as reply frames.
class QueryRig {
public:
    // Connects and pumps until the connection is made, then throws away the frames sent so far.
    // Later TakeSent and TakeRequests calls then see only what the test's queries sent.
    explicit QueryRig(EngineNetworkRig::CoreFactory factory = nullptr) : rig(1, std::move(factory))
    {
        core().Connect();
        rig.Pump();
        link().TakeSent();
        // The proxy is created and its fields set under the core lock. The lock ends with the
        // constructor body.
        CVESKCoreLock lock(core());
        proxy = RemoteDevice::Create(&core());
        proxy->device = kPiano;
        // The proxy is marked identified directly, with no identity exchange on the link. The
        // second test sets kStateUnreachable on top of this to see every query refused.
        proxy->state = RemoteDevice::kStateIdentified;
    }
    // Releases every list reference handed out by List, then the proxy, through the trash-can
    // release.
    ~QueryRig()
    {
        for (CRemoteListReference*& list : lists)
            ZVG::CTrashCanItem::Release(list);
        ZVG::CTrashCanItem::Release(proxy);
    }

    CVESKCore& core() { return *rig[0].core; }
    FakeMessageLink& link() { return *rig[0].link; }
    ZVNS::DeviceID Root() { return core().GetRootDeviceID(); }

    // The one request the engine sent on its next pass.
    SentRequest SendOne()
    {
        // One task pass is enough for a new request to go out; kTaskPassMs is chosen for that.
        rig.Advance(kTaskPassMs);
        std::vector<SentRequest> sent = TakeRequests(link());
        EXPECT_EQ(sent.size(), 1u);
        // An empty SentRequest on failure keeps the test running. Its transaction ID is then just
        // the default value.
        return sent.empty() ? SentRequest{} : sent[0];
    }

    // A reply from the asked device for the transaction, filled by `fill`.
    void Answer(uint16_t transactionId, const std::function<void(Reply&)>& fill, const ZVNS::DeviceID& from = kPiano)
    {
        // The reply goes from `from` to the engine's root device with the given transaction, so
        // `from` can play a sub-device or another device.
        ZVG::CPacket frame;
        Reply* reply = frame.BuildSM_GetDeviceInfoReply(from, Root(), transactionId);
        // An ASSERT in a void function returns at once, so `fill` is not run and nothing is
        // delivered.
        ASSERT_NE(reply, nullptr);
        fill(*reply);
        link().Deliver(frame);
        // The pump runs the result calls before Answer returns. That is why the tests read the log
        // right after calling it.
        rig.Pump();
    }

    void Deliver(ZVG::CPacket& frame)
    {
        link().Deliver(frame);
        rig.Pump();
    }

    // A reference to a list of the asked device, released with the rig.
    CRemoteListReference* List(uint16_t kind, uint16_t id)
    {
        // Each reference is kept so the destructor can release it. The returned pointer stays
        // usable for the whole test.
        lists.push_back(core().GetListReference(kPiano, kind, id));
        return lists.back();
    }

    EngineNetworkRig rig;
    RemoteDevice* proxy = nullptr;
    QueryLog log;
    std::vector<CRemoteListReference*> lists;
};

using Values = ZVG::CTaskGetDeviceInfo::RequestValues;

// Only the request code and operands are set. The selector words stay at their defaults unless
// withSelectors fills them.
Values MakeValues(uint16_t request, uint16_t op1 = 0, uint16_t op2 = 0, uint16_t op3 = 0, uint16_t op4 = 0)
{
    Values v;
    v.request = request;
    v.operand1 = op1;
    v.operand2 = op2;
    v.operand3 = op3;
    v.operand4 = op4;
    return v;
}

ZVNS::SectionID Section(uint32_t low, uint32_t high, uint16_t index)
{
    ZVNS::SectionID s;
    s.SetType(low, high);
    s.index = index;
    return s;
}

ZVNS::ParameterID Parameter(uint32_t kind, uint16_t input, uint16_t number, uint16_t item)
{
    ZVNS::ParameterID p;
    p.kind = kind;
    p.inputIndex = input;
    p.number = number;
    p.item = item;
    return p;
}

// word1 and dword1 stay at their defaults, which print as 0 in the expected lines.
ZVNS::Value MakeValue(uint16_t a, uint32_t b)
{
    ZVNS::Value v;
    v.word0 = a;
    v.dword0 = b;
    return v;
}

} // namespace

// ---- every device-information query: request, answer, wrong answer ---------------------------------

TEST(RemoteQuery, EveryQuerySendsItsRequestAndTurnsTheAnswerIntoItsResult)
{
    QueryRig q;
    QueryLog& log = q.log;
    CRemoteListReference* selectorList = q.List(kListKindSelector, 8);
    CRemoteListReference* indexList = q.List(kListKindIndex, 4);
    // The filter goes out as five selector words: the low dword split into 0x0001, 0x0002, then
    // the high dword into 0x0000, 0x8000, then index 3.
    const ZVNS::SectionID filter = Section(0x00020001, 0x80000000, 3);
    const Reply::SelectorA filterWords = {0x0001, 0x0002, 0x0000, 0x8000, 3};
    // Parameter(kind 2, input 6, number 11, item 1) goes out as {6, 2, 11, 1}, with the input
    // first.
    const ZVNS::ParameterID asked = Parameter(2, 6, 11, 1);
    const Reply::SelectorB askedWords = {6, 2, 11, 1};
    // As a section in an answer, the words {0x10, 0, 0x2, 0} build type 0x0000000200000010, so
    // every successful result shows S(200000010,7).
    const Reply::SelectorA answerSection = {0x10, 0, 0x2, 0, 7};
    const Reply::SelectorB answerParameter = {5, 4, 3, 2}; // input 5, kind 4, number 3, item 2
    // The first two words are swapped on the way in, like the asked controller: {21, 20, 22} is
    // reported as C(20,21,22).
    const Reply::SelectorC answerController = {21, 20, 22};
    // shorts[0] becomes the list ID in the parameter results, which print it as L(1,4). The value
    // and selector kinds report the rest in order, and the controller result prints all six
    // values.
    const uint16_t shorts[6] = {4, 11, 12, 13, 14, 8};
    // Only its address matters: GetProperty stores it on the request handle, and the numeric
    // result hands it back.
    int context = 0;

    struct Case {
        const char* what;
        std::function<ZVG::CRequestHandle(RemoteDevice&)> start;
        Values expected;
        std::function<void(Reply&)> answer;
        Lines result;
        // The failure form is the result call made after an answer of another kind. In most cases
        // it echoes the asked fields and empties the answered ones.
        Lines failure; // after an answer of another kind
    };
    // selectorC receives exactly three words from a plain pointer, matching askedController. A
    // null pointer leaves that selector at its default.
    auto withSelectors = [](Values v, const Reply::SelectorA* a, const Reply::SelectorB* b, const uint16_t* c) {
        if (a)
            std::copy(std::begin(*a), std::end(*a), v.selectorA);
        if (b)
            std::copy(std::begin(*b), std::end(*b), v.selectorB);
        if (c)
            std::copy(c, c + 3, v.selectorC);
        return v;
    };
    const uint16_t askedController[3] = {2, 1, 3}; // {1, 2, 3} with its first two words exchanged
    const std::string noEndpoint = Of(ZVNS::Endpoint());
    // This endpoint's device ID ends in 2; the detailed-destination tests use a device ending in
    // 0.
    const ZVNS::Endpoint drum(ZVNS::DeviceID(1, 30, 40, 2), 5);

    // The request codes agree with the mode tables of the next test. For example, GetInputInfo
    // mode 5 sends 0x0204 (input[4]), GetParameterInfo mode 2 sends 0x3133 (parameter[1]) and
    // GetControllerInfo mode 5 sends 0x403B. GetProperty puts the key in operand1 and the mode in
    // operand2.
    const std::vector<Case> cases = {
        {"name",
         [&](RemoteDevice& p) { return p.GetName(&log, 3); },
         MakeValues(0x0101, 3),
         [](Reply& r) { r.SetKind00020101(0, "Piano"); },
         {"name 1 3 'Piano'"},
         {"name 0 3 ''"}},
        {"name, empty text",
         [&](RemoteDevice& p) { return p.GetName(&log, 3); },
         MakeValues(0x0101, 3),
         [](Reply& r) { r.SetKind00020101(0, ""); },
         {"name 0 3 ''"},
         {"name 0 3 ''"}},
        {"property by key, text",
         [&](RemoteDevice& p) { return p.GetProperty(&log, 5, 7, &context); },
         MakeValues(0x0128, 7, 5),
         [](Reply& r) {
             // A text property answer reports its own key from shorts[0] and its text from text A.
             r.SetContents(0x00020116);
             r.shorts[0] = 7;
             r.SetTextA("Blue");
         },
         {"tprop 1 7 'Blue'"},
         {"tprop 0 7 ''"}},
        {"property first, number",
         [&](RemoteDevice& p) { return p.GetProperty(&log, 1, 7, &context); },
         MakeValues(0x0328, 7, 1),
         [](Reply& r) {
             // The answered key 9, not the asked 7, is reported. After a wrong answer, the failure
             // form is the text form with the asked key 7, even though this query normally
             // succeeds with a number.
             r.SetContents(0x00820017);
             r.shorts[0] = 9;
             r.value64[0] = 0x11223344;
             r.value64[1] = 0x55;
         },
         {"nprop 1 9 11223344 55"},
         {"tprop 0 7 ''"}},
        {"property next",
         [&](RemoteDevice& p) { return p.GetProperty(&log, 2, 7, nullptr); },
         MakeValues(0x0328, 7, 2),
         [](Reply& r) {
             // A null context is accepted; the numeric results of this test read only contexts[0].
             r.SetContents(0x00020116);
             r.shorts[0] = 8;
             r.SetTextA("Red");
         },
         {"tprop 1 8 'Red'"},
         {"tprop 0 7 ''"}},
        {"input exact",
         [&](RemoteDevice& p) { return p.GetInputInfo(&log, 5, 4); },
         MakeValues(0x0204, 0, 4),
         [&](Reply& r) { r.SetKind10022104("In 4", 4, 0x30, answerSection); },
         {"input 1 4 'In 4' 30 S(200000010,7)"},
         {"input 0 4 '' 0 S(0,0)"}},
        {"output first",
         [&](RemoteDevice& p) { return p.GetOutputInfo(&log, 1, 2); },
         MakeValues(0x0026, 0, 2),
         [&](Reply& r) { r.SetKind10024303("Out", 2, 0x40, answerSection, "Main"); },
         {"output 1 2 'Out' 40 S(200000010,7) 'Main'"},
         {"output 0 2 '' 0 S(0,0) ''"}},
        {"destination",
         [&](RemoteDevice& p) { return p.GetDestination(&log, 3, 12); },
         MakeValues(0x0605, 0, 3, 12),
         [&](Reply& r) { r.SetKind001E1005(3, 0, drum.port, 0, drum.device); },
         {"dest 1 3 0 12 'Destination #12' " + Of(drum)},
         {"dest 0 3 0 12 '' " + noEndpoint}},
        {"recording destination",
         [&](RemoteDevice& p) { return p.GetRecordingDestination(&log, 3, 1); },
         MakeValues(0x0606, 0, 3, 1),
         [&](Reply& r) { r.SetKind001E1005(3, 1, drum.port, 0, drum.device); },
         {"dest 1 3 1 1 'Destination #1' " + Of(drum)},
         {"dest 0 3 1 1 '' " + noEndpoint}},
        {"parameter next, value",
         [&](RemoteDevice& p) { return p.GetParameterInfo(&log, 2, filter, 6, asked); },
         withSelectors(MakeValues(0x3133, 6), &filterWords, &askedWords, nullptr),
         [&](Reply& r) { r.SetKind187E0F18(answerSection, answerParameter, "Gain", "dB", "Lo", "Hi", shorts); },
         {"pvalue S(200000010,7) P(4,5,3,2) 'Gain' L(1,4) 11 dB Lo Hi 12 13 14 8"},
         {"pfail S(8000000000020001,3)"}},
        {"parameter first, selector",
         [&](RemoteDevice& p) { return p.GetParameterInfo(&log, 1, filter, 6, asked); },
         withSelectors(MakeValues(0x1131, 6), &filterWords, &askedWords, nullptr),
         [&](Reply& r) { r.SetKind187E0119(answerSection, answerParameter, "Wave", shorts); },
         {"pselector S(200000010,7) P(4,5,3,2) 'Wave' L(1,4) 11 L(2,8) 12 13 14"},
         {"pfail S(8000000000020001,3)"}},
        {"parameter last, text",
         [&](RemoteDevice& p) { return p.GetParameterInfo(&log, 4, filter, 6, asked); },
         withSelectors(MakeValues(0x113D, 6), &filterWords, &askedWords, nullptr),
         [&](Reply& r) { r.SetKind181E011A(answerSection, answerParameter, "Title", 0, 11, 12, 13); },
         {"ptext S(200000010,7) P(4,5,3,2) 'Title' L(1,0) 11 12 13"},
         {"pfail S(8000000000020001,3)"}},
        {"controller exact",
         [&](RemoteDevice& p) {
             // The engine swaps the first two words of {1, 2, 3} into the request's selectorC, as
             // the expected values built from askedController show.
             return p.GetControllerInfo(&log, 5, filter, 2, ZVNS::ControllerID{{1, 2, 3}});
         },
         withSelectors(MakeValues(0x403B, 2), &filterWords, nullptr, askedController),
         [&](Reply& r) { r.SetKind307E0120(answerSection, answerController, "Knob", shorts); },
         {"ctrl 1 S(200000010,7) C(20,21,22) 'Knob' 4 11 12 13 14 8"},
         {"ctrl 0 S(8000000000020001,3) C(0,0,0) '' 0 0 0 0 0 0"}},
        {"value entry",
         [&](RemoteDevice& p) { return p.GetModifierDataTypeInfo(&log, asked, 3, 9); },
         withSelectors(MakeValues(0x2336, 9, 3), nullptr, &askedWords, nullptr),
         [&](Reply& r) { r.SetKind0F00001E(answerParameter, MakeValue(1, 10), MakeValue(2, 20), MakeValue(3, 30)); },
         {"mod 1 P(4,5,3,2) V(1,0,10,0) V(2,0,20,0) V(3,0,30,0)"},
         {"mod 0 P(2,6,11,1) V(0,0,0,0) V(0,0,0,0) V(0,0,0,0)"}},
        {"selector text",
         [&](RemoteDevice& p) { return p.GetSelectorParameterValueText(&log, selectorList, 20, false); },
         MakeValues(0x0937, 20, 0, 0, 8),
         [](Reply& r) { r.SetKind000E011F(1000, 20, 8, "Twenty"); },
         {"seltext 1 L(2,8) 1000 20 'Twenty'"},
         {"seltext 0 L(2,8) 20 0 ''"}},
        {"selector texts, all",
         [&](RemoteDevice& p) { return p.GetSelectorParameterValueText(&log, selectorList, 20, true); },
         MakeValues(0x0940, 20, 0, 0, 8),
         [](Reply& r) {
             // The list begins at position 0 with value 10. Every entry but the last has status 2,
             // and the last has status 3, so three entries give three result calls on one handle.
             ASSERT_TRUE(r.BeginIndexedTextList(8, 0, 10, "Ten"));
             ASSERT_TRUE(r.AddIndexedText(20, "Twenty"));
             ASSERT_TRUE(r.AddIndexedText(30, "Thirty"));
         },
         {"seltext 2 L(2,8) 0 10 'Ten'", "seltext 2 L(2,8) 1 20 'Twenty'", "seltext 3 L(2,8) 2 30 'Thirty'"},
         {"seltext 0 L(2,8) 20 0 ''"}},
        {"index item",
         [&](RemoteDevice& p) { return p.GetIndexListItem(&log, indexList, 2, false); },
         MakeValues(0x033C, 4, 2),
         [](Reply& r) { r.SetKind00060121("Two", 4, 2); },
         {"index 1 L(1,4) 2 'Two'"},
         {"index 0 L(1,4) 2 ''"}},
        {"index items, all",
         [&](RemoteDevice& p) { return p.GetIndexListItem(&log, indexList, 2, true); },
         MakeValues(0x033F, 4, 2),
         [](Reply& r) {
             // Items are counted up from the starting item 5, so A, B, C arrive as 5, 6, 7 with
             // statuses 2, 2, 3.
             ASSERT_TRUE(r.BeginTextList(4, 5, "A"));
             ASSERT_TRUE(r.AddText("B"));
             ASSERT_TRUE(r.AddText("C"));
         },
         {"index 2 L(1,4) 5 'A'", "index 2 L(1,4) 6 'B'", "index 3 L(1,4) 7 'C'"},
         {"index 0 L(1,4) 2 ''"}},
    };

    // Each case starts its query twice on the same proxy: once answered as expected and once
    // answered with a reply of another kind. Each round must leave no task behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVG::CRequestHandle request = c.start(*q.proxy);
        ASSERT_NE(request, nullptr);
        // The request is pending as soon as it starts, before any pass has sent it.
        EXPECT_TRUE(q.core().IsRequestPending(request));
        const SentRequest sent = q.SendOne();
        EXPECT_EQ(Describe(sent.values), Describe(c.expected));
        EXPECT_EQ(sent.asking, q.Root());
        EXPECT_EQ(sent.destination, kPiano);
        // Sending the request alone must not produce a result call.
        EXPECT_TRUE(log.lines.empty());
        q.Answer(sent.transactionId, c.answer);
        EXPECT_EQ(log.lines, c.result);
        // Multi-entry answers make several calls, and every one of them must carry the handle that
        // started the query.
        for (ZVG::CRequestHandle r : log.requests)
            EXPECT_EQ(r, request);
        log.Take();
        // Nothing more comes for it, and it goes on the next pass.
        q.rig.Advance(kTaskPassMs);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_FALSE(q.core().IsRequestPending(request));

        // An answer of another kind gives the failure form, once.
        request = c.start(*q.proxy);
        ASSERT_NE(request, nullptr);
        const SentRequest again = q.SendOne();
        // The probe reply is filled only to learn which kind the case's real answer would be.
        Reply probe;
        c.answer(probe);
        q.Answer(again.transactionId, [&](Reply& r) {
            // The value-entry query is the only one answered with kContents0F00001E, so it gets a
            // name answer instead. Every other query gets the value-entry kind, which none of them
            // expects.
            if (probe.GetContents() == Reply::kContents0F00001E)
                r.SetKind00020101(1, "other");
            else
                r.SetKind0F00001E(answerParameter, MakeValue(9, 9), MakeValue(9, 9), MakeValue(9, 9));
        });
        // A wrong answer gives exactly one call, even for the multi-entry queries.
        EXPECT_EQ(log.Take(), c.failure);
        q.rig.Advance(kTaskPassMs);
        EXPECT_TRUE(log.lines.empty());
    }
    // The property query keeps the application's context on its request handle.
    ASSERT_FALSE(log.contexts.empty());
    EXPECT_EQ(log.contexts[0], &context);
}

TEST(RemoteQuery, ModesChooseTheirRequestCodesAndOthersAreRefused)
{
    QueryRig q;
    // Each table's entry mode-1 is the request code for modes 1 to 5.
    const uint16_t input[] = {0x0024, 0x0225, 0x022A, 0x0041, 0x0204};
    const uint16_t output[] = {0x0026, 0x0227, 0x022B, 0x0042, 0x0203};
    const uint16_t parameter[] = {0x1131, 0x3133, 0x3132, 0x113D, 0x2034};
    const uint16_t controller[] = {0x1138, 0x513A, 0x5139, 0x113E, 0x403B};
    RemoteDevice& p = *q.proxy;
    // Modes 0 and 6 lie just outside the accepted range and must be refused by all four queries.
    for (uint32_t mode = 0; mode <= 6; ++mode) {
        SCOPED_TRACE(mode);
        // All four queries start before one pass. The sent order checked below matches the order
        // in which they were started.
        ZVG::CRequestHandle started[] = {
            p.GetInputInfo(&q.log, mode, 1),
            p.GetOutputInfo(&q.log, mode, 1),
            p.GetParameterInfo(&q.log, mode, ZVNS::SectionID(), 0, ZVNS::ParameterID()),
            p.GetControllerInfo(&q.log, mode, ZVNS::SectionID(), 0, ZVNS::ControllerID()),
        };
        q.rig.Advance(kTaskPassMs);
        std::vector<SentRequest> sent = TakeRequests(q.link());
        // A refused query returns a null handle and never reaches the link.
        if (mode == 0 || mode == 6) {
            for (ZVG::CRequestHandle t : started)
                EXPECT_EQ(t, nullptr);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[0].values.request, input[mode - 1]);
        EXPECT_EQ(sent[1].values.request, output[mode - 1]);
        EXPECT_EQ(sent[2].values.request, parameter[mode - 1]);
        EXPECT_EQ(sent[3].values.request, controller[mode - 1]);
        // Cancelling leaves nothing pending for the next mode. The failure calls it produces are
        // thrown away by the Take after the loop.
        for (ZVG::CRequestHandle t : started)
            EXPECT_TRUE(q.core().CancelRequest(t));
    }
    q.log.Take();

    // Property modes 3 and 4 are refused; another mode goes out as it is.
    EXPECT_EQ(p.GetProperty(&q.log, 3, 1, nullptr), nullptr);
    EXPECT_EQ(p.GetProperty(&q.log, 4, 1, nullptr), nullptr);
    ZVG::CRequestHandle odd = p.GetProperty(&q.log, 9, 1, nullptr);
    ASSERT_NE(odd, nullptr);
    // Mode 9 goes out with the same request code as modes 1 and 2, with key 1 in operand1 and the
    // mode in operand2.
    EXPECT_EQ(Describe(q.SendOne().values), Describe(MakeValues(0x0328, 1, 9)));
    q.core().CancelRequest(odd);
    // Cancelling gives the text failure form with the asked key.
    EXPECT_EQ(q.log.Take(), Lines{"tprop 0 1 ''"});

    // No handler, a list of another device or of the other kind, an oversized chunk: nothing.
    CRemoteListReference* otherDevice = q.List(kListKindIndex, 4);
    {
        // The serial is changed under the core lock, like the proxy setup in the rig constructor.
        CVESKCoreLock lock(q.core());
        otherDevice->serial++; // as made for another device
    }
    CRemoteListReference* indexList = q.List(kListKindIndex, 5);
    CRemoteListReference* selectorList = q.List(kListKindSelector, 5);
    // One byte more than the largest chunk allowed, all zero; only its size is tested.
    const uint8_t chunk[ZVG::kSetupDataMaxChunk + 1] = {};
    // Without a handler these queries return no handle.
    EXPECT_EQ(p.GetName(nullptr, 0), nullptr);
    EXPECT_EQ(p.GetDetailedDestination(nullptr, 0, 0), nullptr);
    EXPECT_EQ(p.GetDestinationCount(nullptr, 0), nullptr);
    EXPECT_EQ(p.GetIndexListItem(&q.log, otherDevice, 0, false), nullptr);
    // An index query with a selector list is refused, as is a selector query with an index list
    // two lines below.
    EXPECT_EQ(p.GetIndexListItem(&q.log, selectorList, 0, false), nullptr);
    EXPECT_EQ(p.GetIndexListItem(&q.log, nullptr, 0, false), nullptr);
    EXPECT_EQ(p.GetSelectorParameterValueText(&q.log, indexList, 0, true), nullptr);
    EXPECT_EQ(p.RestoreSnapshotData(&q.log, 1, 0, 0, ZVG::kSetupDataMaxChunk + 1, 1, chunk), nullptr);
    // Null data with a nonzero length is refused. Null data with length 0 is accepted by the other
    // tests.
    EXPECT_EQ(p.RestoreSnapshotData(&q.log, 1, 0, 0, 4, 1, nullptr), nullptr);

    // An unreachable proxy answers none for every query.
    p.state |= RemoteDevice::kStateUnreachable;
    // All seventeen query entry points are listed, so each one is checked against the unreachable
    // state.
    const std::vector<std::function<ZVG::CRequestHandle()>> all = {
        [&] { return p.GetName(&q.log, 0); },
        [&] { return p.GetProperty(&q.log, 1, 0, nullptr); },
        [&] { return p.GetInputInfo(&q.log, 1, 0); },
        [&] { return p.GetOutputInfo(&q.log, 1, 0); },
        [&] { return p.GetDestination(&q.log, 0, 0); },
        [&] { return p.GetRecordingDestination(&q.log, 0, 0); },
        [&] { return p.GetDetailedDestination(&q.log, 0, 0); },
        [&] { return p.GetDetailedRecordingDestination(&q.log, 0, 0); },
        [&] { return p.GetParameterInfo(&q.log, 1, ZVNS::SectionID(), 0, ZVNS::ParameterID()); },
        [&] { return p.GetControllerInfo(&q.log, 1, ZVNS::SectionID(), 0, ZVNS::ControllerID()); },
        [&] { return p.GetModifierDataTypeInfo(&q.log, ZVNS::ParameterID(), 0, 0); },
        [&] { return p.GetSelectorParameterValueText(&q.log, selectorList, 0, false); },
        [&] { return p.GetIndexListItem(&q.log, indexList, 0, false); },
        [&] { return p.GetDestinationCount(&q.log, 0); },
        [&] { return p.GetConnectedDevices(&q.log, true); },
        [&] { return p.CollectSnapshotData(&q.log, 1, 0, 0, 100); },
        [&] { return p.RestoreSnapshotData(&q.log, 1, 0, 0, 0, 1, nullptr); },
    };
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i](), nullptr) << "query " << i;
    q.rig.Advance(kTaskPassMs);
    // Nothing at all goes out in the pass, so no refused query left a task behind.
    EXPECT_EQ(q.link().GetSentCount(), 0u);
    EXPECT_TRUE(q.log.lines.empty());
}

// ---- failures: other message, silence, cancellation --------------------------------------------------

TEST(RemoteQuery, AnAnswerOfAnotherMessageGivesTheFailureFormOnce)
{
    QueryRig q;
    ZVG::CRequestHandle request = q.proxy->GetProperty(&q.log, 5, 7, nullptr);
    ASSERT_NE(request, nullptr);
    const SentRequest sent = q.SendOne();
    ZVG::CPacket frame;
    // A setup-data reply that carries the query's transaction ID stands in for the wrong answer.
    // Matching by transaction reaches the task, and the message type then fails it.
    auto* other = frame.BuildSM_D_RestoreSetupDataReply(kPiano, q.Root(), sent.transactionId);
    ASSERT_NE(other, nullptr);
    q.Deliver(frame);
    EXPECT_EQ(q.log.Take(), Lines{"tprop 0 7 ''"});
    // A second copy finds no task; time passes without a second call.
    q.Deliver(frame);
    // 15000 ms is longer than the full retry time of a device-information query. Any leftover
    // retry or time-out call would show up in the log.
    q.rig.Advance(15000);
    EXPECT_TRUE(q.log.lines.empty());
    EXPECT_FALSE(q.core().IsRequestPending(request));
}

TEST(RemoteQuery, ASilentDeviceIsAskedThreeTimesAndFailsAfterFourteenSeconds)
{
    QueryRig q;
    std::vector<uint32_t> sendTimes;
    // The observer stamps the time of every frame that carries a device-information request,
    // including resends.
    q.rig.manager.SetObserver([&](size_t, const ZVG::CPacket& frame) {
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            if (dynamic_cast<ZVG::CZVMessage_SM_GetDeviceInfoRequest*>(m))
                sendTimes.push_back(ZVG::GetMilliseconds32());
    });
    ZVG::CRequestHandle request = q.proxy->GetName(&q.log, 2);
    ASSERT_NE(request, nullptr);
    const SentRequest first = q.SendOne();
    // The first resend is due 2000 ms after the first send; the slack covers the worker's tick
    // spacing.
    q.rig.Advance(2000 + kTickSlackMs);
    const std::vector<SentRequest> resent = TakeRequests(q.link());
    ASSERT_EQ(resent.size(), 1u);
    // Each attempt uses a new transaction ID, so an answer to an old attempt cannot match.
    EXPECT_NE(resent[0].transactionId, first.transactionId);
    // A late answer to the first attempt finds no task.
    q.Answer(first.transactionId, [](Reply& r) { r.SetKind00020101(0, "Late"); });
    EXPECT_TRUE(q.log.lines.empty());

    // The failure must arrive within 14000 ms more. The loop stops as soon as the first result
    // line is logged.
    ASSERT_TRUE(q.rig.AdvanceUntil([&] { return !q.log.lines.empty(); }, 14000));
    // Read before Take, which keeps times but clears lines.
    const uint32_t failedAt = q.log.times.back();
    EXPECT_EQ(q.log.Take(), Lines{"name 0 2 ''"});
    q.rig.manager.SetObserver(nullptr);
    // Exactly three sends are expected: the first and two resends. The failure then follows the
    // third send.
    ASSERT_EQ(sendTimes.size(), 3u);
    // 2000 ms, then doubled: 4000 and 8000.
    const uint32_t spans[] = {sendTimes[1] - sendTimes[0], sendTimes[2] - sendTimes[1], failedAt - sendTimes[2]};
    const uint32_t expected[] = {2000, 4000, 8000};
    for (int i = 0; i < 3; ++i) {
        // Each span may be late by up to one tick of slack but never early.
        EXPECT_GE(spans[i], expected[i]) << "span " << i;
        EXPECT_LE(spans[i], expected[i] + kTickSlackMs) << "span " << i;
    }
}

TEST(RemoteQuery, SilentTimesOfTheOtherTaskKinds)
{
    QueryRig q;
    // Signal queries: 500 ms, one resend with 1000 ms; setup-data chunks: 20000 ms, no resend.
    struct Case {
        const char* what;
        std::function<ZVG::CRequestHandle()> start;
        uint32_t failAfterMs;
        size_t sends;
        Lines failure;
    };
    // The signal queries fail after 500 + 1000 = 1500 ms with two sends. The setup-data chunks
    // fail after 20000 ms with a single send.
    const std::vector<Case> cases = {
        {"destination count", [&] { return q.proxy->GetDestinationCount(&q.log, 3); }, 1500, 2, {"count 0 0 0"}},
        {"connected devices", [&] { return q.proxy->GetConnectedDevices(&q.log, false); }, 1500, 2,
         {"connected 0 " + ZVNS::DeviceID().ToString() + " " + ZVNS::DeviceID().ToString()}},
        {"collect", [&] { return q.proxy->CollectSnapshotData(&q.log, 1, 0, 0, 512); }, 20000, 1,
         {"collect 0 0 0 0 0 0 0 -"}},
        {"restore", [&] { return q.proxy->RestoreSnapshotData(&q.log, 1, 0, 0, 0, 1, nullptr); }, 20000, 1,
         {"restore 14 0 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.start(), nullptr);
        // sentAt is taken right after the pass that sent the request, so the time-out is measured
        // from close to the send.
        q.rig.Advance(kTaskPassMs);
        const uint32_t sentAt = q.rig.Now();
        // Stopping one slack short of the time-out, no result may have come yet.
        q.rig.Advance(c.failAfterMs - kTickSlackMs);
        EXPECT_TRUE(q.log.lines.empty());
        // The window spans one slack on each side of the due time plus one task pass.
        ASSERT_TRUE(q.rig.AdvanceUntil([&] { return !q.log.lines.empty(); }, 2 * kTickSlackMs + kTaskPassMs));
        // The lower bound allows one task pass, since the send itself may have happened anywhere
        // inside that pass.
        EXPECT_GE(q.rig.Now() - sentAt, c.failAfterMs - kTaskPassMs);
        EXPECT_EQ(q.log.Take(), c.failure);
        // Counts the resend too, so the signal queries must show two messages and the chunks one.
        EXPECT_EQ(TakeQueryMessages(q.link()), c.sends);
    }
}

TEST(RemoteQuery, CancelRequestDeliversTheFailureFormBeforeItReturns)
{
    QueryRig q;
    // Records, for each call, whether CancelRequest had already returned. This tells a call made
    // inside the cancel from one made on a later pass.
    struct Canceller : ZVNS::IRemoteDevice_GetName_AsyncReturnHandler {
        void OnGetNameResult(ZVG::CRequestHandle r, uint8_t ok, uint16_t, const ZVNS::UTF8String&) override
        {
            calls.push_back({r, ok, returned});
        }
        struct Call {
            ZVG::CRequestHandle request;
            uint8_t ok;
            bool afterReturn;
        };
        std::vector<Call> calls;
        bool returned = false;
    } canceller;

    ZVG::CRequestHandle request = q.proxy->GetName(&canceller, 1);
    ASSERT_NE(request, nullptr);
    q.SendOne();
    EXPECT_TRUE(q.core().IsRequestPending(request));
    // The failure call happens inside this call, while `returned` is still false.
    EXPECT_TRUE(q.core().CancelRequest(request));
    canceller.returned = true;
    ASSERT_EQ(canceller.calls.size(), 1u);
    EXPECT_EQ(canceller.calls[0].request, request);
    EXPECT_EQ(canceller.calls[0].ok, 0);
    EXPECT_FALSE(canceller.calls[0].afterReturn);
    // Still listed until the next pass, but ended: no second call.
    EXPECT_TRUE(q.core().CancelRequest(request));
    EXPECT_EQ(canceller.calls.size(), 1u);
    q.rig.Advance(kTaskPassMs);
    EXPECT_FALSE(q.core().IsRequestPending(request));
    // Once a pass has removed the task, the handle is no longer known, and a cancel returns false.
    EXPECT_FALSE(q.core().CancelRequest(request));
    EXPECT_EQ(canceller.calls.size(), 1u);

    // The other task kinds report their failure forms on cancellation too.
    ZVG::CRequestHandle count = q.proxy->GetDestinationCount(&q.log, 2);
    ZVG::CRequestHandle restore = q.proxy->RestoreSnapshotData(&q.log, 1, 5, 0, 0, 1, nullptr);
    ZVG::CRequestHandle collect = q.proxy->CollectSnapshotData(&q.log, 1, 5, 0, 10);
    ASSERT_TRUE(count && restore && collect);
    EXPECT_TRUE(q.core().CancelRequest(count));
    EXPECT_TRUE(q.core().CancelRequest(restore));
    EXPECT_TRUE(q.core().CancelRequest(collect));
    // The calls come in the order of the cancels, each in its own failure form. These are the same
    // forms that silence produces.
    EXPECT_EQ(q.log.Take(), (Lines{"count 0 0 0", "restore 14 0 0", "collect 0 0 0 0 0 0 0 -"}));
}

TEST(RemoteQuery, AHandlerThatCancelsDuringAMultiEntryAnswerHearsNoMore)
{
    QueryRig q;
    struct CancelOnFirst : ZVNS::IRemoteDevice_GetIndexListItem_AsyncReturnHandler {
        // Cancels its own request from inside the first entry's call and records what the cancel
        // returned.
        void OnIndexListItemResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference*, uint16_t,
                                   const ZVNS::UTF8String&) override
        {
            statuses.push_back(status);
            cancelled.push_back(core->CancelRequest(request));
        }
        CVESKCore* core = nullptr;
        std::vector<int> statuses;
        std::vector<bool> cancelled;
    } handler;
    handler.core = &q.core();
    // The handler is not a QueryLog, so nothing reaches q.log here.
    ZVG::CRequestHandle request = q.proxy->GetIndexListItem(&handler, q.List(kListKindIndex, 4), 0, true);
    ASSERT_NE(request, nullptr);
    q.Answer(q.SendOne().transactionId, [](Reply& r) {
        ASSERT_TRUE(r.BeginTextList(4, 0, "A"));
        ASSERT_TRUE(r.AddText("B"));
        ASSERT_TRUE(r.AddText("C"));
    });
    // The list answer has three entries, but only the first, with status 2, is delivered; the
    // cancel inside it stops the other two.
    EXPECT_EQ(handler.statuses, std::vector<int>{2});
    EXPECT_EQ(handler.cancelled, std::vector<bool>{true});
}

TEST(RemoteQuery, FinishedQueriesAddToTheProxysStatisticsButDestinationsDoNot)
{
    QueryRig q;
    ASSERT_NE(q.proxy->GetName(&q.log, 1), nullptr);
    // The answer's first value 0 gives a name result; only the count check below matters here.
    q.Answer(q.SendOne().transactionId, [](Reply& r) { r.SetKind00020101(0, "x"); });
    ASSERT_NE(q.proxy->GetDestination(&q.log, 1, 1), nullptr);
    q.Answer(q.SendOne().transactionId, [](Reply& r) { r.SetKind001E1005(0, 0, 1, 0, kPiano); });
    q.rig.Advance(kTaskPassMs);
    EXPECT_EQ(q.log.lines.size(), 2u);
    // Both queries ended with results, yet the count grew by one. Only the name query counted; the
    // destination query added nothing.
    EXPECT_EQ(q.proxy->queryCount, 1u);
}

// ---- detailed destinations ----------------------------------------------------------------------------

namespace {

// An identity answer for the sub-proxy's query.
void AnswerIdentity(QueryRig& q, const SentRequest& request, const ZVNS::DeviceID& from)
{
    // The identity reply comes from `from`, so it reaches the query that asked that device. Its
    // name and host texts, Drums and Studio, reappear in the detailed result.
    q.Answer(
        request.transactionId,
        [](Reply& r) { r.SetKind0001F302(ZVNS::DeviceID(), 1, 2, 3, 4, 5, 6, 7, 0, "Drums", "Studio"); }, from);
}

} // namespace

TEST(RemoteQueryDestination, ADisabledDestinationIsReportedAtOnceWithoutAnIdentityQuery)
{
    QueryRig q;
    const ZVNS::Endpoint drum(ZVNS::DeviceID(1, 30, 40, 0), 5);
    // The recording variant sends 0x0606 like GetRecordingDestination, with the output in operand2
    // and the ordinal in operand3.
    ASSERT_NE(q.proxy->GetDetailedRecordingDestination(&q.log, 2, 4), nullptr);
    const SentRequest sent = q.SendOne();
    EXPECT_EQ(Describe(sent.values), Describe(MakeValues(0x0606, 0, 2, 4)));
    // The answer's fourth value is 1 here and 0 in the usable-destination test. Only here is the
    // result's endpoint marked disabled.
    q.Answer(sent.transactionId, [&](Reply& r) { r.SetKind001E1005(0, 0, drum.port, 1, drum.device); });
    ZVNS::Endpoint disabled = drum;
    disabled.disabled = 1;
    ASSERT_EQ(q.log.lines.size(), 1u);
    // With no identity query, the name text is the endpoint's own string and the host text is
    // '[Unreachable]'. The status is still 1.
    EXPECT_EQ(q.log.lines[0], "detailed 1 2 1 4 " + Of(disabled) + " none '" + Of(disabled) + "' '[Unreachable]'");
    EXPECT_NE(q.log.lines[0].find("(Disabled)"), std::string::npos);
    q.rig.Advance(kTaskPassMs);
    // No identity request goes out on the next pass.
    EXPECT_TRUE(TakeRequests(q.link()).empty());
}

TEST(RemoteQueryDestination, AUsableDestinationWaitsForItsDevicesIdentity)
{
    QueryRig q;
    const ZVNS::Endpoint drum(ZVNS::DeviceID(1, 30, 40, 0), 5);
    // A usable endpoint: its fourth value 0 leaves it enabled, so an identity query follows.
    auto answerDestination = [&](const SentRequest& s) {
        q.Answer(s.transactionId, [&](Reply& r) { r.SetKind001E1005(0, 0, drum.port, 0, drum.device); });
    };

    // Answered: the result comes with a proxy of the destination's device and its texts.
    ZVG::CRequestHandle request = q.proxy->GetDetailedDestination(&q.log, 1, 0);
    ASSERT_NE(request, nullptr);
    answerDestination(q.SendOne());
    // The destination answer alone does not finish the query; it waits for the identity.
    EXPECT_TRUE(q.log.lines.empty());
    const SentRequest identity = q.SendOne();
    // The identity query goes to the destination's device, not to kPiano. It carries operands 5
    // and 2.
    EXPECT_EQ(Describe(identity.values), Describe(MakeValues(RemoteDevice::kRequestIdentity, 5, 2)));
    EXPECT_EQ(identity.destination, drum.device);
    // The waiting task holds its own reference on the sub-proxy, beside the identity query's.
    RemoteDevice* sub = static_cast<CTaskDeviceInfoGetDestination*>(request.Get())->GetSubProxy();
    ASSERT_NE(sub, nullptr);
    // Two references: the waiting task's and the identity query's.
    EXPECT_EQ(sub->GetRefCount(), 2);
    // Longer than the query's own time-out: it waits for the identity, which is asked again.
    q.rig.Advance(3000);
    EXPECT_TRUE(q.log.lines.empty());
    EXPECT_TRUE(q.core().IsRequestPending(request));
    const std::vector<SentRequest> again = TakeRequests(q.link());
    ASSERT_EQ(again.size(), 1u);
    // Only the identity query went out again within the 3000 ms.
    EXPECT_EQ(again[0].values.request, RemoteDevice::kRequestIdentity); // the destination request is not resent
    AnswerIdentity(q, again[0], drum.device);
    // The result carries the destination answer's endpoint, a proxy, and the texts from the
    // identity reply.
    EXPECT_EQ(q.log.Take(), Lines{"detailed 1 1 0 0 " + Of(drum) + " proxy 'Drums' 'Studio'"});
    ASSERT_EQ(q.log.proxyDevices.size(), 1u);
    EXPECT_EQ(q.log.proxyDevices[0], drum.device);
    q.rig.Advance(kTaskPassMs);
    EXPECT_FALSE(q.core().IsRequestPending(request));
    // The engine let go of it; the application's reference keeps an identified proxy.
    ASSERT_EQ(q.log.keptProxies.size(), 1u);
    RemoteDevice* kept = q.log.keptProxies[0];
    // After the pass the engine holds no reference, leaving only the one taken in
    // OnDetailedDestinationResult.
    EXPECT_EQ(kept->GetRefCount(), 1);
    EXPECT_TRUE(kept->IsIdentified());
    EXPECT_EQ(Text(kept->name), "Drums");
    EXPECT_EQ(kept->port, drum.port);
    // Releasing the application's reference leaves the remote-device table with one entry.
    kept->Release();
    EXPECT_EQ(q.core().PeekRemoteDeviceTable()->GetCount(), 1u);

    // A silent destination device: still status 1, no proxy, the endpoint marked disabled.
    ASSERT_NE(q.proxy->GetDetailedDestination(&q.log, 1, 0), nullptr);
    answerDestination(q.SendOne());
    // The identity query of this round gets no answer, so the result arrives only when it gives
    // up, well within 15000 ms.
    ASSERT_TRUE(q.rig.AdvanceUntil([&] { return !q.log.lines.empty(); }, 15000));
    ZVNS::Endpoint disabled = drum;
    disabled.disabled = 1;
    // A silent destination device still gives status 1. There is no proxy, and the endpoint is
    // marked disabled with the same texts as the disabled case.
    EXPECT_EQ(q.log.Take(), Lines{"detailed 1 1 0 0 " + Of(disabled) + " none '" + Of(disabled) + "' '[Unreachable]'"});
    // Drains the identity requests of the silent round so the next SendOne sees only its own
    // request.
    TakeRequests(q.link());

    // Cancelled while it waits: the failure form, and the identity query goes too.
    request = q.proxy->GetDetailedDestination(&q.log, 1, 0);
    ASSERT_NE(request, nullptr);
    answerDestination(q.SendOne());
    // The identity query of this round, kept so it can be answered after the cancel.
    const SentRequest late = q.SendOne();
    const uint32_t tasksBefore = q.core().GetTaskManager().GetCount();
    EXPECT_TRUE(q.core().CancelRequest(request));
    // Cancelling while waiting gives the status-0 form with an empty endpoint, no proxy and empty
    // texts.
    EXPECT_EQ(q.log.Take(), Lines{"detailed 0 1 0 0 " + Of(ZVNS::Endpoint()) + " none '' ''"});
    q.rig.Advance(kTaskPassMs);
    // Two tasks are gone after the pass: the detailed-destination task and its identity query.
    EXPECT_EQ(q.core().GetTaskManager().GetCount(), tasksBefore - 2);
    // The late identity answer finds no task and adds no result and no extra table entry.
    AnswerIdentity(q, late, drum.device);
    q.rig.Advance(kTaskPassMs);
    EXPECT_TRUE(q.log.lines.empty());
    EXPECT_EQ(q.core().PeekRemoteDeviceTable()->GetCount(), 1u);
}

namespace {

// A core whose detailed destinations cannot start their follow-up identity query.
class NoFollowUpCore : public CVESKCore {
public:
    using CVESKCore::CVESKCore;
    // Returning null makes every detailed destination's follow-up identity query fail to start.
    RemoteDevice* StartDestinationProxy(const ZVNS::Endpoint&, ZVNS::IRemoteDevice_NotificationHandler2*) override
    {
        return nullptr;
    }
};

} // namespace

TEST(RemoteQueryDestination, AFollowUpThatCannotStartStillEndsWithTheFailureResult)
{
    // The rig's factory lets this test run a core subclass under the same network rig.
    QueryRig q([](ZVG::CThreadManager* threads) {
        return new NoFollowUpCore(EngineNetworkRig::kMode, threads, kEngineSectionsMaker);
    });
    ZVG::CRequestHandle request = q.proxy->GetDetailedDestination(&q.log, 6, 2);
    ASSERT_NE(request, nullptr);
    q.Answer(q.SendOne().transactionId, [](Reply& r) { r.SetKind001E1005(0, 0, 3, 0, ZVNS::DeviceID(1, 5, 5, 0)); });
    // When the identity query cannot start, the result is the status-0 failure form, given right
    // when the destination answer arrives.
    EXPECT_EQ(q.log.Take(), Lines{"detailed 0 6 0 2 " + Of(ZVNS::Endpoint()) + " none '' ''"});
    q.rig.Advance(kTaskPassMs);
    EXPECT_FALSE(q.core().IsRequestPending(request));
}

// ---- signal queries ----------------------------------------------------------------------------------------

namespace {

// Signals that reached the application because no query took them.
struct UntakenSignals : ZVNS::IVESK_SignalNotificationHandler {
    // Keeps the signal code in hex, the first parameter and the sender for each signal that no
    // query took.
    void OnSignal(CVESKCore*, uint16_t code, uint16_t p0, uint16_t, uint16_t, uint16_t, const ZVNS::UTF8String&,
                  const ZVNS::Endpoint&, const ZVNS::DeviceID& sender) override
    {
        seen.push_back(Line("signal", Hex(code), p0, sender.ToString()));
    }
    Lines seen;
};

// A signal from `sender` to the engine's root device, as the asked device answers.
void SignalToRoot(QueryRig& q, const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p2,
                  const ZVNS::Endpoint& endpoint = ZVNS::Endpoint())
{
    ZVG::CPacket frame;
    // Words {code, p0, 0, p2, 0}. The destination count test puts the output in p0 and the count
    // in p2. The frame's groups value is 0.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, 0, p2, 0};
    ASSERT_NE(frame.BuildSM_Signal(sender, q.Root(), 0, words, "", endpoint), nullptr);
    q.Deliver(frame);
}

// The signal frame a query sends from the root local device to the asked device.
Bytes SignalFrame(QueryRig& q, uint16_t code, uint16_t p0, uint16_t p1)
{
    ZVG::CPacket frame;
    // Words {code, p0, p1, 0, 0}, sent from the root device with the core's groups. Serializing it
    // allows a byte-for-byte comparison with what the engine sent.
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {code, p0, p1, 0, 0};
    EXPECT_NE(frame.BuildSM_Signal(q.Root(), kPiano, q.core().GetGroups(), words, "", ZVNS::Endpoint()), nullptr);
    return ZVTest::SerializeFrame(frame);
}

} // namespace

TEST(RemoteQuerySignals, DestinationCountTakesOnlyTheExactDevicesAnswer)
{
    QueryRig q;
    UntakenSignals untaken;
    // Signals that no query took go to this application handler, so the test can see which ones
    // the query passed over.
    q.core().AddSignalHandler(&untaken);
    ZVG::CRequestHandle request = q.proxy->GetDestinationCount(&q.log, 3);
    ASSERT_NE(request, nullptr);
    q.rig.Advance(kTaskPassMs);
    const auto sent = q.link().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The query's signal carries the asked output 3 in p0 and 1 in p1.
    EXPECT_EQ(sent[0], SignalFrame(q, 0x5201, 3, 1));

    // It differs from kPiano only in its last field.
    const ZVNS::DeviceID sub(1, 9, 0x77, 1);
    SignalToRoot(q, sub, 0x9202, 3, 5);    // from a sub-device
    SignalToRoot(q, kPiano, 0x9202, 4, 5); // another output
    SignalToRoot(q, kPiano, 0x9209, 3, 5); // another answer
    // None of the three near misses reaches the query; each goes to the application instead.
    EXPECT_TRUE(q.log.lines.empty());
    EXPECT_EQ(untaken.seen, (Lines{"signal 9202 3 " + sub.ToString(), "signal 9202 4 " + kPiano.ToString(),
                                   "signal 9209 3 " + kPiano.ToString()}));
    SignalToRoot(q, kPiano, 0x9202, 3, 5);
    // The count result reads the output from p0 (3) and the count from p2 (5).
    EXPECT_EQ(q.log.Take(), Lines{"count 1 3 5"});
    EXPECT_EQ(untaken.seen.size(), 3u);
    SignalToRoot(q, kPiano, 0x9202, 3, 6); // finished: the application hears it
    EXPECT_EQ(untaken.seen.size(), 4u);
    EXPECT_TRUE(q.log.lines.empty());
    q.core().RemoveSignalHandler(&untaken);
}

TEST(RemoteQuerySignals, ConnectedDevicesStayOpenWhileAnswersComeAndEndWithTheLastOne)
{
    QueryRig q;
    // `true` appears as p0 = 1 in the sent signal below.
    ZVG::CRequestHandle request = q.proxy->GetConnectedDevices(&q.log, true);
    ASSERT_NE(request, nullptr);
    q.rig.Advance(kTaskPassMs);
    const auto sent = q.link().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], SignalFrame(q, 0x5208, 1, 0));

    // An answer every 400 ms, from the device and from its sub-devices, for over three seconds.
    const ZVNS::DeviceID sub(1, 9, 0x77, 2);
    const ZVNS::DeviceID peer(1, 50, 60, 0);
    // Eight answers 400 ms apart make 3200 ms. That is past the 1500 ms time-out of a silent
    // signal query, so each answer must keep the query open.
    for (int i = 0; i < 8; ++i) {
        q.rig.Advance(400);
        // p0 = 1 marks more to come. The endpoint's device becomes the connected device, and the
        // sender becomes the answering device, whether it is kPiano or its sub-device.
        SignalToRoot(q, i % 2 ? sub : kPiano, 0x9209, 1, 0, ZVNS::Endpoint(peer, 1));
    }
    const Lines lines = q.log.Take();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "connected 1 " + kPiano.ToString() + " " + peer.ToString());
    EXPECT_EQ(lines[1], "connected 1 " + sub.ToString() + " " + peer.ToString());
    EXPECT_TRUE(q.core().IsRequestPending(request));
    EXPECT_EQ(TakeQueryMessages(q.link()), 0u); // never sent again
    // p0 = 0 ends the query with one closing call that carries default IDs.
    SignalToRoot(q, kPiano, 0x9209, 0, 0);
    EXPECT_EQ(q.log.Take(), Lines{"connected 0 " + ZVNS::DeviceID().ToString() + " " + ZVNS::DeviceID().ToString()});
    // After the closing call, no time-out or later call comes for the ended query.
    q.rig.Advance(2000);
    EXPECT_TRUE(q.log.lines.empty());
    EXPECT_FALSE(q.core().IsRequestPending(request));
}

TEST(RemoteQuerySignals, TheFirstWaitingQueryInTaskOrderTakesTheAnswer)
{
    QueryRig q;
    // Two identical queries are started, and no pass runs before the answers arrive.
    ZVG::CRequestHandle first = q.proxy->GetDestinationCount(&q.log, 1);
    ZVG::CRequestHandle second = q.proxy->GetDestinationCount(&q.log, 1);
    ASSERT_TRUE(first && second);
    // Each answer is taken by the first query still waiting in task order, even though neither
    // request has gone out yet.
    SignalToRoot(q, kPiano, 0x9202, 1, 7);
    SignalToRoot(q, kPiano, 0x9202, 1, 8);
    ASSERT_EQ(q.log.requests.size(), 2u);
    EXPECT_EQ(q.log.requests[0], first);
    EXPECT_EQ(q.log.requests[1], second);
    EXPECT_EQ(q.log.Take(), (Lines{"count 1 1 7", "count 1 1 8"}));
}

// ---- setup-data chunks -----------------------------------------------------------------------------------------

TEST(RemoteQuerySnapshot, CollectSendsItsRequestAndReportsTheChunk)
{
    QueryRig q;
    // The groups are changed before any query, and the frames this causes are dropped. The
    // expected request below must then carry 0x3.
    q.core().SetGroups(0x3);
    q.rig.Pump();
    q.link().TakeSent();
    struct Case {
        const char* what;
        uint8_t status;
        Lines result;
    };
    // Reply status 0 gives a successful result; status 1 gives the failure form.
    const Case cases[] = {
        {"chunk", 0, {"collect 1 40 1 abcd 104 4 1 WXYZ"}},
        {"refused", 1, {"collect 0 0 0 0 0 0 0 -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVG::CRequestHandle request = q.proxy->CollectSnapshotData(&q.log, 1, 0xABCD, 100, 512);
        ASSERT_NE(request, nullptr);
        q.rig.Advance(kTaskPassMs);
        const auto sent = q.link().TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        ZVG::CPacket expected;
        // The expected request uses the handle's own transaction ID and the groups 0x3 set above.
        // The query's arguments appear unchanged in the same order.
        ASSERT_NE(expected.BuildSM_D_CollectSetupDataRequest(q.Root(), kPiano, 0x3, request->GetTransactionId(), 1,
                                                             0xABCD, 100, 512),
                  nullptr);
        EXPECT_EQ(sent[0], ZVTest::SerializeFrame(expected));

        ZVG::CPacket frame;
        auto* reply = frame.BuildSM_D_CollectSetupDataReply(kPiano, q.Root(), request->GetTransactionId());
        ASSERT_NE(reply, nullptr);
        const uint8_t data[] = {'W', 'X', 'Y', 'Z'};
        // Maps into the logged line: format 0x40 prints as 40, mode 1, context 0xABCD as abcd,
        // next 104, length 4, last 1, then the chunk WXYZ.
        ASSERT_TRUE(reply->SetData(0x40, 1, c.status, 0xABCD, 104, 4, true, data));
        q.Deliver(frame);
        EXPECT_EQ(q.log.Take(), c.result);
    }

    // A restore answer to a collect is the failure form.
    ZVG::CRequestHandle request = q.proxy->CollectSnapshotData(&q.log, 1, 1, 0, 16);
    q.rig.Advance(kTaskPassMs);
    ZVG::CPacket frame;
    // A restore reply with the collect's transaction ID must still fail the collect, because of
    // its message type.
    ASSERT_NE(frame.BuildSM_D_RestoreSetupDataReply(kPiano, q.Root(), request->GetTransactionId()), nullptr);
    q.Deliver(frame);
    EXPECT_EQ(q.log.Take(), Lines{"collect 0 0 0 0 0 0 0 -"});
}

TEST(RemoteQuerySnapshot, RestoreCarriesACopyOfTheChunkAndReportsTheAnsweringStatus)
{
    QueryRig q;
    uint8_t data[] = {1, 2, 3};
    // The request is built at this call, before any pass, so the chunk is copied here.
    ZVG::CRequestHandle request = q.proxy->RestoreSnapshotData(&q.log, 2, 0x77, 40, 3, 1, data);
    ASSERT_NE(request, nullptr);
    data[0] = 9; // the request holds its own copy
    q.rig.Advance(kTaskPassMs);
    const auto sent = q.link().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ZVG::CPacket expected;
    auto* m = expected.BuildSM_D_RestoreSetupDataRequest(q.Root(), kPiano, q.core().GetGroups(),
                                                         request->GetTransactionId());
    ASSERT_NE(m, nullptr);
    const uint8_t original[] = {1, 2, 3};
    // The expected frame carries the original bytes 1, 2, 3. The argument 1 of the call appears
    // here as `true`.
    ASSERT_TRUE(m->SetData(2, 0x77, 40, 3, true, original));
    EXPECT_EQ(sent[0], ZVTest::SerializeFrame(expected));

    ZVG::CPacket frame;
    auto* reply = frame.BuildSM_D_RestoreSetupDataReply(kPiano, q.Root(), request->GetTransactionId());
    ASSERT_NE(reply, nullptr);
    // The reply's status, context and next offset pass through unchanged. The context prints in
    // hex, so 0x77 shows as 77.
    reply->status = 25;
    reply->context = 0x77;
    reply->nextOffset = 43;
    q.Deliver(frame);
    EXPECT_EQ(q.log.Take(), Lines{"restore 25 77 43"});

    // Answered by a collect reply: status 1.
    request = q.proxy->RestoreSnapshotData(&q.log, 2, 0x77, 40, 0, 1, nullptr);
    q.rig.Advance(kTaskPassMs);
    ZVG::CPacket wrong;
    auto* collect = wrong.BuildSM_D_CollectSetupDataReply(kPiano, q.Root(), request->GetTransactionId());
    ASSERT_NE(collect, nullptr);
    ASSERT_TRUE(collect->SetData(0x40, 1, 0, 0, 0, 0, true, nullptr));
    q.Deliver(wrong);
    // A collect reply to a restore gives status 1 with zero context and offset, not the 14 of
    // silence or cancellation.
    EXPECT_EQ(q.log.Take(), Lines{"restore 1 0 0"});
}

// ---- device search without a connection ---------------------------------------------------------------------------

TEST(RemoteQuerySearch, ASearchWithoutAConnectionAnswersInsideTheCall)
{
    EngineNetworkRig rig(1);
    CVESKCore& core = *rig[0].core;
    struct Found : ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler {
        void OnFindResult(ZVG::CRequestHandle, bool ok, RemoteDevice* device, CFindCursor*) override
        {
            // Logs the found device's ID, or a default ID when the result is not ok or has no
            // device.
            results.push_back(ok && device ? device->device : ZVNS::DeviceID());
        }
        std::vector<ZVNS::DeviceID> results;
    } found;
    // Before any connection, and after the link was lost: answered at once, no request handle,
    // nothing sent.
    for (const char* when : {"never connected", "link lost"}) {
        SCOPED_TRACE(when);
        // The second round connects for real and then loses the engine. A search after a lost link
        // must behave like one before any connection.
        if (std::string(when) == "link lost") {
            ASSERT_EQ(core.Connect(), 0);
            rig.Pump();
            ASSERT_EQ(core.GetConnectionState(), kConnectionEstablished);
            // One rig step after losing the engine is enough for the core to leave the established
            // state.
            rig.manager.LoseEngine(0);
            rig.Advance(EngineNetworkRig::kStepMs);
            ASSERT_NE(core.GetConnectionState(), kConnectionEstablished);
        }
        rig[0].link->TakeSent();
        found.results.clear();
        // Returning no handle means the search was answered inside the call.
        EXPECT_EQ(core.FindFirstDeviceByFlags(ZVNS::DeviceID(), 0xFFFFFFFF, 0, &found, 1), nullptr);
        ASSERT_EQ(found.results.size(), 1u);
        // The one answer is the engine's own root device.
        EXPECT_EQ(found.results[0], core.GetRootDeviceID());
        EXPECT_EQ(rig[0].link->GetSentCount(), 0u);
        // No task was queued for the search.
        EXPECT_EQ(core.GetTaskManager().GetCount(), 0u);
    }
}
