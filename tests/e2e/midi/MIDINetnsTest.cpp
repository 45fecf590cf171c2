// MIDI across the network between two real ZVVNM programs: a program writes MIDI into virtual port
// 0 of node A's virtual MIDI driver, the service bridges it onto the network through its "MIDI->ZV"
// device, a routing program has connected that device to node B's "ZV->MIDI" device, and a program
// on virtual port 0 of node B's driver reads it back. What comes out must be what went in, in
// order, once, byte for byte: over a plain veth pair, and again through the loss relay. Needs root
// (network namespaces, raw sockets); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "MIDINodePair.h"
#include "MIDIRelayBaseline.h"
#include "zuz/transport/TransportFrame.h"

namespace {

using namespace ZE2E;

constexpr uint32_t kPort = 0;
// Delivery of a test's bytes, and the time after it in which nothing more may come. Through the loss
// relay a 2 KB message takes seconds: every lost frame waits for the transport's repeat.
constexpr int kDeliveryMs = 20000;
constexpr int kNothingMoreMs = 600;
constexpr uint64_t kRelaySeed = 20261213;
// The stream of notes: how many, and how long all of them may take to cross (a sanitizer build on
// a busy machine is many times slower than the pace they are written at).
constexpr uint32_t kStreamNotes = 10000;
constexpr int kStreamDeliveryMs = 180000;
constexpr int kReaderNice = -20;

std::string Hex(const MIDIBytes& bytes, size_t from, size_t count)
{
    std::string out;
    char b[4];
    for (size_t i = from; i < bytes.size() && i < from + count; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        out += b;
    }
    return out;
}

// Short messages whose MIDI form survives the trip unchanged (the network carries their meaning,
// and the receiving device writes each back in full, with its status byte). Several channels, so
// that several outputs and inputs of the two devices are on the way.
const std::vector<MIDIBytes>& ShortMessages()
{
    static const std::vector<MIDIBytes> messages = {
        {0x90, 0x3C, 0x64}, // note on, channel 1
        {0x99, 0x24, 0x7F}, // note on, channel 10
        {0xA1, 0x3C, 0x22}, // key pressure, channel 2
        {0xB0, 0x07, 0x65}, // volume, channel 1
        {0xB3, 0x40, 0x7F}, // sustain, channel 4
        {0xBF, 0x5B, 0x10}, // reverb send, channel 16
        {0xC2, 0x05},       // program change, channel 3
        {0xD5, 0x33},       // channel pressure, channel 6
        {0xE0, 0x00, 0x40}, // pitch bend centre, channel 1
        {0xEF, 0x7F, 0x7F}, // pitch bend top, channel 16
        {0x80, 0x3C, 0x40}, // note off with its velocity, channel 1
        {0x89, 0x24, 0x00}, // note off, channel 10
    };
    return messages;
}

// F0, a non-commercial identifier, data up to `size` bytes in all, F7.
MIDIBytes SystemExclusive(size_t size, uint8_t seed)
{
    MIDIBytes m(size);
    m[0] = 0xF0;
    m[1] = 0x7D;
    for (size_t i = 2; i + 1 < size; ++i)
        m[i] = uint8_t((seed + i * 7) & 0x7F);
    m[size - 1] = 0xF7;
    return m;
}

MIDIBytes Joined(const std::vector<MIDIBytes>& parts)
{
    MIDIBytes all;
    for (const MIDIBytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the network under test is made of: namespaces and the Ethernet between them.
class CMIDINetwork {
public:
    virtual ~CMIDINetwork() = default;
    // Empty when the namespaces are there (then nsA, ifA, nsB, ifB are set); else why not.
    virtual std::string Make() = 0;
    virtual void Remove() = 0;
    std::string nsA, ifA, nsB, ifB;
};

class CVethNetwork final : public CMIDINetwork {
public:
    std::string Make() override
    {
        const std::string why = m_pair.SkipReason();
        nsA = m_pair.nsA, ifA = m_pair.ifA, nsB = m_pair.nsB, ifB = m_pair.ifB;
        return why;
    }
    void Remove() override {}

private:
    ZTest::CNetnsPair m_pair{"zvmv-"};
};

class CRelayNetwork final : public CMIDINetwork {
public:
    std::string Make() override
    {
        const std::string why = hub.SkipReason();
        if (why.empty()) {
            nsA = hub.nodeNs[0], ifA = hub.nodeIf[0], nsB = hub.nodeNs[1], ifB = hub.nodeIf[1];
        }
        return why;
    }
    void Remove() override { hub.Remove(); }
    ZTest::CNetnsHub hub{"zvml-", 2, kRelaySeed};
};

// The two nodes with the route from A's port 0 to B's port 0 made and a program on each port.
struct SMIDIRig {
    std::unique_ptr<CMIDINetwork> network;
    CMIDINodePair nodes;
    CMIDIPortClient in;  // on node A: writes MIDI into the network
    CMIDIPortClient out; // on node B: reads what came through

    ~SMIDIRig()
    {
        in.Close();
        out.Close();
        nodes.Stop();
        network->Remove();
    }

    // Empty when the rig is up; skip gets the reason when the machine cannot run it.
    std::string Start(std::string& skip)
    {
        skip = network->Make();
        if (!skip.empty())
            return {};
        std::string why = nodes.Start(network->nsA, network->ifA, network->nsB, network->ifB);
        if (!why.empty())
            return why;
        if (!in.Connect(nodes.nodes[0].PortPath(kPort)) || !out.Connect(nodes.nodes[1].PortPath(kPort)))
            return "cannot connect to the virtual MIDI ports";
        why = nodes.Route(kPort, kPort);
        if (!why.empty())
            return "routing failed: " + why + "\n" + nodes.Logs();
        why = WaitForMIDIThrough(in, out);
        if (!why.empty())
            return why + "\n" + nodes.Logs();
        return {};
    }
};

class MIDIRigSuite : public ::testing::Test {
protected:
    static void StartRig(std::unique_ptr<CMIDINetwork> network)
    {
        rig = new SMIDIRig();
        rig->network = std::move(network);
        failReason = rig->Start(skipReason);
    }
    static void TearDownTestSuite()
    {
        delete rig;
        rig = nullptr;
        skipReason.clear();
        failReason.clear();
    }
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << "two ZVVNM programs in network namespaces not available: " << skipReason;
        ASSERT_TRUE(failReason.empty()) << failReason;
    }
    void TearDown() override
    {
        if (HasFailure() && rig)
            std::fprintf(stderr, "%s", rig->nodes.Diagnostics().c_str());
    }

    // Writes every part as one write of its own and expects their concatenation on node B, and
    // nothing more.
    static void ExpectCrossing(const std::vector<MIDIBytes>& writes)
    {
        for (size_t i = 0; i < writes.size(); ++i)
            ASSERT_TRUE(rig->in.Write(writes[i])) << "write " << i;
        const MIDIBytes expected = Joined(writes);
        MIDIBytes got;
        rig->out.ReadUntil(got, expected.size(), kDeliveryMs);
        const MIDIBytes more = rig->out.ReadFor(kNothingMoreMs);
        got.insert(got.end(), more.begin(), more.end());
        size_t same = 0;
        while (same < got.size() && same < expected.size() && got[same] == expected[same])
            ++same;
        EXPECT_EQ(got.size(), expected.size()) << "bytes received against bytes written";
        EXPECT_EQ(same, expected.size()) << "first difference at byte " << same << ": got "
                                         << Hex(got, same, 12) << "expected " << Hex(expected, same, 12);
    }

    static SMIDIRig* rig;
    static std::string skipReason;
    static std::string failReason;
};

SMIDIRig* MIDIRigSuite::rig = nullptr;
std::string MIDIRigSuite::skipReason;
std::string MIDIRigSuite::failReason;

// Note on number i of a stream: key and velocity tell every note of the stream apart (velocity 0
// is left out: that note on means note off).
MIDIBytes StreamNote(uint32_t i) { return {0x90, uint8_t(i % 128), uint8_t(1 + (i / 128) % 127)}; }

// Reads from fd until `want` bytes arrived or the time is up.
MIDIBytes ReadBytes(int fd, size_t want, int timeoutMs)
{
    MIDIBytes got;
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t chunk[4096];
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Writes the notes, note i no earlier than i * gap after the start (gap 0: as fast as the socket
// takes them); whether every write went through.
bool WriteStream(int fd, uint32_t notes, std::chrono::nanoseconds gap)
{
    const auto start = SteadyClock::now();
    for (uint32_t i = 0; i < notes; ++i) {
        const auto due = start + gap * i;
        while (SteadyClock::now() < due)
            std::this_thread::yield();
        const MIDIBytes note = StreamNote(i);
        for (size_t done = 0; done < note.size();) {
            const ssize_t w = ::send(fd, note.data() + done, note.size() - done, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            done += size_t(w);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// A veth pair between the namespaces

class MIDIVethNetnsTest : public MIDIRigSuite {
protected:
    static void SetUpTestSuite() { StartRig(std::make_unique<CVethNetwork>()); }
};

TEST_F(MIDIVethNetnsTest, NotesControllersAndProgramChangesArriveInOrderOnce)
{
    ExpectCrossing(ShortMessages());
}

TEST_F(MIDIVethNetnsTest, SystemExclusiveOf2KBArrivesWholeBetweenNotes)
{
    // One write of 2 KB, then the same message as a program writes it in pieces of 300 bytes.
    const MIDIBytes sysex = SystemExclusive(2048, 3);
    std::vector<MIDIBytes> writes = {{0x90, 0x40, 0x50}, sysex, {0x80, 0x40, 0x00}};
    for (size_t at = 0; at < sysex.size(); at += 300)
        writes.emplace_back(sysex.begin() + long(at), sysex.begin() + long(std::min(sysex.size(), at + 300)));
    writes.push_back({0xB0, 0x01, 0x7F});
    ExpectCrossing(writes);
}

// Ten thousand notes written at the pace the plainest relay on the same pair sustains (measured
// here, with the same program writing as fast as it can): every one arrives, in order, once.
// Where a node cannot keep that pace, its driver holds the writing program back; where the
// reading program falls behind, its driver keeps the bytes until it reads.
TEST_F(MIDIVethNetnsTest, TenThousandNotesAtTheRelaysPaceArriveInOrderOnce)
{
    MIDIBytes expected;
    for (uint32_t i = 0; i < kStreamNotes; ++i) {
        const MIDIBytes note = StreamNote(i);
        expected.insert(expected.end(), note.begin(), note.end());
    }

    // The relay's pace: the whole stream through it, written without a pause.
    std::chrono::nanoseconds gap{0};
    {
        CMIDIRelayBaseline relay;
        const CMIDINetwork& network = *rig->network;
        const std::string why = relay.Start(network.nsA, network.ifA, network.nsB, network.ifB);
        ASSERT_TRUE(why.empty()) << why;
        const auto start = SteadyClock::now();
        bool written = false;
        std::thread writer([&] { written = WriteStream(relay.In(), kStreamNotes, gap); });
        const MIDIBytes through = ReadBytes(relay.Out(), expected.size(), kStreamDeliveryMs);
        const auto took = SteadyClock::now() - start;
        writer.join();
        ASSERT_TRUE(written);
        ASSERT_TRUE(through == expected) << "the relay itself lost or changed notes: " << through.size() << " of "
                                         << expected.size() << " bytes";
        gap = std::chrono::duration_cast<std::chrono::nanoseconds>(took) / kStreamNotes;
    }

    // The driver gives up bytes that a program leaves unread for long (it never waits for one): the
    // reading program keeps up as a MIDI program would, ahead of the busy machine's other work.
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), kReaderNice);
    bool written = false;
    std::thread writer([&] { written = WriteStream(rig->in.Fd(), kStreamNotes, gap); });
    MIDIBytes got;
    rig->out.ReadUntil(got, expected.size(), kStreamDeliveryMs);
    writer.join();
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), nice);
    const MIDIBytes more = rig->out.ReadFor(kNothingMoreMs);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_TRUE(written);
    size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same])
        ++same;
    EXPECT_EQ(got.size(), expected.size()) << "bytes received against bytes written (pace "
                                           << gap.count() << " ns a note)";
    EXPECT_EQ(same, expected.size()) << "first difference at byte " << same << " (note " << same / 3 << "): got "
                                     << Hex(got, same, 12) << "expected " << Hex(expected, same, 12);
}

// The virtual MIDI driver of either node is killed and started again: the node notes the loss and
// the return in its event log, and MIDI passes again within seconds, without a restart of the node.
// (Last of its suite: it leaves the rig as it found it.)
constexpr int kDriverLostLogMs = 5000;
constexpr int kMIDIBackMs = 3000;
const char kDriverLostLine[] = "The virtual MIDI driver stopped answering";
const char kDriverBackLine[] = "The virtual MIDI driver answers again";

size_t EventLines(const CMIDINode& node, const std::string& text)
{
    std::ifstream in(node.root + "/log/events.log");
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

TEST_F(MIDIVethNetnsTest, ADriverKilledAndStartedAgainCarriesMIDIAgainWithinSeconds)
{
    for (size_t which : {size_t(1), size_t(0)}) {
        SCOPED_TRACE(which == 0 ? "node A's driver" : "node B's driver");
        CMIDINode& node = rig->nodes.nodes[which];
        CMIDIPortClient& program = which == 0 ? rig->in : rig->out;
        const size_t lostBefore = EventLines(node, kDriverLostLine);
        const size_t backBefore = EventLines(node, kDriverBackLine);
        node.driver.Kill();
        program.Close();
        ASSERT_TRUE(WaitUntil([&] { return EventLines(node, kDriverLostLine) > lostBefore; }, kDriverLostLogMs, 20))
            << "no event-log line for the lost driver\n" << node.program.LogTail(20);

        ASSERT_EQ(node.driver.Start(node.ns, node.root, node.root + "/zvvmidid.log"), "");
        const auto restarted = SteadyClock::now();
        ASSERT_TRUE(program.Connect(node.PortPath(kPort)));
        static const MIDIBytes probe = {0x9E, 0x7E, 0x01, 0x8E, 0x7E, 0x00};
        const bool through = WaitUntil(
            [&] { return rig->in.Write(probe) && !rig->out.ReadFor(100).empty(); }, kMIDIBackMs, 0);
        const long long ms = MsSince(restarted);
        ASSERT_TRUE(through) << "no MIDI within " << kMIDIBackMs << " ms of the driver's restart\n" << rig->nodes.Logs();
        std::printf("MIDI through again %lld ms after the driver's restart\n", ms);
        EXPECT_TRUE(WaitUntil([&] { return EventLines(node, kDriverBackLine) > backBefore; }, kDriverLostLogMs, 20))
            << "no event-log line for the driver's return";
        rig->out.ReadFor(kNothingMoreMs);
        ExpectCrossing(ShortMessages());
    }
}

// ---------------------------------------------------------------------------------------------
// The loss relay between the namespaces: frames toward either node are lost, duplicated and held
// back; the transport's repeats and sequence numbers must still deliver everything in order once.

// The frames the transport repeats until answered (sequenced data, acknowledgements and refusals),
// keyed by sender, kind and sequence number, so that the relay loses each at most once; the others
// (pings, where-is requests, declarations) nothing repeats, and they are never lost.
uint64_t RepeatedFrameKey(const ZTest::RelayFrame& frame)
{
    constexpr size_t kPayload = 14; // after the Ethernet header
    constexpr size_t kSourceMac = 6;
    if (frame.size() < kPayload + 8)
        return ZTest::CImpairment::kNeverLost;
    auto u32 = [&](size_t at) {
        return uint32_t(frame[at]) | uint32_t(frame[at + 1]) << 8 | uint32_t(frame[at + 2]) << 16 |
               uint32_t(frame[at + 3]) << 24;
    };
    constexpr uint32_t kRepeatedKinds = ZUZ::kEthFlagSequenced | ZUZ::kEthFlagAck | ZUZ::kEthFlagNak;
    const uint32_t kind = u32(kPayload) & kRepeatedKinds;
    if (kind == 0)
        return ZTest::CImpairment::kNeverLost;
    // The sender's last three MAC bytes, the kind (three bits) and the sequence number.
    const uint64_t sender = uint64_t(frame[kSourceMac + 3]) << 16 | uint64_t(frame[kSourceMac + 4]) << 8 |
                            frame[kSourceMac + 5];
    return 1ull << 63 | sender << 35 | uint64_t(kind >> 8) << 32 | u32(kPayload + 4);
}

class MIDILossyNetnsTest : public MIDIRigSuite {
protected:
    static void SetUpTestSuite() { StartRig(std::make_unique<CRelayNetwork>()); }

    void SetUp() override
    {
        MIDIRigSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The nodes forget a destination unused for ten seconds and look it up again under the
        // loss, where the answer, a sequenced frame behind the ones being repeated, can miss the
        // look-up's two-second deadline at load and the frames waiting for it are dropped, as the
        // design has it. The route is made fresh before the loss starts: the cases test the
        // transport's recovery of what it carries.
        const std::string through = WaitForMIDIThrough(rig->in, rig->out);
        ASSERT_TRUE(through.empty()) << through;
        ZTest::CImpairment bad;
        bad.lossPercent = 10;
        bad.duplicatePercent = 3;
        bad.reorderPercent = 3;
        // A sender gives its peer up after four unanswered transmissions of one frame, and nothing
        // repeats a lost broadcast: losses the design recovers from are single losses of repeated
        // frames. Limits on the losses in a row of each direction alone do not bound them: data
        // lost toward B and its acknowledgements lost toward A alternate within them.
        bad.lossKey = RepeatedFrameKey;
        bad.maxConsecutiveDrops = 1;
        // The first frames toward B: lost, passed, duplicated, held back behind the next one.
        bad.script = {ZTest::EFrameAction::Drop, ZTest::EFrameAction::Pass, ZTest::EFrameAction::Duplicate,
                      ZTest::EFrameAction::Hold, ZTest::EFrameAction::Pass};
        Relay().SetImpairment(1, ZTest::ERelayDirection::ToNode, bad);
        bad.script.clear();
        Relay().SetImpairment(0, ZTest::ERelayDirection::ToNode, bad);
        m_before = Relay().GetCounters(1, ZTest::ERelayDirection::ToNode);
        m_impaired = true;
    }
    void TearDown() override
    {
        if (m_impaired) {
            const ZTest::CImpairmentCounters after = Relay().GetCounters(1, ZTest::ERelayDirection::ToNode);
            if (!IsSkipped()) {
                EXPECT_GT(after.dropped, m_before.dropped) << "the relay lost nothing toward B";
                EXPECT_GT(after.duplicated, m_before.duplicated) << "the relay duplicated nothing toward B";
            }
            Relay().SetImpairment(0, ZTest::ERelayDirection::ToNode, ZTest::CImpairment());
            Relay().SetImpairment(1, ZTest::ERelayDirection::ToNode, ZTest::CImpairment());
        }
        MIDIRigSuite::TearDown();
    }

    static ZTest::CLossyRelay& Relay() { return static_cast<CRelayNetwork&>(*rig->network).hub.relay; }

    ZTest::CImpairmentCounters m_before;
    bool m_impaired = false;
};

TEST_F(MIDILossyNetnsTest, NotesControllersAndProgramChangesArriveInOrderOnce)
{
    ExpectCrossing(ShortMessages());
}

TEST_F(MIDILossyNetnsTest, SystemExclusiveOf2KBArrivesWholeBetweenNotes)
{
    ExpectCrossing({{0x91, 0x30, 0x20}, SystemExclusive(2048, 9), {0x81, 0x30, 0x00}, {0xC0, 0x10}});
}

} // namespace
