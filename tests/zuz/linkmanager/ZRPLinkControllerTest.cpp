// Plug-in loader and plug-in link controller: loading the test plug-ins from their folder (the
// broken ones skipped and unloaded), the callback forms by version, ports of each kind becoming
// contexts, a boot-loader port relayed to the boot-loader tool, an application-link port reaching
// the link server, and every refused arrival leaving the port to the plug-in alone.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "ZRPTestSupport.h"
#include "protocol/wire/WireCodec.h"
#include "support/FakeVESKLinkServer.h"
#include "zuz/transport/BootLoaderManagerServer.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/links/LinkResultCodes.h"
#include "zuz/links/ZRPBFrame.h"
#include "zuz/linkmanager/ZRPDeviceContext.h"
#include "zuz/linkmanager/ZRPLinkController.h"
#include "zuz/links/ZRPPluginLoader.h"

namespace {

using namespace ZUZ;
using ZZRPTest::Bytes;
using ZZRPTest::WaitFor;
namespace LinkServerDouble = ZTest::LinkServerDouble;

// ---- ZRPB codec -----------------------------------------------------------------------------

struct ZRPBFrameSeen {
    // Copied out of the assembler's callback into owned bytes, so each record outlives the Receive
    // call that produced it.
    Bytes payload;
    // Always ZVBLM::kDeviceAddressSize bytes, copied from the address pointer the callback hands
    // over.
    Bytes address;
};

// Feeds bytes to the assembler in pieces of chunk bytes and collects every frame it reports. With
// 30 bytes and chunk 7 the pieces are 7, 7, 7, 7 and 2. The assembler keeps its state between
// calls, so one instance can be fed across several calls. chunk must be above zero: with zero, at
// never advances.
std::vector<ZRPBFrameSeen> FeedZRPB(CZRPBFrameAssembler& assembler, const Bytes& bytes, size_t chunk)
{
    std::vector<ZRPBFrameSeen> seen;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // The last piece takes only what is left. For example, at 28 of 30 with chunk 7 gives 2.
        const size_t n = std::min(chunk, bytes.size() - at);
        assembler.Receive(bytes.data() + at, n, [&](const uint8_t* p, uint16_t l, const uint8_t* a) {
            seen.push_back({Bytes(p, p + l), Bytes(a, a + ZVBLM::kDeviceAddressSize)});
        });
    }
    return seen;
}

// Builds a ZRPB frame into a buffer sized for the largest frame, then shrinks it to the length
// BuildZRPBFrame returns. A refused payload returns 0 and so yields an empty vector.
Bytes ZRPB(const Bytes& payload, const uint8_t* address)
{
    Bytes out(kZRPBMaxFrameSize);
    out.resize(BuildZRPBFrame(out.data(), out.size(), address, payload.data(), uint16_t(payload.size())));
    return out;
}

