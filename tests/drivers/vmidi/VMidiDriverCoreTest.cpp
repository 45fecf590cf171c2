// The virtual MIDI driver's core: its control codes, record layouts and per-port reading, without
// sockets.
#include "drivers/vmidi/zvvmidid/VMidiDriverCore.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ZPlatform;

namespace {

// Each add, remove or rename callback is kept as a line of text in events, so tests can compare
// notifications in order. Bytes the core hands to programs are appended per port in toPrograms.
// PortUse answers from the use map, which tests fill in directly.
struct FakeHost : IVMidiPortHost {
    std::vector<std::string> events;
    std::map<DWORD, std::string> toPrograms;
    std::map<DWORD, DWORD> use;

    void OnPortAdded(const CVMidiPortInfo& p) override { events.push_back("add " + std::to_string(p.port)); }
    void OnPortRemoved(DWORD port) override { events.push_back("remove " + std::to_string(port)); }
    void OnPortRenamed(const CVMidiPortInfo& p) override { events.push_back("rename " + std::to_string(p.port)); }
    void OnDataToPrograms(DWORD port, const BYTE* data, size_t size) override
    {
        toPrograms[port].append(reinterpret_cast<const char*>(data), size);
    }
    // Checking count before operator[] means a port with no entry reports 0 without an entry being
    // inserted into the map.
    DWORD PortUse(DWORD port) override { return use.count(port) ? use[port] : 0; }
};

// One decoded reply: ok and error come from the reply header, and output is copied out so it
// outlives the reply buffer.
struct Result {
    bool ok;
    DWORD error;
    std::vector<BYTE> output;
};

// Packs each value into a 4-byte field with VMidiPut32, in order. For example, U32s({1, 5}) gives
// 8 bytes, with 1 at offset 0 and 5 at offset 4. The checks read fields back with VMidiGet32, so
// byte order needs no attention here.
std::vector<BYTE> U32s(std::initializer_list<DWORD> values)
{
    std::vector<BYTE> bytes(values.size() * 4);
    size_t i = 0;
    for (DWORD v : values)
        VMidiPut32(bytes.data() + 4 * i++, v);
    return bytes;
}

class VMidiDriverCoreTest : public ::testing::Test {
protected:
    FakeHost host;
    // The core starts with 2 ports and reports to host. The first test expects GetPortCount to
    // return 2 and port records 0 to 3 to exist.
    CVMidiDriverCore core{2, &host};

    // Sends one request and decodes its reply. The request points into input, so input must stay
    // alive for the whole call. The core gets a dup of channel, so the caller's descriptor stays
    // open. A refused request still yields a parsable reply with ok false, so both expectations
    // hold for refusals too. owner stands for the control connection: tests use distinct values to
    // model separate connections.
    Result Call(DWORD code, std::vector<BYTE> input, DWORD outputCapacity, int channel = -1, uint64_t owner = 1)
    {
        CVMidiRequest request;
        request.code = code;
        request.input = input.data();
        request.inputLength = DWORD(input.size());
        request.outputCapacity = outputCapacity;
        std::vector<BYTE> reply;
        // A negative channel gives an empty CUniqueFd, so no descriptor goes with the request.
        EXPECT_TRUE(core.HandleRequest(owner, request, CUniqueFd(channel >= 0 ? dup(channel) : -1), &reply));
        CVMidiReply parsed;
        EXPECT_TRUE(ParseVMidiReply(reply.data(), reply.size(), &parsed));
        return {parsed.ok, parsed.error, std::vector<BYTE>(parsed.output, parsed.output + parsed.outputLength)};
    }

    Result StartRead(DWORD identifier, int channel, uint64_t owner = 1)
    {
        // The 16-byte form: identifier, 0, channel and 0. The descriptor itself travels separately
        // through Call's channel argument. Capacity 8 fits the reply, which echoes the first 8
        // input bytes.
        return Call(VMidiIoctl::StartRead, U32s({identifier, 0, DWORD(channel), 0}), 8, channel, owner);
    }

    // What the read channel's buffer holds (ReadData): bytes the channel had no room for.
    std::string Read(DWORD identifier, DWORD capacity = kVMidiReadBufferSize, uint64_t owner = 1)
    {
        // The reply has a 12-byte header, with the identifier at offset 0 and the byte count at
        // offset 8, followed by the data. "<failed>" is returned when the reply cannot hold that
        // header.
        Result r = Call(VMidiIoctl::ReadData, U32s({identifier, kVMidiReadBufferSize}), capacity, -1, owner);
        EXPECT_TRUE(r.ok);
        if (!r.ok || r.output.size() < 12)
            return "<failed>";
        EXPECT_EQ(VMidiGet32(r.output.data()), identifier);
        // Header plus count must equal the whole output, so nothing trails the data.
        EXPECT_EQ(VMidiGet32(r.output.data() + 8) + 12, r.output.size());
        return std::string(r.output.begin() + 12, r.output.end());
    }

