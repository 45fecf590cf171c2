// SM-family messages: every class round-trips (size, bytes written and length field agree, every
// truncation fails), resolves through the factory, and the layouts match hand-computed bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/MessagesSM.h"
#include "support/MessageRoundTrip.h"

using namespace ZVG;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

namespace {

// Same device values as the device-info tests: distinct bytes in kDev1 and repeated pairs in kDev2
// make their little-endian placement visible in the expected arrays.
const DeviceID kDev1(0x0102, 0x0304, 0x05060708, 0x090A);
const DeviceID kDev2(0x1111, 0x2222, 0x33333333, 0x4444);

// Addresses differ only in the last MAC byte and the qualifier, so each one placed in a message is
// told apart by those two values.
CTransportAddress Mac(uint8_t last, uint8_t qualifier = 0)
{
    const uint8_t mac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, last};
    CTransportAddress a;
    a.SetMAC(mac, qualifier);
    return a;
}

// Every message that carries a descriptor gets these same filter numbers, devices and address, so
// only the options byte varies between the cases built on it.
CDeviceDescriptor Descriptor(uint8_t options)
{
    CDeviceDescriptor::Numbers n;
    n.flagsIncludeA = 0xA1A2A3A4;
    n.flagsExcludeA = 0xB1B2B3B4;
    n.flagsIncludeB = 0xFFFFFFFF;
    n.flagsIncludeC = 0xFFFFFFFF;
    n.groupMask = 0x10;
    n.majorFilter = 0xFFFF;
    n.minorFilter = 0x0007;
    n.serialMin = 1;
    n.serialMax = 0xFFFFFFF0;
    n.subIndexMin = 0;
    n.subIndexMax = 0xFFFF;
    CDeviceDescriptor d;
    d.Set(kDev2, kDev1, n, options, Mac(0x5F, 3));
    return d;
}

std::vector<uint8_t> Bytes(const CZVMessage_Generic& m) { return ZVTest::SerializeMessage(m); }

// A decoded copy of the message, made through the factory as a frame would.
std::unique_ptr<CZVMessage_Generic> Decode(const std::vector<uint8_t>& bytes)
{
    // The factory picks the class from the 32-bit code in the first four bytes, so a shorter
    // buffer cannot name one.
    if (bytes.size() < 4)
        return nullptr;
    std::unique_ptr<CZVMessage_Generic> m(CreateMessage(LoadU32(bytes.data())));
    if (!m)
        return nullptr;
    // The reader starts at the code itself, so Deserialize reads the whole header; bytes left
    // after the read are not checked here.
    CWireReader in(bytes.data(), bytes.size());
    if (!m->Deserialize(in))
        return nullptr;
    return m;
}

// Returns the decoded message only if the factory built class M; otherwise the unique_ptr deletes
// the object on return. On a match, release hands the same object to the typed pointer, so it has
// a single owner.
template <class M>
std::unique_ptr<M> DecodeAs(const std::vector<uint8_t>& bytes)
{
    std::unique_ptr<CZVMessage_Generic> m = Decode(bytes);
    M* typed = dynamic_cast<M*>(m.get());
    if (!typed)
        return nullptr;
    m.release();
    return std::unique_ptr<M>(typed);
}

// Holds a label for SCOPED_TRACE and a maker that builds a new filled message on each call, since
// more than one test walks AllCases.
struct RoundTripCase {
    std::string name;
    std::function<std::unique_ptr<CZVMessage_Generic>()> make;
};

// Default-constructs M and applies fill, which the lambda holds by copy. The result is returned as
// the base class that the round-trip helper and the factory lookup take.
template <class M, class F>
RoundTripCase Case(const char* name, F fill)
{
    return {name, [fill] {
                auto m = std::make_unique<M>();
                fill(*m);
                return std::unique_ptr<CZVMessage_Generic>(std::move(m));
            }};
}

// The four find requests share these fields, so one template fills each of them alike.
template <class M>
void FillEnumerationRequest(M& m)
{
    m.transactionId = 0x4321;
    m.device = kDev1;
    m.descriptor = Descriptor(0x4B);
    m.maxResults = 3;
}

// The options byte goes into the descriptor and decides which of the two texts the reply writes.
// Both texts are always set here, so the size alone shows which ones were written.
void FillEnumerationReply(CZVMessage_SM_DeviceEnumerationReply& m, uint8_t options)
{
    m.transactionId = 9;
    m.device = kDev1;
    m.descriptor = Descriptor(options);
    m.foundDevice = kDev2;
    m.owner = kDev1;
    for (int i = 0; i < kDevicePropertyWordCount; ++i)
        m.properties[i] = 0x01010101u * uint32_t(i + 1);
    m.name = "odd";
    m.machineName = "HOST-7";
}

