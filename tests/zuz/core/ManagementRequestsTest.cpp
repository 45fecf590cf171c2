// Management requests of one node, sent by a scripted tray client over a TCP link: the interface
// list (and how it follows unplugged adapters and stays within a frame), binding and unbinding
// the Ethernet adapter, fitness, TCP/IP port, statistics and node information, each checked
// against the exact reply bytes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <string>

#include "VNMCoreTestSupport.h"
#include "drivers/ethapi/EthApiHooks.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/os/Registry.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportManager.h"

namespace {

using namespace ZNodeTest;
using Mac = std::array<uint8_t, 6>;

const Mac kEthMac = {0x02, 0, 0, 0, 0, 0x10};
const Mac kWlanMac = {0x02, 0, 0, 0, 0, 0x20};
const Mac kGigaMac = {0x02, 0, 0, 0, 0, 0x30};
const Mac kZeroMac = {};

const ZVNS::DeviceID kTray(0x51, 1, 1, 0x700);
const ZVNS::DeviceID kStranger(0x51, 1, 1, 0x7FF);

struct Adapter {
    std::u16string name;
    std::u16string description;
    Mac mac;
};

const std::vector<Adapter> kAdapters = {
    {u"eth0", u"Intel Ethernet", kEthMac},
    {u"wlan0", u"Centrino WiFi Link", kWlanMac},
    {u"eth2", u"Gigabit Network Connection", kGigaMac},
};

// A management frame (addressing mode 8) carrying the messages in order; it owns them.
Bytes ManagementFrame(const std::vector<ZVG::CZVMessage_Generic*>& messages)
{
    ZVG::CPacket frame;
    frame.SetUp(ZVG::kFlagsLM_Request);
    for (ZVG::CZVMessage_Generic* m : messages)
        EXPECT_EQ(frame.AddMessage(m), ZVG::kPacketOK);
    return Serialize(frame);
}

template <class M>
M* Request(uint16_t transactionId, const ZVNS::DeviceID& from = kTray)
{
    auto* m = new M();
    m->transactionId = transactionId;
    m->device = from;
    return m;
}

ZVG::CZVMessage_Generic* AddRequest(uint16_t tx, const char* name, uint8_t option)
{
    auto* m = Request<ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceRequest>(tx);
    m->adapterName = name;
    m->option = option;
    return m;
}

ZVG::CZVMessage_Generic* RemRequest(uint16_t tx, const char* name, uint8_t option)
{
    auto* m = Request<ZVG::CZVMessage_LM_ZUZTray_RemEthernetInterfaceRequest>(tx);
    m->adapterName = name;
    m->option = option;
    return m;
}

ZVG::CZVMessage_Generic* InterfacesRequest(uint16_t tx, uint8_t options)
{
    auto* m = Request<ZVG::CZVMessage_LM_ZUZTray_GetInterfacesRequest>(tx);
    m->options = options;
    return m;
}

ZVG::CZVMessage_Generic* PortRequest(uint16_t port)
{
    auto* m = new ZVG::CZVMessage_LM_ZUZTray_SetTCPIPPort();
    m->port = port;
    return m;
}

ZVG::CZVMessage_Generic* FitnessSetting(uint8_t value)
{
    auto* m = new ZVG::CZVMessage_LM_SetFitness();
    m->fitness = value;
    return m;
}

// A reply of this code answering this transaction.
std::function<bool(const Bytes&)> ReplyTo(uint32_t code, uint16_t tx)
{
    return [code, tx](const Bytes& p) {
        ZVG::CPacket frame;
        if (!Parse(p, frame, false))
            return false;
        ZVG::CPacketIterator it(frame);
        ZVG::CZVMessage_Generic_Reply_Request header;
        return it.IsValid() && it.GetCode() == code && it.ReadMessage(header) && header.transactionId == tx;
    };
}

bool IsNetworkModified(const Bytes& p) { return FirstCode(p) == ZVG::kCodeLM_NetworkModified; }

Bytes AddReply(uint16_t tx, bool added, const Mac& mac)
{
    ZVG::CPacket frame;
    EXPECT_TRUE(frame.BuildLM_ZUZTray_AddEthernetInterfaceReply(tx, kTray, added, added ? mac.data() : nullptr));
    return Serialize(frame);
}

Bytes RemReply(uint16_t tx, uint8_t status)
{
    ZVG::CPacket frame;
    EXPECT_TRUE(frame.BuildLM_ZUZTray_RemEthernetInterfaceReply(tx, kTray, status));
    return Serialize(frame);
}

Bytes FitnessReply(uint16_t tx, uint8_t fitness)
{
    ZVG::CPacket frame;
    EXPECT_TRUE(frame.BuildLM_ZUZTray_GetFitnessReply(tx, kTray, fitness));
    return Serialize(frame);
}

// The interface list as the tray expects it: the given adapters in driver order.
Bytes InterfacesReply(uint16_t tx, const std::vector<Adapter>& adapters, const std::u16string& inUse)
{
    ZVG::CPacket frame;
    ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply* m = frame.BuildLM_ZUZTray_GetInterfacesReply(tx, kTray);
    EXPECT_NE(m, nullptr);
    if (!m)
        return {};
    ZVG::CTransportInterface* e = m->SetInterfaceCount(uint16_t(adapters.size()));
    for (size_t i = 0; i < adapters.size(); ++i) {
        e[i].kind = ZVG::CTransportInterface::kKindEthernet;
        e[i].inUse = adapters[i].name == inUse;
        e[i].SetName(adapters[i].name.data(), adapters[i].name.size());
        e[i].SetDescription(adapters[i].description.data(), adapters[i].description.size());
    }
    return Serialize(frame);
}

class ManagementRequestsTest : public NodeFixture {
protected:
    void SetUp() override
    {
        for (const Adapter& a : kAdapters) {
            plugged.AddAdapter(a.name, a.description, a.mac);
            if (a.name != u"eth0")
                unplugged.AddAdapter(a.name, a.description, a.mac);
        }
        ZVEth::CHooks hooks;
        // Switching the device unplugs eth0 for new lists and openings.
        hooks.createDriver = [this] { return current->CreateDriver(); };
        ZVEth::SetHooks(hooks);
        // The fake adapters' names may exist on this machine too: their state here is not theirs.
        ZUZ::SAdapterSnapshot::SetLinkStateProbe([](const char16_t*) { return -1; });
        ASSERT_NO_FATAL_FAILURE(StartNode());
        ASSERT_NO_FATAL_FAILURE(Connect(tray));
        ASSERT_EQ(ResolveAndDeclare(tray, kTray), kTray);
        tray.Drain();
    }