    void Write(DWORD port, const std::string& bytes)
    {
        // Feeds the core bytes as if programs had sent them to the port.
        core.OnDataFromPrograms(port, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
    }

    // Directions go at offset 4. Fixed values go at offsets 8, 10, 12 and 16; the listing test
    // expects them back unchanged. The name goes at kVMidiLinkNameOffset. The first field stays 0,
    // so no particular number is asked for; the listing test sets it to ask for one.
    std::vector<BYTE> LinkRecord(DWORD directions, const std::u16string& name)
    {
        std::vector<BYTE> record(kVMidiLinkRecordSize, 0);
        VMidiPut32(record.data() + 4, directions);
        VMidiPut16(record.data() + 8, 1);
        VMidiPut16(record.data() + 10, 2);
        VMidiPut32(record.data() + 12, 0xA1B2C3D4);
        VMidiPut16(record.data() + 16, 7);
        VMidiPutName(record.data() + kVMidiLinkNameOffset, kVMidiLinkNameChars, name);
        return record;
    }

    // Returns the assigned port number from the reply's first field, or 0 on failure. The tests
    // expect link numbers from 32 up, so 0 cannot be mistaken for a link.
    DWORD AddLink(DWORD directions, const std::u16string& name = u"Link")
    {
        Result r = Call(VMidiIoctl::AddLinkPort, LinkRecord(directions, name), kVMidiLinkRecordSize);
        return r.ok ? VMidiGet32(r.output.data()) : 0;
    }
};

// A reader's channel: the driver gets `fd` (a copy), the test reads the records at the other end.
struct Channel {
    int fd = -1;
    int reader = -1;
    // SOCK_SEQPACKET keeps each record the driver sends as one message with its boundaries, so
    // every recv in Records yields exactly one record. StartRead refuses pipes, eventfds and
    // stream sockets, as its test shows.
    Channel()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        reader = pair[0];
        fd = pair[1];
    }
    // A test may set reader to -1 after closing it itself; close(-1) then just returns an error.
    ~Channel()
    {
        close(fd);
        close(reader);
    }
    // Each record waiting, checked and unwrapped; "<bad>" for one that does not parse.
    std::vector<std::string> Records(DWORD identifier)
    {
        std::vector<std::string> records;
        BYTE buffer[2048];
        for (;;) {
            // MSG_DONTWAIT makes recv return -1 once nothing is queued, rather than blocking,
            // which ends the loop. A return of 0 means the peer closed.
            const ssize_t n = recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return records;
            DWORD count = 0;
            // A read record's data starts at offset 8. The parse checks the record against
            // identifier and yields the data byte count.
            if (!ParseVMidiReadRecord(buffer, size_t(n), identifier, &count))
                records.push_back("<bad>");
            else
                records.emplace_back(reinterpret_cast<const char*>(buffer + 8), count);
        }
    }
    // Joins the data of every waiting record, so record boundaries are lost and any "<bad>"
    // markers appear as text.
    std::string All(DWORD identifier)
    {
        std::string all;
        for (const std::string& r : Records(identifier))
            all += r;
        return all;
    }
};

TEST_F(VMidiDriverCoreTest, PortRecordsAreByteExactWithTheInUseBitOnTheSideProgramsHaveOpen)
{
    // Programs write to port 1, so its in-use bit should appear on one of its two records.
    host.use[1] = kVMidiUseProgramsWrite;
    Result count = Call(VMidiIoctl::GetPortCount, {}, 4);
    ASSERT_TRUE(count.ok);
    EXPECT_EQ(count.output, U32s({2}));

    struct Case {
        DWORD index, identifier, flags;
    };
    // Records 2n and 2n+1 describe port n, which is why indexes 0 and 1 carry the "1" name. Odd
    // records carry flag 1. Record 3 also carries flag 2 because programs write to port 1, giving
    // 1 | 2 = 3.
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 1, 1}, {2, 2, 0}, {3, 3, 1 | 2}}) {
        Result r = Call(VMidiIoctl::GetPortRecord, U32s({c.index}), kVMidiPortQuerySize);
        ASSERT_TRUE(r.ok) << c.index;
        ASSERT_EQ(r.output.size(), kVMidiPortQuerySize);
        EXPECT_EQ(VMidiGet32(r.output.data()), c.index);
        EXPECT_EQ(VMidiGet32(r.output.data() + 4), c.identifier);
        EXPECT_EQ(VMidiGet32(r.output.data() + 8), c.flags) << c.index;
        const std::u16string expected = c.index < 2 ? u"Zelvor Virtual MIDI 1" : u"Zelvor Virtual MIDI 2";
        // The name starts at offset 12 and is read as up to 62 UTF-16 characters. The record's
        // last byte is zero.
        EXPECT_EQ(VMidiGetName(r.output.data() + 12, 62, 62), expected);
        EXPECT_EQ(r.output.back(), 0);
    }
    host.use[1] = kVMidiUseProgramsRead;
    // When programs read port 1 instead, the in-use bit moves to the even record, index 2, whose
    // flags become 2.
    EXPECT_EQ(VMidiGet32(Call(VMidiIoctl::GetPortRecord, U32s({2}), kVMidiPortQuerySize).output.data() + 8), 2u);

    // Index 4 is past the 4 records of 2 ports. Next, a capacity one byte short, a missing index,
    // and 3 bytes for the 4-byte count are each refused. Finally, an unknown code gives
    // InvalidFunction.
    EXPECT_EQ(Call(VMidiIoctl::GetPortRecord, U32s({4}), kVMidiPortQuerySize).error, VMidiError::InvalidParameter);
    EXPECT_FALSE(Call(VMidiIoctl::GetPortRecord, U32s({0}), kVMidiPortQuerySize - 1).ok);
    EXPECT_FALSE(Call(VMidiIoctl::GetPortRecord, {}, kVMidiPortQuerySize).ok);
    EXPECT_FALSE(Call(VMidiIoctl::GetPortCount, {}, 3).ok);
    EXPECT_EQ(Call(0x2FF0FC, {}, 64).error, VMidiError::InvalidFunction);
}