void FillMachineReply(CZVMessage_SM_MachineInformationReply& m, uint16_t info)
{
    m.transactionId = 77;
    m.device = kDev1;
    m.info = info;
    m.address = Mac(0x01, 1);
    m.address2 = Mac(0x02, 2);
    m.index = 0x0A0B;
    for (int i = 0; i < CZVMessage_SM_MachineInformationReply::kValueWordCount; ++i)
        m.values[i] = 0x10203040u + uint32_t(i);
    m.values[0] = 0x44; // the list layouts carry only its low byte
    m.text = "eth0";
}

std::vector<RoundTripCase> AllCases()
{
    std::vector<RoundTripCase> cases;
    // ---- declarations and device-level messages
    for (uint32_t code : {CZVMessage_SM_DeviceDeclarationXXX::kCodeDeclared, CZVMessage_SM_DeviceDeclarationXXX::kCodeModified,
                          CZVMessage_SM_DeviceDeclarationXXX::kCodeRefreshed}) {
        // The low code byte names each case; all three codes share one class, which keeps the code
        // given at construction.
        cases.push_back({"Declaration" + std::to_string(code & 0xFF), [code] {
                             auto m = std::make_unique<CZVMessage_SM_DeviceDeclarationXXX>(code);
                             m->device = kDev1;
                             m->owner = kDev2;
                             for (int i = 0; i < kDevicePropertyWordCount; ++i)
                                 m->properties[i] = uint32_t(i + 1);
                             m->name = "abc"; // odd: the machine name follows a pad byte
                             m->machineName = "PC";
                             return std::unique_ptr<CZVMessage_Generic>(std::move(m));
                         }});
    }
    // Uses the class's default code, with both texts left empty so each is written as a zero
    // length word.
    cases.push_back(Case<CZVMessage_SM_DeviceDeclarationXXX>("DeclarationEmptyTexts", [](auto& m) { m.device = kDev1; }));
    cases.push_back(Case<CZVMessage_SM_DeviceDiscarded>("Discarded", [](auto& m) {
        m.device = kDev1;
        m.reason = 0x1000;
    }));
    cases.push_back(Case<CZVMessage_SM_DeviceIdentityChanged>("IdentityChanged", [](auto& m) {
        m.previousDevice = kDev1;
        m.device = kDev2;
    }));
    cases.push_back(Case<CZVMessage_SM_ServiceDevice>("ServiceDevice", [](auto& m) { m.service = 3; }));
    // ---- enumeration
    cases.push_back(Case<CZVMessage_SM_DeviceEnumerationFindFirstRequest>("FindFirst", FillEnumerationRequest<CZVMessage_SM_DeviceEnumerationFindFirstRequest>));
    cases.push_back(Case<CZVMessage_SM_DeviceEnumerationFindLastRequest>("FindLast", FillEnumerationRequest<CZVMessage_SM_DeviceEnumerationFindLastRequest>));
    cases.push_back(Case<CZVMessage_SM_DeviceEnumerationFindNextRequest>("FindNext", FillEnumerationRequest<CZVMessage_SM_DeviceEnumerationFindNextRequest>));
    cases.push_back(Case<CZVMessage_SM_DeviceEnumerationFindPreviousRequest>("FindPrevious", FillEnumerationRequest<CZVMessage_SM_DeviceEnumerationFindPreviousRequest>));
    // 0x02 and 0x01 choose the name and the machine name (see ReplyTextsFollowTheOptionBits); 0x4F
    // sets both along with other bits.
    for (uint8_t options : {0x00, 0x01, 0x02, 0x03, 0x4F}) {
        cases.push_back({"EnumerationReplyOptions" + std::to_string(options), [options] {
                             auto m = std::make_unique<CZVMessage_SM_DeviceEnumerationReply>();
                             FillEnumerationReply(*m, options);
                             return std::unique_ptr<CZVMessage_Generic>(std::move(m));
                         }});
    }
    cases.push_back(Case<CZVMessage_SM_DeviceEnumerationDoneReply>("EnumerationDone", [](auto& m) {
        m.transactionId = 5;
        m.device = kDev1;
        m.status = 2;
    }));
    // ---- machine information and neighbourhood
    cases.push_back(Case<CZVMessage_SM_MachineInformationRequest>("MachineInfoRequest", [](auto& m) {
        m.transactionId = 1;
        m.device = kDev1;
        m.info = 0x0011;
        m.index = 4;
        m.address = Mac(0x33);
    }));
    // Every layout, with and without the second address.
    for (uint16_t info : {0x0001, 0x0002, 0x0003, 0x0000, 0x0008, 0x4009, 0x0010, 0x8012, 0x0018, 0x0020, 0x0021, 0x0028, 0x0FF8}) {
        cases.push_back({"MachineInfoReply" + std::to_string(info), [info] {
                             auto m = std::make_unique<CZVMessage_SM_MachineInformationReply>();
                             FillMachineReply(*m, info);
                             return std::unique_ptr<CZVMessage_Generic>(std::move(m));
                         }});
    }
    cases.push_back(Case<CZVMessage_SM_MachineNeighbourhoodRequest>("NeighbourhoodRequest", [](auto& m) {
        m.transactionId = 2;
        m.device = kDev1;
        m.status = 3;
    }));
    // With no count set, both address lists are empty.
    cases.push_back(Case<CZVMessage_SM_MachineNeighbourhoodReply>("NeighbourhoodReplyEmpty", [](auto& m) { m.address = Mac(1); }));
    cases.push_back(Case<CZVMessage_SM_MachineNeighbourhoodReply>("NeighbourhoodReply", [](auto& m) {
        m.address = Mac(1);
        // Each count is set before its entries are written, since the address lists are pointers
        // that stay null while a count is 0.
        ASSERT_TRUE(m.SetFirstCount(2));
        m.firstAddresses[0] = Mac(2);
        m.firstAddresses[1] = Mac(3);
        ASSERT_TRUE(m.SetSecondCount(1));
        m.secondAddresses[0] = Mac(4);
    }));
    // ---- device control
    cases.push_back(Case<CZVMessage_SM_Remote_Destination>("RemoteDestination", [](auto& m) {
        m.operation = 0x0184;
        m.index = 3;
        m.endpoint = Endpoint(kDev1, 2);
        m.endpoint2 = Endpoint(kDev2, 5);
        // disabled travels as one bit per endpoint, so any non-zero value here round-trips as 1.
        m.endpoint2.disabled = 1;
    }));
    cases.push_back(Case<CZVMessage_SM_Remote_GenericChange>("GenericChange", [](auto& m) {
        m.value1 = 0xDEADBEEF;
        m.value2 = 7;
        m.text = "New name";
        m.kind = 4;
    }));
    cases.push_back(Case<CZVMessage_SM_B_RecordingControl>("BRecording", [](auto& m) { m.operation = 2; }));
    cases.push_back(Case<CZVMessage_SM_D_RecordingControl>("DRecording", [](auto& m) {
        m.operation = 5;
        m.outputIndex = 9;
    }));
    for (uint32_t code : {CZVMessage_SM_Signal::kCodeToDestinations, CZVMessage_SM_Signal::kCodeSourceOnly}) {
        cases.push_back({"Signal" + std::to_string(code & 0xFF), [code] {
                             auto m = std::make_unique<CZVMessage_SM_Signal>(code);
                             // Five words are copied whole into the signal's word array; 0xFFFF
                             // and 0 cover both extremes.
                             const uint16_t words[5] = {0x9204, 3, 1, 0xFFFF, 0};
                             std::memcpy(m->words, words, sizeof words);
                             m->endpoint = Endpoint(kDev2, 1);
                             m->text = "data";
                             return std::unique_ptr<CZVMessage_Generic>(std::move(m));
                         }});
    }
    cases.push_back(Case<CZVMessage_SM_AssignController>("AssignController", [](auto& m) {
        m.controller.words[0] = 2;
        m.controller.words[1] = 1;
        m.controller.words[2] = 3;
        // Each parameter word differs, so a shifted array shows in the bytes.
        for (int i = 0; i < CZVMessage_SM_AssignController::kParameterWordCount; ++i)
            m.parameter[i] = uint16_t(0x100 + i);
        m.name = "Cutoff";
    }));
    cases.push_back(Case<CZVMessage_SM_Learn>("Learn", [](auto& m) {
        m.learn = 1;
        m.controller.words[0] = 1;
    }));
    cases.push_back(Case<CZVMessage_SM_SmartConnectWire>("SmartConnectWire", [](auto& m) { m.peer = kDev2; }));
    // ---- setup data
    cases.push_back(Case<CZVMessage_SM_D_CollectSetupDataRequest>("CollectRequest", [](auto& m) {
        m.transactionId = 3;
        m.device = kDev1;
        m.mode = 1;
        m.context = 0xC0FFEE;
        m.offset = 2048;
        m.maxLength = 1024;
    }));
    cases.push_back(Case<CZVMessage_SM_D_CollectSetupDataReply>("CollectReplyEmpty", [](auto& m) {
        // An empty chunk: zero data length with a null pointer, which SetData accepts.
        ASSERT_TRUE(m.SetData(0x40, 1, 0, 5, 0, 0, true, nullptr));
    }));
    cases.push_back(Case<CZVMessage_SM_D_CollectSetupDataReply>("CollectReplyData", [](auto& m) {
        const uint8_t data[5] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(m.SetData(0x40, 1, 0, 0xAABBCCDD, 1029, 5, false, data));
    }));
    cases.push_back(Case<CZVMessage_SM_D_RestoreSetupDataRequest>("RestoreRequestData", [](auto& m) {
        const uint8_t data[3] = {9, 8, 7};
        // The fourth argument is the data length and the fifth the last-chunk flag, as
        // DataLengthsAndFixedFields shows with 1500 and 1024.
        ASSERT_TRUE(m.SetData(2, 11, 1024, 3, true, data));
    }));
    cases.push_back(Case<CZVMessage_SM_D_RestoreSetupDataRequest>("RestoreRequestEmpty", [](auto& m) {
        // Zero length with a null pointer gives a request that carries no data.
        ASSERT_TRUE(m.SetData(1, 11, 0, 0, false, nullptr));
    }));
    // ---- device information (every reply kind is exercised with the reply's own tests)
    cases.push_back(Case<CZVMessage_SM_GetDeviceInfoRequest>("DeviceInfoRequest", [](auto& m) {
        m.transactionId = 4;
        m.device = kDev1;
        m.request = 0x0101;
        m.selectorC[2] = 9;
    }));
    cases.push_back(Case<CZVMessage_SM_GetDeviceInfoReply>("DeviceInfoReply", [](auto& m) {
        m.transactionId = 4;
        m.device = kDev1;
        m.SetKind00060121("odd", 1, 2);
    }));
    cases.push_back(Case<CZVMessage_SM_D_RestoreSetupDataReply>("RestoreReply", [](auto& m) {
        m.context = 11;
        m.nextOffset = 3;
        m.status = 19;
    }));
    return cases;
}

} // namespace

