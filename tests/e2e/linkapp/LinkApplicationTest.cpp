// Scripted programs driving the real ZVVNM over application links: the engine instance's own
// calls, local devices, searches with their tagged results and cancels, remote-device queries,
// references and server-side lists, each checked byte for byte against the link's layouts.
#include <unistd.h>

#include "LinkServiceFixture.h"

namespace ZLinkE2E {
namespace {

constexpr uint16_t kFindNone = 0x4631;
constexpr uint16_t kGetNameResult = 0x4701;
constexpr uint16_t kCollectSnapshotResult = 0x4750;
constexpr size_t kDescriptorSize = 52;

CLinkClient::SNewDevice Device(uint32_t serial, const std::string& name, uint32_t userValue = 0)
{
    CLinkClient::SNewDevice d;
    d.identity = serial;
    d.userValue = userValue;
    d.name = name;
    return d;
}

TEST_F(LinkServiceTest, EngineCallsAnswerWithTheirLayoutsAndResultCodes)
{
    auto app = Connect();
    EXPECT_EQ(app->SetName("Scripted one"), kOK);
    ASSERT_TRUE(WaitForSession(*app));

    // Versions: two u16 codes, then the version text.
    const CLinkClient::SVersions v = app->GetVersions();
    EXPECT_EQ(v.result, kOK);
    EXPECT_NE(v.engine, 0);
    EXPECT_FALSE(v.text.empty());

    // Group mask round trip; the clock answers exactly eight bytes.
    EXPECT_EQ(app->SetGroups(0x00000013), kOK);
    EXPECT_EQ(app->GetGroups(), std::optional<uint32_t>(0x13));
    EXPECT_EQ(app->SetGroups(0xFFFFFFFF), kOK);
    EXPECT_TRUE(app->GetGlobalClockTime().has_value());
    EXPECT_EQ(app->SetFitness(3), kOK);

    // Local devices: the refused identities, an unknown type, a name without its zero byte.
    struct {
        const char* what;
        Bytes payload;
        uint16_t result;
    } refused[] = {
        {"identity 0", CLinkClient::NewDevicePayload(Device(0, "Zero")), kBadIdentity},
        {"identity all ones", CLinkClient::NewDevicePayload(Device(0xFFFFFFFF, "Ones")), kBadIdentity},
        {"type 0x0106", [&] {
             CLinkClient::SNewDevice d = Device(Serial(1), "Link in");
             d.type = 0x0106;
             return CLinkClient::NewDevicePayload(d);
         }(),
         kNotCreated},
        {"text cut", [&] {
             Bytes p = CLinkClient::NewDevicePayload(Device(Serial(1), "Cut"));
             p.back() = 'x';
             return p;
         }(),
         kBadLength},
        {"one byte short", Bytes(18, 1), kBadLength},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto r = app->Call(0, 0x8621, c.payload);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Result(), c.result);
        EXPECT_TRUE(r->payload.empty());
    }

    const auto [device, created] = app->CreateLocalDevice(Device(Serial(1), "Scripted device", 0x11223344));
    ASSERT_EQ(created, kOK);
    ASSERT_NE(device, 0u);
    // The device is a local device, not an object of the reference group; a deletion of a handle
    // that is no local device is refused, a second deletion too.
    EXPECT_EQ(app->AddReference(device), kNoSuchObject);
    EXPECT_EQ(app->DeleteLocalDevice(device + 0x10000), kNoSuchObject);
    EXPECT_EQ(app->DeleteLocalDevice(device), kOK);
    EXPECT_EQ(app->DeleteLocalDevice(device), kNoSuchObject);