// The six-byte device address used as the frame address throughout these tests.
const uint8_t kDeviceA[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

TEST(ZRPBFrame, SizesAndCheckValuePosition)
{
    // Layout checked below: tag at bytes 0 to 3, address at 4 to 9, 16-bit length at 10, payload
    // from 12, and the check value at 20 for a 5-byte payload.
    const Bytes five = ZRPB({1, 2, 3, 4, 5}, kDeviceA);
    ASSERT_EQ(five.size(), 24u); // 12 + 8 + 4
    EXPECT_EQ(0, std::memcmp(five.data(), "ZRPB", 4));
    EXPECT_EQ(0, std::memcmp(five.data() + 4, kDeviceA, 6));
    EXPECT_EQ(ZVG::LoadU16(five.data() + 10), 5u);
    // The check value covers the payload length and the bytes from offset 12. It is recomputed
    // here rather than compared with a fixed number.
    EXPECT_EQ(ZVG::LoadU32(five.data() + 20), ZVBLM::ComputeZRPBChecksum(5, five.data() + 12));

    const Bytes empty = ZRPB({}, kDeviceA);
    ASSERT_EQ(empty.size(), 16u);
    // With no payload, the check value sits right after the 12-byte header and equals the
    // checksum's start value.
    EXPECT_EQ(ZVG::LoadU32(empty.data() + 12), ZVG::kZRPBCheckStart);

    // One byte over kZRPBMaxPayload is refused with 0, although the output buffer has 16 spare
    // bytes, so the limit comes from the payload length, not the buffer.
    Bytes tooLong(kZRPBMaxPayload + 1, 0x11);
    uint8_t out[kZRPBMaxFrameSize + 16];
    EXPECT_EQ(BuildZRPBFrame(out, sizeof out, kDeviceA, tooLong.data(), uint16_t(tooLong.size())), 0u);
}

TEST(ZRPBFrame, AssemblerFindsGoodFramesPastBadOnesInAnyChunking)
{
    // The largest payload the format accepts, filled with a pattern (i * 3, wrapping at 256) so
    // any shifted or dropped byte changes the comparison.
    Bytes largest(kZRPBMaxPayload);
    for (size_t i = 0; i < largest.size(); ++i)
        largest[i] = uint8_t(i * 3);
    // Flipping the lowest bit of the last byte, which lies in the check value, leaves a
    // well-formed frame whose check fails.
    Bytes badCheck = ZRPB({9, 9, 9}, kDeviceA);
    badCheck.back() ^= 0x01;
    // A valid frame whose length field is then raised past the maximum, so the assembler must
    // reject it on the length alone.
    Bytes oversized = ZRPB({7}, kDeviceA);
    ZVG::StoreU16(oversized.data() + kZRPBLengthOffset, kZRPBMaxPayload + 1);

    Bytes stream = {0x00, 'Z', 'R'}; // noise, including a partial tag
    // Stream order: bad check, 5-byte frame, oversized, empty frame, largest frame. Only the
    // second, fourth and fifth should come out.
    for (const Bytes& part : {badCheck, ZRPB({1, 2, 3, 4, 5}, kDeviceA), oversized, ZRPB({}, kDeviceA), ZRPB(largest, kDeviceA)})
        stream.insert(stream.end(), part.begin(), part.end());

    // A chunk of 1 makes every byte a separate Receive. 7 and 300 split frames at unrelated
    // points, and stream.size() delivers everything in one call. The result must be the same for
    // each.
    for (size_t chunk : {size_t(1), size_t(7), size_t(300), stream.size()}) {
        SCOPED_TRACE(chunk);
        // A fresh assembler for each chunking, so no bytes carry over from the previous pass.
        CZRPBFrameAssembler assembler;
        const auto seen = FeedZRPB(assembler, stream, chunk);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].payload, (Bytes{1, 2, 3, 4, 5}));
        EXPECT_EQ(seen[0].address, Bytes(kDeviceA, kDeviceA + 6));
        EXPECT_TRUE(seen[1].payload.empty());
        EXPECT_EQ(seen[2].payload, largest); // 1216 bytes: exactly fills the buffer
        // At least the bad-check and oversized frames count as dropped. GE leaves room for the
        // leading noise being counted too.
        EXPECT_GE(assembler.GetDroppedCount(), 2u);
        // Nothing stays buffered once the last complete frame has been handed out.
        EXPECT_EQ(assembler.GetBufferedSize(), 0u);
    }
}

TEST(ZRPBFrame, FullBufferWithoutAFrameIsDroppedAndParsingGoesOn)
{
    // A tag with a plausible length whose frame never completes, then more than a buffer of noise.
    Bytes stream = {'Z', 'R', 'P', 'B', 1, 2, 3, 4, 5, 6, 0xB0, 0x04};
    // The tag's frame can never complete, so the assembler has to discard its buffered bytes to
    // reach the good frame after the noise.
    stream.resize(stream.size() + 3000, 0x55);
    const Bytes good = ZRPB({4, 3, 2, 1}, kDeviceA);
    stream.insert(stream.end(), good.begin(), good.end());
    CZRPBFrameAssembler assembler;
    // Fed in 512-byte pieces, so the stalled frame and the noise span several Receive calls.
    const auto seen = FeedZRPB(assembler, stream, 512);
    // Only the trailing good frame is reported. This shows that parsing resumed after the overflow
    // was dropped.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, (Bytes{4, 3, 2, 1}));
}

// ---- loader -----------------------------------------------------------------------------------

