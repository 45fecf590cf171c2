// The transport manager on the in-memory Ethernet driver: binding, rebinding and unbinding
// adapters, the adapter list and its findings, and what it passes on to the transport.
#include "zuz/transport/TransportManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "drivers/ethapi/EthApiHooks.h"
#include "drivers/ethapi/ZVoEthAPI.h"
#include "platform/ethernet/FakeEthernetDriver.h"
#include "protocol/runtime/ThreadManager.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/transport/TransportEthernet.h"
#include "zuz/transport/TransportFrame.h"

using namespace ZUZ;

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// These are the MACs of the two fake adapters and of a remote peer. Tests match the first six
// bytes of written frames against kPeer.
const Mac kMac0 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const Mac kMac1 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
const Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

template <typename Pred>
bool Eventually(Pred pred)
{
    // Polls up to 2500 times at 2 ms, about 5 seconds, for work done on the transport's own
    // thread. It then tries once more, so a condition met during the last sleep still counts.
    for (int i = 0; i < 2500; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Records what the transport manager tells the relay, and how many drivers were open then.
class CRecordingRelay : public CBootLoaderManagerServer {
public:
    // The relay holds a pointer to the fixture's current-device pointer. Each event therefore
    // reads the open-driver count of whichever device is current at that moment.
    explicit CRecordingRelay(ZPlatform::CFakeEthernetDevice** device) : CBootLoaderManagerServer(0), m_device(device) {}
    void SetEthernetTransport(CTransportEthernet* transport) override
    {
        // The event is recorded before forwarding to the base class, so openDrivers shows the
        // state the manager had left when it made the call.
        events.push_back({"set", transport, (*m_device)->OpenDrivers()});
        CBootLoaderManagerServer::SetEthernetTransport(transport);
    }
    void ClearEthernetTransport() override
    {
        events.push_back({"clear", nullptr, (*m_device)->OpenDrivers()});
        CBootLoaderManagerServer::ClearEthernetTransport();
    }
    // what is "set" or "clear"; transport is null for a clear.
    struct CEvent {
        std::string what;
        CTransportEthernet* transport;
        int openDrivers;
    };
    std::vector<CEvent> events;

private:
    ZPlatform::CFakeEthernetDevice** m_device;
};

ZVG::CRefCountedBuffer* Message(size_t n, uint8_t priority)
{
    // The caller owns the reference Create returns and releases it after handing the buffer on. n
    // must be at least 3 to hold the priority byte.
    ZVG::CRefCountedBuffer* b = ZVG::CRefCountedBuffer::Create(uint32_t(n));
    std::memset(b->GetData(), 0x5A, n);
    b->GetData()[2] = priority; // the priority bits of the frame's flags word
    return b;
}

class TransportManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // plugged lists eth0 and eth1 while unplugged lists only eth1, so pointing current at
        // unplugged removes eth0.
        plugged.AddAdapter(u"eth0", u"Intel Ethernet", kMac0);
        plugged.AddAdapter(u"eth1", u"wireless adapter", kMac1);
        unplugged.AddAdapter(u"eth1", u"wireless adapter", kMac1);
        ZVEth::CHooks hooks;
        // Drivers come from whichever device is current: switching it unplugs eth0 for new
        // openings and lists, while an open handle keeps its own driver.
        hooks.createDriver = [this] { return current->CreateDriver(); };
        // The hooks are process-wide, so TearDown resets them.
        ZVEth::SetHooks(hooks);
        // The fake adapters' names may exist on this machine too: their state here is not theirs.
        SAdapterSnapshot::SetLinkStateProbe([](const char16_t*) { return -1; });
    }

    void TearDown() override
    {
        // The manager is destroyed first, while the hooks still lead to the fake devices it
        // opened. Both global settings are then undone, so later tests start from their defaults.
        manager.reset();
        ZVEth::ResetHooks();
        SAdapterSnapshot::SetLinkStateProbe(nullptr);
    }

    ZPlatform::CFakeEthernetDevice plugged;
    ZPlatform::CFakeEthernetDevice unplugged;
    // Both the createDriver hook and the relay read this at call time. A test switches it to make
    // an adapter vanish.
    ZPlatform::CFakeEthernetDevice* current = &plugged;
    ZVG::CNamedEvent wake{"test wake"};
    ZVG::CThreadManager threads;
    // The relay is declared after current, which it reads, and before manager, which is given its
    // address.
    CRecordingRelay relay{&current};
    std::unique_ptr<CTransportManager> manager =
        std::make_unique<CTransportManager>(&wake, &threads, nullptr, &relay);
};

} // namespace

