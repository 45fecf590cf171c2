// The device watcher on an engine of a two-engine network: devices it hears of become entries,
// their texts are asked one request per tick, the file is written after the quiet time and read
// back at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../engine/EngineNetworkRig.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/os/DataFiles.h"
#include "platform/settings/EventLog.h"
#include "zuz/apps/BigBrother.h"
#include "zuz/apps/BigBrotherFile.h"

namespace {

using ZTest::EngineNetworkRig;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNoOwnTicksMs = 3600000;
// Long enough for a query to go out and its answer to come back.
constexpr uint32_t kAnswerMs = 100;

// Keeps the proxies the engine announces (with a reference), to declare them again by hand.
struct ProxyKeeper : ZVNS::IVESK_NotificationHandler {
    ~ProxyKeeper()
    {
        for (RemoteDevice* p : proxies)
            p->Release();
    }
    void OnNetworkNotification(CVESKCore*, uint32_t, const ZVNS::Endpoint&) override {}
    void OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* device) override
    {
        device->AddRef();
        proxies.push_back(device);
    }
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t) override {}
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }
    RemoteDevice* Find(const ZVNS::DeviceID& id)
    {
        for (RemoteDevice* p : proxies)
            if (p->device == id)
                return p;
        return nullptr;
    }
    std::vector<RemoteDevice*> proxies;
};

Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Texts(const ZUZ::CBigBrother::Entry& e)
{
    std::vector<std::string> t;
    for (const auto& s : e.texts)
        t.emplace_back(s.GetText());
    return t;
}

class BigBrotherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = ZVG::GetCommonAppDataPath(
            ("/bb-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".dta").c_str());
        ASSERT_FALSE(path.empty());
        std::remove(path.c_str());
        a().core->AddNotificationHandler(&keeper);
        synth = b().core->CreateLocalDevice(4, 9, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Synth"));
        ASSERT_NE(synth, nullptr);
        // The engine answers properties 1, 3, 4 and 5 itself; 260 is the application's.
        // The outcome shows in what the test checks next.
        (void)synth->SetProperty(260, ZVNS::UTF8String("Room A"));
        synthId = synth->GetID();
    }
    void TearDown() override
    {
        watcher.Stop();
        a().core->RemoveNotificationHandler(&keeper);
        std::remove(path.c_str());
    }

    void StartWatcher(ZUZ::CBigBrother& w)
    {
        w.SetFilePath(path);
        w.SetThreadPeriodMs(kNoOwnTicksMs);
        w.Start(a().core);
    }
    void ConnectBoth()
    {
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        rig.Advance(kAnswerMs);
    }
    // The watcher runs, a second device "Drum" (no properties of its own) joins the synth, and
    // both are merged.
    void StartWithDrum(CLocalDevice*& drum)
    {
        StartWatcher(watcher);
        drum = b().core->CreateLocalDevice(5, 3, kIdentityPolicyResolvable, false, 0, ZVNS::UTF8String("Drum"));
        ASSERT_NE(drum, nullptr);
        ConnectBoth();
        watcher.Tick();
        watcher.Tick();
        ASSERT_EQ(watcher.GetEntryCount(), 2u);
    }
    // One tick, then time for the request it started to be answered.
    void TickAndAnswer()
    {
        watcher.Tick();
        rig.Advance(kAnswerMs);
    }
    const ZUZ::CBigBrother::Entry* EntryOf(const ZVNS::DeviceID& id)
    {
        for (const auto& e : watcher.GetEntries())
            if (e.device == id)
                return &e;
        return nullptr;
    }

    EngineNetworkRig::Engine& a() { return rig[0]; }
    EngineNetworkRig::Engine& b() { return rig[1]; }

    EngineNetworkRig rig{2};
    ProxyKeeper keeper; // after the rig: its references go before the cores
    ZUZ::CBigBrother watcher;
    CLocalDevice* synth = nullptr;
    ZVNS::DeviceID synthId;
    std::string path;
};

TEST_F(BigBrotherTest, ADeclaredDeviceGetsItsTextsOneRequestPerTickAndTheFileAfterTheQuietTime)
{
    StartWatcher(watcher);
    EXPECT_TRUE(watcher.IsThreadRunning());
    ConnectBoth();
    ASSERT_EQ(watcher.GetPendingCount(), 1u);

    watcher.Tick(); // the merge takes the tick
    ASSERT_EQ(watcher.GetEntryCount(), 1u);
    const ZUZ::CBigBrother::Entry* entry = EntryOf(synthId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sightings, 0u);
    EXPECT_TRUE(watcher.IsDirty());

    // Five texts (the device has no flag bit 0): one request per tick, each answered in between.
    for (int tick = 0; tick < 5; ++tick) {
        SCOPED_TRACE(tick);
        watcher.Tick();
        EXPECT_EQ(watcher.GetPool().GetCount(), 1u);
        // A second tick while the answer is out asks nothing more.
        watcher.Tick();
        EXPECT_EQ(watcher.GetPool().GetCount(), 1u);
        rig.Advance(kAnswerMs);
        EXPECT_EQ(watcher.GetPool().GetCount(), 0u);
        EXPECT_EQ(__builtin_popcount(entry->known), tick + 1);
    }
    // Each answer in its place: property 4 is the device's name, 260 the text set above.
    EXPECT_STREQ(entry->texts[1].GetText(), "Synth");
    EXPECT_STREQ(entry->texts[2].GetText(), "Room A");
    EXPECT_STRNE(entry->texts[4].GetText(), "");
    EXPECT_STREQ(entry->texts[5].GetText(), "");
    watcher.Tick(); // nothing left to ask: the entry lets its device go
    EXPECT_EQ(entry->remote, nullptr);
    EXPECT_EQ(watcher.GetPool().GetCount(), 0u);

    // Dirty and idle: the time is noted at the next tick, the file follows after more than 5 s.
    EXPECT_TRUE(FileBytes(path).empty());
    watcher.Tick();
    rig.clock.AdvanceMs(5000);
    watcher.Tick();
    EXPECT_TRUE(FileBytes(path).empty()) << "written at exactly 5 s";
    rig.clock.AdvanceMs(1);
    watcher.Tick();
    EXPECT_FALSE(watcher.IsDirty());

    Bytes expected;
    ZUZ::WriteBigBrotherHeader(expected, 1);
    ZUZ::AppendBigBrotherEntry(expected, *entry);
    EXPECT_EQ(FileBytes(path), expected);
    // The identifier sits at offset 12 of the file.
    const Bytes file = FileBytes(path);
    ASSERT_GE(file.size(), 22u);
    EXPECT_EQ(file[12] | (file[13] << 8), synthId.major);
    EXPECT_EQ(file[14] | (file[15] << 8), synthId.minor);
}

TEST_F(BigBrotherTest, ASecondSightingCountsOnceAndAsksTheLastTwoTextsAgain)
{
    // Without property 260: that question fails and shows "-".
    CLocalDevice* drum = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithDrum(drum));
    for (int i = 0; i < 12; ++i)
        TickAndAnswer();
    const ZUZ::CBigBrother::Entry* entry = EntryOf(synthId);
    const ZUZ::CBigBrother::Entry* drumEntry = EntryOf(drum->GetID());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(drumEntry, nullptr);
    ASSERT_EQ(entry->remote, nullptr);
    EXPECT_STREQ(entry->texts[2].GetText(), "Room A");
    EXPECT_STREQ(drumEntry->texts[2].GetText(), "-");
    EXPECT_EQ(drumEntry->sightings, 0u);
    const std::vector<std::string> before = Texts(*entry);

    RemoteDevice* proxy = keeper.Find(synthId);
    ASSERT_NE(proxy, nullptr);
    // The same device twice before the merge is one pending device.
    watcher.OnDeviceDeclaration(a().core, 0, proxy);
    watcher.OnDeviceDeclaration(a().core, 0, proxy);
    EXPECT_EQ(watcher.GetPendingCount(), 1u);
    watcher.Tick();
    EXPECT_EQ(watcher.GetEntryCount(), 2u);
    EXPECT_EQ(entry->sightings, 1u);
    EXPECT_EQ(entry->remote, proxy);
    std::vector<std::string> cleared = before;
    cleared[4].clear();
    cleared[5].clear();
    EXPECT_EQ(Texts(*entry), cleared);
    // Asked again, text 5 has the device's present answer; the others stay as they were.
    TickAndAnswer();
    const std::vector<std::string> after = Texts(*entry);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4), std::vector<std::string>(before.begin(), before.begin() + 4));
    EXPECT_NE(after[4], "");
}

TEST_F(BigBrotherTest, IgnoresDevicesOfKindOneThirtyTwo)
{
    StartWatcher(watcher);
    CLocalDevice* other = b().core->CreateLocalDevice(32, 5, kIdentityPolicyResolvable, false, 0,
                                                      ZVNS::UTF8String("Other"));
    ASSERT_NE(other, nullptr);
    ConnectBoth();
    ASSERT_NE(keeper.Find(other->GetID()), nullptr);
    EXPECT_EQ(watcher.GetPendingCount(), 1u);
    watcher.Tick();
    watcher.Tick();
    EXPECT_EQ(watcher.GetEntryCount(), 1u);
    EXPECT_EQ(EntryOf(other->GetID()), nullptr);
}