    void TearDown() override
    {
        NodeFixture::TearDown();
        ZVEth::ResetHooks();
        ZUZ::SAdapterSnapshot::SetLinkStateProbe(nullptr);
    }

    // Sends the messages in one frame and answers the reply to transaction tx (empty when none).
    Bytes Ask(const std::vector<ZVG::CZVMessage_Generic*>& messages, uint32_t replyCode, uint16_t tx)
    {
        EXPECT_TRUE(tray.Send(ManagementFrame(messages)));
        return tray.WaitFor(ReplyTo(replyCode, tx));
    }

    // A fitness request after one-way messages: when its reply is here, they were carried out.
    void Sync(std::vector<ZVG::CZVMessage_Generic*> messages = {})
    {
        const uint16_t tx = ++syncTx;
        messages.push_back(Request<ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest>(tx));
        ASSERT_FALSE(Ask(messages, ZVG::kCodeLM_ZUZTray_GetFitnessReply, tx).empty());
    }

    Bytes Add(uint16_t tx, const char* name, uint8_t option = ZVG::kAddInterfaceOptionKeepCurrent)
    {
        return Ask({AddRequest(tx, name, option)}, ZVG::kCodeLM_ZUZTray_AddEthernetInterfaceReply, tx);
    }

    ZVG::CTransportAddress OwnAddress()
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetNetworkControl().GetOwnAddress();
    }