// Size, bytes written and length field agree; the factory's object reads the bytes back to the
// same message; every truncation fails (under the sanitizers, without reading past it).
TEST(MessagesSM, EveryClassRoundTripsThroughTheFactory)
{
    for (const RoundTripCase& c : AllCases()) {
        SCOPED_TRACE(c.name);
        // make runs for each case here, so every check starts from a new object.
        std::unique_ptr<CZVMessage_Generic> m = c.make();
        ASSERT_TRUE(m);
        EXPECT_TRUE(ZVTest::RoundTripsViaFactory(*m));
    }
}

// Every SM entry of the factory (number, and request or reply where a number has two classes) is
// reached by a case above: a class registered but never exercised (or the reverse) shows up here.
TEST(MessagesSM, RoundTripCasesCoverEveryRegisteredEntry)
{
    size_t registered = 0;
    // Entries of other families are left out of the count.
    for (const MessageFactoryEntry& e : GetMessageFactory().GetEntries())
        registered += e.family == kFamilySM ? 1 : 0;
    std::set<const MessageFactoryEntry*> covered;
    for (const RoundTripCase& c : AllCases()) {
        // Each case's code is looked up as a frame's would be; a code without an entry fails here
        // with the case's name.
        const MessageFactoryEntry* e = GetMessageFactory().Find(c.make()->code);
        ASSERT_NE(e, nullptr) << c.name;
        // A set of entry pointers, so cases that reach the same entry, such as the five
        // enumeration replies that differ only in options, count once.
        covered.insert(e);
    }
    // 26 numbers, five of them with a request and a reply class.
    EXPECT_EQ(registered, 31u);
    // With every case's entry found above, equal sizes tie the cases one-to-one to the registered
    // SM entries.
    EXPECT_EQ(covered.size(), registered);
}

