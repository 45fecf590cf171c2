// Identities asked of one node by programs on its TCP links: a second asker of a non-fixed identity
// gets another serial, fixed against fixed is refused, and the serial chosen for a device that
// asked with serial 0 is kept in "DupRepos.dta" across a restart of the node.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "VNMCoreTestSupport.h"
#include "protocol/wire/MessagesLM.h"
#include "zuz/core/DeviceTable.h"

namespace {

using namespace ZNodeTest;
using ZVNS::DeviceID;

// Fields copied out of one resolution reply; when the payload does not parse, or holds no message,
// both IDs keep their default value and result stays 0, so checks on them fail instead of
// crashing.
struct Reply {
    DeviceID asked;
    DeviceID granted;
    uint16_t result = 0;
};

// The payload is parsed into a packet, and its first message is cast to a duplicate-resolution
// reply without checking its code, so callers must pass only a reply to an identity request.
Reply ReadReply(const Bytes& payload)
{
    Reply r;
    ZVG::CPacket frame;
    if (!Parse(payload, frame))
        return r;
    auto* m = static_cast<ZVG::CZVMessage_LM_RootDeviceDuplicateResolutionReply*>(frame.GetFirstMessage());
    if (!m)
        return r;
    r.asked = m->device;
    r.granted = m->resolvedDevice;
    r.result = m->result;
    return r;
}

// Reads the repository file from the temporary root's appdata tree as raw bytes; if the file
// cannot be opened the result is empty.
Bytes ReadRepositoryFile(const ZTest::TempRoot& root)
{
    std::ifstream in(root.path() / "appdata" / "Zelvor" / "DupRepos.dta", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the word low byte first, so 0x12345678 becomes 78 56 34 12, the order in which the file
// holds its words.
void AppendWord(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

class NodeIdentityTest : public NodeFixture {
protected:
    // The core is stopped and destroyed, and started is cleared, before StartNode builds a new
    // core on the same root, so the second core starts from the repository file the first one
    // left.
    void Restart()
    {
        core->Stop();
        started = false;
        core.reset();
        ASSERT_NO_FATAL_FAILURE(StartNode());
    }
};

TEST_F(NodeIdentityTest, SecondAskerGetsAnotherSerialAndFixedAgainstFixedIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartNode());
    NodeClient a, b, c, d;
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    ASSERT_NO_FATAL_FAILURE(Connect(d));

    const DeviceID wanted(0x10, 1, 500);
    // The first asker takes the identity unchanged and declares it, so the identity is now in use.
    EXPECT_EQ(ResolveAndDeclare(a, wanted), wanted);

    const Reply second = ReadReply(RequestIdentity(b, wanted));
    EXPECT_EQ(second.result, ZUZ::kResolutionGranted);
    EXPECT_EQ(second.asked, wanted);
    EXPECT_EQ(second.granted.major, wanted.major);
    EXPECT_EQ(second.granted.minor, wanted.minor);
    // The second asker keeps major and minor but is given another serial, which is never 0.
    EXPECT_NE(second.granted.serial, wanted.serial);
    EXPECT_NE(second.granted.serial, 0u);

    const DeviceID fixedId(0x10, 1, 600);
    // The third argument asks for the identity as fixed; no one holds 600 yet, so it is granted
    // unchanged.
    const Reply firstFixed = ReadReply(RequestIdentity(c, fixedId, true));
    EXPECT_EQ(firstFixed.result, ZUZ::kResolutionGranted);
    EXPECT_EQ(firstFixed.granted, fixedId);

    // The refusal is answered at once and adds nothing to the table.
    const uint32_t before = TableCount();
    ZVG::CPacket request;
    // The request is built by hand and any resolution reply is awaited, so the refusal arrives as
    // an ordinary reply naming the asked identity.
    ASSERT_TRUE(request.BuildLM_RootDeviceDuplicateResolutionRequest(fixedId, true));
    ASSERT_TRUE(d.Send(request));
    const Reply refused = ReadReply(d.WaitFor(IsResolutionReply));
    EXPECT_EQ(refused.result, ZUZ::kResolutionRefused);
    EXPECT_EQ(refused.asked, fixedId);
    EXPECT_EQ(TableCount(), before);
}

TEST_F(NodeIdentityTest, SerialChosenForADeviceSurvivesARestartOfTheNode)
{
    // Serial 0 leaves the choice of serial to the node.
    const DeviceID askZero(0x0001, 0x0002, 0);
    uint32_t chosen = 0;
    {
        ASSERT_NO_FATAL_FAILURE(StartNode());
        NodeClient a;
        ASSERT_NO_FATAL_FAILURE(Connect(a));
        const Reply r = ReadReply(RequestIdentity(a, askZero));
        ASSERT_EQ(r.result, ZUZ::kResolutionGranted);
        chosen = r.granted.serial;
        EXPECT_NE(chosen, 0u);
    }
    // magic, record {12, key 0x00010002, chosen}, end mark
    Bytes expected = {0x01, 0x00, 0x70, 0x70, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
    AppendWord(expected, chosen);
    AppendWord(expected, 0);
    EXPECT_EQ(ReadRepositoryFile(root), expected);

    // After the restart the first asker of serial 0 gets the stored serial back, and the next
    // asker gets a different nonzero one.
    ASSERT_NO_FATAL_FAILURE(Restart());
    NodeClient again, other;
    ASSERT_NO_FATAL_FAILURE(Connect(again));
    ASSERT_NO_FATAL_FAILURE(Connect(other));
    const Reply first = ReadReply(RequestIdentity(again, askZero));
    EXPECT_EQ(first.result, ZUZ::kResolutionGranted);
    EXPECT_EQ(first.granted, DeviceID(0x0001, 0x0002, chosen));
    const Reply next = ReadReply(RequestIdentity(other, askZero));
    EXPECT_EQ(next.result, ZUZ::kResolutionGranted);
    EXPECT_NE(next.granted.serial, chosen);
    EXPECT_NE(next.granted.serial, 0u);
}

} // namespace