    ZUZ::CTransportEthernet* Transport()
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        return core->GetTransportManager().GetTransport();
    }

    ZPlatform::CFakeEthernetDevice plugged;
    ZPlatform::CFakeEthernetDevice unplugged;
    ZPlatform::CFakeEthernetDevice* current = &plugged;
    NodeClient tray;
    uint16_t syncTx = 1000;
};

TEST_F(ManagementRequestsTest, AddingAnAdapterBindsItSavesItAndAnswersItsMac)
{
    EXPECT_EQ(Add(1, "eth0"), AddReply(1, true, kEthMac));
    ZUZ::CTransportEthernet* bound = Transport();
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(ActiveEthernet(), u"eth0");
    ZVG::CTransportAddress own = OwnAddress();
    EXPECT_EQ(own.type, ZVG::CTransportAddress::kTypeEthernet);
    EXPECT_EQ(own.qualifier, ZUZ::kVNMCoreInitialFitness);
    EXPECT_EQ(0, std::memcmp(own.mac, kEthMac.data(), 6));

    // Asked to keep the adapter in use: "not added" with a zero MAC, nothing changes.
    EXPECT_EQ(Add(2, "eth0"), AddReply(2, false, kZeroMac));
    EXPECT_EQ(Transport(), bound);
    // Without that option the same adapter is reported added and its transport is kept.
    EXPECT_EQ(Add(3, "eth0", 0), AddReply(3, true, kEthMac));
    EXPECT_EQ(Transport(), bound);
    EXPECT_EQ(plugged.Binds().size(), 1u);

    // Switching adapters unbinds the first one, which the links hear about.
    tray.Drain();
    EXPECT_EQ(Add(4, "eth2"), AddReply(4, true, kGigaMac));
    EXPECT_TRUE(tray.Gets(IsNetworkModified, 2000));
    EXPECT_EQ(ActiveEthernet(), u"eth2");
    EXPECT_EQ(plugged.OpenDrivers(), 1);

    // An adapter the driver does not have leaves the node without transport.
    EXPECT_EQ(Add(5, "missing"), AddReply(5, false, kZeroMac));
    EXPECT_EQ(Transport(), nullptr);
}