TEST(ZRPPluginLoader, LoadsGoodPluginsInNameOrderAndUnloadsTheRest)
{
    // Scans ZELVOR_TEST_PLUGIN_DIR. The refused files do not make LoadPlugins fail as a whole.
    CZRPPluginLoader loader;
    ASSERT_EQ(loader.LoadPlugins(ZELVOR_TEST_PLUGIN_DIR), kZRPLoaderOK);
    // TestLink (1.0) and TestLinkV09 (0.9); TestBadSize, TestBadVersion (1.1) and TestNoExport
    // are refused.
    ASSERT_EQ(loader.GetPluginCount(), 2u);
    // Zero-initialised records that GetPluginAt fills in.
    ZRP_INTERFACE first{};
    ZRP_INTERFACE second{};
    // Index order follows file names, so TestLink (1.0) comes before TestLinkV09 (0.9).
    ASSERT_EQ(loader.GetPluginAt(0, first), kZRPLoaderOK);
    ASSERT_EQ(loader.GetPluginAt(1, second), kZRPLoaderOK);
    EXPECT_EQ(first.Version[0], 1);
    EXPECT_EQ(first.Version[1], 0);
    EXPECT_EQ(second.Version[0], 0);
    EXPECT_EQ(second.Version[1], 9);
    // With two plug-ins, index 2 is out of range. The Description check that follows still expects
    // the 1.0 plug-in's text, so this failed call must leave first's description as it was.
    EXPECT_EQ(loader.GetPluginAt(2, first), kZRPLoaderIndexOutOfRange);
    EXPECT_STREQ(first.Description, "Zelvor Test Link Port");

    // IsResident reports whether the named library is still loaded in the process.
    EXPECT_TRUE(ZZRPTest::IsResident("TestLink"));
    EXPECT_TRUE(ZZRPTest::IsResident("TestLinkV09"));
    // The refused files were unloaded again.
    for (const char* refused : {"TestBadSize", "TestBadVersion", "TestNoExport"})
        EXPECT_FALSE(ZZRPTest::IsResident(refused)) << refused;

    // FreePlugins empties the list and unloads both libraries, as the loop below checks.
    loader.FreePlugins();
    EXPECT_EQ(loader.GetPluginCount(), 0u);
    for (const char* loaded : {"TestLink", "TestLinkV09"})
        EXPECT_FALSE(ZZRPTest::IsResident(loaded)) << loaded;
}

TEST(ZRPPluginLoader, EmptyOrMissingFolder)
{
    CZRPPluginLoader loader;
    // Only an empty folder name is an error.
    EXPECT_EQ(loader.LoadPlugins(""), kZRPLoaderNoFolder);
    // A folder that does not exist is not an error: the result is OK with no plug-ins.
    EXPECT_EQ(loader.LoadPlugins("/nonexistent/zelvor/ZRP/"), kZRPLoaderOK);
    EXPECT_EQ(loader.GetPluginCount(), 0u);
    // Loading a single named file that is not there fails with false.
    EXPECT_FALSE(loader.TryLoadPlugin(ZELVOR_TEST_PLUGIN_DIR, "NoSuchPlugin.zrp"));
}

TEST(ZRPLinkController, PluginFolderBesideTheExecutable)
{
    // One path, the expected result and the folder the controller should derive from it.
    struct Case {
        std::string path;
        ELinkResult rc;
        std::string folder;
    };
    // The folder is everything up to and including the last '/' plus "ZRP/". For example, "/zvvnm"
    // gives "/ZRP/". A path with no '/' has no folder. An empty path, or "/" followed by
    // kZRPMaxOwnPathLength characters, counts as no own path. On every failure the folder stays
    // empty.
    const std::vector<Case> cases = {
        {"/opt/zelvor/bin/zvvnm", kLinkResultOK, "/opt/zelvor/bin/ZRP/"},
        {"/zvvnm", kLinkResultOK, "/ZRP/"},
        {"zvvnm", kPluginLinkControllerNoFolderSeparator, ""},
        {"", kPluginLinkControllerNoOwnPath, ""},
        {"/" + std::string(kZRPMaxOwnPathLength, 'a'), kPluginLinkControllerNoOwnPath, ""},
    };
    for (const Case& c : cases) {
        std::string folder;
        // The path is streamed with each expectation so a failing case names itself.
        EXPECT_EQ(CZRPLinkController::BuildPluginFolder(c.path, folder), c.rc) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
    }
}

// ---- controller ------------------------------------------------------------------------------

