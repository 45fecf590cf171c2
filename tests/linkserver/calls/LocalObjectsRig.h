#pragma once
// A linked application that has created a local device with an input, an output and a pipe
// through its own calls, and the payload pieces the calls on them are built from.
#include <gtest/gtest.h>

#include <cstring>

#include "LinkServerRig.h"
#include "engine/core/VESKCore.h"
#include "linkserver/framing/LinkResultCodes.h"

namespace ZLinkTest {

inline Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes Text(const char* s)
{
    Bytes b(s, s + std::strlen(s));
    b.push_back(0);
    return b;
}
inline uint16_t ReadU16(const Bytes& b, size_t at = 0) { return b.size() < at + 2 ? 0 : uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t ReadU32(const Bytes& b, size_t at = 0)
{
    return b.size() < at + 4 ? 0 : uint32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24));
}

// Device {0x0300, 0x0004, 0x00050006, 0} in the plain and the word-reversed link forms.
const Bytes kDeviceID = {0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00};
const Bytes kWordReversedDeviceID = {0x05, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00};
const Bytes kEndpoint = Join({kDeviceID, U16(7)});
// A class identifier: type 0x0000000B_000A0009, index 0x0003, word-reversed.
const Bytes kClassID = {0x00, 0x00, 0x0B, 0x00, 0x0A, 0x00, 0x09, 0x00, 0x03, 0x00};
// Code (with the service bit), four parameters, a source endpoint.
const Bytes kServiceMessage = Join({U16(0x1234), U16(1), U16(2), U16(3), U16(4), kEndpoint});

class LocalObjectsRig : public LinkServerRig {
protected:
    static constexpr uint32_t kDeviceUserValue = 0xD0D0;
    static constexpr uint32_t kInputUserValue = 0x1111;
    static constexpr uint32_t kOutputUserValue = 0x2222;
    static constexpr uint32_t kPipeUserValue = 0x3333;

    void SetUp() override
    {
        LinkServerRig::SetUp();
        OpenLink();
        baseObjects = ObjectCount();
        device = CreateDevice(0x4242);
        ASSERT_NE(device, 0u);
        SReply in = CallOne(Message(device, 0x8840, PortHead(0x0, kInputUserValue, "In")));
        ASSERT_EQ(in.result, ZRS::kZRResultOK);
        input = ReadU32(in.payload);
        SReply out = CallOne(Message(device, 0x8830, PortHead(0x0, kOutputUserValue, "Out")));
        ASSERT_EQ(out.result, ZRS::kZRResultOK);
        output = ReadU32(out.payload);
        SReply pipeReply = CallOne(Message(device, 0x8850, Join({U32(kPipeUserValue), {0}})));
        ASSERT_EQ(pipeReply.result, ZRS::kZRResultOK);
        pipe = ReadU32(pipeReply.payload);
        ASSERT_NE(input, 0u);
        ASSERT_NE(output, 0u);
        ASSERT_NE(pipe, 0u);
    }

    // flags, user value, class identifier, name: the head of the port creations.
    static Bytes PortHead(uint32_t flags, uint32_t userValue, const char* name)
    {
        return Join({U32(flags), U32(userValue), kClassID, Text(name)});
    }

    uint32_t CreateDevice(uint32_t identity)
    {
        SReply r = CallOne(Message(0, 0x8621, Join({U32(identity), U32(1), U32(kDeviceUserValue), U16(0x0100), U16(9),
                                                    {0}, {0}, Text("Synth")})));
        EXPECT_EQ(r.result, ZRS::kZRResultOK);
        return ReadU32(r.payload);
    }
    uint32_t ObjectCount() { return core->GetTrashCan().GetCount(); }
    template <class T>
    T* Object(uint32_t handle)
    {
        CVESKCoreLock lock(*core);
        ZVG::CTrashCanItem* item = core->GetTrashCan().Lookup(handle);
        auto* object = dynamic_cast<T*>(item);
        ZVG::CTrashCanItem::Release(item);
        return object;
    }

    // Every good call of a table, with the object of another kind, an unknown handle and one byte
    // short (an empty payload one byte long).
    struct SCase {
        uint16_t id;
        Bytes payload;
        size_t replyBytes; // payload bytes of the good call's reply
    };
    void WalkTable(uint32_t handle, uint32_t otherKind, const std::vector<SCase>& cases)
    {
        for (const SCase& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.id);
            SReply good = CallOne(Message(handle, c.id, c.payload));
            // Success or the engine's own result (nothing is on the network to send to).
            EXPECT_LT(good.result, 0x0200);
            EXPECT_EQ(good.handle, handle);
            EXPECT_EQ(good.id, c.id);
            EXPECT_EQ(good.payload.size(), c.replyBytes);
            EXPECT_EQ(CallOne(Message(otherKind, c.id, c.payload)).result, ZRS::kZRResultNoSuchObject);
            EXPECT_EQ(CallOne(Message(0x7FFFFF31, c.id, c.payload)).result, ZRS::kZRResultNoSuchObject);
            SReply bad = CallOne(Message(handle, c.id, WrongLengthPayload(c.payload)));
            EXPECT_EQ(bad.result, ZRS::kZRResultBadLength);
            EXPECT_TRUE(bad.payload.empty());
        }
    }

    uint32_t baseObjects = 0;
    uint32_t device = 0;
    uint32_t input = 0;
    uint32_t output = 0;
    uint32_t pipe = 0;
};

} // namespace ZLinkTest
