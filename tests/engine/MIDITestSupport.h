#pragma once
// Two engines on the fake network manager with MIDI devices: what the application hears from a
// protocol-to-MIDI device, and the wiring of a MIDI-to-protocol device's outputs to its inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/devices/MIDILocalDevice.h"
#include "engine/devices/MIDITranslator.h"
#include "engine/local/Output.h"

namespace ZTest {

using MIDIBytes = std::vector<uint8_t>;

// Everything a device hands to its MIDI handlers. Active sensing is counted apart, since the
// device sends it on its own every quarter second while it has sources.
class MIDIRecorder : public ZVNS::IZV2MIDILocalDevice_NotificationHandler {
public:
    struct Chunk {
        bool last;
        MIDIBytes bytes;
    };

    void OnMIDIData(CLocalDevice*, uint16_t length, const uint8_t* data, const ZVNS::Endpoint& origin) override
    {
        ++calls;
        lastOrigin = origin;
        for (uint16_t i = 0; i < length; ++i) {
            if (data[i] == MIDIByte::kActiveSensing && length == 1)
                ++sensing;
            else
                bytes.push_back(data[i]);
        }
    }
    void OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* data,
                     const ZVNS::Endpoint&) override
    {
        chunks.push_back({last, MIDIBytes(data, data + length)});
        // The application has passed the chunk on to its port: the sender may send the next.
        if (acknowledge)
            if (Input* input = device->GetInput(CMIDITranslator::kSystemInputIndex))
                // The outcome shows in what the test checks next.
                (void)input->SendTransferAcknowledge();
    }

    MIDIBytes SysExStream() const
    {
        MIDIBytes all;
        for (const Chunk& c : chunks)
            all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        return all;
    }
    void Clear()
    {
        bytes.clear();
        chunks.clear();
        sensing = 0;
        calls = 0;
    }

    MIDIBytes bytes;
    std::vector<Chunk> chunks;
    int sensing = 0;
    int calls = 0;
    bool acknowledge = true;
    ZVNS::Endpoint lastOrigin;
};

inline std::string Hex(const MIDIBytes& bytes)
{
    std::string text;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof(b), "%02X ", x);
        text += b;
    }
    return text;
}

// Engine 0 and engine 1, connected, each with the devices the test made before connecting.
class MIDIEngines : public ::testing::Test {
protected:
    static constexpr uint16_t kMinorA = 20;
    static constexpr uint16_t kMinorB = 21;
    static constexpr uint32_t kSerial = 7;

    CVESKCore& Core(size_t i) { return *rig[i].core; }

    // Connects both engines and waits until the manager knows every device of both.
    void ConnectAll()
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(Core(i).Connect(), 0);
            rig.Pump();
        }
        rig.Advance(200);
    }

    // The output's messages reach the input: destination added and its device reachable.
    void Link(Output* output, Input* input)
    {
        ASSERT_NE(output, nullptr);
        ASSERT_NE(input, nullptr);
        const ZVNS::Endpoint to = input->GetEndpoint(); // not under the other engine's lock
        ASSERT_EQ(output->AddDestination(to), kResultOK);
        {
            CVESKCoreLock lock(*output->GetCore());
            output->GetDevice()->GetPeerDestinations().MarkReachable(to.device);
        }
        rig.Pump();
    }

    // Every output of a MIDI-to-protocol translator to the matching input of a protocol-to-MIDI one.
    void WireTranslators(CMIDITranslator& from, CMIDITranslator& to)
    {
        Link(from.GetOutput(CMIDITranslator::kClockOutputIndex), to.GetInput(CMIDITranslator::kSystemInputIndex));
        Link(from.GetOutput(CMIDITranslator::kSystemOutputIndex), to.GetInput(CMIDITranslator::kSystemInputIndex));
        for (uint16_t c = 0; c < CMIDITranslator::kChannels; ++c)
            Link(from.GetOutput(uint16_t(CMIDITranslator::kFirstChannelOutput + c)),
                 to.GetInput(uint16_t(CMIDITranslator::kFirstChannelInput + c)));
    }

    EngineNetworkRig rig{2};
};

} // namespace ZTest
