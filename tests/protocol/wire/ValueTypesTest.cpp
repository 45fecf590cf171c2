/*
 * Tests the wire forms, ordering, text forms and null values of the protocol value types: device
 * IDs, endpoints, transport addresses, device descriptors and several application values. Each
 * write goes through WireOf, which checks the exact byte count and that nothing past the form
 * changed. Reads are then checked twice: once through the unchecked pointer Read and once through
 * the bounds-checked CWireReader. Truncation tests require a failed read to leave the cursor where
 * it was, or the reader failed, and the target cleared. Placement-new tests fill the storage with
 * 0xFF first, so any field the default constructor skips would show as nonzero.
 */
#include "protocol/wire/ValueTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

using ZVG::CDeviceDescriptor;
using ZVG::CTransportAddress;
using ZVNS::DeviceID;
using ZVNS::Endpoint;

namespace {

using ByteVec = std::vector<uint8_t>;

// Writes v into a buffer and returns just its form; the EXPECTs inside report against the calling
// test.
template <typename T>
ByteVec WireOf(const T& v, size_t size)
{
    ByteVec out(size + 4, 0xEE); // guard bytes show an overrun
    uint8_t* p = out.data();
    v.Write(p);
    // Write advances p, so the distance moved is the number of bytes written and must equal the
    // declared size.
    EXPECT_EQ(size_t(p - out.data()), size);
    for (size_t i = size; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "wrote past the form at " << i;
    // The guard bytes are dropped so callers compare the form alone.
    out.resize(size);
    return out;
}

const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

} // namespace

TEST(ValueTypesTest, DeviceIDWireForm)
{
    const DeviceID id(0x1234, 0x5678, 0x9ABCDEF0, 0x0102);
    const ByteVec wire = WireOf(id, DeviceID::kWireSize);
    // Every field is little-endian: major 0x1234 becomes 34 12 and serial 0x9ABCDEF0 becomes F0 DE
    // BC 9A, giving 2+2+4+2 = 10 bytes.
    EXPECT_EQ(wire, (ByteVec{0x34, 0x12, 0x78, 0x56, 0xF0, 0xDE, 0xBC, 0x9A, 0x02, 0x01}));

    DeviceID back;
    const uint8_t* p = wire.data();
    back.Read(p);
    // The unchecked Read moves the pointer past all 10 bytes.
    EXPECT_EQ(p, wire.data() + 10);
    EXPECT_EQ(back, id);

    ZVG::CWireReader reader(wire.data(), wire.size());
    DeviceID checked;
    ASSERT_TRUE(checked.Read(reader));
    EXPECT_EQ(checked, id);
    // left() of zero shows that the checked read consumed exactly the form.
    EXPECT_EQ(reader.left(), 0u);
}

TEST(ValueTypesTest, DeviceIDOrder)
{
    struct Case {
        DeviceID a, b;
        int expected;
    };
    // Each case gives Compare(a, b); the loop also checks the swapped call and that == and < agree
    // with Compare.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{1, 2, 0xFFFFFFFF, 0}, {1, 2, 1, 0}, 1}, // serial compares unsigned
        {{0xFFFF, 0, 0, 0}, {1, 0, 0, 0}, 1},     // so does major
        {{2, 0, 0, 0}, {1, 0xFFFF, 0xFFFFFFFF, 0xFFFF}, 1}, // major decides first
        {{1, 1, 0xFFFFFFFF, 0xFFFF}, {1, 2, 0, 0}, -1},     // then minor
        {{1, 2, 3, 0xFFFF}, {1, 2, 4, 0}, -1},              // then serial
        {{1, 2, 3, 0}, {1, 2, 3, 0x8000}, -1},              // subIndex last, unsigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceID::Compare(c.a, c.b), c.expected) << c.a.ToString() << " vs " << c.b.ToString();
        // Swapping the arguments must negate the result exactly, so Compare returns -1, 0 or 1 and
        // not just any sign.
        EXPECT_EQ(DeviceID::Compare(c.b, c.a), -c.expected) << c.b.ToString() << " vs " << c.a.ToString();
        EXPECT_EQ(c.a == c.b, c.expected == 0);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
    }
}

