#pragma once
// Round-trip check for message classes, for table-driven tests:
//
//     EXPECT_TRUE(ZVTest::RoundTrips(msg));            // decodes into a fresh M
//     EXPECT_TRUE(ZVTest::RoundTripsViaFactory(msg));  // decodes into what the factory makes
//
// Checks that GetSize(), the bytes Serialize writes and the length field agree (and that nothing
// is written past GetSize()), that the code is written first, that decoding the bytes consumes
// them exactly and gives an object that serialises to the same bytes, and that decoding every
// truncation of the bytes fails (each truncation sits in a heap block of exactly its size, so the
// sanitizers catch a read past it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"

namespace ZVTest {

struct RoundTripOptions {
    // The class's reader stops early on purpose (a list it cuts to a maximum): decoding must
    // succeed without passing the message, and only truncations of what it does read must fail;
    // the re-serialised bytes are not compared.
    bool readerMayStopEarly = false;
};

using MessageMaker = std::function<std::unique_ptr<ZVG::CZVMessage_Generic>()>;

// The message's bytes as Serialize writes them (exactly GetSize() bytes).
inline std::vector<uint8_t> SerializeMessage(const ZVG::CZVMessage_Generic& message)
{
    std::vector<uint8_t> bytes(message.GetSize());
    uint8_t* cursor = bytes.data();
    message.Serialize(cursor);
    return bytes;
}

inline ::testing::AssertionResult MessageRoundTrips(const ZVG::CZVMessage_Generic& message, const MessageMaker& make,
                                                    RoundTripOptions options = {})
{
    constexpr size_t kGuard = 16;
    constexpr uint8_t kGuardByte = 0xA5;
    const uint32_t size = message.GetSize();
    if (size < ZVG::CZVMessage_Generic::kHeaderSize || size > 0xFFFF)
        return ::testing::AssertionFailure() << "GetSize() " << size << " outside 6..65535";

    std::vector<uint8_t> out(size + kGuard, kGuardByte);
    uint8_t* cursor = out.data();
    message.Serialize(cursor);
    const size_t written = size_t(cursor - out.data());
    if (written != size)
        return ::testing::AssertionFailure() << "GetSize() " << size << " but Serialize wrote " << written;
    for (size_t i = size; i < out.size(); ++i)
        if (out[i] != kGuardByte)
            return ::testing::AssertionFailure() << "Serialize wrote past GetSize() at byte " << i;
    out.resize(size);
    const uint8_t* p = out.data();
    const uint32_t wireCode = ZVG::GetU32(p);
    const uint16_t wireLength = ZVG::GetU16(p);
    if (wireCode != message.code)
        return ::testing::AssertionFailure() << std::hex << "code field 0x" << wireCode << ", object code 0x" << message.code;
    if (wireLength != size)
        return ::testing::AssertionFailure() << "length field " << wireLength << ", GetSize() " << size;

    std::unique_ptr<ZVG::CZVMessage_Generic> decoded = make();
    if (!decoded)
        return ::testing::AssertionFailure() << "no object to decode into (code 0x" << std::hex << message.code << ")";
    ZVG::CWireReader in(out.data(), out.size());
    if (!decoded->Deserialize(in))
        return ::testing::AssertionFailure() << "Deserialize of the written bytes failed";
    const size_t consumed = size - in.left();
    if (!options.readerMayStopEarly && consumed != size)
        return ::testing::AssertionFailure() << "Deserialize consumed " << consumed << " of " << size << " bytes";
    if (decoded->code != message.code || decoded->length != size)
        return ::testing::AssertionFailure() << "decoded code/length differ";
    if (!options.readerMayStopEarly) {
        std::vector<uint8_t> again = SerializeMessage(*decoded);
        if (again != out) {
            size_t i = 0;
            while (i < again.size() && i < out.size() && again[i] == out[i])
                ++i;
            return ::testing::AssertionFailure() << "re-serialised bytes differ from byte " << i << " (sizes " << out.size()
                                                 << ", " << again.size() << ")";
        }
    }

    for (size_t n = 0; n < consumed; ++n) {
        std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
        if (n)
            std::memcpy(cut.get(), out.data(), n);
        std::unique_ptr<ZVG::CZVMessage_Generic> partial = make();
        ZVG::CWireReader cutIn(cut.get(), n);
        if (partial->Deserialize(cutIn))
            return ::testing::AssertionFailure() << "Deserialize of the first " << n << " of " << size << " bytes succeeded";
    }
    return ::testing::AssertionSuccess();
}

template <class M>
::testing::AssertionResult RoundTrips(const M& message, RoundTripOptions options = {})
{
    return MessageRoundTrips(message, [] { return std::unique_ptr<ZVG::CZVMessage_Generic>(new M()); }, options);
}

// Decodes into the object the process-wide factory makes for the message's code, which must be of
// the message's own class.
inline ::testing::AssertionResult RoundTripsViaFactory(const ZVG::CZVMessage_Generic& message, RoundTripOptions options = {})
{
    std::unique_ptr<ZVG::CZVMessage_Generic> probe(ZVG::CreateMessage(message.code));
    if (!probe)
        return ::testing::AssertionFailure() << "the factory refuses code 0x" << std::hex << message.code;
    const ZVG::CZVMessage_Generic& made = *probe;
    if (typeid(made) != typeid(message))
        return ::testing::AssertionFailure() << "the factory makes " << typeid(made).name() << " for code 0x" << std::hex
                                             << message.code << ", expected " << typeid(message).name();
    const uint32_t code = message.code;
    return MessageRoundTrips(message, [code] { return std::unique_ptr<ZVG::CZVMessage_Generic>(ZVG::CreateMessage(code)); },
                             options);
}

} // namespace ZVTest