// A link manager (for application links), a boot-loader relay and the controller on the test
// plug-in folder.
class ControllerTest : public ::testing::Test {
protected:
    // Order matters here. The link-server double is reset first. The manager gets the relay before
    // the relay is initialised. The hook and the folder come before controller.Init, and controls
    // on TestLink is opened only after Start.
    void SetUp() override
    {
        LinkServerDouble::Reset();
        // The manager and the controller share the same event, lock, error sink and thread
        // manager.
        ASSERT_EQ(manager.Init(&deviceTable, 0, &threads, &event, &lock, &errors, &relay), kLinkResultOK);
        ASSERT_TRUE(relay.Init(&threads));
        BeforeLoad();
        // Must precede Init, since the plug-ins are loaded from this folder.
        controller.SetPluginFolder(ZELVOR_TEST_PLUGIN_DIR);
        ASSERT_EQ(controller.Init(&manager.GetLinkCollection(), &manager, &event, &lock, &errors, &threads,
                                  BootLoaderManager()),
                  kLinkResultOK);
        ASSERT_EQ(controller.Start(), kLinkResultOK);
        // PluginControls reaches test entry points in the TestLink library that make the plug-in
        // create ports.
        controls = std::make_unique<ZZRPTest::PluginControls>("TestLink");
        ASSERT_TRUE(controls->Ok());
    }
    void TearDown() override
    {
        // A port whose peer closes is removed on the plug-in's reader thread, which first takes the
        // controller's context list lock: taking it here orders what the test read before that
        // removal (the socket's close alone is invisible to ThreadSanitizer).
        (void)controller.GetContextCount();
        // Closing the test's ends of the ports makes the plug-in report their removal.
        for (int fd : peers)
            ::close(fd);
        // The controller ends before the relay and the manager it was given are taken down.
        controller.Term();
        controls.reset();
        relay.Term();
        manager.Stop();
        LinkServerDouble::Reset();
        // Runs before the residency check, so a subclass can drop its own hold on a library first.
        AfterUnload();
        // Every plug-in thread has ended and nothing pins the libraries: they are gone.
        for (const char* plugin : {"TestLink", "TestLinkV09"})
            EXPECT_FALSE(ZZRPTest::IsResident(plugin)) << plugin;
    }
    // Runs before the controller loads the plug-ins (and copies their records).
    virtual void BeforeLoad() {}
    // Runs after the controller has ended and unloaded them.
    virtual void AfterUnload() {}
    // The relay the controller gets.
    virtual IBootLoaderManager* BootLoaderManager() { return &relay; }
    // Asks the TestLink plug-in for a port of the given kind and returns the test's end of it. A
    // negative value means no port was made. Each good descriptor is recorded so TearDown closes
    // it.
    int AddPort(uint32_t kind)
    {
        const int fd = controls->addPort(kind);
        if (fd >= 0)
            peers.push_back(fd);
        return fd;
    }

    // Members are destroyed in reverse order, so controls, controller and manager go before the
    // relay, threads, event and lock they use.
    ZVG::CNamedMutex lock{"ZUZCore"};
    ZVG::CNamedEvent event{"ZUZCoreEvt"};
    ZVG::CThreadManager threads;
    ZZRPTest::NullDeviceTable deviceTable;
    ZZRPTest::RecordingErrors errors;
    CBootLoaderManagerServer relay{0};
    CLinkManager manager;
    CZRPLinkController controller;
    std::unique_ptr<ZZRPTest::PluginControls> controls;
    std::vector<int> peers;
};

TEST_F(ControllerTest, EachPluginGetsTheArrivalFormOfItsVersion)
{
    // One port-table entry per loaded plug-in, in the loader's order.
    ASSERT_EQ(controller.GetPortTableCount(), 2u);
    SZRPPortTableEntry* v10 = controller.GetPortTableEntry(0);
    SZRPPortTableEntry* v09 = controller.GetPortTableEntry(1);
    ASSERT_TRUE(v10 && v09);
    // The 1.0 plug-in gets the four-argument arrival callback, and the 0.9 plug-in the
    // three-argument one.
    EXPECT_EQ(v10->fourArgumentForm, 1);
    EXPECT_EQ(v09->fourArgumentForm, 0);
    EXPECT_EQ(v10->controller, &controller);

    // The 0.9 plug-in's ports arrive through the three-argument form as application links.
    ZZRPTest::PluginControls old("TestLinkV09");
    ASSERT_TRUE(old.Ok());
    const int fd = old.addPort(kZRPPortKindEngineDevice); // the kind is not passed by a 0.x plug-in
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    // The port asked for as an engine device ends up as an application in the manager.
    EXPECT_EQ(old.portCount(), 1u);
    EXPECT_EQ(manager.GetApplicationCount(), 1u);
    EXPECT_EQ(controller.GetContextCount(), 1u);
}

TEST_F(ControllerTest, StopEndsEveryContextAndThePlugins)
{
    // One port of each of the three kinds, each becoming its own context.
    ASSERT_GE(AddPort(kZRPPortKindEngineDevice), 0);
    ASSERT_GE(AddPort(kZRPPortKindBootLoader), 0);
    ASSERT_GE(AddPort(kZRPPortKindApplicationLink), 0);
    EXPECT_EQ(controller.GetContextCount(), 3u);
    EXPECT_EQ(controls->portCount(), 3u);
    // Stop has to tear down contexts, application links and link servers, and end the plug-ins.
    EXPECT_EQ(controller.Stop(), kLinkResultOK);
    EXPECT_EQ(controller.GetContextCount(), 0u);
    EXPECT_EQ(controls->portCount(), 0u);
    EXPECT_EQ(manager.GetApplicationCount(), 0u);
    EXPECT_EQ(LinkServerDouble::LiveCount(), 0u);
    // Every peer sees end of file, so the plug-in's side of each port was closed.
    for (int fd : peers)
        EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(fd));
    // The plug-in was ended: it reports no more ports.
    EXPECT_LT(controls->addPort(kZRPPortKindEngineDevice), 0);
}

