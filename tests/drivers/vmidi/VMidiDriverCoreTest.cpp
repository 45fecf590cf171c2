// The virtual MIDI driver's core: its control codes, record layouts and per-port reading, without
// sockets.
#include "platform/vmidi/VMidiDriverCore.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace ZPlatform;

namespace {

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
    DWORD PortUse(DWORD port) override { return use.count(port) ? use[port] : 0; }
};

struct Result {
    bool ok;
    DWORD error;
    std::vector<BYTE> output;
};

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
    CVMidiDriverCore core{2, &host};

    Result Call(DWORD code, std::vector<BYTE> input, DWORD outputCapacity, int event = -1, uint64_t owner = 1)
    {
        CVMidiRequest request;
        request.code = code;
        request.input = input.data();
        request.inputLength = DWORD(input.size());
        request.outputCapacity = outputCapacity;
        std::vector<BYTE> reply;
        core.HandleRequest(owner, request, CUniqueFd(event >= 0 ? dup(event) : -1), &reply);
        CVMidiReply parsed;
        EXPECT_TRUE(ParseVMidiReply(reply.data(), reply.size(), &parsed));
        return {parsed.ok, parsed.error, std::vector<BYTE>(parsed.output, parsed.output + parsed.outputLength)};
    }

    Result StartRead(DWORD identifier, int event, uint64_t owner = 1)
    {
        return Call(VMidiIoctl::StartRead, U32s({identifier, 0, DWORD(event), 0}), 8, event, owner);
    }

    std::string Read(DWORD identifier, DWORD capacity = kVMidiReadBufferSize)
    {
        Result r = Call(VMidiIoctl::ReadData, U32s({identifier, kVMidiReadBufferSize}), capacity);
        EXPECT_TRUE(r.ok);
        if (!r.ok || r.output.size() < 12)
            return "<failed>";
        EXPECT_EQ(VMidiGet32(r.output.data()), identifier);
        EXPECT_EQ(VMidiGet32(r.output.data() + 8) + 12, r.output.size());
        return std::string(r.output.begin() + 12, r.output.end());
    }

    void Write(DWORD port, const std::string& bytes)
    {
        core.OnDataFromPrograms(port, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
    }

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

    DWORD AddLink(DWORD directions, const std::u16string& name = u"Link")
    {
        Result r = Call(VMidiIoctl::AddLinkPort, LinkRecord(directions, name), kVMidiLinkRecordSize);
        return r.ok ? VMidiGet32(r.output.data()) : 0;
    }
};

struct EventFd {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~EventFd() { close(fd); }
    uint64_t Take()
    {
        uint64_t v = 0;
        return read(fd, &v, sizeof v) == sizeof v ? v : 0;
    }
};

TEST_F(VMidiDriverCoreTest, PortRecordsAreByteExactWithTheInUseBitOnTheSideProgramsHaveOpen)
{
    host.use[1] = kVMidiUseProgramsWrite;
    Result count = Call(VMidiIoctl::GetPortCount, {}, 4);
    ASSERT_TRUE(count.ok);
    EXPECT_EQ(count.output, U32s({2}));

    struct Case {
        DWORD index, identifier, flags;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 1, 1}, {2, 2, 0}, {3, 3, 1 | 2}}) {
        Result r = Call(VMidiIoctl::GetPortRecord, U32s({c.index}), kVMidiPortQuerySize);
        ASSERT_TRUE(r.ok) << c.index;
        ASSERT_EQ(r.output.size(), kVMidiPortQuerySize);
        EXPECT_EQ(VMidiGet32(r.output.data()), c.index);
        EXPECT_EQ(VMidiGet32(r.output.data() + 4), c.identifier);
        EXPECT_EQ(VMidiGet32(r.output.data() + 8), c.flags) << c.index;
        const std::u16string expected = c.index < 2 ? u"Zelvor Virtual MIDI 1" : u"Zelvor Virtual MIDI 2";
        EXPECT_EQ(VMidiGetName(r.output.data() + 12, 62, 62), expected);
        EXPECT_EQ(r.output.back(), 0);
    }
    host.use[1] = kVMidiUseProgramsRead;
    EXPECT_EQ(VMidiGet32(Call(VMidiIoctl::GetPortRecord, U32s({2}), kVMidiPortQuerySize).output.data() + 8), 2u);

    EXPECT_EQ(Call(VMidiIoctl::GetPortRecord, U32s({4}), kVMidiPortQuerySize).error, VMidiError::InvalidParameter);
    EXPECT_FALSE(Call(VMidiIoctl::GetPortRecord, U32s({0}), kVMidiPortQuerySize - 1).ok);
    EXPECT_FALSE(Call(VMidiIoctl::GetPortRecord, {}, kVMidiPortQuerySize).ok);
    EXPECT_FALSE(Call(VMidiIoctl::GetPortCount, {}, 3).ok);
    EXPECT_EQ(Call(0x2FF0FC, {}, 64).error, VMidiError::InvalidFunction);
}