    // Calls outside every group or function, and a call without the reply bit (never answered:
    // the next reply is the next call's).
    EXPECT_EQ(app->CallResult(0, 0x8300), kNoSuchGroup);
    EXPECT_EQ(app->CallResult(0, 0x86FF), kNoSuchFunction);
    EXPECT_EQ(app->CallResult(5, 0x8700), kNoSuchObject);
    ASSERT_TRUE(app->Send(0, 0x0601, CPayload().Text("not answered")));
    EXPECT_EQ(app->SetName("Scripted one again"), kOK);
    EXPECT_EQ(app->Drain(300).size(), 0u);
    EXPECT_EQ(app->BadFrames(), 0u);
}

// Two programs on one service: the first searches for the second's device, gets results that
// carry its own tags, queries the device, holds and gives back references, and cancels calls.
TEST_F(LinkServiceTest, SearchesAndQueriesCarryTheProgramsTagsAndCancelledCallsStaySilent)
{
    auto seeker = Connect();
    auto owner = Connect();
    ASSERT_TRUE(WaitForSession(*seeker));
    ASSERT_TRUE(WaitForSession(*owner));
    const uint32_t serial = Serial(2);
    const auto [mine, created] = owner->CreateLocalDevice(Device(serial, "Found by name"));
    ASSERT_EQ(created, kOK);
    ASSERT_NE(mine, 0u);
    // A device made while the session is up is declared by the application's request.
    EXPECT_EQ(owner->RedeclareLocalDevices(), kOK);

    const std::optional<SMessage> found = FindUntilFound(*seeker, 0xA1A1A1A1, serial, serial);
    ASSERT_TRUE(found) << "the other program's device was never found";
    // Handle 0, third word 0, the tag first; then the proxy, the cursor and the descriptor with the
    // device's identifier, the name and the machine name.
    EXPECT_EQ(found->handle, 0u);
    EXPECT_EQ(found->word, 0);
    CReader in = found->Read();
    EXPECT_EQ(in.U32(), 0xA1A1A1A1u);
    const uint32_t remote = in.U32();
    const uint32_t cursor = in.U32();
    EXPECT_NE(remote, 0u);
    EXPECT_NE(cursor, 0u);
    const size_t descriptorAt = in.Position();
    const SDeviceID id = in.Device();
    EXPECT_EQ(id.serial, serial);
    in.Take(kDescriptorSize - 10);
    // The network name is the name given with the serial number behind it.
    const std::string networkName = in.Text();
    EXPECT_EQ(networkName.rfind("Found by name", 0), 0u) << networkName;
    in.Text();
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.Left(), 0u);

