// The network-control record on its own: neighbour lists filled by pings, aging, the clock-master
// choice and the network-modified notices it gives.
#include "zuz/core/NetworkControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuz/links/Sender.h"

namespace {

using namespace ZUZ;

// Builds a MAC address that differs between test nodes only in its last byte, so a node can be
// named by that byte. With the default fitness of 64 on every node, the last byte alone decides
// the order; a different fitness outranks it, as the preferred-fitness test shows.
ZVG::CTransportAddress Node(uint8_t last, uint8_t fitness = 64)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    ZVG::CTransportAddress a;
    a.SetMAC(mac, fitness);
    return a;
}

// Every send reports failure except SendToLinks. BroadcastNetworkModified is the only call with an
// effect: it appends its (restartChecks, notifyLinks) pair so tests can count the notices and
// check their flags in order.
class NoticeSender : public ISender {
public:
    bool SendBroadcast(ZVG::CPacket&) override { return false; }
    bool SendToLink(ZVG::CPacket&, CBaseMessageLinkZUZ*) override { return false; }
    bool SendToLinks(ZVG::CPacket&) override { return true; }
    void BroadcastNetworkModified(bool restartChecks, bool notifyLinks) override
    {
        notices.push_back({restartChecks, notifyLinks});
    }
    bool SendOutOfMemoryWarning() override { return false; }
    ZVNS::UTF8String GetMachineName() override { return ZVNS::UTF8String(); }
    std::vector<std::pair<bool, bool>> notices;
};

// Follows the next pointers from the head and keeps each node's last MAC byte, turning a list into
// its order as small numbers; an empty list gives an empty vector.
std::vector<uint8_t> Lasts(const CNeighbourList& list)
{
    std::vector<uint8_t> out;
    for (const CNeighbourList::CNode* n = list.GetHead(); n; n = n->next)
        out.push_back(n->address.mac[5]);
    return out;
}

class NetworkControlTest : public ::testing::Test {
protected:
    // Shared by every Ring in a test, so the notices from all its records land in one vector; the
    // aging cases build their own sender per case so each count starts from zero.
    NoticeSender sender;
};

// The record of one node among others that all pinged once.
struct Ring {
    // The own address is set at construction, before any ping, and is built by the same Node
    // helper as the pinged addresses.
    explicit Ring(ISender* s, uint8_t own, uint8_t fitness = 64) : control(s) { control.SetOwnAddress(Node(own, fitness)); }
    CNetworkControl control;
};

TEST_F(NetworkControlTest, ThreeNodesOrderThemselvesAndOnlyTheLowestIsMaster)
{
    Ring n1(&sender, 1), n2(&sender, 2), n3(&sender, 3);
    CNetworkControl* all[3] = {&n1.control, &n2.control, &n3.control};
    // Every ordered pair with from != at, six calls in all: node `at` hears one ping from node
    // `from`.
    for (uint8_t from = 1; from <= 3; ++from)
        for (uint8_t at = 1; at <= 3; ++at)
            if (from != at)
                all[at - 1]->OnPing(Node(from));
    EXPECT_TRUE(n1.control.IsClockMaster());
    EXPECT_FALSE(n2.control.IsClockMaster());
    EXPECT_FALSE(n3.control.IsClockMaster());
    EXPECT_TRUE(Lasts(n1.control.GetPreviousList()).empty());
    EXPECT_EQ(Lasts(n1.control.GetNextList()), (std::vector<uint8_t>{2, 3}));
    // Previous lists run nearest first (2 before 1), while bottom lists run from the lowest up (1
    // before 2).
    EXPECT_EQ(Lasts(n3.control.GetPreviousList()), (std::vector<uint8_t>{2, 1}));
    EXPECT_EQ(Lasts(n3.control.GetBottomList()), (std::vector<uint8_t>{1, 2}));
    ASSERT_TRUE(n1.control.IsTopValid());
    // The top is the highest node heard; node 3 is itself the highest, so it has none.
    EXPECT_EQ(n1.control.GetTop(), Node(3));
    EXPECT_FALSE(n3.control.IsTopValid());
}