TEST(ValueTypesTest, DeviceIDTextAndNull)
{
    // Each field is printed as lower-case hex, zero-padded to its width: 4 digits for the 16-bit
    // fields and 8 for the serial.
    EXPECT_EQ(DeviceID(1, 0xAB, 0xBEEF, 2).ToString(), "[0x0001,0x00ab,0x0000beef,0x0002]");
    EXPECT_EQ(DeviceID(0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF).ToString(), "[0xffff,0xffff,0xffffffff,0xffff]");
    EXPECT_TRUE(DeviceID().IsNull());
    EXPECT_TRUE(ZVG::kNullDeviceID.IsNull());
    // IsNull needs every field to be zero; a nonzero subIndex or serial alone makes the ID
    // non-null.
    EXPECT_FALSE(DeviceID(0, 0, 0, 1).IsNull());
    EXPECT_FALSE(DeviceID(0, 0, 1, 0).IsNull());
}

TEST(ValueTypesTest, EndpointWireFormLeavesOutDisabled)
{
    Endpoint e(DeviceID(0x0102, 0x0304, 0x05060708, 0x090A), 0x0B0C);
    e.disabled = 1;
    const ByteVec wire = WireOf(e, Endpoint::kWireSize);
    // 12 bytes: the 10-byte device form, then port 0x0B0C as 0C 0B; disabled is not written.
    EXPECT_EQ(wire, (ByteVec{0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0x0C, 0x0B}));

    Endpoint back;
    const uint8_t* p = wire.data();
    back.Read(p);
    EXPECT_EQ(p, wire.data() + 12);
    EXPECT_EQ(back, e);
    // Read leaves disabled at 0, yet back == e held above, because equality ignores disabled.
    EXPECT_EQ(back.disabled, 0);
}

TEST(ValueTypesTest, EndpointEqualityIgnoresDisabledButCopiesIt)
{
    Endpoint a(DeviceID(1, 2, 3, 0), 4);
    Endpoint b = a;
    b.disabled = 1;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_EQ(Endpoint::Compare(a, b), 0);

    Endpoint c(b);
    EXPECT_EQ(c.disabled, 1);
    Endpoint d;
    d = b;
    EXPECT_EQ(d.disabled, 1);

    // A different port, or a different device subIndex, breaks equality.
    EXPECT_TRUE(a != Endpoint(DeviceID(1, 2, 3, 0), 5));
    EXPECT_TRUE(a != Endpoint(DeviceID(1, 2, 3, 1), 4));
    // Ordered by device first, then port.
    std::set<Endpoint> ordered = {Endpoint(DeviceID(2, 0, 0, 0), 0), Endpoint(DeviceID(1, 0, 0, 0), 9),
                                  Endpoint(DeviceID(1, 0, 0, 0), 1)};
    std::vector<uint16_t> ports;
    for (const auto& e : ordered)
        ports.push_back(e.port);
    // Set order is by device first: the two DeviceID(1,0,0,0) endpoints come by port (1, 9), then
    // DeviceID(2,0,0,0) with port 0.
    EXPECT_EQ(ports, (std::vector<uint16_t>{1, 9, 0}));
}

TEST(ValueTypesTest, DefaultEndpointIsNullAndEnabledWhateverTheStorageHeld)
{
    alignas(Endpoint) unsigned char storage[sizeof(Endpoint)];
    // Filling with 0xFF means any field the default constructor leaves unset would read as
    // nonzero.
    std::memset(storage, 0xFF, sizeof storage);
    auto* e = new (storage) Endpoint;
    EXPECT_TRUE(e->device.IsNull());
    EXPECT_EQ(e->port, 0);
    EXPECT_EQ(e->disabled, 0);
    // Placement new into a byte array needs this explicit destructor call.
    e->~Endpoint();
}

TEST(ValueTypesTest, EndpointText)
{
    Endpoint e(DeviceID(1, 2, 3, 0), 5);
    // Endpoint text is the device text, '|', then the port as 4 hex digits.
    EXPECT_EQ(e.ToString(), "[0x0001,0x0002,0x00000003,0x0000|0x0005]");
    e.disabled = 2;
    // Any nonzero disabled value, here 2, appends "(Disabled)".
    EXPECT_EQ(e.ToString(), "[0x0001,0x0002,0x00000003,0x0000|0x0005](Disabled)");
}