TEST_F(VMidiDriverCoreTest, DataReachesTheReaderAsRecordsOfAtMost1024OnItsChannel)
{
    Channel channel;
    // Identifier 3 is port 1's odd record, so bytes written to port 1 reach this channel.
    ASSERT_TRUE(StartRead(3, channel.fd).ok);
    Write(1, std::string(1500, 'a') + "b");
    // The 1501 bytes arrive as a 1024-byte record and then a 477-byte one. They all went onto the
    // channel, so ReadData finds the read buffer empty.
    EXPECT_EQ(channel.Records(3), (std::vector<std::string>{std::string(1024, 'a'), std::string(476, 'a') + "b"}));
    EXPECT_EQ(Read(3), "");

    // What nobody reads is dropped.
    Write(0, "lost");
    // Port 0 has no reader, so its 4 bytes are counted as dropped.
    EXPECT_EQ(core.Statistics().droppedFromPrograms, 4u);

    // A channel without room: the rest waits in the driver (and is offered for room), in order, and
    // what goes beyond the pending limit is dropped and counted.
    std::string sent;
    // Writes 1000-byte pieces until the drop counter first rises past the earlier 4, meaning the
    // channel is full and the pending limit is reached. Each piece uses its own digit, so the
    // order check can spot reordering. The cap of 100000 only bounds the loop.
    for (int i = 0; core.Statistics().droppedFromPrograms == 4u && i < 100000; ++i) {
        const std::string piece(1000, char('0' + i % 10));
        Write(1, piece);
        sent += piece;
    }
    std::vector<int> blocked;
    core.BlockedChannels(&blocked);
    EXPECT_EQ(blocked.size(), 1u); // the driver's copy of the channel
    const uint64_t dropped = core.Statistics().droppedFromPrograms - 4;
    ASSERT_GT(dropped, 0u);
    std::string got;
    // Each round drains the test's end, then lets FlushReads move pending bytes into the freed
    // room. The loop stops once no channel is blocked; 1000 rounds bound it.
    for (int round = 0; round < 1000; ++round) {
        got += channel.All(3);
        core.FlushReads();
        blocked.clear();
        core.BlockedChannels(&blocked);
        if (blocked.empty())
            break;
    }
    got += channel.All(3);
    // Every byte sent was either received or dropped. The received bytes are a prefix of what was
    // sent, so drops come only from the tail and never reorder.
    EXPECT_EQ(got.size() + dropped, sent.size());
    EXPECT_EQ(got, sent.substr(0, got.size()));

    // StopRead ends the reading: nothing more comes on the channel.
    ASSERT_TRUE(Call(VMidiIoctl::StopRead, U32s({3}), 0).ok);
    Write(1, "later");
    EXPECT_TRUE(channel.Records(3).empty());
}