TEST_F(ManagementRequestsTest, WirelessAdaptersTakeTheHighFitnessAndAChosenFitnessStays)
{
    EXPECT_EQ(Add(1, "wlan0"), AddReply(1, true, kWlanMac));
    EXPECT_EQ(core->GetFitness(), 0xA0);
    EXPECT_EQ(OwnAddress().qualifier, 0xA0);
    ZVG::CTransportAddress transportOwn;
    ASSERT_NE(Transport(), nullptr);
    ASSERT_TRUE(Transport()->GetOwnAddress(&transportOwn));
    EXPECT_EQ(transportOwn.qualifier, 0xA0);
    EXPECT_EQ(Ask({Request<ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest>(2)}, ZVG::kCodeLM_ZUZTray_GetFitnessReply, 2),
              FitnessReply(2, 0xA0));

    // Back on a wired adapter the fitness returns to its usual value.
    EXPECT_EQ(Add(3, "eth0"), AddReply(3, true, kEthMac));
    EXPECT_EQ(core->GetFitness(), ZUZ::kVNMCoreInitialFitness);
    EXPECT_EQ(OwnAddress().qualifier, ZUZ::kVNMCoreInitialFitness);

    // The kind comes from the description without the interface name it holds: a wired adapter
    // named like a wireless one stays wired, a wireless one named after the wireless word stays
    // wireless.
    const Mac kNamedMac = {0x02, 0, 0, 0, 0, 0x40}, kWordMac = {0x02, 0, 0, 0, 0, 0x50};
    plugged.AddAdapter(u"wifi-uplink", u"Ethernet adapter wifi-uplink (r8169)", kNamedMac);
    plugged.AddAdapter(u"less", u"wireless adapter less (iwlwifi)", kWordMac);
    EXPECT_EQ(Add(10, "wifi-uplink"), AddReply(10, true, kNamedMac));
    EXPECT_EQ(core->GetFitness(), ZUZ::kVNMCoreInitialFitness);
    EXPECT_EQ(Add(11, "less"), AddReply(11, true, kWordMac));
    EXPECT_EQ(core->GetFitness(), 0xA0);
    EXPECT_EQ(Add(12, "eth0"), AddReply(12, true, kEthMac));
    EXPECT_EQ(core->GetFitness(), ZUZ::kVNMCoreInitialFitness);

    // A fitness an engine sets reaches the transport and the own address, and survives a switch
    // to another wired adapter.
    ASSERT_NO_FATAL_FAILURE(Sync({FitnessSetting(0x20)}));
    EXPECT_EQ(core->GetFitness(), 0x20);
    EXPECT_EQ(OwnAddress().qualifier, 0x20);
    ASSERT_NE(Transport(), nullptr);
    ASSERT_TRUE(Transport()->GetOwnAddress(&transportOwn));
    EXPECT_EQ(transportOwn.qualifier, 0x20);
    EXPECT_EQ(Add(4, "eth2"), AddReply(4, true, kGigaMac));
    EXPECT_EQ(core->GetFitness(), 0x20);
    EXPECT_EQ(Ask({Request<ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest>(5)}, ZVG::kCodeLM_ZUZTray_GetFitnessReply, 5),
              FitnessReply(5, 0x20));
}

TEST_F(ManagementRequestsTest, RemovingUnbindsOnlyTheNamedAdapterOrAnyWithTheAllOption)
{
    ASSERT_EQ(Add(1, "eth0"), AddReply(1, true, kEthMac));
    ZUZ::CTransportEthernet* bound = Transport();

    EXPECT_EQ(Ask({RemRequest(2, "eth2", 0)}, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply, 2), RemReply(2, 0));
    EXPECT_EQ(Transport(), bound);
    EXPECT_EQ(ActiveEthernet(), u"eth0");

    tray.Drain();
    EXPECT_EQ(Ask({RemRequest(3, "eth0", 0)}, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply, 3), RemReply(3, 1));
    EXPECT_EQ(Transport(), nullptr);
    EXPECT_EQ(ActiveEthernet(), u"");
    EXPECT_TRUE(tray.Gets(IsNetworkModified, 2000));
    ZVG::CTransportAddress own = OwnAddress();
    EXPECT_EQ(own.type, ZVG::CTransportAddress::kTypeNone);
    EXPECT_EQ(own.qualifier, 0);
    EXPECT_EQ(0, std::memcmp(own.mac, kZeroMac.data(), 6));
    {
        ZVG::CNamedMutexLock hold(core->GetLock());
        EXPECT_FALSE(core->GetNetworkControl().IsOwnValid());
    }
    // Nothing left to remove.
    EXPECT_EQ(Ask({RemRequest(4, "eth0", 0)}, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply, 4), RemReply(4, 0));

    // The all option unbinds whatever adapter is in use, whatever name comes with it.
    ASSERT_EQ(Add(5, "wlan0"), AddReply(5, true, kWlanMac));
    ASSERT_EQ(ActiveEthernet(), u"wlan0");
    tray.Drain();
    EXPECT_EQ(Ask({RemRequest(6, "", 1)}, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply, 6), RemReply(6, 1));
    EXPECT_EQ(Transport(), nullptr);
    EXPECT_EQ(ActiveEthernet(), u"");
    EXPECT_TRUE(tray.Gets(IsNetworkModified, 2000));
    own = OwnAddress();
    EXPECT_EQ(own.type, ZVG::CTransportAddress::kTypeNone);
    EXPECT_EQ(own.qualifier, core->GetFitness());
}