TEST_F(TransportManagerTest, BindsAnAdapterAndKeepsItWhenAskedAgain)
{
    ZVG::CTransportAddress own;
    ZVNS::UTF8String description;
    ASSERT_TRUE(manager->AddAdapter(u"eth0", &own, &description));
    EXPECT_EQ(own.type, ZVG::CTransportAddress::kTypeEthernet);
    EXPECT_EQ(0, std::memcmp(own.mac, kMac0.data(), 6));
    EXPECT_EQ(std::string(description.GetText()), "Intel Ethernet");
    // The relay gets exactly one set event, carrying the same transport object that GetTransport
    // returns.
    CTransportEthernet* first = manager->GetTransport();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(relay.events.size(), 1u);
    EXPECT_EQ(relay.events[0].what, "set");
    EXPECT_EQ(relay.events[0].transport, first);

    // A window toward a peer exists; binding the same adapter again keeps it.
    ZVG::CTransportAddress peer;
    peer.SetMAC(kPeer.data(), 0);
    ZVG::CRefCountedBuffer* m = Message(20, 0xC0);
    // Sending to a peer opens a window in the transport. Counting windows afterwards shows whether
    // rebinding kept or replaced the transport.
    EXPECT_TRUE(manager->SendTo(m, peer));
    m->Release();
    ASSERT_EQ(first->GetWindowCount(), 1u);

    ZVG::CTransportAddress again;
    ZVNS::UTF8String description2;
    // Rebinding eth0 reuses the open transport: the same object, window, address and description,
    // with one bind and one open driver.
    ASSERT_TRUE(manager->AddAdapter(u"eth0", &again, &description2));
    EXPECT_EQ(manager->GetTransport(), first);
    EXPECT_EQ(first->GetWindowCount(), 1u);
    EXPECT_EQ(again, own);
    EXPECT_EQ(std::string(description2.GetText()), "Intel Ethernet");
    EXPECT_EQ(plugged.Binds().size(), 1u); // not opened again
    EXPECT_EQ(plugged.OpenDrivers(), 1);
}

TEST_F(TransportManagerTest, AnotherAdapterReplacesTheFirstWhichIsClosedBeforeTheNewOneOpens)
{
    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    ZVG::CTransportAddress own;
    ZVNS::UTF8String description;
    ASSERT_TRUE(manager->AddAdapter(u"eth1", &own, &description));
    EXPECT_EQ(0, std::memcmp(own.mac, kMac1.data(), 6));
    EXPECT_EQ(std::string(description.GetText()), "wireless adapter");
    // Both binds went to plugged because current never changed, and only one driver stays open
    // after the switch.
    EXPECT_EQ(plugged.Binds(), (std::vector<std::u16string>{u"eth0", u"eth1"}));
    EXPECT_EQ(plugged.OpenDrivers(), 1);

    // set (eth0), clear while eth0 is still open, set (eth1) with only eth1 open.
    ASSERT_EQ(relay.events.size(), 3u);
    EXPECT_EQ(relay.events[1].what, "clear");
    // One open driver at the clear means eth0 was still open then. One at the second set means
    // eth0 was closed before eth1 opened; otherwise the count would be 2.
    EXPECT_EQ(relay.events[1].openDrivers, 1);
    EXPECT_EQ(relay.events[2].what, "set");
    EXPECT_EQ(relay.events[2].transport, manager->GetTransport());
    EXPECT_EQ(relay.events[2].openDrivers, 1);

    char16_t name[8];
    // An 8-unit buffer holds "eth1" and its terminator.
    ASSERT_TRUE(manager->GetAdapterName(name, std::size(name)));
    EXPECT_EQ(std::u16string(name), u"eth1");
}

TEST_F(TransportManagerTest, AnAdapterThatCannotBeOpenedLeavesNoTransport)
{
    // eth0 is bound first, so the first failing case also shows that the old binding is dropped
    // before the new adapter is tried.
    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char16_t* adapter;
    };
    // Each case breaks one step: an adapter the device does not list, a driver whose open fails,
    // and a bind that fails.
    const std::vector<Case> cases = {
        {"unknown adapter", [] {}, u"eth9"},
        {"driver does not open", [this] { plugged.SetOpenError(2); }, u"eth0"},
        {"bind fails", [this] { plugged.SetBindError(31); }, u"eth1"},
    };
    for (const Case& k : cases) {
        // Each fault is set before the call and cleared after it, so every case meets only its own
        // failure.
        k.fault();
        ZVG::CTransportAddress own;
        own.SetMAC(kPeer.data(), 3);
        EXPECT_FALSE(manager->AddAdapter(k.adapter, &own, nullptr)) << k.name;
        EXPECT_EQ(manager->GetTransport(), nullptr) << k.name;
        // After any failure no driver stays open, and GetAdapterName reports that nothing is
        // bound.
        EXPECT_EQ(plugged.OpenDrivers(), 0) << k.name;
        EXPECT_FALSE(manager->GetAdapterName(nullptr, 0)) << k.name;
        plugged.SetOpenError(0);
        plugged.SetBindError(0);
    }
    // The relay was told once that the old transport is gone, and never about a failed one.
    ASSERT_EQ(relay.events.size(), 2u);
    EXPECT_EQ(relay.events[1].what, "clear");
    // Once the faults are cleared, the same adapter binds again.
    EXPECT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
}