TEST_F(VMidiDriverCoreTest, DataReachesTheServiceInChunksOfAtMost1024AfterItsEventIsSignalled)
{
    EventFd event;
    ASSERT_TRUE(StartRead(3, event.fd).ok);
    Write(1, std::string(1500, 'a') + "b");
    EXPECT_EQ(event.Take(), 1u);
    EXPECT_EQ(Read(3), std::string(1024, 'a'));
    EXPECT_EQ(Read(3), std::string(476, 'a') + "b");
    EXPECT_EQ(Read(3), "");
    // A smaller output buffer takes a smaller chunk.
    Write(1, "xyz");
    EXPECT_EQ(Read(3, 12 + 2), "xy");
    EXPECT_EQ(Read(3), "z");
    EXPECT_FALSE(Call(VMidiIoctl::ReadData, U32s({3, 1039}), 11).ok);

    // What nobody reads is dropped, and so is what the pending data has no room for.
    Write(0, "lost");
    EXPECT_EQ(core.Statistics().droppedFromPrograms, 4u);
    Write(1, std::string(kVMidiMaxPendingBytes + 10, 'c'));
    EXPECT_EQ(core.Statistics().droppedFromPrograms, 14u);

    // StopRead ends the reading and forgets what was pending.
    ASSERT_TRUE(Call(VMidiIoctl::StopRead, U32s({3}), 0).ok);
    EXPECT_EQ(Read(3), "");
    event.Take();
    Write(1, "later");
    EXPECT_EQ(event.Take(), 0u);
}

TEST_F(VMidiDriverCoreTest, StartReadTakesOnlyAnEventfdForAnExistingOddIdentifier)
{
    EventFd event;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    struct Case {
        const char* what;
        std::vector<BYTE> input;
        int fd;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"16-byte form", U32s({1, 0, 5, 0}), event.fd, true},
        {"8-byte form", U32s({1, 5}), event.fd, true},
        {"even identifier", U32s({2, 0, 5, 0}), event.fd, false},
        {"port beyond the count", U32s({5, 0, 5, 0}), event.fd, false},
        {"link port not added", U32s({65, 0, 5, 0}), event.fd, false},
        {"no event", U32s({1, 0, 5, 0}), -1, false},
        {"a pipe instead of an eventfd", U32s({1, 0, 5, 0}), pipeFds[1], false},
        {"12-byte input", U32s({1, 0, 5}), event.fd, false},
    };
    for (const Case& c : cases) {
        Result r = Call(VMidiIoctl::StartRead, c.input, 8, c.fd);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r.output, std::vector<BYTE>(c.input.begin(), c.input.begin() + 8)) << c.what;
        }
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_FALSE(Call(VMidiIoctl::StopRead, U32s({2}), 0).ok);
    EXPECT_FALSE(Call(VMidiIoctl::StopRead, U32s({7}), 0).ok);
    EXPECT_TRUE(Call(VMidiIoctl::StopRead, U32s({3}), 0).ok); // not reading is fine
}

TEST_F(VMidiDriverCoreTest, ReadsEndWithTheControlConnectionThatStartedThem)
{
    EventFd first, second;
    ASSERT_TRUE(StartRead(1, first.fd, 10).ok);
    ASSERT_TRUE(StartRead(3, second.fd, 20).ok);
    core.OnOwnerClosed(10);
    Write(0, "a");
    Write(1, "b");
    EXPECT_EQ(first.Take(), 0u);
    EXPECT_EQ(second.Take(), 1u);
    EXPECT_EQ(Read(1), "");
    EXPECT_EQ(Read(3), "b");
}

TEST_F(VMidiDriverCoreTest, SendDataReachesTheProgramsOfAnExistingWritablePort)
{
    std::vector<BYTE> input = U32s({2, 3});
    input.insert(input.end(), {0x90, 0x40, 0x7F, 0, 0, 0});
    ASSERT_TRUE(Call(VMidiIoctl::SendData, input, 0).ok);
    EXPECT_EQ(host.toPrograms[1], "\x90\x40\x7F");

    const DWORD toNetworkOnly = AddLink(kVMidiLinkToNetwork);
    const DWORD both = AddLink(kVMidiLinkDirections);
    struct Case {
        const char* what;
        std::vector<BYTE> input;
        bool ok;
    };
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
    EventFd kept, dropped;
    ASSERT_TRUE(StartRead(1, kept.fd).ok);
    ASSERT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({8}), 0).ok);
    EXPECT_EQ(core.PortCount(), 8u);
    ASSERT_TRUE(StartRead(15, dropped.fd).ok);
    host.events.clear();
    ASSERT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({1}), 0).ok);
    EXPECT_EQ(host.events.size(), 7u);
    EXPECT_EQ(host.events.front(), "remove 1");
    Write(0, "k");
    EXPECT_EQ(Read(1), "k");
    EXPECT_FALSE(Call(VMidiIoctl::ReadData, U32s({15, 1039}), 1039).ok);

    EXPECT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({0}), 0).ok);
    EXPECT_TRUE(Call(VMidiIoctl::SetPortCount, U32s({32}), 0).ok);
    EXPECT_EQ(Call(VMidiIoctl::SetPortCount, U32s({33}), 0).error, VMidiError::InvalidParameter);
    EXPECT_EQ(core.PortCount(), 32u);
    Result last = Call(VMidiIoctl::GetPortRecord, U32s({63}), kVMidiPortQuerySize);
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(VMidiGetName(last.output.data() + 12, 62, 62), u"Zelvor Virtual MIDI 32");
}