// Counts ClosePort calls of the ports the controller handles and can make StartReceive fail.
std::atomic<int> g_closeCalls{0};
// While true, the wrapper refuses without calling the plug-in at all.
std::atomic<bool> g_failStartReceive{false};
// The plug-in's own functions, saved so the wrappers can forward to them.
ZRP_ClosePortFunction g_realClosePort = nullptr;
ZRP_StartReceiveFunction g_realStartReceive = nullptr;

// Counts the host's ClosePort calls, then closes the port as the plug-in would.
uint32_t CountingClosePort(ZRP_PORT port)
{
    g_closeCalls.fetch_add(1);
    return g_realClosePort(port);
}

// Same signature as the plug-in's StartReceive, so it can stand in the copied table.
uint32_t MaybeFailingStartReceive(ZRP_PORT port, uint8_t* buffer, uint32_t size, ZRP_ReceiveCallback callback)
{
    if (g_failStartReceive.load())
        return kZRPResultFailure;
    return g_realStartReceive(port, buffer, size, callback);
}

class ArrivalTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // Entry 0 is the 1.0 TestLink plug-in, the one controls drives.
        SZRPPortTableEntry* entry = controller.GetPortTableEntry(0);
        ASSERT_NE(entry, nullptr);
        // A copy of the plug-in's table with two functions swapped. It lives in the fixture, so it
        // outlasts every arrival made during the test.
        wrapped = *entry->table;
        g_realClosePort = wrapped.ClosePort;
        g_realStartReceive = wrapped.StartReceive;
        wrapped.ClosePort = &CountingClosePort;
        wrapped.StartReceive = &MaybeFailingStartReceive;
        entry->table = &wrapped; // the plug-in hands this entry back with every arrival
        // Both switches are reset after the swap, so no earlier test's values leak in.
        g_closeCalls = 0;
        g_failStartReceive = false;
    }
    void TearDown() override
    {
        // Restored before the base TearDown, so the controller's Term and the plug-in's shutdown
        // run with normal behaviour.
        g_failStartReceive = false;
        LinkServerDouble::SetRefuseAttach(false);
        LinkServerDouble::SetStayNotReady(false);
        ControllerTest::TearDown();
    }
    ZRP_INTERFACE wrapped{};
};

