// The configuration check of the USB plug-in, byte for byte: which configurations qualify, with
// which kind, pipes and packet size, and that malformed ones are refused without reading past
// their end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/usb/UsbLinkSimulator.h"
#include "plugins/usb/UsbLinkConfiguration.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ZPlatform::BuildUsbLinkConfiguration;
using ZPlatform::EUsbLinkSimFault;
using ZPlatform::SUsbLinkSimConfiguration;
using ZRoUSB::CheckUsbLinkConfiguration;
using ZRoUSB::SUsbLinkPipes;

// Sets the header's total length to the bytes' size.
Bytes WithTotal(Bytes b)
{
    b[2] = uint8_t(b.size() & 0xFF);
    b[3] = uint8_t(b.size() >> 8);
    return b;
}

SUsbLinkSimConfiguration Config(uint8_t kind, uint16_t in = 64, uint16_t out = 64, uint8_t before = 0)
{
    SUsbLinkSimConfiguration c;
    c.kind = kind;
    c.inPacketSize = in;
    c.outPacketSize = out;
    c.otherEndpointsBefore = before;
    return c;
}

TEST(UsbLinkConfiguration, QualifyingConfigurationsGiveKindPipesAndPacketSize)
{
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t kind;
        uint8_t readPipe;
        uint8_t writePipe;
        uint16_t packetSize;
    };
    // OUT endpoint before IN, a descriptor of an unknown type in between, and a packet size with
    // the high-bandwidth bits set (never meaningful for bulk).
    const Bytes outFirst = WithTotal({9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                      9, 4, 3, 0, 2, 0xFF, 0x5A, 0x56, 0,
                                      5, 0x5A, 3, 0x10, 1,
                                      4, 0x21, 0, 0,
                                      7, 5, 0x04, 2, 0x00, 0x1A, 0,
                                      7, 5, 0x85, 2, 0x00, 0x1A, 0});
    const Case cases[] = {
        {"engine device, full speed", BuildUsbLinkConfiguration(Config(2)), 2, 0, 1, 64},
        {"application link, high speed", BuildUsbLinkConfiguration(Config(1, 512, 512)), 1, 0, 1, 512},
        {"boot loader", BuildUsbLinkConfiguration(Config(4)), 4, 0, 1, 64},
        // Kind 3 is the service's to refuse, not the plug-in's.
        {"kind 3", BuildUsbLinkConfiguration(Config(3)), 3, 0, 1, 64},
        // Pipe numbers count every endpoint of the configuration.
        {"after another interface's endpoints", BuildUsbLinkConfiguration(Config(2, 64, 64, 3)), 2, 3, 4, 64},
        {"out first, odd descriptor, masked size", outFirst, 1, 1, 0, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SUsbLinkPipes pipes;
        ASSERT_TRUE(CheckUsbLinkConfiguration(c.bytes.data(), c.bytes.size(), pipes));
        EXPECT_EQ(pipes.kind, c.kind);
        EXPECT_EQ(pipes.readPipe, c.readPipe);
        EXPECT_EQ(pipes.writePipe, c.writePipe);
        EXPECT_EQ(pipes.maxPacketSize, c.packetSize);
    }
}

TEST(UsbLinkConfiguration, FaultyConfigurationsNeverQualify)
{
    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    for (EUsbLinkSimFault fault : ZPlatform::AllUsbLinkSimFaults())
        cases.push_back({ZPlatform::UsbLinkSimFaultName(fault), BuildUsbLinkConfiguration(Config(2), fault)});
    const Bytes good = BuildUsbLinkConfiguration(Config(2));
    for (uint8_t kind : {0, 5, 0xFF}) // not a kind: the class-specific descriptor does not count
        cases.push_back({"kind " + std::to_string(kind), BuildUsbLinkConfiguration(Config(kind))});
    {
        Bytes b = good; // class-specific descriptor names another interface
        b[9 + 9 + 2] = 7;
        cases.push_back({"class descriptor of another interface", b});
    }
    {
        Bytes b = good; // class-specific descriptor with another sub-type
        b[9 + 9 + 3] = 0x11;
        cases.push_back({"class descriptor sub-type", b});
    }
    {
        Bytes b = good; // both endpoints IN
        b[9 + 9 + 5 + 7 + 2] = 0x82;
        cases.push_back({"two IN endpoints", b});
    }
    {
        Bytes b = good; // zero packet size on both
        for (size_t at : {size_t(9 + 9 + 5 + 4), size_t(9 + 9 + 5 + 7 + 4)})
            b[at] = b[at + 1] = 0;
        cases.push_back({"zero packet size", b});
    }
    {
        Bytes b = good; // the protocol interface comes, then another interface takes over
        Bytes other = {9, 4, 1, 0, 2, 0x08, 0x06, 0x50, 0};
        b.insert(b.begin() + 9 + 9 + 5, other.begin(), other.end());
        cases.push_back({"endpoints after another interface", WithTotal(b)});
    }
    {
        Bytes b = good; // a zero-length descriptor ends the walk before the endpoints
        b.insert(b.begin() + 9 + 9 + 5, {0, 0});
        cases.push_back({"zero-length descriptor", WithTotal(b)});
    }
    {
        Bytes b = good; // the last descriptor claims more bytes than there are
        b[b.size() - 7] = 9;
        cases.push_back({"last descriptor overruns", b});
    }
    cases.push_back({"header only", WithTotal(Bytes(good.begin(), good.begin() + 9))});
    cases.push_back({"cut short", Bytes(good.begin(), good.end() - 1)});
    cases.push_back({"shorter than a header", Bytes(good.begin(), good.begin() + 4)});
    {
        Bytes b = good; // not a configuration descriptor
        b[1] = 1;
        cases.push_back({"device descriptor", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the right size, so any overread shows under the address sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() ? c.bytes.size() : 1]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        SUsbLinkPipes pipes;
        pipes.kind = 99;
        EXPECT_FALSE(CheckUsbLinkConfiguration(exact.get(), c.bytes.size(), pipes));
        EXPECT_EQ(pipes.kind, 0u);
        EXPECT_EQ(pipes.maxPacketSize, 0u);
    }
    SUsbLinkPipes pipes;
    EXPECT_FALSE(CheckUsbLinkConfiguration(nullptr, 0, pipes));
}

} // namespace
