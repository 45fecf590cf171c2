// An engine device behind a test plug-in port, spoken to with the link-port transport: the hello
// brings up a plug-in engine message link in the link collection, frames pass both ways (through
// the merger toward the core), the device pauses and resumes the host's sending, keep-alive loss
// and removal withdraw the link, and boot-loader requests and answers relay to the boot-loader
// tool. Time-outs run on the fake clock; the controller's real 250 ms tick applies them.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "LinkTestSupport.h"
#include "ZRPTestSupport.h"
#include "zuz/links/ZRPVESKMsgLinkTransportProtocol.h"
#include "support/FakeClock.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/links/LinkResultCodes.h"
#include "zuz/linkmanager/ZRPDeviceContext.h"
#include "zuz/linkmanager/ZRPLinkController.h"
#include "zuz/linkmanager/ZRPVESKMsgLink.h"

namespace {

using namespace ZUZ;
using ZZRPTest::Bytes;
using ZZRPTest::WaitFor;

constexpr uint8_t kTestFamily = 0x10;
constexpr uint8_t kUrgent = 0xC0;

// The device's end of the port: a device-role endpoint plus a record of every message type the
// host sent.
class Device : public ZVG::IMessageLinkTransportProtocolHandler {
public:
    explicit Device(int fd_) : fd(fd_)
    {
        endpoint.SetWaitFunction([](uint32_t) {});
    }
    bool Init(bool keepAlive) { return endpoint.InitDevice(this, &Device::Write, this, nullptr, keepAlive); }

    void OnData(const uint8_t* payload, uint32_t length) override { data.emplace_back(payload, payload + length); }
    void OnBootLoaderData(const uint8_t*, uint32_t, const uint8_t*) override {}
    void OnLinkState(bool up) override { states.push_back(up); }
    void OnSendEnable(bool) override {}

    // Reads what the host wrote until the condition holds (or 5 s pass).
    template <class F>
    bool ReadUntil(F done, int timeoutMs = 5000)
    {
        return WaitFor([&] {
            const Bytes got = ZZRPTest::ReadSome(fd, 10);
            if (!got.empty()) {
                raw.Receive(got.data(), got.size(),
                            [&](uint16_t type, const uint8_t*, uint32_t) { types.push_back(type); });
                endpoint.OnReceive(got.data(), uint32_t(got.size()));
            }
            return done();
        }, timeoutMs);
    }
    // Reads for a while and answers whether nothing new came.
    bool StaysQuiet(int ms)
    {
        const size_t before = data.size();
        ReadUntil([] { return false; }, ms);
        return data.size() == before;
    }
    bool SendFlowControl(bool mayRun)
    {
        const uint8_t b = mayRun ? 1 : 0;
        return endpoint.SendFrame(ZVG::kMLTPFlowControl, &b, 1);
    }

    static uint32_t Write(void* context, const uint8_t* bytes, uint32_t n)
    {
        return ZZRPTest::WriteAll(static_cast<Device*>(context)->fd, bytes, n) ? 1 : 0;
    }