TEST_F(ArrivalTest, RefusedArrivalsLeaveThePortToThePluginAlone)
{
    // Each case forces at most one failure. kNone relies on the port kind alone being refused.
    enum Failure { kStartReceive, kServerRefuses, kServerNotReady, kNoServer, kNone };
    struct Case {
        const char* name;
        uint32_t kind;
        Failure failure;
    };
    // Kind 3 is outside the three kinds the controller handles.
    const Case cases[] = {
        {"engine device, StartReceive refused", kZRPPortKindEngineDevice, kStartReceive},
        {"boot loader, StartReceive refused", kZRPPortKindBootLoader, kStartReceive},
        {"application link, StartReceive refused", kZRPPortKindApplicationLink, kStartReceive},
        {"application link, link server refuses", kZRPPortKindApplicationLink, kServerRefuses},
        {"application link, link server not ready", kZRPPortKindApplicationLink, kServerNotReady},
        {"application link, no link server can be made", kZRPPortKindApplicationLink, kNoServer},
        {"unknown kind", 3, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every switch is set on each pass, so one case's failure never carries into the next.
        g_closeCalls = 0;
        g_failStartReceive = c.failure == kStartReceive;
        LinkServerDouble::SetRefuseAttach(c.failure == kServerRefuses);
        LinkServerDouble::SetStayNotReady(c.failure == kServerNotReady);
        if (c.failure == kNoServer)
            ZRS::SetLinkServerFactory(nullptr);
        // The plug-in still hands back a descriptor, because its socket exists before the
        // controller turns the arrival down.
        const int fd = AddPort(c.kind);
        ASSERT_GE(fd, 0);
        // Refused: the plug-in freed the port; the host closed nothing and keeps nothing.
        EXPECT_EQ(controls->portCount(), 0u);
        // End of file shows the plug-in closed its side of the refused port.
        EXPECT_TRUE(ZZRPTest::ReadsEndOfFile(fd));
        // The host must not call ClosePort on a port it refused, or the plug-in would release it
        // twice.
        EXPECT_EQ(g_closeCalls.load(), 0);
        EXPECT_EQ(controller.GetContextCount(), 0u);
        // No application or link server may remain from a refused application-link arrival.
        EXPECT_EQ(manager.GetApplicationCount(), 0u);
        EXPECT_EQ(LinkServerDouble::LiveCount(), 0u);
        LinkServerDouble::Reset(); // the factory back
    }
}

TEST_F(ArrivalTest, AcceptedPortIsClosedOnceWhenItsPeerGoes)
{
    // Every handled kind must be closed exactly once by the host.
    for (uint32_t kind : {kZRPPortKindEngineDevice, kZRPPortKindBootLoader, kZRPPortKindApplicationLink}) {
        SCOPED_TRACE(kind);
        g_closeCalls = 0;
        // Called directly rather than through AddPort, because the descriptor is closed here and
        // must not be closed again in TearDown.
        const int fd = controls->addPort(kind);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(controls->portCount(), 1u);
        EXPECT_EQ(controller.GetContextCount(), 1u);
        ::close(fd); // the peer goes: the plug-in reports the removal
        // The context is unlisted before its teardown closes the port and withdraws the rest.
        EXPECT_TRUE(WaitFor([&] {
            return controller.GetContextCount() == 0 && controls->portCount() == 0 &&
                   manager.GetApplicationCount() == 0 && LinkServerDouble::LiveCount() == 0;
        }));
        // Exactly one ClosePort, from the context's teardown.
        EXPECT_EQ(g_closeCalls.load(), 1);
    }
}

TEST_F(ControllerTest, ApplicationLinkPortReachesTheLinkServer)
{
    const int fd = AddPort(kZRPPortKindApplicationLink);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(manager.GetApplicationCount(), 1u);
    // The link server the double's factory made most recently, here the one for this port.
    ZRS::ILinkServer* server = LinkServerDouble::Latest();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsStarted());
    // The manager's first application is the one built for this port.
    auto* application = static_cast<CBaseApplication*>(manager.GetFirstApplication());
    ASSERT_NE(application, nullptr);
    // The application is named after the plug-in's Description.
    EXPECT_EQ(application->GetName(), ZVNS::UTF8String("Zelvor Test Link Port"));
    ASSERT_NE(application->GetEngine(), nullptr);

    // Program to server, in more bytes than the port's 256-byte receive buffer.
    Bytes toServer(700);
    for (size_t i = 0; i < toServer.size(); ++i)
        toServer[i] = uint8_t(i * 5 + 1);
    ASSERT_TRUE(ZZRPTest::WriteAll(fd, toServer.data(), toServer.size()));
    LinkServerDouble::SState state;
    // Polled until all 700 bytes have arrived, since they come through several receives.
    EXPECT_TRUE(WaitFor([&] { return LinkServerDouble::GetState(server, state) && state.received.size() >= toServer.size(); }));
    EXPECT_EQ(state.received, toServer);

    // Server to program.
    const Bytes toProgram = {0x5A, 0x01, 0x02, 0x03};
    // Sends through the server's transport, which must write to the port's peer.
    ASSERT_TRUE(LinkServerDouble::SendThroughTransport(server, toProgram));
    EXPECT_EQ(ZZRPTest::ReadSome(fd, 2000), toProgram);

    // The program goes: the server is closed and freed, the application removed.
    ::close(fd);
    peers.clear();
    EXPECT_TRUE(WaitFor([&] { return LinkServerDouble::LiveCount() == 0 && manager.GetApplicationCount() == 0; }));
    EXPECT_EQ(controller.GetContextCount(), 0u);
}

// The working plug-in loaded with a flags word and packet size of the test's choosing.
class PluginRecordTest : public ControllerTest {
protected:
    // Loaded here first, so the settings reach the copy the controller then loads.
    void BeforeLoad() override
    {
        // A second handle to TestLink whose settings the controller's later load sees. It is held
        // until AfterUnload.
        preload = std::make_unique<ZZRPTest::PluginControls>("TestLink", true);
        setFlags = preload->Symbol<void (*)(uint16_t)>("ZRPTest_SetFlags");
        setMaxPacketSize = preload->Symbol<void (*)(uint16_t)>("ZRPTest_SetMaxPacketSize");
        ASSERT_TRUE(setFlags && setMaxPacketSize);
        // flags is set by a subclass constructor, which runs before SetUp calls this hook. A
        // packet size of 0 means no packet limit.
        setFlags(flags);
        setMaxPacketSize(0);
    }
    // Released before TearDown checks residency, since this handle alone would keep TestLink
    // loaded.
    void AfterUnload() override { preload.reset(); }
    CZRApplication* Application() { return static_cast<CZRApplication*>(manager.GetFirstApplication()); }