TEST_F(BigBrotherTest, TheListSurvivesARestartInReverseOrderAndACancelledQuestionIsAskedAgain)
{
    CLocalDevice* drum = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithDrum(drum));
    ASSERT_EQ(watcher.GetEntryCount(), 2u);
    std::vector<ZVNS::DeviceID> order;
    for (const auto& e : watcher.GetEntries())
        order.push_back(e.device);
    // A question still out at a network change is cancelled, which is no answer: no "-".
    watcher.Tick();
    ASSERT_EQ(watcher.GetPool().GetCount(), 1u);
    watcher.OnNetworkNotification(a().core, ZVNS::CNT_NetworkChanged, ZVNS::Endpoint());
    EXPECT_EQ(watcher.GetPool().GetCount(), 0u);
    for (const auto& e : watcher.GetEntries())
        EXPECT_EQ(e.known, 0) << e.device.minor;
    ASSERT_NE(watcher.GetTimer(), nullptr);
    EXPECT_TRUE(watcher.GetTimer()->IsRunning());

    watcher.Stop();
    const Bytes written = FileBytes(path);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[4], 2);

    ZUZ::CBigBrother again;
    StartWatcher(again);
    ASSERT_EQ(again.GetEntryCount(), 2u);
    std::vector<ZVNS::DeviceID> reloaded;
    for (const auto& e : again.GetEntries()) {
        reloaded.push_back(e.device);
        EXPECT_EQ(e.remote, nullptr);
    }
    EXPECT_EQ(reloaded, (std::vector<ZVNS::DeviceID>{order[1], order[0]}));
    again.Stop();
    // Written back in the reversed order; the next load turns it back.
    const Bytes rewritten = FileBytes(path);
    EXPECT_EQ(rewritten.size(), written.size());
    EXPECT_NE(rewritten, written);
    ZUZ::CBigBrother third;
    StartWatcher(third);
    std::vector<ZVNS::DeviceID> thirdOrder;
    for (const auto& e : third.GetEntries())
        thirdOrder.push_back(e.device);
    EXPECT_EQ(thirdOrder, order);
    third.Stop();
    EXPECT_EQ(FileBytes(path), written);
}

// Damaged files keep what a reader finds in them: a file far larger than a data file may be (40
// entries, then zeros up to 600 MB), and one whose count falls short of its entries with junk
// behind them. The damaged file is kept aside as it was, the event log says where, and what was
// read is written at once.
TEST_F(BigBrotherTest, ADamagedFileKeepsItsEntriesAndIsKeptAside)
{
    auto entry = [](uint32_t n) {
        ZUZ::BigBrotherRecord r;
        r.device = ZVNS::DeviceID(1, uint16_t(100 + n), n + 1, 0);
        r.sightings = n;
        r.texts[0] = ZVNS::UTF8String(("Device " + std::to_string(n)).c_str());
        return r;
    };
    std::vector<std::string> logged;
    ZPlatform::SetEventLogHook([&](const ZPlatform::SEventRecord& r) { logged.push_back(r.message); });

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        uint64_t fileSize; // zeros behind the image up to this size
        uint32_t expected;
    };
    std::vector<uint8_t> forty;
    ZUZ::WriteBigBrotherHeader(forty, 40);
    for (uint32_t n = 0; n < 40; ++n)
        ZUZ::AppendBigBrotherEntry(forty, entry(n));
    // A count that fell short of the entries, and junk behind them.
    std::vector<uint8_t> shortCount;
    ZUZ::WriteBigBrotherHeader(shortCount, 1);
    for (uint32_t n = 0; n < 3; ++n)
        ZUZ::AppendBigBrotherEntry(shortCount, entry(n));
    shortCount.insert(shortCount.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const std::vector<Case> cases = {
        {"600 MB: 40 entries and zeros", forty, 600ull << 20, 40},
        {"a count short of the entries, junk behind them", shortCount, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.image.data()), std::streamsize(c.image.size()));
        }
        if (c.fileSize)
            std::filesystem::resize_file(path, c.fileSize); // sparse: the zeros take no disk
        ZUZ::CBigBrother w;
        StartWatcher(w);
        EXPECT_EQ(w.GetEntryCount(), c.expected);
        // The first entry and the last good one, with its text.
        bool first = false, last = false;
        const ZUZ::BigBrotherRecord lastGood = entry(c.expected - 1);
        for (const auto& e : w.GetEntries()) {
            first = first || e.device == entry(0).device;
            last = last || (e.device == lastGood.device && Texts(e)[0] == lastGood.texts[0].GetText());
        }
        EXPECT_TRUE(first);
        EXPECT_TRUE(last);
        const std::string keptAs = path + ".damaged";
        ASSERT_TRUE(std::filesystem::exists(keptAs));
        EXPECT_EQ(std::filesystem::file_size(keptAs), c.fileSize ? c.fileSize : c.image.size());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(keptAs), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find(std::to_string(c.expected) + " well-formed entries"), std::string::npos)
            << logged[0];
        // Written anew at once, whole: the next start reads it without complaint.
        const Bytes rewritten = FileBytes(path);
        ASSERT_GE(rewritten.size(), 8u);
        EXPECT_EQ(rewritten[4], c.expected);
        w.Stop();
        std::filesystem::remove(keptAs);
        logged.clear();
        ZUZ::CBigBrother next;
        StartWatcher(next);
        EXPECT_EQ(next.GetEntryCount(), c.expected);
        EXPECT_TRUE(logged.empty());
        EXPECT_FALSE(std::filesystem::exists(keptAs));
        next.Stop();
    }
    ZPlatform::SetEventLogHook({});
}

} // namespace