TEST(ValueTypesTest, TransportAddressNoneAndEthernet)
{
    CTransportAddress none;
    EXPECT_EQ(none.type, CTransportAddress::kTypeNone);
    EXPECT_EQ(none.ToString(), "Unknown[127]");
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    // GetMAC on a non-Ethernet address returns false but still fills the buffer, with zeros here.
    EXPECT_FALSE(none.GetMAC(mac));
    EXPECT_EQ(std::memcmp(mac, "\0\0\0\0\0\0", 6), 0); // still copied

    CTransportAddress eth;
    eth.SetMAC(kMac, 0x0A);
    // Ethernet text is the MAC in upper-case colon-separated hex, then "F:" and the qualifier as
    // two lower-case hex digits.
    EXPECT_EQ(eth.ToString(), "MAC[00:1A:2B:3C:4D:5E]F:0a");
    ASSERT_TRUE(eth.GetMAC(mac));
    EXPECT_EQ(std::memcmp(mac, kMac, 6), 0);

    CTransportAddress other;
    other.type = 3;
    EXPECT_EQ(other.ToString(), "Unknown[3]");
    // Type 3 yields no MAC; GetMAC succeeds only for the type SetMAC sets.
    EXPECT_FALSE(other.GetMAC(mac));

    eth.Clear();
    // After Clear the address compares equal to the shared null address.
    EXPECT_EQ(CTransportAddress::Compare(eth, ZVG::kNullTransportAddress), 0);
    EXPECT_EQ(ZVG::kNullTransportAddress2.type, CTransportAddress::kTypeNone);
}