// A channel record goes behind every byte read before it, even while the channel has no room, and
// carries its descriptor; the host hears of every read that starts or ends.
TEST_F(VMidiDriverCoreTest, ChannelRecordsKeepTheirPlaceBehindPendingBytes)
{
    // Also records the port of each OnReadsChanged call.
    struct ReadsHost : FakeHost {
        std::vector<DWORD> changed;
        void OnReadsChanged(DWORD port) override { changed.push_back(port); }
    } readsHost;
    // A separate core with its own host, so read changes can be observed. It is started before any
    // request.
    CVMidiDriverCore cores{2, &readsHost};
    cores.Start();
    Channel channel;
    // Starts a read of identifier 1 (port 0) for the given owner on the shared channel. The reply
    // is ignored.
    auto start = [&](uint64_t owner) {
        CVMidiRequest request;
        const std::vector<BYTE> input = U32s({1, 0, DWORD(channel.fd), 0});
        request.code = VMidiIoctl::StartRead;
        request.input = input.data();
        request.inputLength = DWORD(input.size());
        request.outputCapacity = 8;
        std::vector<BYTE> reply;
        cores.HandleRequest(owner, request, CUniqueFd(dup(channel.fd)), &reply);
    };
    start(10);
    EXPECT_EQ(readsHost.changed, std::vector<DWORD>{0});
    EXPECT_EQ(cores.SoleReader(0), 10u);
    // Owner 99 has no read on port 0, so nothing can be queued for it.
    EXPECT_FALSE(cores.QueueChannelRecord(0, 99, VMidiChannelRecord::Direct)) << "no read of that owner";

    // Fill the channel, then queue a hand-over and bytes behind it.
    std::string sent;
    // Writes 100-byte pieces until port 0 has pending bytes in the core. This puts the hand-over
    // and "after" behind data that is still waiting.
    for (int i = 0; !cores.ReadsBacklogged(0) && i < 100000; ++i) {
        const std::string piece(100, char('a' + i % 26));
        cores.OnDataFromPrograms(0, reinterpret_cast<const BYTE*>(piece.data()), piece.size());
        sent += piece;
    }
    int program[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, program), 0);
    // The test closes its copy of program[1] at once. Yet the descriptor received later still
    // reaches program[0], so the core holds its own.
    ASSERT_TRUE(cores.QueueChannelRecord(0, 10, VMidiChannelRecord::HandOver, program[1]));
    close(program[1]);
    cores.OnDataFromPrograms(0, reinterpret_cast<const BYTE*>("after"), 5);

    std::string before, after;
    bool handed = false;
    for (int round = 0; round < 10000; ++round) {
        BYTE buffer[2048];
        CUniqueFd fd;
        bool truncated = false;
        // Takes one message and any descriptor passed with it. When nothing is waiting, it flushes
        // the core's pending bytes, and stops once no channel is blocked.
        const ssize_t n = UnixReceiveWithFd(channel.reader, buffer, sizeof buffer, &fd, &truncated, MSG_DONTWAIT);
        if (n <= 0) {
            std::vector<int> blocked;
            cores.BlockedChannels(&blocked);
            if (blocked.empty())
                break;
            cores.FlushReads();
            continue;
        }
        DWORD kind = 0, count = 0;
        // Anything that is not a channel record must be a read record, which carries no
        // descriptor. Its data goes to before or after depending on whether the hand-over has
        // arrived, which checks the hand-over's place in the order.
        if (ParseVMidiChannelRecord(buffer, size_t(n), 1, &kind)) {
            EXPECT_FALSE(handed) << "a second channel record";
            EXPECT_EQ(kind, VMidiChannelRecord::HandOver);
            ASSERT_TRUE(fd.Valid());
            // The descriptor is the program's connection.
            ASSERT_EQ(send(fd.Get(), "x", 1, 0), 1);
            char got = 0;
            EXPECT_EQ(recv(program[0], &got, 1, 0), 1);
            EXPECT_EQ(got, 'x');
            handed = true;
        } else {
            ASSERT_TRUE(ParseVMidiReadRecord(buffer, size_t(n), 1, &count));
            EXPECT_FALSE(fd.Valid());
            (handed ? after : before).append(reinterpret_cast<const char*>(buffer + 8), count);
        }
    }
    close(program[0]);
    EXPECT_TRUE(handed);
    // All bytes queued before the hand-over come ahead of it with none lost, and "after" follows
    // it.
    EXPECT_EQ(before, sent);
    EXPECT_EQ(after, "after");

    // A second reader and its leaving are heard of; so is the end of the last one.
    start(20);
    // With two readers there is no sole one, so the answer is 0.
    EXPECT_EQ(cores.SoleReader(0), 0u);
    // The second start adds one OnReadsChanged call.
    ASSERT_EQ(readsHost.changed.size(), 2u);
    cores.OnOwnerClosed(20);
    EXPECT_EQ(cores.SoleReader(0), 10u);
    cores.OnOwnerClosed(10);
    // Two starts and two ends make four calls, all for port 0.
    EXPECT_EQ(readsHost.changed, (std::vector<DWORD>{0, 0, 0, 0}));
    // Once owner 10 has closed, port 0 has no channel for it.
    EXPECT_EQ(cores.ReadChannel(0, 10), -1);
}