TEST_F(VMidiDriverCoreTest, LinkPortsAreAddedListedAndRemovedByteExact)
{
    EXPECT_EQ(AddLink(kVMidiLinkToNetwork, u"In"), 32u);
    EXPECT_EQ(AddLink(kVMidiLinkFromNetwork | 0xF0, u"Out"), 33u); // only the direction bits are kept
    EXPECT_EQ(AddLink(kVMidiLinkDirections, std::u16string(70, u'n')), 34u);
    EXPECT_FALSE(Call(VMidiIoctl::AddLinkPort, LinkRecord(0, u"x"), kVMidiLinkRecordSize).ok);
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
    const std::vector<Expected> expected = {{32, 0x1 | 0x4, u"In"}, {33, 0x2, u"Out"}, {34, 0x3 | 0x8, std::u16string(60, u'n')}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const BYTE* record = list.output.data() + 4 + i * kVMidiLinkRecordSize;
        EXPECT_EQ(VMidiGet32(record), expected[i].port);
        EXPECT_EQ(VMidiGet32(record + 4), expected[i].flags) << i;
        EXPECT_EQ(VMidiGet16(record + 8), 1);
        EXPECT_EQ(VMidiGet16(record + 10), 2);
        EXPECT_EQ(VMidiGet32(record + 12), 0xA1B2C3D4u);
        EXPECT_EQ(VMidiGet16(record + 16), 7);
        EXPECT_EQ(VMidiGetName(record + 18, 61, 61), expected[i].name);
    }
    EXPECT_EQ(Call(VMidiIoctl::ListLinkPorts, {}, 4 + 2 * kVMidiLinkRecordSize).error, VMidiError::InsufficientBuffer);

    EXPECT_FALSE(Call(VMidiIoctl::RemoveLinkPort, U32s({5}), 0).ok);
    EXPECT_FALSE(Call(VMidiIoctl::RemoveLinkPort, U32s({40}), 0).ok);
    EXPECT_TRUE(Call(VMidiIoctl::RemoveLinkPort, U32s({33}), 0).ok);
    EXPECT_FALSE(Call(VMidiIoctl::RemoveLinkPort, U32s({33}), 0).ok);
    EXPECT_EQ(VMidiGet32(Call(VMidiIoctl::ListLinkPorts, {}, kVMidiLinkListSize).output.data()), 2u);
    EXPECT_EQ(AddLink(kVMidiLinkToNetwork), 33u); // the free number is used again

    for (DWORD n = 35; n < kVMidiMaxPorts; ++n)
        ASSERT_EQ(AddLink(kVMidiLinkToNetwork), n);
    EXPECT_EQ(Call(VMidiIoctl::AddLinkPort, LinkRecord(1, u"x"), kVMidiLinkRecordSize).error,
              VMidiError::NoSystemResources);
    Result full = Call(VMidiIoctl::ListLinkPorts, {}, kVMidiLinkListSize);
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.output.size(), kVMidiLinkListSize);
}

TEST_F(VMidiDriverCoreTest, PortNamesAreSetOnExistingPortsAndCutTo60Characters)
{
    std::vector<BYTE> input(kVMidiPortNameSize, 0);
    VMidiPut32(input.data(), 1);
    for (size_t i = 0; i < 62; ++i) // 62 characters and no terminator
        VMidiPut16(input.data() + 4 + 2 * i, u'A' + i % 26);
    ASSERT_TRUE(Call(VMidiIoctl::SetPortName, input, 0).ok);
    EXPECT_EQ(host.events.back(), "rename 1");
    EXPECT_EQ(core.Ports()[1].name.size(), kVMidiMaxNameChars);

    VMidiPut32(input.data(), 2);
    EXPECT_FALSE(Call(VMidiIoctl::SetPortName, input, 0).ok);
    VMidiPut32(input.data(), 32);
    EXPECT_FALSE(Call(VMidiIoctl::SetPortName, input, 0).ok);
    ASSERT_EQ(AddLink(kVMidiLinkToNetwork), 32u);
    EXPECT_TRUE(Call(VMidiIoctl::SetPortName, input, 0).ok);
}

} // namespace