TEST_F(TransportManagerTest, RemovesOnlyTheBoundAdapter)
{
    EXPECT_FALSE(manager->RemoveAdapter(u"eth0")); // nothing bound
    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    CTransportEthernet* t = manager->GetTransport();

    // Matching is exact. Another adapter, a different case, a prefix and a longer name all leave
    // the binding in place and send no event.
    for (const char16_t* other : {u"eth1", u"ETH0", u"eth", u"eth00"})
        EXPECT_FALSE(manager->RemoveAdapter(other));
    EXPECT_EQ(manager->GetTransport(), t);
    EXPECT_EQ(relay.events.size(), 1u);

    // Removing the bound name closes its driver and tells the relay once.
    EXPECT_TRUE(manager->RemoveAdapter(u"eth0"));
    EXPECT_EQ(manager->GetTransport(), nullptr);
    EXPECT_EQ(plugged.OpenDrivers(), 0);
    ASSERT_EQ(relay.events.size(), 2u);
    EXPECT_EQ(relay.events[1].what, "clear");

    // CloseTransport answers true with or without one.
    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    // Closing leaves no transport and no open driver. A second close with nothing bound still
    // returns true.
    EXPECT_TRUE(manager->CloseTransport());
    EXPECT_EQ(manager->GetTransport(), nullptr);
    EXPECT_EQ(plugged.OpenDrivers(), 0);
    EXPECT_TRUE(manager->CloseTransport());
}

TEST_F(TransportManagerTest, ListsAdaptersAndReportsVanishedAndReappearedOnes)
{
    ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply reply;
    // Both flags start true, so the test can see that GetInterfaces writes them.
    bool missing = true, unbound = true;

    // Without the list option nothing is read or written.
    ASSERT_TRUE(manager->GetInterfaces(&reply, 0, u"eth0", &missing, &unbound));
    // With options 0 the reply stays empty and both flags are written false.
    EXPECT_EQ(reply.count, 0);
    EXPECT_FALSE(missing);
    EXPECT_FALSE(unbound);

    // Listed while nothing is bound: reappeared.
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", &missing, &unbound));
    ASSERT_EQ(reply.count, 2);
    const ZVG::CTransportInterface* e = reply.GetInterfaces();
    EXPECT_EQ(std::u16string(e[0].name, e[0].nameLength), u"eth0");
    EXPECT_EQ(std::u16string(e[0].description, e[0].descriptionLength), u"Intel Ethernet");
    EXPECT_EQ(e[0].kind, ZVG::CTransportInterface::kKindEthernet);
    // inUse is set for eth0, the name passed to the call, while its link state is unknown, and not
    // for eth1. eth1's listed MAC is all zero.
    EXPECT_TRUE(e[0].inUse);
    EXPECT_FALSE(e[1].inUse);
    EXPECT_EQ(std::u16string(e[1].name, e[1].nameLength), u"eth1");
    EXPECT_EQ(0, std::memcmp(e[1].mac, Mac{}.data(), 6));
    EXPECT_FALSE(missing);
    EXPECT_TRUE(unbound);

    // Bound and listed: nothing to report.
    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", &missing, &unbound));
    EXPECT_FALSE(missing);
    EXPECT_FALSE(unbound);

    // Unplugged while bound: vanished; only eth1 is listed.
    current = &unplugged;
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", &missing, &unbound));
    ASSERT_EQ(reply.count, 1);
    EXPECT_FALSE(reply.GetInterfaces()[0].inUse);
    EXPECT_TRUE(missing);
    EXPECT_FALSE(unbound);

    // A driver that cannot give its list reports nothing, so nothing gets unbound on a hiccup.
    unplugged.SetOpenError(2);
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", &missing, &unbound));
    EXPECT_FALSE(missing);
    EXPECT_FALSE(unbound);
}