    int fd;
    ZVG::CZRPVESKMsgLinkTransportProtocol endpoint;
    ZVG::CMLTPFrameAssembler raw;
    std::vector<uint16_t> types;
    std::vector<Bytes> data;
    std::vector<bool> states;
};

class PluginEngineLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.Init(&node.threads));
        controller.SetPluginFolder(ZELVOR_TEST_PLUGIN_DIR);
        ASSERT_EQ(controller.Init(&node.collection, nullptr, &node.event, &node.lock, &node.errors, &node.threads,
                                  &relay),
                  kLinkResultOK);
        ASSERT_EQ(controller.Start(), kLinkResultOK);
        controls = std::make_unique<ZZRPTest::PluginControls>("TestLink");
        ASSERT_TRUE(controls->Ok());
        peer = controls->addPort(kZRPPortKindEngineDevice);
        ASSERT_GE(peer, 0);
        device = std::make_unique<Device>(peer);
    }
    void TearDown() override
    {
        controller.Term();
        if (peer >= 0)
            ::close(peer);
        controls.reset();
        relay.Term();
        PurgeAll();
    }

    // Hello from the device until the host answers and the link is registered.
    void Connect(bool keepAlive)
    {
        ASSERT_TRUE(device->Init(keepAlive));
        clock.AdvanceMs(ZVG::kMLTPHelloIntervalMs + 1);
        device->endpoint.Tick();
        ASSERT_TRUE(device->ReadUntil([&] { return device->endpoint.IsConnected(); }));
        ASSERT_TRUE(WaitFor([&] { return Link() != nullptr; }));
        EXPECT_EQ(Link()->GetKind(), kLinkKindPluginEngine);
    }
    CZRPVESKMsgLinkZUZ* Link()
    {
        // The live one; withdrawn links stay listed until the purge.
        for (uint32_t i = 0; i < node.collection.GetCount(); ++i) {
            CBaseMessageLinkZUZ* link = node.collection.GetAt(i);
            if (link && !link->IsDeleted())
                return static_cast<CZRPVESKMsgLinkZUZ*>(link);
        }
        return nullptr;
    }
    // Frames the merger hands the core, as sequence numbers.
    std::vector<uint32_t> TakeFromMerger(size_t n)
    {
        std::vector<uint32_t> got;
        WaitFor([&] {
            ZVG::CPacket packet;
            CBaseMessageLinkZUZ* from = nullptr;
            if (node.merger.GetNextFrame(packet, from) == kLinkResultOK) {
                EXPECT_EQ(from->GetKind(), kLinkKindPluginEngine);
                got.push_back(ZLinkTest::SequenceOf(ZLinkTest::ToBytes(packet.GetAttachedBuffer())));
            }
            return got.size() >= n;
        });
        return got;
    }
    ELinkResult SendToDevice(uint8_t lowFlags, uint32_t sequence)
    {
        ZVG::CRefCountedBuffer* frame = ZLinkTest::ToBuffer(ZLinkTest::MakeFrameBytes(kTestFamily, lowFlags, 16, sequence));
        const ELinkResult rc = Link()->Send(frame);
        frame->Release();
        return rc;
    }
    std::vector<uint32_t> DeviceSequences() const
    {
        std::vector<uint32_t> s;
        for (const Bytes& b : device->data)
            s.push_back(ZLinkTest::SequenceOf(b));
        return s;
    }
    void PurgeAll()
    {
        WaitFor([&] {
            EXPECT_EQ(node.collection.Purge(), kLinkResultOK);
            return node.collection.GetCount() == 0;
        });
    }

    ZTest::FakeClock clock;
    ZZRPTest::Node node;
    CBootLoaderManagerServer relay{0};
    CZRPLinkController controller;
    std::unique_ptr<ZZRPTest::PluginControls> controls;
    std::unique_ptr<Device> device;
    int peer = -1;
};

TEST_F(PluginEngineLinkTest, HelloBringsUpTheLinkAndFramesRoundTrip)
{
    Connect(false);
    EXPECT_EQ(device->types.front(), ZVG::kMLTPHelloAnswer);
    CZRPVESKMsgLinkZUZ* link = Link();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetName(), ZVNS::UTF8String(kZRPMessageLinkName));
    EXPECT_TRUE(link->IsSendEnabled());

    // Device to core, through the merger.
    for (uint32_t seq : {11u, 12u, 13u}) {
        const Bytes frame = ZLinkTest::MakeFrameBytes(kTestFamily, 0, 24, seq);
        ASSERT_TRUE(device->endpoint.SendData(frame.data(), uint32_t(frame.size())));
    }
    EXPECT_EQ(TakeFromMerger(3), (std::vector<uint32_t>{11, 12, 13}));
    EXPECT_EQ(link->GetFramesReceived(), 3u);

    // Core to device: queued frames and an urgent one.
    ASSERT_EQ(SendToDevice(0, 21), kLinkResultOK);
    ASSERT_EQ(SendToDevice(0, 22), kLinkResultOK);
    ASSERT_EQ(SendToDevice(kUrgent, 23), kLinkResultOK);
    ASSERT_TRUE(device->ReadUntil([&] { return device->data.size() == 3; }));
    std::vector<uint32_t> got = DeviceSequences();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint32_t>{21, 22, 23}));
    EXPECT_TRUE(WaitFor([&] { return link->GetFramesSent() == 3; }));
}