TEST_F(NetworkControlTest, NearestHigherNeighbourChangeIsReported)
{
    // OnPing returns true only when the nearest higher neighbour changes, which happens for a
    // first higher node or a nearer one; repeats, farther higher nodes and lower nodes all return
    // false.
    Ring r(&sender, 5);
    EXPECT_TRUE(r.control.OnPing(Node(9)));  // first higher node
    EXPECT_FALSE(r.control.OnPing(Node(9))); // the same again
    EXPECT_FALSE(r.control.OnPing(Node(12))); // higher than the nearest
    EXPECT_TRUE(r.control.OnPing(Node(7)));  // a nearer one
    EXPECT_FALSE(r.control.OnPing(Node(2))); // lower: not the higher side
    EXPECT_EQ(Lasts(r.control.GetNextList()), (std::vector<uint8_t>{7, 9, 12}));
}

TEST_F(NetworkControlTest, ListsKeepTheNearestSixteenAndTheLowestFour)
{
    Ring r(&sender, 100);
    // Seventeen lower nodes, 99 down to 83, one more than the sixteen the previous list keeps, so
    // the farthest one, 83, is left out and the list runs 99 to 84.
    for (uint8_t i = 1; i <= 17; ++i)
        r.control.OnPing(Node(uint8_t(100 - i))); // 99 down to 83
    // Pings all seventeen again, lowest first, so 83 is heard once more after the list is full;
    // the loop stops when i reaches 0.
    for (uint8_t i = 17; i >= 1; --i)
        r.control.OnPing(Node(uint8_t(100 - i))); // again, lowest first
    const std::vector<uint8_t> previous = Lasts(r.control.GetPreviousList());
    ASSERT_EQ(previous.size(), kNeighbourListLimit);
    EXPECT_EQ(previous.front(), 99);
    EXPECT_EQ(previous.back(), 84);
    // The bottom list keeps the four lowest nodes, 83 included, even though 83 is absent from the
    // previous list.
    EXPECT_EQ(Lasts(r.control.GetBottomList()), (std::vector<uint8_t>{83, 84, 85, 86}));
}

TEST_F(NetworkControlTest, PreferredFitnessDecidesTheMaster)
{
    // A node of fitness 0xF0 sorts above every 64 node; the others see it as their top.
    Ring low(&sender, 1), preferred(&sender, 2, kPreferredClockMasterFitness);
    low.control.OnPing(Node(2, kPreferredClockMasterFitness));
    preferred.control.OnPing(Node(1));
    EXPECT_FALSE(low.control.IsClockMaster());
    EXPECT_TRUE(preferred.control.IsClockMaster());
    // A higher 0xF0 node takes the role over.
    preferred.control.OnPing(Node(3, kPreferredClockMasterFitness));
    EXPECT_FALSE(preferred.control.IsClockMaster());
    // A node alone (no address) is its own master.
    CNetworkControl alone(&sender);
    EXPECT_TRUE(alone.IsClockMaster());
}