    // The proxy's descriptor read directly is the same 52 bytes as in the find result.
    const auto descriptor = seeker->GetRemoteDescriptor(remote);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->Result(), kOK);
    EXPECT_EQ(descriptor->payload,
              Bytes(found->payload.begin() + long(descriptorAt), found->payload.begin() + long(descriptorAt + 52)));

    // Two queries in flight: two call ids, each result with its own tag (not the call id) and the
    // answer to its own question: the name given at creation, and the network name.
    constexpr uint16_t kCreationName = 5;
    constexpr uint16_t kNameWithSerial = 2;
    const auto first = seeker->GetRemoteName(remote, 0x1111, kCreationName);
    const auto second = seeker->GetRemoteName(remote, 0x2222, kNameWithSerial);
    ASSERT_EQ(first.second, kOK);
    ASSERT_EQ(second.second, kOK);
    EXPECT_NE(first.first, 0u);
    EXPECT_NE(first.first, second.first);
    const struct {
        uint32_t tag;
        uint16_t selector;
        std::string text;
    } names[] = {{0x2222, kNameWithSerial, networkName}, {0x1111, kCreationName, "Found by name"}};
    for (const auto& n : names) {
        const auto name = seeker->AwaitResult(kGetNameResult, n.tag);
        ASSERT_TRUE(name) << std::hex << n.tag;
        CReader r = name->Read(4);
        EXPECT_EQ(r.U16(), n.selector);
        EXPECT_NE(r.U8(), 0) << "the query failed";
        EXPECT_EQ(r.Text(), n.text);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.Left(), 0u);
    }

    // The next step of the search from its cursor: nothing more in the range, only the tag.
    const auto next = seeker->FindNext(0xB2B2B2B2, cursor);
    ASSERT_EQ(next.second, kOK);
    const auto none = seeker->AwaitAnyResult(0xB2B2B2B2);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->id, kFindNone);
    EXPECT_EQ(none->payload, CPayload().U32(0xB2B2B2B2).Get());

    // A query cancelled before its result arrives never answers; the link goes on. The query asks
    // the owner for snapshot data in a mode the owner program answers itself, and the owner holds
    // its answer back, so the result cannot come before the cancel whatever the scheduling. Call
    // ids count up by one for every registered call of the service, and only this program makes
    // calls now, so the id is known before the reply brings it.
    {
        constexpr uint8_t kApplicationMode = 2;
        ASSERT_EQ(owner->CallResult(mine, 0x8811, CPayload().U32(0x10).Get()), kOK);
        const uint32_t expectedId = next.first + 1;
        Bytes both = Frame(kFrameDataFromApp, MessageBytes(remote, 0x8770,
                                                           CPayload().U32(0x3333).U32(1).U32(0).U16(64).U8(kApplicationMode)));
        const Bytes cancel = Frame(kFrameDataFromApp, MessageBytes(0, 0x8500, CPayload().U32(expectedId)));
        both.insert(both.end(), cancel.begin(), cancel.end());
        ASSERT_TRUE(seeker->SendRaw(both));
        const auto reply = seeker->WaitReply(remote, 0x8770);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->Result(), kOK);
        ASSERT_EQ(reply->Read().U32(), expectedId);
        const auto cancelled = seeker->WaitReply(0, 0x8500);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->Result(), kOK);
        // Whether the request left before the cancel is the scheduler's business; the owner
        // answers neither way, so any result here would be the cancelled call's own.
        EXPECT_FALSE(seeker->AwaitResult(kCollectSnapshotResult, 0x3333, 1500)) << "a cancelled call was answered";
        // A cancel of an id that is not pending answers 0 as well; a cancel one byte long is refused.
        EXPECT_EQ(seeker->Cancel(expectedId), kOK);
        EXPECT_EQ(seeker->CallResult(0, 0x8500, CPayload().U32(1).U8(0)), kBadLength);
        // The next query is answered.
        const auto again = seeker->GetRemoteName(remote, 0x4444, kCreationName);
        ASSERT_EQ(again.second, kOK);
        EXPECT_TRUE(seeker->AwaitResult(kGetNameResult, 0x4444));
    }

    // References: the application's reference on the proxy, one more for the call itself; it
    // gives back only what it holds, so a release beyond that is refused and the proxy stays.
    const auto [count, countResult] = seeker->GetReferenceCount(remote);
    ASSERT_EQ(countResult, kOK);
    EXPECT_GE(count, 2u);
    EXPECT_EQ(seeker->AddReference(remote), kOK);
    EXPECT_EQ(seeker->GetReferenceCount(remote).first, count + 1);
    EXPECT_EQ(seeker->ReleaseReference(remote), kOK);
    EXPECT_EQ(seeker->GetReferenceCount(remote).first, count);
    EXPECT_EQ(seeker->ReleaseReference(cursor), kOK);
    EXPECT_EQ(seeker->ReleaseReference(cursor), kNoSuchObject);
    EXPECT_EQ(seeker->ReleaseReference(remote), kOK);
    // The proxy may live on for the engine's own holders, but the application holds nothing now.
    EXPECT_NE(seeker->ReleaseReference(remote), kOK);
    EXPECT_EQ(seeker->BadFrames(), 0u);
    EXPECT_EQ(owner->DeleteLocalDevice(mine), kOK);
}