    std::unique_ptr<ZZRPTest::PluginControls> preload;
    uint16_t flags = 0;
    void (*setFlags)(uint16_t) = nullptr;
    void (*setMaxPacketSize)(uint16_t) = nullptr;
};

class OwnBuffersTest : public PluginRecordTest {
protected:
    // Set in the constructor so BeforeLoad, called from SetUp, passes it to the plug-in.
    OwnBuffersTest() { flags = kZRPFlagOwnReceiveBuffers; }
};

TEST_F(PluginRecordTest, PortWithoutPacketLimitGetsTheDefaultBuffer)
{
    const int fd = AddPort(kZRPPortKindApplicationLink);
    ASSERT_GE(fd, 0);
    ASSERT_NE(Application(), nullptr);
    // With no packet limit, the host allocates a receive buffer of kZRPDefaultReceiveBufferSize.
    EXPECT_NE(Application()->GetReceiveBuffer(), nullptr);
    EXPECT_EQ(Application()->GetReceiveBufferSize(), kZRPDefaultReceiveBufferSize);
}

TEST_F(OwnBuffersTest, PluginBuffersReachTheLinkServerUnchanged)
{
    const int fd = AddPort(kZRPPortKindApplicationLink);
    ASSERT_GE(fd, 0);
    ASSERT_NE(Application(), nullptr);
    // With kZRPFlagOwnReceiveBuffers set, the host allocates no receive buffer of its own.
    EXPECT_EQ(Application()->GetReceiveBuffer(), nullptr);
    ZRS::ILinkServer* server = LinkServerDouble::Latest();
    ASSERT_NE(server, nullptr);
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(ZZRPTest::WriteAll(fd, bytes.data(), bytes.size()));
    LinkServerDouble::SState state;
    EXPECT_TRUE(WaitFor([&] { return LinkServerDouble::GetState(server, state) && state.received.size() >= bytes.size(); }));
    // The bytes received into the plug-in's own buffers still reach the server unchanged.
    EXPECT_EQ(state.received, bytes);
}

TEST_F(ControllerTest, BootLoaderPortRelaysToTheBootLoaderTool)
{
    // The relay listens for the tool, and it is waited for until it reports the client.
    ASSERT_TRUE(relay.Start());
    ZZRPTest::TcpClient tool;
    ASSERT_TRUE(tool.Connect(relay.GetListeningPort()));
    ASSERT_TRUE(WaitFor([&] { return relay.HasClient(); }));

    const int fd = AddPort(kZRPPortKindBootLoader);
    ASSERT_GE(fd, 0);

    // Device to tool, the frame split over two writes.
    const Bytes fromDevice = {0x10, 0x43, 0x41, 0x00, 0x99};
    const Bytes frame = ZRPB(fromDevice, kDeviceA);
    // The split after 7 bytes falls inside the address field, so the context must join the frame
    // across two reads.
    ASSERT_TRUE(ZZRPTest::WriteAll(fd, frame.data(), 7));
    ASSERT_TRUE(ZZRPTest::WriteAll(fd, frame.data() + 7, frame.size() - 7));
    // A pipe frame is kZRPBFrame overhead-free: kPipeFrameOverhead bytes plus the payload, read in
    // full.
    const Bytes pipe = tool.Read(ZVBLM::kPipeFrameOverhead + fromDevice.size());
    ASSERT_EQ(pipe.size(), ZVBLM::kPipeFrameOverhead + fromDevice.size());
    // Pipe layout checked: start tag at 0 to 3, address at 4 to 9, payload from 12.
    EXPECT_EQ(0, std::memcmp(pipe.data(), ZVBLM::kPipeStartTag, 4));
    EXPECT_EQ(Bytes(pipe.begin() + 4, pipe.begin() + 10), Bytes(kDeviceA, kDeviceA + 6));
    EXPECT_EQ(Bytes(pipe.begin() + 12, pipe.begin() + 12 + long(fromDevice.size())), fromDevice);

    // Tool to device: the relay now knows the address is behind this port.
    const Bytes toDevice = {0x10, 0x43, 0x50, 0x00, 1, 2, 3};
    uint8_t out[64];
    // size goes in as the buffer's capacity and comes back as the encoded frame's length.
    uint32_t size = sizeof out;
    ASSERT_TRUE(ZVBLM::EncodePipeFrame(kDeviceA, out, uint16_t(toDevice.size()), size, toDevice.data()));
    ASSERT_TRUE(ZZRPTest::WriteAll(tool.fd, out, size));
    // The assembler persists across polls, so a frame read in pieces is still put together. A
    // chunk of 1 for an empty read keeps FeedZRPB's chunk above zero.
    CZRPBFrameAssembler assembler;
    std::vector<ZRPBFrameSeen> seen;
    EXPECT_TRUE(WaitFor([&] {
        const Bytes got = ZZRPTest::ReadSome(fd, 20);
        const auto more = FeedZRPB(assembler, got, got.size() ? got.size() : 1);
        seen.insert(seen.end(), more.begin(), more.end());
        return !seen.empty();
    }));
    // Exactly one ZRPB frame, carrying the tool's payload, comes back addressed to kDeviceA.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, toDevice);
    EXPECT_EQ(seen[0].address, Bytes(kDeviceA, kDeviceA + 6));
}