TEST(ValueTypesTest, TransportAddressOrder)
{
    auto make = [](int32_t type, uint8_t qualifier, std::vector<uint8_t> mac) {
        CTransportAddress a;
        a.type = type;
        a.qualifier = qualifier;
        std::memcpy(a.mac, mac.data(), 6);
        return a;
    };
    struct Case {
        CTransportAddress a, b;
        int compare;
        int compareMAC;
    };
    // Compare orders by type (signed), then qualifier (unsigned), then MAC. CompareMAC looks only
    // at the MAC, first byte most significant. In case two, type -1 < 7 gives -1, while MAC 09.. >
    // 00.. gives 1.
    const std::vector<Case> cases = {
        {make(7, 1, {1, 2, 3, 4, 5, 6}), make(7, 1, {1, 2, 3, 4, 5, 6}), 0, 0},
        {make(-1, 9, {9, 9, 9, 9, 9, 9}), make(7, 0, {0, 0, 0, 0, 0, 0}), -1, 1}, // type is signed
        {make(7, 0x80, {0, 0, 0, 0, 0, 0}), make(7, 0x01, {9, 0, 0, 0, 0, 0}), 1, -1}, // qualifier unsigned
        {make(7, 1, {0xFF, 0, 0, 0, 0, 0}), make(7, 1, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1, 1},
        {make(7, 1, {1, 2, 3, 4, 5, 6}), make(7, 1, {1, 2, 3, 4, 5, 7}), -1, -1}, // last byte least significant
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(CTransportAddress::Compare(c.a, c.b), c.compare) << "case " << i;
        EXPECT_EQ(CTransportAddress::Compare(c.b, c.a), -c.compare) << "case " << i;
        EXPECT_EQ(CTransportAddress::CompareMAC(c.a, c.b), c.compareMAC) << "case " << i;
    }
}

TEST(ValueTypesTest, TransportAddressWireForm)
{
    CTransportAddress eth;
    eth.SetMAC(kMac, 0x0A);
    const ByteVec wire = WireOf(eth, CTransportAddress::kWireSize);
    // 8 bytes: type as the single byte 7 that SetMAC stores, qualifier 0x0A, then the six MAC
    // bytes in order.
    EXPECT_EQ(wire, (ByteVec{7, 0x0A, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

    CTransportAddress back;
    const uint8_t* p = wire.data();
    ASSERT_TRUE(back.Read(p, wire.data() + wire.size()));
    EXPECT_EQ(p, wire.data() + 8);
    EXPECT_EQ(back, eth);

    // Seven bytes left: none, and the cursor stays.
    p = wire.data();
    // With the end pointer only seven bytes in, the read fails before consuming anything.
    EXPECT_FALSE(back.Read(p, wire.data() + 7));
    EXPECT_EQ(p, wire.data());
    // The failed read also resets back to the none type with an all-zero MAC.
    EXPECT_EQ(back.type, CTransportAddress::kTypeNone);
    EXPECT_EQ(CTransportAddress::CompareMAC(back, ZVG::kNullTransportAddress), 0);

    ZVG::CWireReader reader(wire.data(), 7);
    // back is given a MAC first, so that the failed checked read below has to clear it to the null
    // address.
    back.SetMAC(kMac, 1);
    EXPECT_FALSE(back.Read(reader));
    EXPECT_FALSE(reader.ok());
    EXPECT_EQ(back, ZVG::kNullTransportAddress);
}

namespace {

// Every numeric field gets a distinct repeated-digit pattern, so a field written at the wrong
// offset shows up as wrong bytes.
CDeviceDescriptor SampleDescriptor()
{
    CDeviceDescriptor d;
    CDeviceDescriptor::Numbers n;
    n.flagsIncludeA = 0x11111111;
    n.flagsExcludeA = 0x22222222;
    n.flagsIncludeB = 0x33333333;
    n.flagsExcludeB = 0x44444444;
    n.flagsIncludeC = 0x55555555;
    n.flagsExcludeC = 0x66666666;
    n.groupMask = 0x77777777;
    n.majorFilter = 0x8888;
    n.minorFilter = 0x9999;
    n.serialMin = 0xAAAAAAAA;
    n.serialMax = 0xBBBBBBBB;
    n.subIndexMin = 0xCCCC;
    n.subIndexMax = 0xDDDD;
    CTransportAddress a;
    a.SetMAC(kMac, 3);
    // Set takes scope first and cursor second, as the layout test shows: bytes 0..9 hold 5,6,7,8;
    // 0x4B is the options byte.
    d.Set(DeviceID(1, 2, 3, 4), DeviceID(5, 6, 7, 8), n, 0x4B, a);
    return d;
}

// Descriptors are compared by their serialised bytes rather than through an equality operator.
void ExpectSameDescriptor(const CDeviceDescriptor& a, const CDeviceDescriptor& b)
{
    // The wire form holds every field.
    EXPECT_EQ(WireOf(a, CDeviceDescriptor::kWireSize), WireOf(b, CDeviceDescriptor::kWireSize));
}

// Checks every field except address; ORing the fields means any single nonzero field fails the
// check.
void ExpectCleared(const CDeviceDescriptor& d)
{
    EXPECT_TRUE(d.cursor.IsNull());
    EXPECT_TRUE(d.scope.IsNull());
    EXPECT_EQ(d.flagsIncludeA | d.flagsExcludeA | d.flagsIncludeB | d.flagsExcludeB | d.flagsIncludeC |
                  d.flagsExcludeC | d.groupMask | d.serialMin | d.serialMax,
              0u);
    EXPECT_EQ(d.majorFilter | d.minorFilter | d.subIndexMin | d.subIndexMax | d.options, 0);
}

} // namespace

TEST(ValueTypesTest, DescriptorWireLayout)
{
    const CDeviceDescriptor d = SampleDescriptor();
    const ByteVec wire = WireOf(d, CDeviceDescriptor::kWireSize);
    // 73 = cursor 10 + scope 10 + six flag words and groupMask 28 + major/minor 4 + serial min/max
    // 8 + subIndex min/max 4 + address 8 + options 1.
    ASSERT_EQ(wire.size(), 73u);
    EXPECT_EQ(ByteVec(wire.begin(), wire.begin() + 10), (ByteVec{5, 0, 6, 0, 7, 0, 0, 0, 8, 0})); // cursor
    EXPECT_EQ(ByteVec(wire.begin() + 10, wire.begin() + 20), (ByteVec{1, 0, 2, 0, 3, 0, 0, 0, 4, 0})); // scope
    EXPECT_EQ(ZVG::LoadU32(&wire[20]), 0x11111111u);
    // The six flag words fill bytes 20..43, so flagsExcludeC, the last of them, sits at 40.
    EXPECT_EQ(ZVG::LoadU32(&wire[40]), 0x66666666u);
    EXPECT_EQ(ZVG::LoadU32(&wire[44]), 0x77777777u);
    EXPECT_EQ(ZVG::LoadU16(&wire[48]), 0x8888);
    EXPECT_EQ(ZVG::LoadU16(&wire[50]), 0x9999);
    EXPECT_EQ(ZVG::LoadU32(&wire[52]), 0xAAAAAAAAu);
    EXPECT_EQ(ZVG::LoadU32(&wire[56]), 0xBBBBBBBBu);
    EXPECT_EQ(ZVG::LoadU16(&wire[60]), 0xCCCC);
    EXPECT_EQ(ZVG::LoadU16(&wire[62]), 0xDDDD);
    // The address takes bytes 64..71, in the same form as a standalone transport address.
    EXPECT_EQ(ByteVec(wire.begin() + 64, wire.begin() + 72), (ByteVec{7, 3, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(wire[72], 0x4B);

    CDeviceDescriptor back;
    const uint8_t* p = wire.data();
    ASSERT_TRUE(back.Read(p, wire.data() + wire.size()));
    EXPECT_EQ(p, wire.data() + 73);
    ExpectSameDescriptor(back, d);

    ZVG::CWireReader reader(wire.data(), wire.size());
    CDeviceDescriptor checked;
    ASSERT_TRUE(checked.Read(reader));
    EXPECT_EQ(reader.left(), 0u);
    ExpectSameDescriptor(checked, d);
}

TEST(ValueTypesTest, DescriptorReadShortOfTheOptionByteFailsAndClears)
{
    const ByteVec wire = WireOf(SampleDescriptor(), CDeviceDescriptor::kWireSize);
    // 72 lacks only the options byte, 65 ends inside the address, 64 ends just before it, and 0 is
    // empty.
    for (size_t have : {size_t(72), size_t(65), size_t(64), size_t(0)}) {
        CDeviceDescriptor d = SampleDescriptor();
        const uint8_t* p = wire.data();
        EXPECT_FALSE(d.Read(p, wire.data() + have)) << have << " bytes";
        // On failure the pointer is rewound to the start, and every field, the address included,
        // is cleared.
        EXPECT_EQ(p, wire.data());
        ExpectCleared(d);
        EXPECT_EQ(d.address.type, CTransportAddress::kTypeNone);

        // The same checks through the checked reader, which must end up failed.
        CDeviceDescriptor r = SampleDescriptor();
        ZVG::CWireReader reader(wire.data(), have);
        EXPECT_FALSE(r.Read(reader));
        EXPECT_FALSE(reader.ok());
        ExpectCleared(r);
    }
}

TEST(ValueTypesTest, DescriptorDefaultIsZeroWhateverTheStorageHeld)
{
    // The same 0xFF fill as the Endpoint test, here showing that every descriptor field is zeroed.
    alignas(CDeviceDescriptor) unsigned char storage[sizeof(CDeviceDescriptor)];
    std::memset(storage, 0xFF, sizeof storage);
    auto* d = new (storage) CDeviceDescriptor;
    ExpectCleared(*d);
    EXPECT_EQ(d->address.type, CTransportAddress::kTypeNone);
    d->~CDeviceDescriptor();
}

TEST(ValueTypesTest, DescriptorSetFilterAndCopy)
{
    struct Case {
        bool b[5];
        uint8_t options;
    };
    // SetFilter's five flags map to option bits 0x04, 0x02, 0x01, 0x08 and 0x40; all five together
    // OR to 0x4F.
    const std::vector<Case> cases = {
        {{true, false, false, false, false}, 0x04}, {{false, true, false, false, false}, 0x02},
        {{false, false, true, false, false}, 0x01}, {{false, false, false, true, false}, 0x08},
        {{false, false, false, false, true}, 0x40}, {{true, true, true, true, true}, 0x4F},
        {{false, false, false, false, false}, 0x00},
    };
    for (const auto& c : cases) {
        CDeviceDescriptor d = SampleDescriptor();
        // SetFilter clears cursor and address, sets scope, and stores the numbers in field order,
        // from flagsIncludeA = 1 through subIndexMax = 13.
        d.SetFilter(DeviceID(9, 8, 7, 6), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, c.b[0], c.b[1], c.b[2], c.b[3],
                    c.b[4]);
        EXPECT_EQ(d.options, c.options);
        EXPECT_TRUE(d.cursor.IsNull());
        EXPECT_EQ(d.scope, DeviceID(9, 8, 7, 6));
        EXPECT_EQ(d.address.type, CTransportAddress::kTypeNone);
        EXPECT_EQ(d.flagsIncludeA, 1u);
        EXPECT_EQ(d.groupMask, 7u);
        EXPECT_EQ(d.majorFilter, 8);
        EXPECT_EQ(d.serialMax, 11u);
        EXPECT_EQ(d.subIndexMax, 13);
    }

    const CDeviceDescriptor d = SampleDescriptor();
    // The copy constructor and assignment must both reproduce every byte of the wire form.
    CDeviceDescriptor copy(d);
    ExpectSameDescriptor(copy, d);
    CDeviceDescriptor assigned;
    assigned = d;
    ExpectSameDescriptor(assigned, d);
}

TEST(ValueTypesTest, ApplicationValueWireForms)
{
    ZVNS::ParameterID param;
    param.kind = 0x00010002; // only the low half travels
    param.inputIndex = 0x0A0B;
    param.number = 0x0C0D;
    param.item = 0x0E0F;
    const ByteVec pw = WireOf(param, ZVNS::ParameterID::kWireSize);
    // Wire order is inputIndex, the low 16 bits of kind, number, then item, so kind 0x00010002
    // travels as 02 00.
    EXPECT_EQ(pw, (ByteVec{0x0B, 0x0A, 0x02, 0x00, 0x0D, 0x0C, 0x0F, 0x0E}));
    ZVNS::ParameterID pb;
    pb.kind = 0xFFFFFFFF;
    const uint8_t* p = pw.data();
    pb.Read(p);
    // Read sets kind to the 16-bit value 2, so the 0xFFFFFFFF preset does not survive in the upper
    // bits.
    EXPECT_EQ(pb.kind, 2u);
    EXPECT_EQ(pb.inputIndex, 0x0A0B);
    EXPECT_EQ(pb.number, 0x0C0D);
    EXPECT_EQ(pb.item, 0x0E0F);

    ZVNS::ControllerID ctl;
    ctl.words[0] = 0x0102;
    ctl.words[1] = 0x0304;
    ctl.words[2] = 0x0506;
    EXPECT_EQ(WireOf(ctl, 6), (ByteVec{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
    ByteVec exchanged(6);
    uint8_t* w = exchanged.data();
    ctl.WriteExchanged(w);
    // The exchanged form swaps the first two words (04 03 02 01) and keeps the third in place;
    // ReadExchanged below undoes the swap.
    EXPECT_EQ(exchanged, (ByteVec{0x04, 0x03, 0x02, 0x01, 0x06, 0x05}));
    ZVNS::ControllerID cb;
    p = exchanged.data();
    cb.ReadExchanged(p);
    EXPECT_EQ(cb, ctl);

    ZVNS::SectionID sec;
    // SetType takes the low 32 bits first and the high 32 bits second.
    sec.SetType(0x11223344, 0x55667788);
    sec.index = 0x99AA;
    EXPECT_EQ(sec.type, 0x5566778811223344ull);
    const ByteVec sw = WireOf(sec, ZVNS::SectionID::kWireSize);
    // The type goes out as 8 little-endian bytes, then index as 2.
    EXPECT_EQ(sw, (ByteVec{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xAA, 0x99}));
    ZVNS::SectionID sb;
    p = sw.data();
    sb.Read(p);
    EXPECT_EQ(sb, sec);

    ZVNS::Value val;
    val.word0 = 0x0102;
    val.word1 = 0x0304;
    val.dword0 = 0x05060708;
    val.dword1 = 0x090A0B0C;
    const ByteVec vw = WireOf(val, ZVNS::Value::kWireSize);
    // Value is two 16-bit words, then two 32-bit words: 12 bytes.
    EXPECT_EQ(vw, (ByteVec{0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09}));
    ZVNS::Value vb;
    p = vw.data();
    vb.Read(p);
    EXPECT_EQ(vb, val);
}

TEST(ValueTypesTest, CheckedReadsOfTruncatedInputFail)
{
    // Each checked read, given one byte less than its form: fails, fails the reader and reads
    // nothing past the end (the buffer is exactly that long, so ASan would see an overread).
    struct Case {
        const char* name;
        size_t size;
        std::function<bool(ZVG::CWireReader&)> read;
    };
    // The DeviceID and Endpoint lambdas also return true when a failed read leaves a non-null
    // value, so the short case checks that the target is cleared as well.
    const std::vector<Case> cases = {
        {"DeviceID", DeviceID::kWireSize, [](ZVG::CWireReader& r) { DeviceID v(1, 1, 1, 1); return v.Read(r) || !v.IsNull(); }},
        {"Endpoint", Endpoint::kWireSize,
         [](ZVG::CWireReader& r) {
             Endpoint v(DeviceID(1, 1, 1, 1), 1);
             return v.Read(r) || v != Endpoint();
         }},
        {"ParameterID", ZVNS::ParameterID::kWireSize, [](ZVG::CWireReader& r) { ZVNS::ParameterID v; return v.Read(r); }},
        {"ControllerID", ZVNS::ControllerID::kWireSize, [](ZVG::CWireReader& r) { ZVNS::ControllerID v; return v.Read(r); }},
        {"ControllerID exchanged", ZVNS::ControllerID::kWireSize,
         [](ZVG::CWireReader& r) { ZVNS::ControllerID v; return v.ReadExchanged(r); }},
        {"SectionID", ZVNS::SectionID::kWireSize, [](ZVG::CWireReader& r) { ZVNS::SectionID v; return v.Read(r); }},
        {"Value", ZVNS::Value::kWireSize, [](ZVG::CWireReader& r) { ZVNS::Value v; return v.Read(r); }},
    };
    for (const auto& c : cases) {
        // A full-length buffer must read successfully and leave nothing over.
        std::vector<uint8_t> full(c.size, 0x5A);
        ZVG::CWireReader whole(full.data(), full.size());
        EXPECT_TRUE(c.read(whole)) << c.name;
        EXPECT_EQ(whole.left(), 0u) << c.name;

        // One byte short of the form.
        std::vector<uint8_t> shortBuf(c.size - 1, 0x5A);
        ZVG::CWireReader reader(shortBuf.data(), shortBuf.size());
        EXPECT_FALSE(c.read(reader)) << c.name;
        EXPECT_FALSE(reader.ok()) << c.name;
    }
}

TEST(ValueTypesTest, NullObjects)
{
    EXPECT_TRUE(ZVG::kNullDeviceID.IsNull());
    EXPECT_TRUE(ZVNS::kNullDeviceID.IsNull());
    // kEmptyText has length 0 and yields an empty C string.
    EXPECT_EQ(ZVG::kEmptyText.GetLength(), 0);
    EXPECT_STREQ(ZVG::kEmptyText.GetText(), "");
    EXPECT_TRUE(ZVG::kNullClockID.device.IsNull());
    EXPECT_EQ(ZVG::kNullClockID.number, 0);
    EXPECT_EQ(ZVG::kNullClockID.name, ZVG::kEmptyText);
    EXPECT_EQ(ZVG::kNullTransportAddress.type, CTransportAddress::kTypeNone);
    EXPECT_EQ(ZVG::kNullTransportAddress2.type, CTransportAddress::kTypeNone);

    ZVG::CClockIDData clock(DeviceID(1, 2, 3, 0), 4, ZVNS::UTF8String("Word clock"));
    ZVG::CClockIDData copy(clock);
    EXPECT_EQ(copy.device, clock.device);
    EXPECT_EQ(copy.number, 4);
    EXPECT_EQ(copy.name, ZVNS::UTF8String("Word clock"));
    // The copy's name has its own storage, at a different data pointer from the source's.
    EXPECT_NE(copy.name.GetData(), clock.name.GetData());
}