// Each control connection reads for itself: every reader of a port gets the port's bytes, and one
// connection's stop, close or removal never ends another's reads or link ports.
TEST_F(VMidiDriverCoreTest, ReadsAndLinkPortsBelongToTheirConnection)
{
    Channel first, second;
    // Two owners read identifier 1 (port 0) on separate channels, and each gets its own copy of
    // every byte.
    ASSERT_TRUE(StartRead(1, first.fd, 10).ok);
    ASSERT_TRUE(StartRead(1, second.fd, 20).ok);
    Write(0, "both");
    EXPECT_EQ(first.All(1), "both");
    EXPECT_EQ(second.All(1), "both");

    // The second connection stops its read, as a closing service stops every read it may have.
    for (DWORD identifier : {1u, 3u})
        ASSERT_TRUE(Call(VMidiIoctl::StopRead, U32s({identifier}), 0, -1, 20).ok);
    Write(0, "one");
    EXPECT_EQ(first.All(1), "one");
    EXPECT_EQ(second.All(1), "");

    // Link ports: only the connection that added one removes it, and it goes when that connection
    // closes.
    Result added = Call(VMidiIoctl::AddLinkPort, LinkRecord(kVMidiLinkDirections, u"A's"), kVMidiLinkRecordSize, -1, 10);
    ASSERT_TRUE(added.ok);
    const DWORD link = VMidiGet32(added.output.data());
    EXPECT_EQ(Call(VMidiIoctl::RemoveLinkPort, U32s({link}), 0, -1, 20).error, VMidiError::AccessDenied);
    Channel linkReader;
    // The link's readable identifier is 2 * link + 1, following the same pairing as the fixed
    // ports.
    ASSERT_TRUE(StartRead(2 * link + 1, linkReader.fd, 10).ok);
    // Closing owner 20 leaves owner 10's link port and its reads in place.
    core.OnOwnerClosed(20);
    Write(link, "x");
    EXPECT_EQ(linkReader.All(2 * link + 1), "x");
    // Bytes written to the link port do not reach the port 0 reader.
    EXPECT_EQ(first.Records(1).size(), 0u);
    Write(0, "still");
    EXPECT_EQ(first.All(1), "still");

    host.events.clear();
    // Closing owner 10 removes its link port, giving one remove event, and ends its read on port
    // 0.
    core.OnOwnerClosed(10);
    EXPECT_EQ(host.events, std::vector<std::string>{"remove " + std::to_string(link)});
    Write(0, "gone");
    EXPECT_EQ(first.All(1), "");
}

// A send may go without a reply; nothing else may, and a refused one is counted.
TEST_F(VMidiDriverCoreTest, OnlyASendGoesWithoutAReply)
{
    // No output capacity and no descriptor are given. HandleRequest returns false in every case
    // here, so whether a request was taken shows in toPrograms and refusedNoReply.
    auto noReply = [&](DWORD code, std::vector<BYTE> input) {
        CVMidiRequest request;
        request.code = code;
        request.noReply = true;
        request.input = input.data();
        request.inputLength = DWORD(input.size());
        std::vector<BYTE> reply;
        return core.HandleRequest(1, request, CUniqueFd(), &reply);
    };
    // Identifier 2 is port 1's even record, and 3 is the byte count. The data is padded to 6
    // bytes, but only the 3 counted bytes reach programs.
    std::vector<BYTE> note = U32s({2, 3});
    note.insert(note.end(), {0x90, 0x40, 0x7F, 0, 0, 0});
    EXPECT_FALSE(noReply(VMidiIoctl::SendData, note));
    EXPECT_EQ(host.toPrograms[1], "\x90\x40\x7F");
    EXPECT_EQ(core.Statistics().refusedNoReply, 0u);
    // The odd identifier and the non-send code are each refused and counted, bringing the total to
    // 2.
    EXPECT_FALSE(noReply(VMidiIoctl::SendData, U32s({3, 1, 0}))); // an odd identifier
    EXPECT_FALSE(noReply(VMidiIoctl::GetPortCount, {}));
    EXPECT_EQ(core.Statistics().refusedNoReply, 2u);
}