// The link state each fake adapter reports, by name.
static std::map<std::u16string, int> g_linkStates;

TEST_F(TransportManagerTest, AnAdapterIsInUseOnlyWhileItsLinkIsUp)
{
    // The probe returns the mapped state, or -1 for a name not in the map.
    SAdapterSnapshot::SetLinkStateProbe([](const char16_t* name) {
        const auto it = g_linkStates.find(name);
        return it == g_linkStates.end() ? -1 : it->second;
    });
    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    struct Case {
        int eth0State;
        bool inUse;
    };
    // Up, cable out (or switched off), back in, and an adapter the system cannot tell about.
    const Case cases[] = {{1, true}, {0, false}, {1, true}, {-1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eth0State);
        // eth1's link is always down, so its inUse stays false in every round. For eth0, -1 counts
        // as up.
        g_linkStates = {{u"eth0", c.eth0State}, {u"eth1", 0}};
        ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply reply;
        bool missing = true, unbound = true;
        ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", &missing, &unbound));
        ASSERT_EQ(reply.count, 2);
        EXPECT_EQ(reply.GetInterfaces()[0].inUse, c.inUse);
        EXPECT_FALSE(reply.GetInterfaces()[1].inUse);
        // A link that is down is still listed: the binding stays, and nothing is reported missing.
        EXPECT_FALSE(missing);
        EXPECT_FALSE(unbound);
        EXPECT_NE(manager->GetTransport(), nullptr);
    }

    // A snapshot handed in says the same; one without link states counts every link as up.
    SAdapterSnapshot given;
    given.valid = true;
    given.names = {u"eth0"};
    given.descriptions = {u"Ethernet adapter eth0 (veth)"};
    ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply reply;
    // The snapshot passed as the last argument is used instead of a driver's list. Its empty
    // linkDown list counts eth0 as up.
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", nullptr, nullptr, &given));
    EXPECT_TRUE(reply.GetInterfaces()[0].inUse);
    // Marking the first entry down turns its inUse off.
    given.linkDown = {true};
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, u"eth0", nullptr, nullptr, &given));
    EXPECT_FALSE(reply.GetInterfaces()[0].inUse);
    g_linkStates.clear();
}

TEST(AdapterLinkState, AnInterfaceThatIsNotThereIsUnknown)
{
    // This queries the system directly. A name that matches no interface, an empty name, a null
    // pointer and an overlong name each give -1.
    EXPECT_EQ(ZVEth_GetLinkState(u"zvnosuchif0"), -1);
    EXPECT_EQ(ZVEth_GetLinkState(u""), -1);
    EXPECT_EQ(ZVEth_GetLinkState(nullptr), -1);
    EXPECT_EQ(ZVEth_GetLinkState(std::u16string(40, u'x').c_str()), -1); // longer than any interface name
}

TEST_F(TransportManagerTest, LongAdapterNamesAreCutToTheirLimit)
{
    const std::u16string longName(200, u'n');
    // A third adapter gets a 200-unit name and a 300-unit description, with kPeer as its MAC. The
    // manager must bind it by its full name.
    plugged.AddAdapter(longName, std::u16string(300, u'd'), kPeer);
    ASSERT_TRUE(manager->AddAdapter(longName.c_str(), nullptr, nullptr));

    std::vector<char16_t> buffer(300, u'x');
    ASSERT_TRUE(manager->GetAdapterName(buffer.data(), buffer.size()));
    // A large buffer receives the name cut to kMaxAdapterNameUnits units. A 4-unit buffer gets
    // three units and a terminator.
    EXPECT_EQ(std::u16string(buffer.data()), longName.substr(0, kMaxAdapterNameUnits));
    char16_t small[4];
    ASSERT_TRUE(manager->GetAdapterName(small, std::size(small)));
    EXPECT_EQ(std::u16string(small), u"nnn");

    ZVG::CZVMessage_LM_ZUZTray_GetInterfacesReply reply;
    ASSERT_TRUE(manager->GetInterfaces(&reply, ZVG::kGetInterfacesOptionList, longName.c_str(), nullptr, nullptr));
    // The long adapter is listed third, after eth0 and eth1, and is in use as the bound and named
    // adapter. Its name and description are each cut to kMaxTextUnits.
    ASSERT_EQ(reply.count, 3);
    const ZVG::CTransportInterface& e = reply.GetInterfaces()[2];
    EXPECT_TRUE(e.inUse);
    EXPECT_EQ(e.nameLength, ZVG::CTransportInterface::kMaxTextUnits);
    EXPECT_EQ(e.descriptionLength, ZVG::CTransportInterface::kMaxTextUnits);
}