TEST(MessagesSMFactory, FlagsSelectTheClassOnlyWhereANumberHasTwo)
{
    struct Row {
        uint32_t code;
        const std::type_info* type; // null: unlisted
    };
    // The low byte is the message number, e.g. 0x01 for device information and 0x20 for machine
    // information. Where a number has two classes, 0x04 in the third byte selects the request and
    // 0x02 the reply.
    const Row rows[] = {
        {0x10042301, &typeid(CZVMessage_SM_GetDeviceInfoRequest)},
        {0x10022301, &typeid(CZVMessage_SM_GetDeviceInfoReply)},
        {0x10002301, nullptr}, // neither flag
        {0x10062301, &typeid(CZVMessage_SM_GetDeviceInfoRequest)}, // the request flag wins
        {0x10042320, &typeid(CZVMessage_SM_MachineInformationRequest)},
        {0x10022320, &typeid(CZVMessage_SM_MachineInformationReply)},
        {0x10002320, nullptr},
        {0x10042331, &typeid(CZVMessage_SM_MachineNeighbourhoodRequest)},
        {0x10022331, &typeid(CZVMessage_SM_MachineNeighbourhoodReply)},
        {0x10042370, &typeid(CZVMessage_SM_D_CollectSetupDataRequest)},
        {0x10022370, &typeid(CZVMessage_SM_D_CollectSetupDataReply)},
        {0x10042371, &typeid(CZVMessage_SM_D_RestoreSetupDataRequest)},
        {0x10022371, &typeid(CZVMessage_SM_D_RestoreSetupDataReply)},
        {0x10002371, nullptr},
        // Single-class numbers ignore the flags.
        {0x10002310, &typeid(CZVMessage_SM_DeviceEnumerationFindFirstRequest)},
        {0x10042313, &typeid(CZVMessage_SM_DeviceEnumerationFindPreviousRequest)},
        {0x10042312, &typeid(CZVMessage_SM_DeviceEnumerationFindNextRequest)},
        {0x10042314, &typeid(CZVMessage_SM_DeviceEnumerationReply)},
        {0x10002381, &typeid(CZVMessage_SM_Signal)},
        {0x100023F4, &typeid(CZVMessage_SM_DeviceDeclarationXXX)},
        // Numbers no class has.
        {0x10002300, nullptr},
        {0x10002316, nullptr},
        {0x10002382, nullptr},
        {0x100023F5, nullptr},
        {0x100023FF, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << r.code);
        std::unique_ptr<CZVMessage_Generic> m(CreateMessage(r.code));
        // A null type means the factory must return nullptr for that code.
        if (!r.type) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        // Binding a reference first lets typeid report the dynamic class the factory built behind
        // the base pointer.
        const CZVMessage_Generic& made = *m;
        EXPECT_EQ(typeid(made), *r.type);
    }
}