TEST_F(VMidiDriverCoreTest, StartReadTakesOnlyAPacketChannelForAnExistingOddIdentifier)
{
    Channel channel;
    const int event = eventfd(0, EFD_CLOEXEC);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    struct Case {
        const char* what;
        std::vector<BYTE> input;
        int fd;
        bool ok;
    };
    // The 5 in each input is accepted whatever descriptor goes with it; the channel is the
    // descriptor passed alongside. Identifier 5 is port 2, beyond the count of 2. Identifier 65 is
    // port 32, a link not added.
    const std::vector<Case> cases = {
        {"16-byte form", U32s({1, 0, 5, 0}), channel.fd, true},
        {"8-byte form", U32s({1, 5}), channel.fd, true},
        {"even identifier", U32s({2, 0, 5, 0}), channel.fd, false},
        {"port beyond the count", U32s({5, 0, 5, 0}), channel.fd, false},
        {"link port not added", U32s({65, 0, 5, 0}), channel.fd, false},
        {"no channel", U32s({1, 0, 5, 0}), -1, false},
        {"an eventfd", U32s({1, 0, 5, 0}), event, false},
        {"a pipe", U32s({1, 0, 5, 0}), pipeFds[1], false},
        {"a stream socket", U32s({1, 0, 5, 0}), stream[1], false},
        {"12-byte input", U32s({1, 0, 5}), channel.fd, false},
    };
    for (const Case& c : cases) {
        Result r = Call(VMidiIoctl::StartRead, c.input, 8, c.fd);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        if (c.ok) {
            // On success the reply echoes the first 8 input bytes.
            EXPECT_EQ(r.output, std::vector<BYTE>(c.input.begin(), c.input.begin() + 8)) << c.what;
        }
    }
    for (int fd : {event, pipeFds[0], pipeFds[1], stream[0], stream[1]})
        close(fd);
    // Even identifier 2 and identifier 7 (port 3, beyond the count) are refused. Identifier 3 is
    // accepted even though nothing reads it.
    EXPECT_FALSE(Call(VMidiIoctl::StopRead, U32s({2}), 0).ok);
    EXPECT_FALSE(Call(VMidiIoctl::StopRead, U32s({7}), 0).ok);
    EXPECT_TRUE(Call(VMidiIoctl::StopRead, U32s({3}), 0).ok); // not reading is fine
}

TEST_F(VMidiDriverCoreTest, ReadsEndWithTheControlConnectionThatStartedThemOrTheirReader)
{
    Channel first, second, third;
    ASSERT_TRUE(StartRead(1, first.fd, 10).ok);
    ASSERT_TRUE(StartRead(3, second.fd, 20).ok);
    // Closing owner 10 ends only its port 0 read; owner 20's read of port 1 goes on.
    core.OnOwnerClosed(10);
    Write(0, "a");
    Write(1, "b");
    EXPECT_EQ(first.All(1), "");
    EXPECT_EQ(second.All(3), "b");
    // A reader that closed its end ends its read at the next write; the byte is counted as lost,
    // and nothing waits for that channel.
    ASSERT_TRUE(StartRead(1, third.fd, 30).ok);
    // The driver's next write to third.fd finds no peer. The read then ends, the byte is counted
    // as dropped, and nothing is left blocked.
    close(third.reader);
    // Marked closed so the destructor does not close it a second time.
    third.reader = -1;
    const uint64_t dropped = core.Statistics().droppedFromPrograms;
    Write(0, "c");
    EXPECT_EQ(core.Statistics().droppedFromPrograms, dropped + 1);
    std::vector<int> blocked;
    core.BlockedChannels(&blocked);
    EXPECT_TRUE(blocked.empty());
}