TEST_F(ManagementRequestsTest, AdapterNamesAreCutTo128Units)
{
    // The driver knows the adapter by its first 128 units.
    const std::u16string longName(128, u'a');
    plugged.AddAdapter(longName, u"Ethernet", {0x02, 0, 0, 0, 0, 0x40});
    const std::string asked(200, 'a');
    EXPECT_EQ(Add(1, asked.c_str()), AddReply(1, true, {0x02, 0, 0, 0, 0, 0x40}));
    EXPECT_EQ(ActiveEthernet(), longName);
    EXPECT_EQ(Ask({RemRequest(2, asked.c_str(), 0)}, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply, 2),
              RemReply(2, 1));
}

TEST_F(ManagementRequestsTest, TheInterfaceListMarksTheAdapterInUse)
{
    EXPECT_EQ(Ask({InterfacesRequest(1, ZVG::kGetInterfacesOptionList)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 1),
              InterfacesReply(1, kAdapters, u""));
    ASSERT_EQ(Add(2, "wlan0"), AddReply(2, true, kWlanMac));
    EXPECT_EQ(Ask({InterfacesRequest(3, ZVG::kGetInterfacesOptionList)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 3),
              InterfacesReply(3, kAdapters, u"wlan0"));
    // Without the list option the list is empty (a 20-byte message).
    const Bytes empty = Ask({InterfacesRequest(4, 0)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 4);
    EXPECT_EQ(empty, InterfacesReply(4, {}, u""));
}

TEST_F(ManagementRequestsTest, PollingTheListFollowsAnAdapterUnpluggedAndPluggedAgain)
{
    ASSERT_EQ(Add(1, "eth0"), AddReply(1, true, kEthMac));
    current = &unplugged;

    // Without the list option nothing is looked at, so the transport stays.
    ASSERT_FALSE(Ask({InterfacesRequest(2, 0)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 2).empty());
    EXPECT_NE(Transport(), nullptr);

    tray.Drain();
    const std::vector<Adapter> remaining(kAdapters.begin() + 1, kAdapters.end());
    EXPECT_EQ(Ask({InterfacesRequest(3, 1)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 3),
              InterfacesReply(3, remaining, u"eth0"));
    EXPECT_EQ(Transport(), nullptr);
    EXPECT_TRUE(tray.Gets(IsNetworkModified, 2000));
    // The adapter stays the chosen one while it is away.
    EXPECT_EQ(ActiveEthernet(), u"eth0");
    EXPECT_EQ(OwnAddress().type, ZVG::CTransportAddress::kTypeNone);

    current = &plugged;
    EXPECT_EQ(Ask({InterfacesRequest(4, 1)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 4),
              InterfacesReply(4, kAdapters, u"eth0"));
    ASSERT_NE(Transport(), nullptr);
    ZVG::CTransportAddress own = OwnAddress();
    EXPECT_EQ(own.type, ZVG::CTransportAddress::kTypeEthernet);
    EXPECT_EQ(0, std::memcmp(own.mac, kEthMac.data(), 6));
}

// The adapter listing asks the driver, which can take long: it runs without the core lock, so
// the node keeps routing and answering meanwhile, and a flood of interface requests is cut to a
// bounded backlog instead of freezing the node.
TEST_F(ManagementRequestsTest, TheAdapterListingRunsWithoutTheCoreLockAndAFloodIsBounded)
{
    // Bound first: from here on every driver the node makes is for a listing.
    ASSERT_EQ(Add(2, "eth0"), AddReply(2, true, kEthMac));
    std::atomic<int> listings{0};
    std::atomic<int> listingsUnderLock{0};
    ZVEth::CHooks hooks;
    hooks.createDriver = [this, &listings, &listingsUnderLock] {
        // Whether another thread can take the core lock while the driver is being asked.
        auto probe = std::async(std::launch::async, [this] { ZVG::CNamedMutexLock hold(core->GetLock()); });
        if (probe.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            listingsUnderLock.fetch_add(1);
        listings.fetch_add(1);
        return current->CreateDriver();
    };
    ZVEth::SetHooks(hooks);

    EXPECT_EQ(Ask({InterfacesRequest(1, ZVG::kGetInterfacesOptionList)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 1),
              InterfacesReply(1, kAdapters, u"eth0"));
    EXPECT_GT(listings.load(), 0);
    EXPECT_EQ(listingsUnderLock.load(), 0);

    // Three frames of 40 list requests each: the backlog keeps 32, the rest are dropped.
    constexpr uint16_t kFlood = 120;
    for (uint16_t first = 100; first < 100 + kFlood; first += 40) {
        std::vector<ZVG::CZVMessage_Generic*> messages;
        for (uint16_t tx = first; tx < first + 40; ++tx)
            messages.push_back(InterfacesRequest(tx, ZVG::kGetInterfacesOptionList));
        ASSERT_TRUE(tray.Send(ManagementFrame(messages)));
    }
    // The node's own business is answered meanwhile.
    ASSERT_NO_FATAL_FAILURE(Sync());
    auto isFloodReply = [](const Bytes& b) {
        for (uint16_t tx = 100; tx < 100 + kFlood; ++tx)
            if (ReplyTo(ZVG::kCodeLM_ZUZTray_GetInterfacesReply, tx)(b))
                return true;
        return false;
    };
    uint32_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered + core->GetCounters().interfaceRequestsDropped < kFlood &&
           std::chrono::steady_clock::now() < deadline)
        answered += tray.Gets(isFloodReply, 100) ? 1 : 0;
    EXPECT_GE(answered, ZUZ::kMaxPendingInterfaceRequests);
    EXPECT_LT(answered, kFlood);
    EXPECT_EQ(core->GetCounters().interfaceRequestsDropped, kFlood - answered);
    // Once the backlog is answered, the next request is served as usual.
    const Bytes last = Ask({InterfacesRequest(999, ZVG::kGetInterfacesOptionList)},
                           ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 999);
    EXPECT_EQ(last, InterfacesReply(999, kAdapters, u"eth0"));
    EXPECT_EQ(listingsUnderLock.load(), 0);
}

TEST_F(ManagementRequestsTest, ALongInterfaceListIsCutToWhatOneFrameCarries)
{
    // 40 adapters with 60-unit names and descriptions: 252 bytes each on the wire.
    std::vector<Adapter> many = kAdapters;
    for (int i = 0; i < 40; ++i) {
        std::u16string name(60, u'n');
        std::u16string description(60, u'd');
        name[0] = char16_t(u'A' + i);
        plugged.AddAdapter(name, description, {0x02, 1, 0, 0, 0, uint8_t(i)});
        many.push_back({name, description, {}});
    }
    const Bytes reply = Ask({InterfacesRequest(1, 1)}, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 1);
    ASSERT_FALSE(reply.empty());
    EXPECT_LT(reply.size(), ZVG::kMaxPacketSize);

    ZVG::CPacket parsed;
    ASSERT_TRUE(Parse(reply, parsed));
    auto* list = static_cast<ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply*>(parsed.GetFirstMessage());
    ASSERT_NE(list, nullptr);
    const uint16_t kept = list->count;
    ASSERT_GT(kept, 3u);
    ASSERT_LT(kept, many.size());
    // The leading entries, in driver order, exactly; one more would not have fitted.
    const std::vector<Adapter> leading(many.begin(), many.begin() + kept);
    EXPECT_EQ(reply, InterfacesReply(1, leading, u""));
    const std::vector<Adapter> oneMore(many.begin(), many.begin() + kept + 1);
    EXPECT_GE(InterfacesReply(1, oneMore, u"").size(), ZVG::kMaxPacketSize);
}

TEST_F(ManagementRequestsTest, TheTCPIPPortIsWrittenOnlyStrictlyBetweenItsBounds)
{
    struct Case {
        uint16_t port;
        bool written;
    };
    const Case cases[] = {{10000, false}, {10001, true}, {49999, true}, {50000, false}, {40987, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 12345));
        ASSERT_NO_FATAL_FAILURE(Sync({PortRequest(c.port)}));
        DWORD value = 0;
        ASSERT_TRUE(ZVG::RegReadDword(value, ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort));
        EXPECT_EQ(value, c.written ? c.port : 12345u);
    }
    // A port message cut short writes nothing and is not counted as malformed.
    ASSERT_TRUE(ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, 12345));
    auto* cut = new ZVG::CZVMessage_Generic(ZVG::kCodeLM_ZUZTray_SetTCPIPPort);
    ASSERT_NO_FATAL_FAILURE(Sync({cut}));
    DWORD value = 0;
    ASSERT_TRUE(ZVG::RegReadDword(value, ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort));
    EXPECT_EQ(value, 12345u);
    EXPECT_EQ(core->GetCounters().badFormat, 0u);
}

TEST_F(ManagementRequestsTest, StatisticsAreAnsweredAndReset)
{
    const Bytes reply =
        Ask({Request<ZVG::CZVMessage_LM_ZUZTray_GetStatisticsRequest>(1)}, ZVG::kCodeLM_ZUZTray_GetStatisticsReply, 1);
    ZVG::CPacket expected;
    ZVG::CZVMessage_LM_ZUZTray_GetStatisticsReply* m = expected.BuildLM_ZUZTray_GetStatisticsReply(1, kTray);
    ASSERT_NE(m, nullptr);
    m->statistics = "No statistics available;\n";
    EXPECT_EQ(reply, Serialize(expected));

    // A malformed message is counted; the reset request clears the counters.
    ASSERT_NO_FATAL_FAILURE(Sync({new ZVG::CZVMessage_Generic(ZVG::kCodeLM_SetFitness)}));
    EXPECT_EQ(core->GetCounters().badFormat, 1u);
    ASSERT_NO_FATAL_FAILURE(Sync({new ZVG::CZVMessage_LM_ZUZTray_ResetStatistics()}));
    const ZUZ::CVNMCore::CCounters after = core->GetCounters();
    EXPECT_EQ(after.badFormat, 0u);
    EXPECT_EQ(after.msgDown, 0u); // the frame that asked was counted before the reset
}

TEST_F(ManagementRequestsTest, NodeInformationCarriesTheMachineNameAndTheMac)
{
    core->SetMachineName(u"Studio PC");
    auto info = [](uint16_t tx, const Mac& mac) {
        ZVG::CPacket frame;
        EXPECT_TRUE(frame.BuildLM_GetZUZInfoReply(tx, kTray, "Studio PC", mac.data()));
        return Serialize(frame);
    };
    EXPECT_EQ(Ask({Request<ZVG::CZVMessage_LM_GetZUZInfoRequest>(1)}, ZVG::kCodeLM_GetZUZInfoReply, 1),
              info(1, kZeroMac));
    ASSERT_EQ(Add(2, "eth0"), AddReply(2, true, kEthMac));
    const Bytes reply = Ask({Request<ZVG::CZVMessage_LM_GetZUZInfoRequest>(3)}, ZVG::kCodeLM_GetZUZInfoReply, 3);
    EXPECT_EQ(reply, info(3, kEthMac));
    ZVG::CPacket parsed;
    ASSERT_TRUE(Parse(reply, parsed));
    EXPECT_EQ(static_cast<ZVG::CZVMessage_LM_GetZUZInfoReply*>(parsed.GetFirstMessage())->protocolVersion, 4615);
}

TEST_F(ManagementRequestsTest, RequestsWithoutTheRequestBitOrFromUndeclaredDevicesGetNoReply)
{
    const ZUZ::CVNMCore::CCounters before = core->GetCounters();
    auto* noBit = Request<ZVG::CZVMessage_LM_GetZUZInfoRequest>(1);
    noBit->code = ZVG::kCodeLM_GetZUZInfoRequest & ~ZVG::kMessageRequestFlag;
    auto* fitnessNoBit = Request<ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest>(2);
    fitnessNoBit->code = ZVG::kCodeLM_ZUZTray_GetFitnessRequest & ~ZVG::kMessageRequestFlag;
    // Replies find their way through the device table: a device nobody declared gets none.
    auto* stranger = Request<ZVG::CZVMessage_LM_ZUZTray_GetFitnessRequest>(3, kStranger);
    ASSERT_NO_FATAL_FAILURE(Sync({noBit, fitnessNoBit, stranger}));
    // A reply to any of them would have come on the same link before the one Sync waited for.
    EXPECT_FALSE(tray.Gets(ReplyTo(ZVG::kCodeLM_GetZUZInfoReply, 1), 0));
    EXPECT_FALSE(tray.Gets(ReplyTo(ZVG::kCodeLM_ZUZTray_GetFitnessReply, 2), 0));
    EXPECT_FALSE(tray.Gets(ReplyTo(ZVG::kCodeLM_ZUZTray_GetFitnessReply, 3), 0));
    const ZUZ::CVNMCore::CCounters after = core->GetCounters();
    EXPECT_EQ(after.badFormat, before.badFormat);
    EXPECT_EQ(after.unrecognised, before.unrecognised);
}

TEST_F(ManagementRequestsTest, AMalformedMessageIsCountedAndTheNextOneStillRuns)
{
    // An interface request without its options byte, then a real request.
    auto* cut = Request<ZVG::CZVMessage_Generic_Reply_Request>(1);
    cut->code = ZVG::kCodeLM_ZUZTray_GetInterfacesRequest;
    EXPECT_EQ(Ask({cut, AddRequest(2, "eth0", 1)}, ZVG::kCodeLM_ZUZTray_AddEthernetInterfaceReply, 2),
              AddReply(2, true, kEthMac));
    EXPECT_FALSE(tray.Gets(ReplyTo(ZVG::kCodeLM_ZUZTray_GetInterfacesReply, 1), 0));
    EXPECT_EQ(core->GetCounters().badFormat, 1u);

    // Number 0 and unknown numbers are counted; the messages after them still run.
    ASSERT_NO_FATAL_FAILURE(Sync({new ZVG::CZVMessage_Generic(0x10044277), new ZVG::CZVMessage_Generic(0x10004200),
                                  FitnessSetting(0x30)}));
    EXPECT_EQ(core->GetFitness(), 0x30);
    const ZUZ::CVNMCore::CCounters counters = core->GetCounters();
    EXPECT_EQ(counters.badFormat, 1u);
    EXPECT_EQ(counters.unrecognised, 2u);

    // Adapter names must be valid UTF-8.
    ASSERT_NO_FATAL_FAILURE(Sync({AddRequest(3, "\xC3", 1)}));
    EXPECT_EQ(core->GetCounters().badFormat, 2u);
    EXPECT_EQ(ActiveEthernet(), u"eth0");
}

TEST_F(ManagementRequestsTest, TheGlobalClockTakesTheTimeGiven)
{
    auto* set = new ZVG::CZVMessage_LM_SetGlobalClockTime();
    set->time = 0x0123456789ABCDEFull;
    ASSERT_NO_FATAL_FAILURE(Sync({set}));
    EXPECT_EQ(core->GetGlobalClock(), 0x0123456789ABCDEFull);
    clock.AdvanceMs(5);
    EXPECT_EQ(core->GetGlobalClock(), 0x0123456789ABCDEFull + 5000);

    // A header without the time is counted and leaves the clock as it is.
    ASSERT_NO_FATAL_FAILURE(Sync({new ZVG::CZVMessage_Generic(ZVG::kCodeLM_SetGlobalClockTime)}));
    EXPECT_EQ(core->GetCounters().badFormat, 1u);
    EXPECT_EQ(core->GetGlobalClock(), 0x0123456789ABCDEFull + 5000);
}

} // namespace