TEST(MessagesSMFactory, DecodedCodeIsTheOneOnTheWire)
{
    // The factory makes the object with its class's default code; reading replaces it.
    CZVMessage_SM_DeviceDeclarationXXX refreshed(CZVMessage_SM_DeviceDeclarationXXX::kCodeRefreshed);
    auto d = Decode(Bytes(refreshed));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code, 0x100023F4u);

    CZVMessage_SM_Signal sourceOnly(CZVMessage_SM_Signal::kCodeSourceOnly);
    auto s = Decode(Bytes(sourceOnly));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code, 0x10002381u);
}

// ---- hand-computed layouts

TEST(MessagesSMLayout, DeviceDeclarationBytes)
{
    // Default construction gives the code 0x100023F0, whose bytes F0 23 00 10 open the array
    // below. This message has no transaction id, so the device follows the length directly.
    CZVMessage_SM_DeviceDeclarationXXX m;
    m.device = kDev1;
    m.owner = kDev2;
    for (int i = 0; i < kDevicePropertyWordCount; ++i)
        m.properties[i] = uint32_t(i + 1);
    m.name = "abc";
    m.machineName = "PC";
    // Offsets: device at 6, owner at 16, a pad at 26 so the properties start at 28, eight
    // properties to 60, "abc" plus its pad byte to 66, and "PC" to 70.
    const std::vector<uint8_t> expected = {
        0xF0, 0x23, 0x00, 0x10, 70, 0,                           // code, length 60 + 6 + 4
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, // device
        0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44, // owner
        0, 0,                                                      // pad to 4
        1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,            // properties
        5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0,
        3, 0, 'a', 'b', 'c', 0,                                    // name, pad to 2
        2, 0, 'P', 'C',                                            // machine name
    };
    EXPECT_EQ(Bytes(m), expected);

    // The hand-written bytes go through the factory, so both the class choice and the reader are
    // checked.
    auto back = DecodeAs<CZVMessage_SM_DeviceDeclarationXXX>(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, kDev1);
    EXPECT_EQ(back->owner, kDev2);
    EXPECT_EQ(back->properties[7], 8u);
    EXPECT_STREQ(back->name.GetText(), "abc");
    EXPECT_STREQ(back->machineName.GetText(), "PC");
}