TEST_F(PluginEngineLinkTest, DevicePausesAndResumesTheHostAndUrgentFramesOvertake)
{
    Connect(false);
    CZRPVESKMsgLinkZUZ* link = Link();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(device->SendFlowControl(false));
    ASSERT_TRUE(WaitFor([&] { return !link->IsSendEnabled(); }));
    EXPECT_EQ(link->GetSendDisabledCount(), 1u);

    for (uint32_t seq = 1; seq <= 6; ++seq)
        ASSERT_EQ(SendToDevice(0, seq), kLinkResultOK);
    EXPECT_TRUE(device->StaysQuiet(120)); // several pump periods
    EXPECT_EQ(link->GetDeviceQueueCount(), 6u);

    ASSERT_EQ(SendToDevice(kUrgent, 100), kLinkResultOK);
    ASSERT_TRUE(device->ReadUntil([&] { return device->data.size() == 1; }));
    EXPECT_EQ(DeviceSequences(), (std::vector<uint32_t>{100}));

    ASSERT_TRUE(device->SendFlowControl(true));
    ASSERT_TRUE(device->ReadUntil([&] { return device->data.size() == 7; }));
    EXPECT_EQ(DeviceSequences(), (std::vector<uint32_t>{100, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(link->GetDeviceQueueCount(), 0u);
}

TEST_F(PluginEngineLinkTest, KeepAliveLossRemovesTheLinkOnlyWhenTheDeviceAskedForIt)
{
    Connect(false);
    CBaseMessageLinkZUZ* link = Link();
    ASSERT_NE(link, nullptr);
    clock.AdvanceMs(ZVG::kMLTPHostKeepAliveTimeoutMs + 100);
    // Two controller ticks pass: a device without supervision stays connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kZRPLinkControllerTickMs + 50));
    EXPECT_FALSE(link->IsDeleted());

    // The device restarts with supervision: down, then up again on a fresh link.
    device = std::make_unique<Device>(peer);
    Connect(true);
    ASSERT_TRUE(WaitFor([&] { return link->IsDeleted() && Link() != nullptr; }));
    CZRPVESKMsgLinkZUZ* supervised = Link();
    ASSERT_NE(supervised, nullptr);

    clock.AdvanceMs(ZVG::kMLTPHostKeepAliveTimeoutMs + 100);
    ASSERT_TRUE(WaitFor([&] { return supervised->IsDeleted(); }));
    EXPECT_GE(node.deviceTable.detached.load(), 2);
    EXPECT_EQ(supervised->Send(nullptr), kPluginEngineLinkNotConnected);
    // Withdrawn links are freed by the purge once their threads have ended.
    PurgeAll();
    EXPECT_EQ(node.collection.GetCount(), 0u);
    EXPECT_EQ(controller.GetContextCount(), 1u); // the port itself stays
}

TEST_F(PluginEngineLinkTest, PortRemovalWithdrawsTheLink)
{
    Connect(false);
    CBaseMessageLinkZUZ* link = Link();
    ASSERT_NE(link, nullptr);
    ::close(peer);
    peer = -1;
    ASSERT_TRUE(WaitFor([&] { return link->IsDeleted() && controller.GetContextCount() == 0; }));
    // The plug-in forgets the port on its own thread, after telling the host.
    EXPECT_TRUE(WaitFor([&] { return controls->portCount() == 0u; }));
    PurgeAll();
}

TEST_F(PluginEngineLinkTest, BootLoaderRequestsAndAnswersRelayToTheTool)
{
    ASSERT_TRUE(relay.Start());
    ZZRPTest::TcpClient tool;
    ASSERT_TRUE(tool.Connect(relay.GetListeningPort()));
    ASSERT_TRUE(WaitFor([&] { return relay.HasClient(); }));
    Connect(false);

    // Broadcast from the tool: "send your information", then "enter the boot loader", then a
    // message of another family that an engine device ignores.
    const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const Bytes& message : {Bytes{0x10, 0x43, 0x40, 0x00}, Bytes{0x10, 0x43, 0x42, 0x00}, Bytes{0x11, 0x43, 0x42, 0x00}}) {
        uint8_t out[64];
        uint32_t size = sizeof out;
        ASSERT_TRUE(ZVBLM::EncodePipeFrame(kAll, out, uint16_t(message.size()), size, message.data()));
        ASSERT_TRUE(ZZRPTest::WriteAll(tool.fd, out, size));
    }
    ASSERT_TRUE(device->ReadUntil([&] {
        return std::count(device->types.begin(), device->types.end(), ZVG::kMLTPEnterBootLoader) == 1;
    }));
    EXPECT_EQ(std::count(device->types.begin(), device->types.end(), ZVG::kMLTPSendDeviceInformation), 1);
    EXPECT_TRUE(device->StaysQuiet(50));
    EXPECT_EQ(device->types.size(), 3u); // hello answer, 0x4000, 0x3000

    // The device's information: its boot-loader message reaches the tool under its address.
    uint8_t information[ZVG::kMLTPDeviceInformationSize] = {};
    information[0] = 1;
    const uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(information + ZVG::kMLTPDeviceAddressOffset, address, 6);
    for (uint32_t i = 0; i < ZVG::kMLTPBootLoaderMessageSize; ++i)
        information[ZVG::kMLTPBootLoaderMessageOffset + i] = uint8_t(i);
    ASSERT_TRUE(device->endpoint.SendFrame(ZVG::kMLTPDeviceInformation, information, sizeof information));
    const Bytes pipe = tool.Read(ZVBLM::kPipeFrameOverhead + ZVG::kMLTPBootLoaderMessageSize);
    ASSERT_EQ(pipe.size(), ZVBLM::kPipeFrameOverhead + ZVG::kMLTPBootLoaderMessageSize);
    EXPECT_EQ(Bytes(pipe.begin() + 4, pipe.begin() + 10), Bytes(address, address + 6));
    EXPECT_EQ(Bytes(pipe.begin() + 12, pipe.begin() + 12 + ZVG::kMLTPBootLoaderMessageSize),
              Bytes(information + ZVG::kMLTPBootLoaderMessageOffset, information + sizeof information));
}

// ---- the link alone -------------------------------------------------------------------------

TEST(ZRPVESKMsgLink, WithoutAConnectedDeviceNothingPassesAndEmptyDataIsALinkError)
{
    ZZRPTest::Node node;
    auto* link = new CZRPVESKMsgLinkZUZ();
    ASSERT_EQ(link->Init(&node.event, &node.lock, &node.errors, nullptr, &node.threads), kLinkResultOK);
    ASSERT_EQ(node.collection.Add(link), kLinkResultOK);

    ZVG::CRefCountedBuffer* frame = ZLinkTest::ToBuffer(ZLinkTest::MakeFrameBytes(kTestFamily, 0, 16, 1));
    EXPECT_EQ(link->Send(frame), kPluginEngineLinkNotConnected);
    frame->Release();
    ZVG::CRefCountedBuffer* got = nullptr;
    EXPECT_EQ(link->Receive(got), kPluginEngineLinkNotConnected);
    EXPECT_EQ(got, nullptr);

    const uint8_t payload[1] = {0};
    link->OnDeviceData(payload, 0);
    EXPECT_EQ(node.errors.bits.load() & kLinkErrorOutOfMemory, kLinkErrorOutOfMemory);
    EXPECT_EQ(link->GetQueueCount(), 0u);

    // Not deletable until shut down.
    EXPECT_EQ(node.collection.Remove(link), kLinkResultOK);
    EXPECT_FALSE(link->IsReadyForDeletion());
    EXPECT_EQ(link->Shutdown(), kLinkResultOK);
    EXPECT_TRUE(WaitFor([&] {
        EXPECT_EQ(node.collection.Purge(), kLinkResultOK);
        return node.collection.GetCount() == 0;
    }));
}

} // namespace