TEST_F(LinkServiceTest, ServerListsAreUploadedAndDeletedByKind)
{
    auto app = Connect();
    const auto [index, indexResult] = app->CreateIndexList(3);
    ASSERT_EQ(indexResult, kOK);
    ASSERT_NE(index, 0u);
    const auto [selector, selectorResult] = app->CreateSelectorList(4);
    ASSERT_EQ(selectorResult, kOK);
    ASSERT_NE(selector, 0u);
    EXPECT_NE(index, selector);
    // A capacity of 0 gives no list.
    EXPECT_EQ(app->CreateIndexList(0), std::make_pair(0u, kOK));
    EXPECT_EQ(app->CreateSelectorList(0), std::make_pair(0u, kOK));

    EXPECT_EQ(app->AppendIndexItems(index, {"one", "two"}), kOK);
    // Items beyond the capacity are dropped without an error.
    EXPECT_EQ(app->AppendIndexItems(index, {"three", "four"}), kOK);
    // Odd and even texts: each item is padded to an even offset from the start of the items.
    EXPECT_EQ(app->AppendSelectorItems(selector, {{7, "odd"}, {8, "even"}, {9, ""}}), kOK);

    struct {
        const char* what;
        uint16_t id;
        Bytes payload;
        uint16_t result;
    } cases[] = {
        // A text without its zero byte at the end of the payload.
        {"index text cut", 0x86C1, CPayload().U32(index).U16(1).U8('a').Get(), kBadLength},
        {"index count above the texts", 0x86C1, CPayload().U32(index).U16(2).Text("only").Get(), kBadLength},
        {"index list named as selector list", 0x86C9, CLinkClient::SelectorItemsPayload(index, {{1, "a"}}),
         kNoSuchObject},
        {"selector list named as index list", 0x86C1, CPayload().U32(selector).U16(1).Text("a").Get(),
         kNoSuchObject},
        // An item needs its value and at least the zero byte of its text.
        {"selector item cut", 0x86C9, CPayload().U32(selector).U16(2).U16(1).Text("a").U16(2).Get(), kBadLength},
        {"unknown handle", 0x86C1, CPayload().U32(0x7FFFFFF0).U16(1).Text("a").Get(), kNoSuchObject},
        {"delete index list as selector list", 0x86CA, CPayload().U32(index).Get(), kNoSuchObject},
        {"delete selector list as index list", 0x86C2, CPayload().U32(selector).Get(), kNoSuchObject},
        {"create with a short payload", 0x86C0, CPayload().U8(3).Get(), kBadLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app->CallResult(0, c.id, c.payload), c.result);
    }

    EXPECT_EQ(app->DeleteIndexList(index), kOK);
    EXPECT_EQ(app->DeleteIndexList(index), kNoSuchObject);
    EXPECT_EQ(app->DeleteSelectorList(selector), kOK);
    EXPECT_EQ(app->DeleteSelectorList(selector), kNoSuchObject);
}

TEST_F(LinkServiceTest, DataTransferObjectsAreHeldAndGivenBackOnce)
{
    auto app = Connect();
    const auto [message, result] = app->CreateDataTransferMessage(0x0005);
    ASSERT_EQ(result, kOK);
    ASSERT_NE(message, 0u);
    // Right after creation: the application's reference and the call's own.
    EXPECT_EQ(app->GetReferenceCount(message), std::make_pair(2u, kOK));
    EXPECT_EQ(app->AddReference(message), kOK);
    EXPECT_EQ(app->GetReferenceCount(message), std::make_pair(3u, kOK));
    EXPECT_EQ(app->ReleaseReference(message), kOK);
    EXPECT_EQ(app->ReleaseReference(message), kOK);
    // Gone with its last reference: every later call on the handle finds nothing.
    EXPECT_EQ(app->ReleaseReference(message), kNoSuchObject);
    EXPECT_EQ(app->GetReferenceCount(message).second, kNoSuchObject);
    EXPECT_EQ(app->CallResult(message, 0x8402, CPayload().U8(0)), kNoSuchObject);
}

} // namespace
} // namespace ZLinkE2E