TEST(MessagesSMLayout, FindFirstRequestBytes)
{
    CZVMessage_SM_DeviceEnumerationFindFirstRequest m;
    m.transactionId = 0x1234;
    m.device = kDev1;
    CDeviceDescriptor::Numbers n;
    n.flagsIncludeA = 0xA1A2A3A4;
    n.flagsExcludeA = 0xB1B2B3B4;
    n.flagsIncludeB = 0xFFFFFFFF;
    n.flagsIncludeC = 0xFFFFFFFF;
    n.groupMask = 0x10;
    n.majorFilter = n.minorFilter = 0xFFFF;
    n.serialMin = n.serialMax = 0xFFFFFFFF;
    n.subIndexMin = n.subIndexMax = 0xFFFF;
    // SetFilter leaves the cursor device zero and the address empty (first byte 0x7F). maxResults
    // keeps its default of 1, the last byte below, and the exclude words of B and C stay 0.
    m.descriptor.SetFilter(kDev2, n, false, true, true, true, true);
    // Trace of 94: header and pad 20, cursor and scope to 40, three include/exclude pairs to 64,
    // group mask, filters and ranges to 84, address to 92, then options at 92 and maxResults at
    // 93.
    const std::vector<uint8_t> expected = {
        0x10, 0x23, 0x04, 0x10, 94, 0,                              // code, length
        0x34, 0x12,                                                 // transaction id
        0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, // requester
        0, 0,                                                       // pad to 4
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                               // cursor: start of the walk
        0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44, // scope
        0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1,             // include/exclude A
        0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,                         // B
        0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,                         // C
        0x10, 0, 0, 0,                                              // group mask
        0xFF, 0xFF, 0xFF, 0xFF,                                     // major, minor
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,             // serial range
        0xFF, 0xFF, 0xFF, 0xFF,                                     // sub-index range
        0x7F, 0, 0, 0, 0, 0, 0, 0,                                  // address: none
        0x4B,                                                       // options 0x02|0x01|0x08|0x40
        1,                                                          // maxResults
    };
    EXPECT_EQ(Bytes(m), expected);
}

// ---- edge cases of the layouts

TEST(MessagesSMEnumeration, MaxResultsZeroCountsAsOne)
{
    CZVMessage_SM_DeviceEnumerationFindNextRequest m;
    m.descriptor = Descriptor(0);
    // maxResults travels as written, 0 included; only GetEffectiveMaxResults maps 0 to 1, and it
    // returns other counts unchanged.
    m.maxResults = 0;
    auto back = DecodeAs<CZVMessage_SM_DeviceEnumerationFindNextRequest>(Bytes(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->maxResults, 0);
    EXPECT_EQ(back->GetEffectiveMaxResults(), 1);
    m.maxResults = 4;
    EXPECT_EQ(m.GetEffectiveMaxResults(), 4);
}

TEST(MessagesSMEnumeration, ReplyTextsFollowTheOptionBits)
{
    struct Row {
        uint8_t options;
        uint32_t size;
        const char* name;
        const char* machineName;
    };
    // name "odd" takes 5 bytes plus a pad byte, machine name "HOST-7" 8 bytes.
    const Row rows[] = {
        {0x00, 148, "", ""},
        {0x4C, 148, "", ""},
        {0x02, 154, "odd", ""},
        {0x01, 156, "", "HOST-7"},
        {0x03, 162, "odd", "HOST-7"},
    };
    // 0x4C sets neither 0x01 nor 0x02, so neither text is written even though both fields hold
    // text, and the decoded texts are empty.
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.options));
        CZVMessage_SM_DeviceEnumerationReply m;
        FillEnumerationReply(m, r.options);
        EXPECT_EQ(m.GetSize(), r.size);
        std::vector<uint8_t> bytes = Bytes(m);
        ASSERT_EQ(bytes.size(), r.size);
        // The fixed part: descriptor at 20, pad to 96, found device, owner, properties.
        EXPECT_EQ(bytes[92], r.options);
        EXPECT_EQ(bytes[93], 0);
        EXPECT_EQ(LoadU16(&bytes[96]), kDev2.major);
        // Properties start at 116 = 96 + 10 + 10. properties[0] is 0x01010101, and properties[7]
        // at 144 is 0x08080808, which ends the fixed part at 148.
        EXPECT_EQ(LoadU32(&bytes[116]), 0x01010101u);
        EXPECT_EQ(LoadU32(&bytes[144]), 0x08080808u);
        auto back = DecodeAs<CZVMessage_SM_DeviceEnumerationReply>(bytes);
        ASSERT_TRUE(back);
        EXPECT_STREQ(back->name.GetText(), r.name);
        EXPECT_STREQ(back->machineName.GetText(), r.machineName);
    }
}

TEST(MessagesSMMachine, SecondAddressAndLayoutDecideTheSize)
{
    struct Row {
        uint16_t info;
        uint32_t beforeValues;
        uint32_t valuesSize;
    };
    // beforeValues is 36 where the second address is written (0x0001, 0x0002, 0xC009, 0x0022) and
    // 28 otherwise. valuesSize is 16 for 0xC009, 26 for 0x0010, 28 for 0x0018 and 0x0022, and 0
    // for the rest.
    const Row rows[] = {
        {0x0001, 36, 0}, {0x0002, 36, 0}, {0x0003, 28, 0},  {0x0000, 28, 0},   {0xC009, 36, 16},
        {0x0010, 28, 26}, {0x0018, 28, 28}, {0x0022, 36, 28}, {0x0030, 28, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.info);
        CZVMessage_SM_MachineInformationReply m;
        FillMachineReply(m, r.info);
        // The trailing 2 + 4 is the text "eth0" with its length word.
        EXPECT_EQ(m.GetSize(), r.beforeValues + r.valuesSize + 2 + 4);
        std::vector<uint8_t> bytes = Bytes(m);
        // The text sits right after the values.
        EXPECT_EQ(LoadU16(&bytes[r.beforeValues + r.valuesSize]), 4);
    }
}