TEST_F(NetworkControlTest, SilentNodesAgeOutAndEmptiedSidesTellTheNetwork)
{
    // In each case node 5 hears the listed nodes once, and then Age runs silentSeconds times. Four
    // ages keep a node and the fifth drops it. Losing one side sends one notice, losing both sides
    // still sends only one, and with nobody heard no notice comes even after six ages.
    struct Case {
        const char* name;
        std::vector<uint8_t> heard; // pinged once at the start
        uint32_t silentSeconds;
        size_t notices;
    };
    const Case cases[] = {
        {"nobody", {}, 6, 0},
        {"lower node only", {3}, 4, 0},
        {"lower node gone", {3}, 5, 1},
        {"both sides gone", {3, 9}, 5, 1},
        {"higher node gone", {9}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sender per case keeps the notice count from carrying over between cases.
        NoticeSender s;
        Ring r(&s, 5);
        for (uint8_t n : c.heard)
            r.control.OnPing(Node(n));
        for (uint32_t i = 0; i < c.silentSeconds; ++i)
            r.control.Age();
        EXPECT_EQ(s.notices.size(), c.notices);
        // Every notice has restartChecks false and notifyLinks true.
        for (const auto& notice : s.notices)
            EXPECT_EQ(notice, std::make_pair(false, true));
    }
}

TEST_F(NetworkControlTest, NearestHigherNodeGoneWhileOthersStayTellsTheNetwork)
{
    Ring r(&sender, 5);
    r.control.OnPing(Node(7));
    r.control.OnPing(Node(9));
    // Node 9 is refreshed after each Age while node 7 is not, so after four ages both are still
    // listed and no notice has been sent.
    for (int i = 0; i < 4; ++i) {
        r.control.Age();
        r.control.OnPing(Node(9)); // 9 keeps pinging, 7 went quiet
    }
    EXPECT_TRUE(sender.notices.empty());
    // The fifth Age drops 7. The nearest higher neighbour has changed while the next side is not
    // empty, and that alone gives one notice; 9 keeps the top valid.
    r.control.Age();
    ASSERT_EQ(sender.notices.size(), 1u);
    EXPECT_EQ(Lasts(r.control.GetNextList()), (std::vector<uint8_t>{9}));
    EXPECT_TRUE(r.control.IsTopValid());
}

TEST_F(NetworkControlTest, ResetAndInvalidateForgetTheRing)
{
    Ring r(&sender, 5);
    r.control.OnPing(Node(3));
    r.control.OnPing(Node(9));
    EXPECT_FALSE(r.control.IsClockMaster());
    // Reset empties all three lists and the top but keeps the own address; only
    // InvalidateOwnAddress turns it back to kTypeNone.
    r.control.Reset();
    EXPECT_EQ(r.control.GetPreviousList().GetCount() + r.control.GetNextList().GetCount() +
                  r.control.GetBottomList().GetCount(),
              0u);
    EXPECT_FALSE(r.control.IsTopValid());
    EXPECT_EQ(r.control.GetOwnAddress(), Node(5));
    r.control.InvalidateOwnAddress();
    EXPECT_FALSE(r.control.IsOwnValid());
    EXPECT_EQ(r.control.GetOwnAddress().type, ZVG::CTransportAddress::kTypeNone);
}

TEST_F(NetworkControlTest, PrintShowsEveryAddressInAscendingOrder)
{
    Ring r(&sender, 5);
    for (uint8_t n : {4, 2, 8, 6})
        r.control.OnPing(Node(n));
    char* text = nullptr;
    size_t size = 0;
    // open_memstream gives a growing buffer; text and size hold the final contents only after
    // fclose, and the buffer then belongs to the caller to free.
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    r.control.Print(out);
    std::fclose(out);
    const std::string s(text, size);
    std::free(text);
    // The pings came in the order 4, 2, 8, 6, yet the text lists them ascending. Fitness 64 prints
    // in hex as F:40. Both lower nodes appear in the bottom list, and the TOP line shows 8, the
    // highest node heard.
    const std::string expected = "Network Control:\n"
                                 "Own: MAC[02:00:00:00:00:05]F:40 \n"
                                 "Neighbour list:\n"
                                 "PREVIOUS: MAC[02:00:00:00:00:02]F:40 [5]\n"
                                 "PREVIOUS: MAC[02:00:00:00:00:04]F:40 [5]\n"
                                 "NEXT:     MAC[02:00:00:00:00:06]F:40 [5]\n"
                                 "NEXT:     MAC[02:00:00:00:00:08]F:40 [5]\n"
                                 "Bottom list:\n"
                                 "BOTTOM:     MAC[02:00:00:00:00:02]F:40 [5]\n"
                                 "BOTTOM:     MAC[02:00:00:00:00:04]F:40 [5]\n"
                                 "TOP:     MAC[02:00:00:00:00:08]F:40 [5]\n";
    EXPECT_EQ(s, expected);
}

} // namespace