TEST_F(VMidiDriverCoreTest, SendDataReachesTheProgramsOfAnExistingWritablePort)
{
    // Identifier 2 is port 1's even record, and 3 bytes follow the padding rule of the no-reply
    // test.
    std::vector<BYTE> input = U32s({2, 3});
    input.insert(input.end(), {0x90, 0x40, 0x7F, 0, 0, 0});
    ASSERT_TRUE(Call(VMidiIoctl::SendData, input, 0).ok);
    EXPECT_EQ(host.toPrograms[1], "\x90\x40\x7F");

    // A link with only kVMidiLinkToNetwork refuses sends, while one with kVMidiLinkDirections
    // accepts them.
    const DWORD toNetworkOnly = AddLink(kVMidiLinkToNetwork);
    const DWORD both = AddLink(kVMidiLinkDirections);
    struct Case {
        const char* what;
        std::vector<BYTE> input;
        bool ok;
    };
    // In these cases, a length of 5 with no data, a cut header, and identifier 4 (port 2, beyond
    // the count) are refused. An empty send succeeds.
    const std::vector<Case> cases = {
        {"odd identifier", U32s({3, 1, 0}), false},
        {"length beyond the input", U32s({0, 5, 0}), false},
        {"header cut", U32s({0}), false},
        {"port beyond the count", U32s({4, 1, 0}), false},
        {"link port the network does not write", U32s({2 * toNetworkOnly, 1, 0}), false},
        {"link port in both directions", U32s({2 * both, 1, 0}), true},
        {"nothing to send", U32s({0, 0}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Call(VMidiIoctl::SendData, c.input, 0).ok, c.ok) << c.what;
}

TEST_F(VMidiDriverCoreTest, PortCountChangesAddAndRemovePortsAndKeepTheReadsOfTheRest)
{
    Channel kept, dropped;
    ASSERT_TRUE(StartRead(1, kept.fd).ok);
    // Raising the count to 8 makes identifier 15, port 7's odd record, valid.
    ASSERT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({8}), 0).ok);
    EXPECT_EQ(core.PortCount(), 8u);
    ASSERT_TRUE(StartRead(15, dropped.fd).ok);
    host.events.clear();
    // Shrinking to 1 removes ports 1 to 7, giving seven remove events starting with port 1. Port 0
    // and its read are kept.
    ASSERT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({1}), 0).ok);
    EXPECT_EQ(host.events.size(), 7u);
    EXPECT_EQ(host.events.front(), "remove 1");
    Write(0, "k");
    EXPECT_EQ(kept.All(1), "k");
    // Port 7 is gone, so reading its identifier is refused.
    EXPECT_FALSE(Call(VMidiIoctl::ReadData, U32s({15, 1039}), 1039).ok);

    // Counts 0 and 32 are accepted. 33 is refused with InvalidParameter and the count stays 32.
    EXPECT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({0}), 0).ok);
    EXPECT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({32}), 0).ok);
    EXPECT_EQ(Call(VMidiIoctl::SetPortCount, U32s({33}), 0).error, VMidiError::InvalidParameter);
    EXPECT_EQ(core.PortCount(), 32u);
    // Record 63 is port 31's odd record. Its name ends in 32 because names count from 1.
    Result last = Call(VMidiIoctl::GetPortRecord, U32s({63}), kVMidiPortQuerySize);
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(VMidiGetName(last.output.data() + 12, 62, 62), u"Zelvor Virtual MIDI 32");
}