TEST(MessagesSMMachine, ValueLayoutsPlaceTheWords)
{
    CZVMessage_SM_MachineInformationReply m;
    FillMachineReply(m, 0x0008);
    m.values[0] = 0x11112222;
    m.values[1] = 0x33334444;
    std::vector<uint8_t> b = Bytes(m);
    // Summary: words 2 and 3, then the halves of words 0 and 1, low half first.
    EXPECT_EQ(LoadU32(&b[28]), m.values[2]);
    EXPECT_EQ(LoadU32(&b[32]), m.values[3]);
    EXPECT_EQ(LoadU16(&b[36]), 0x2222);
    EXPECT_EQ(LoadU16(&b[38]), 0x1111);
    EXPECT_EQ(LoadU16(&b[40]), 0x4444);
    EXPECT_EQ(LoadU16(&b[42]), 0x3333);

    // Layout 0x0010 writes the words from 28 with word 5 at 48, then the index at 52, 26 bytes in
    // all.
    FillMachineReply(m, 0x0010);
    b = Bytes(m);
    EXPECT_EQ(LoadU32(&b[28]), m.values[0]);
    EXPECT_EQ(LoadU32(&b[48]), m.values[5]);
    EXPECT_EQ(LoadU16(&b[52]), m.index);

    // Layout 0x0020 starts at word 1, with word 6 at 48 and the index at 52, then word 0's low
    // byte and a zero byte, 28 bytes in all.
    FillMachineReply(m, 0x0020);
    m.values[0] = 0x1234;
    b = Bytes(m);
    EXPECT_EQ(LoadU32(&b[28]), m.values[1]);
    EXPECT_EQ(LoadU32(&b[48]), m.values[6]);
    EXPECT_EQ(LoadU16(&b[52]), m.index);
    EXPECT_EQ(b[54], 0x34); // low byte of word 0
    EXPECT_EQ(b[55], 0);
    auto back = DecodeAs<CZVMessage_SM_MachineInformationReply>(b);
    ASSERT_TRUE(back);
    // Only the low byte comes back, so 0x1234 decodes as 0x34.
    EXPECT_EQ(back->values[0], 0x34u);
    EXPECT_EQ(back->values[6], m.values[6]);
}

TEST(MessagesSMMachine, NeighbourhoodCountsAreCheckedBeforeAnyList)
{
    CZVMessage_SM_MachineNeighbourhoodReply m;
    EXPECT_EQ(m.GetSize(), 28u);
    // A count must fit in one byte: 256 is refused and the count stays 0.
    EXPECT_FALSE(m.SetFirstCount(256));
    EXPECT_EQ(m.firstCount, 0);

    // A count of 255 with the bytes of one entry behind it.
    std::vector<uint8_t> bytes = Bytes(m);
    // Offset 26 is the first count. Eight bytes, one entry's worth, go in after it and the length
    // field is raised to match, while 255 entries would need 2040 bytes.
    bytes[26] = 255;
    bytes.insert(bytes.begin() + 27, 8, 0x07);
    StoreU16(&bytes[4], uint16_t(bytes.size()));
    CZVMessage_SM_MachineNeighbourhoodReply back;
    CWireReader in(bytes.data(), bytes.size());
    EXPECT_FALSE(back.Deserialize(in));
    // The failed read keeps neither the announced count nor an address array.
    EXPECT_EQ(back.firstCount, 0);
    EXPECT_EQ(back.firstAddresses, nullptr);
}