// A boot-loader manager other than the relay server: it only records what the controller and its
// contexts tell it.
class RecordingBootLoaderManager : public IBootLoaderManager {
public:
    // One OnPipeMessageFrom call: its copied payload and address, and the sender it named.
    struct Message {
        Bytes payload;
        Bytes address;
        IBootLoaderPipeMessageSender* sender;
    };
    bool Init(ZVG::CThreadManager*) override { return true; }
    bool Term() override { return true; }
    void SetEthernetTransport(CTransportEthernet*) override {}
    void ClearEthernetTransport() override {}
    // Each context registers itself here, and the test reads the newest entry as that context's
    // sender.
    void AddPipeSender(IBootLoaderPipeMessageSender* sender) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        added.push_back(sender);
    }
    void RemovePipeSender(IBootLoaderPipeMessageSender* sender) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        removed.push_back(sender);
    }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    void OnPipeMessage(const uint8_t*, uint32_t, const uint8_t*) override {}
    // Contexts call this from their own threads, so the copy is taken under the mutex.
    void OnPipeMessageFrom(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress,
                           IBootLoaderPipeMessageSender* sender) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        messages.push_back({Bytes(payload, payload + length),
                            Bytes(deviceAddress, deviceAddress + ZVBLM::kDeviceAddressSize), sender});
    }
    // Runs f under the same mutex as the recorders and returns its result, so the test reads
    // consistent vectors.
    template <class F>
    auto Read(F f)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return f();
    }

    std::mutex mutex;
    std::vector<IBootLoaderPipeMessageSender*> added;
    std::vector<IBootLoaderPipeMessageSender*> removed;
    std::vector<Message> messages;
};

class OtherBootLoaderManagerTest : public ControllerTest {
protected:
    // Hands the controller this recorder in place of the relay server.
    IBootLoaderManager* BootLoaderManager() override { return &recording; }
    RecordingBootLoaderManager recording;
};

TEST_F(OtherBootLoaderManagerTest, ContextsUseWhicheverManagerTheyAreGiven)
{
    // Both kinds register a pipe sender with the given manager, and only the boot-loader kind
    // forwards device frames to it.
    for (uint32_t kind : {kZRPPortKindEngineDevice, kZRPPortKindBootLoader}) {
        SCOPED_TRACE(kind);
        // Counted before the port exists, so the new registration is exactly before + 1.
        const size_t before = recording.Read([&] { return recording.added.size(); });
        const int fd = controls->addPort(kind);
        ASSERT_GE(fd, 0);
        IBootLoaderPipeMessageSender* sender = nullptr;
        recording.Read([&] {
            ASSERT_EQ(recording.added.size(), before + 1);
            sender = recording.added.back();
        });
        if (kind == kZRPPortKindBootLoader) {
            const Bytes fromDevice = {0x10, 0x43, 0x41, 0x00, 0x07};
            const Bytes frame = ZRPB(fromDevice, kDeviceA);
            ASSERT_TRUE(ZZRPTest::WriteAll(fd, frame.data(), frame.size()));
            EXPECT_TRUE(WaitFor([&] { return recording.Read([&] { return !recording.messages.empty(); }); }));
            recording.Read([&] {
                ASSERT_EQ(recording.messages.size(), 1u);
                EXPECT_EQ(recording.messages[0].payload, fromDevice);
                EXPECT_EQ(recording.messages[0].address, Bytes(kDeviceA, kDeviceA + 6));
                // The message names the same sender the context registered.
                EXPECT_EQ(recording.messages[0].sender, sender);
            });
        }
        ::close(fd); // the context goes and withdraws its sender
        // Closing the port must withdraw exactly that sender.
        EXPECT_TRUE(WaitFor([&] { return recording.Read([&] { return recording.removed.size() == before + 1; }); }));
        recording.Read([&] {
            ASSERT_EQ(recording.removed.size(), before + 1);
            EXPECT_EQ(recording.removed.back(), sender);
        });
        // The context has to be gone before the next kind's count is taken.
        EXPECT_TRUE(WaitFor([&] { return controller.GetContextCount() == 0; }));
    }
}


} // namespace