TEST_F(VMidiDriverCoreTest, LinkPortsAreAddedListedAndRemovedByteExact)
{
    // With 2 ports, links get 32, 33 and 34 in order. A 70-character name is cut, and zero
    // directions are refused.
    EXPECT_EQ(AddLink(kVMidiLinkToNetwork, u"In"), 32u);
    EXPECT_EQ(AddLink(kVMidiLinkFromNetwork | 0xF0, u"Out"), 33u); // only the direction bits are kept
    EXPECT_EQ(AddLink(kVMidiLinkDirections, std::u16string(70, u'n')), 34u);
    EXPECT_FALSE(Call(VMidiIoctl::AddLinkPort, LinkRecord(0, u"x"), kVMidiLinkRecordSize).ok);
    // In-use bits for the listing: port 32 is read and written by programs, port 34 only read.
    host.use[32] = kVMidiUseProgramsWrite | kVMidiUseProgramsRead;
    host.use[34] = kVMidiUseProgramsRead;

    Result list = Call(VMidiIoctl::ListLinkPorts, {}, kVMidiLinkListSize);
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.output.size(), 4 + 3 * kVMidiLinkRecordSize);
    EXPECT_EQ(VMidiGet32(list.output.data()), 3u);
    struct Expected {
        DWORD port, flags;
        std::u16string name;
    };
    // Expected flags are the kept direction bits plus in-use bits. Port 32 shows 0x4 beside 0x1
    // even though programs both read and write it. Port 34 shows 0x8 beside 0x3. The 70-character
    // name comes back as 60.
    const std::vector<Expected> expected = {{32, 0x1 | 0x4, u"In"}, {33, 0x2, u"Out"}, {34, 0x3 | 0x8, std::u16string(60, u'n')}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const BYTE* record = list.output.data() + 4 + i * kVMidiLinkRecordSize;
        EXPECT_EQ(VMidiGet32(record), expected[i].port);
        EXPECT_EQ(VMidiGet32(record + 4), expected[i].flags) << i;
        EXPECT_EQ(VMidiGet16(record + 8), 1);
        EXPECT_EQ(VMidiGet16(record + 10), 2);
        EXPECT_EQ(VMidiGet32(record + 12), 0xA1B2C3D4u);
        EXPECT_EQ(VMidiGet16(record + 16), 7);
        // The fixed values come back unchanged. The name starts at offset 18 and is read as up to
        // 61 characters.
        EXPECT_EQ(VMidiGetName(record + 18, 61, 61), expected[i].name);
    }
    // Room for only two of the three records gives InsufficientBuffer rather than a partial list.
    EXPECT_EQ(Call(VMidiIoctl::ListLinkPorts, {}, 4 + 2 * kVMidiLinkRecordSize).error, VMidiError::InsufficientBuffer);

    // Port 5 is not a link and 40 was never added, so both removals are refused. Removing 33 a
    // second time is also refused.
    EXPECT_FALSE(Call(VMidiIoctl::RemoveLinkPort, U32s({5}), 0).ok);
    EXPECT_FALSE(Call(VMidiIoctl::RemoveLinkPort, U32s({40}), 0).ok);
    EXPECT_TRUE(Call(VMidiIoctl::RemoveLinkPort, U32s({33}), 0).ok);
    EXPECT_FALSE(Call(VMidiIoctl::RemoveLinkPort, U32s({33}), 0).ok);
    EXPECT_EQ(VMidiGet32(Call(VMidiIoctl::ListLinkPorts, {}, kVMidiLinkListSize).output.data()), 2u);
    // The lowest free number, 33, is handed out again.
    EXPECT_EQ(AddLink(kVMidiLinkToNetwork), 33u); // the free number is used again
    // A number asked for (as a reopened handle asks for its own) is given when free.
    std::vector<BYTE> wanted = LinkRecord(kVMidiLinkToNetwork, u"Again");
    VMidiPut32(wanted.data(), 40);
    Result given = Call(VMidiIoctl::AddLinkPort, wanted, kVMidiLinkRecordSize);
    ASSERT_TRUE(given.ok);
    EXPECT_EQ(VMidiGet32(given.output.data()), 40u);
    // 40 and 32 are taken. 31 and 64 are refused too, as the range checked here runs from 32 to
    // kVMidiMaxPorts - 1.
    for (DWORD taken : {40u, 32u, 31u, 64u}) {
        VMidiPut32(wanted.data(), taken);
        EXPECT_FALSE(Call(VMidiIoctl::AddLinkPort, wanted, kVMidiLinkRecordSize).ok) << taken;
    }
    ASSERT_TRUE(Call(VMidiIoctl::RemoveLinkPort, U32s({40}), 0).ok);

    // With 40 free again, each number from 35 to kVMidiMaxPorts - 1 is handed out in order. After
    // that, one more add fails with NoSystemResources.
    for (DWORD n = 35; n < kVMidiMaxPorts; ++n)
        ASSERT_EQ(AddLink(kVMidiLinkToNetwork), n);
    EXPECT_EQ(Call(VMidiIoctl::AddLinkPort, LinkRecord(1, u"x"), kVMidiLinkRecordSize).error,
              VMidiError::NoSystemResources);
    Result full = Call(VMidiIoctl::ListLinkPorts, {}, kVMidiLinkListSize);
    ASSERT_TRUE(full.ok);
    // A full table fills the list buffer exactly.
    EXPECT_EQ(full.output.size(), kVMidiLinkListSize);
}

TEST_F(VMidiDriverCoreTest, PortNamesAreSetOnExistingPortsAndCutTo60Characters)
{
    // The port number comes first, then the UTF-16 name from offset 4. Here the name is 62
    // characters with no terminator.
    std::vector<BYTE> input(kVMidiPortNameSize, 0);
    VMidiPut32(input.data(), 1);
    for (size_t i = 0; i < 62; ++i) // 62 characters and no terminator
        VMidiPut16(input.data() + 4 + 2 * i, u'A' + i % 26);
    ASSERT_TRUE(Call(VMidiIoctl::SetPortName, input, 0).ok);
    EXPECT_EQ(host.events.back(), "rename 1");
    // The stored name is cut to kVMidiMaxNameChars.
    EXPECT_EQ(core.Ports()[1].name.size(), kVMidiMaxNameChars);

    VMidiPut32(input.data(), 2);
    // Port 2 does not exist with 2 ports, so renaming it is refused.
    EXPECT_FALSE(Call(VMidiIoctl::SetPortName, input, 0).ok);
    VMidiPut32(input.data(), 32);
    // Port 32 is refused until a link with that number exists; after AddLink it can be renamed.
    EXPECT_FALSE(Call(VMidiIoctl::SetPortName, input, 0).ok);
    ASSERT_EQ(AddLink(kVMidiLinkToNetwork), 32u);
    EXPECT_TRUE(Call(VMidiIoctl::SetPortName, input, 0).ok);
}

} // namespace