TEST(MessagesSMControl, FixedLayouts)
{
    CZVMessage_SM_Remote_Destination dest;
    EXPECT_EQ(Bytes(dest).size(), 35u);
    // Byte 34 packs the two disabled flags, endpoint in bit 0 and endpoint2 in bit 1: 1 on
    // endpoint2 gives 2, and adding 7 on endpoint gives 3.
    EXPECT_EQ(Bytes(dest)[34], 0);
    dest.endpoint2.disabled = 1;
    EXPECT_EQ(Bytes(dest)[34], 2);
    dest.endpoint.disabled = 7;
    EXPECT_EQ(Bytes(dest)[34], 3);
    auto d = DecodeAs<CZVMessage_SM_Remote_Destination>(Bytes(dest));
    ASSERT_TRUE(d);
    // The 7 comes back as 1, since only one bit per endpoint is kept.
    EXPECT_EQ(d->endpoint.disabled, 1);
    EXPECT_EQ(d->endpoint2.disabled, 1);

    CZVMessage_SM_Remote_GenericChange change;
    change.kind = 0x5A;
    std::vector<uint8_t> c = Bytes(change);
    ASSERT_EQ(c.size(), 19u);
    EXPECT_EQ(c[18], 0x5A);

    CZVMessage_SM_Learn learn;
    learn.learn = 1;
    learn.controller.words[0] = 1;
    learn.controller.words[1] = 2;
    learn.controller.words[2] = 3;
    std::vector<uint8_t> l = Bytes(learn);
    // After the 6-byte header come the three controller words, then learn, each 16 bits.
    ASSERT_EQ(l.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(l.begin() + 6, l.end()), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 1, 0}));

    CZVMessage_SM_Signal signal;
    EXPECT_EQ(Bytes(signal).size(), 30u);
    EXPECT_EQ(Bytes(CZVMessage_SM_D_RecordingControl()).size(), 10u);
    EXPECT_EQ(Bytes(CZVMessage_SM_B_RecordingControl()).size(), 8u);
    EXPECT_EQ(Bytes(CZVMessage_SM_SmartConnectWire()).size(), 16u);

    CZVMessage_SM_ServiceDevice service;
    service.service = 0x12345; // cut to 16 bits on the wire
    std::vector<uint8_t> s = Bytes(service);
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(LoadU16(&s[6]), 0x2345);

    CZVMessage_SM_AssignController assign;
    assign.name = "x";
    EXPECT_EQ(Bytes(assign).size(), 27u);
}

TEST(MessagesSMSetupData, DataLengthsAndFixedFields)
{
    CZVMessage_SM_D_CollectSetupDataReply fresh;
    // A newly made collect reply starts with status 1.
    EXPECT_EQ(fresh.status, 1);

    CZVMessage_SM_D_CollectSetupDataReply collect;
    ASSERT_TRUE(collect.SetData(0x40, 1, 0, 7, 0, 0, true, nullptr));
    // An empty chunk gives 32 bytes and no data pointer.
    EXPECT_EQ(collect.GetSize(), 32u);
    EXPECT_EQ(collect.GetData(), nullptr);

    std::vector<uint8_t> big(1500, 0xAB);
    CZVMessage_SM_D_RestoreSetupDataRequest restore;
    // SetData returns true for 1500 bytes but keeps no data, so the size stays at the 30 fixed
    // bytes and the length word at 18 is 0; the 1024 bytes below are taken.
    ASSERT_TRUE(restore.SetData(1, 2, 3, 1500, false, big.data()));
    EXPECT_EQ(restore.GetDataLength(), 0);
    EXPECT_EQ(restore.GetSize(), 30u);
    EXPECT_EQ(LoadU16(&Bytes(restore)[18]), 0);
    ASSERT_TRUE(restore.SetData(1, 2, 3, 1024, true, big.data()));
    EXPECT_EQ(restore.GetSize(), 30u + 1024u);
    auto r = DecodeAs<CZVMessage_SM_D_RestoreSetupDataRequest>(Bytes(restore));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->GetDataLength(), 1024);
    EXPECT_EQ(std::memcmp(r->GetData(), big.data(), 1024), 0);
    // The true passed to SetData comes back as last 1.
    EXPECT_EQ(r->last, 1);

    CZVMessage_SM_D_RestoreSetupDataReply reply;
    reply.status = 19;
    std::vector<uint8_t> b = Bytes(reply);
    // The status is the final byte, at 28.
    ASSERT_EQ(b.size(), 29u);
    EXPECT_EQ(b[28], 19);
    EXPECT_EQ(b[18], 0); // pad
    EXPECT_EQ(b[19], 0);
}

TEST(MessagesSMSetupData, DecodingReplacesHeldDataAndChecksTheLength)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    CZVMessage_SM_D_CollectSetupDataReply m;
    ASSERT_TRUE(m.SetData(0x40, 1, 0, 1, 2, 4, false, data));
    std::vector<uint8_t> bytes = Bytes(m);

    // A length word that announces more than follows fails, and the object keeps no stale data.
    CZVMessage_SM_D_CollectSetupDataReply target;
    ASSERT_TRUE(target.SetData(0x40, 1, 0, 1, 2, 4, false, data));
    // Offset 22 holds the data length; raising it from 4 to 5 announces a byte past the end of the
    // message.
    StoreU16(&bytes[22], 5);
    CWireReader in(bytes.data(), bytes.size());
    // target already held four bytes from SetData, so the failed read must also drop them.
    EXPECT_FALSE(target.Deserialize(in));
    EXPECT_EQ(target.GetDataLength(), 0);
    EXPECT_EQ(target.GetData(), nullptr);
}