TEST_F(TransportManagerTest, PassesTrafficToTheTransportOnlyWhenThereIsOne)
{
    ZVG::CTransportAddress peer;
    peer.SetMAC(kPeer.data(), 0);
    ZVG::CTransportAddress notEthernet;
    ZVG::CRefCountedBuffer* m = Message(20, 0xC0);
    ZVG::CRefCountedBuffer* got = nullptr;
    ZVG::CTransportAddress sender, source, destination;

    // Without a transport every traffic call refuses, SetAddressQualifier does nothing, and
    // PrintStatistics prints a fixed line.
    EXPECT_FALSE(manager->SendTo(m, peer));
    EXPECT_FALSE(manager->Broadcast(m));
    EXPECT_FALSE(manager->Receive(&got, &sender, &source, &destination));
    EXPECT_FALSE(manager->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    manager->SetAddressQualifier(9); // nothing to set: no crash
    testing::internal::CaptureStdout();
    manager->PrintStatistics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No transport interfaces\n");

    ASSERT_TRUE(manager->AddAdapter(u"eth0", nullptr, nullptr));
    // With a transport, a null buffer and a default-constructed address that is not Ethernet are
    // still refused.
    EXPECT_FALSE(manager->SendTo(nullptr, peer));
    EXPECT_FALSE(manager->SendTo(m, notEthernet));
    EXPECT_TRUE(manager->SendTo(m, peer));
    EXPECT_TRUE(manager->Broadcast(m));
    m->Release();
    // Both reach the wire: the broadcast at once, the directed frame from the background thread.
    ASSERT_TRUE(Eventually([&] { return plugged.WrittenFrames().size() >= 2; }));
    // Each written frame starts with its 6-byte destination MAC: kPeer for the directed frame, all
    // 0xFF for the broadcast.
    bool toPeer = false, toAll = false;
    for (const Bytes& f : plugged.WrittenFrames()) {
        toPeer |= std::equal(kPeer.begin(), kPeer.end(), f.begin());
        toAll |= std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; });
    }
    EXPECT_TRUE(toPeer);
    EXPECT_TRUE(toAll);

    // The qualifier is passed on to the transport's own address.
    manager->SetAddressQualifier(0x40);
    ZVG::CTransportAddress own;
    ASSERT_TRUE(manager->GetTransport()->GetOwnAddress(&own));
    EXPECT_EQ(own.qualifier, 0x40);

    // A broadcast frame from the peer is handed out by Receive.
    uint8_t payload[kEthFrameMaxSize];
    const uint8_t message[8] = {1, 2, 0xC0, 4, 5, 6, 7, 8};
    CEthMessageView view{message, sizeof message};
    ZVG::CTransportAddress all;
    const uint8_t everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    all.SetMAC(everyone, 0);
    // The transport frame carries one 8-byte message whose byte 2 holds the priority, as Message
    // sets it.
    const uint32_t size = BuildEthFrame(payload, kEthSendBroadcast, kEthBroadcastSequence, all, peer, &view, 1);
    ASSERT_GT(size, 0u);
    // The injected Ethernet frame is the broadcast destination, the peer as source, two type
    // bytes, then the transport frame.
    Bytes eth(everyone, everyone + 6);
    eth.insert(eth.end(), kPeer.begin(), kPeer.end());
    eth.push_back(0x89);
    eth.push_back(0x27);
    eth.insert(eth.end(), payload, payload + size);
    plugged.InjectFrame(eth);
    // Reception runs on the transport's thread, so Receive is polled until it hands out a buffer.
    // The test then owns that buffer and releases it.
    ASSERT_TRUE(Eventually([&] { return manager->Receive(&got, &sender, &source, &destination); }));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got->GetData(), got->GetData() + got->GetSize()), Bytes(message, message + 8));
    EXPECT_EQ(0, std::memcmp(sender.mac, kPeer.data(), 6));
    got->Release();

    int32_t type = 0;
    std::u16string name;
    uint32_t received = 0, sent = 0, queued = 0, maxQueued = 0, sendQueued = 0, maxSendQueued = 0;
    // received counts the one injected frame. sent must be at least the two frames seen on the
    // wire, though more may have been written.
    ASSERT_TRUE(manager->GetInfo(&type, &name, &received, &sent, &queued, &maxQueued, &sendQueued, &maxSendQueued));
    EXPECT_EQ(type, ZVG::CTransportAddress::kTypeEthernet);
    EXPECT_EQ(name, u"eth0");
    EXPECT_EQ(received, 1u);
    EXPECT_GE(sent, 2u);
}
