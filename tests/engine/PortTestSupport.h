/*
 * Recording handlers and a two-engine fixture for port tests. InputLog turns each input and
 * clock-listener callback into a tagged Entry, and OutputRecorder counts or collects what output
 * and clock-generator callbacks carry. TwoEnginePorts connects both engines of a rig and creates
 * ports on their root devices. A typical test creates an input on engine 1 and an output on engine
 * 0, then calls Connect to add the destination, mark its device reachable and pump the rig, and
 * finally inspects the handlers. Every helper that touches a root device needs SetUp to have
 * connected both engines first.
 */
#pragma once
// Two connected engines on the fake network manager, with recording handlers for inputs, clock
// listeners and outputs: a port of engine 0 talks to a port of engine 1 through real frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineNetworkRig.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/PortControl.h"

namespace ZTest {

// Every call of an input handler, in order, as one line of text plus what it carried.
class InputLog : public ZVNS::IInput_NotificationHandler,
                 public ZVNS::IInput_ClockListenerControlNotificationHandler {
public:
    struct Entry {
        std::string what;
        ZVNS::Endpoint endpoint;
        uint32_t a = 0, b = 0, c = 0;
        std::vector<uint16_t> words;
    };
    // Fills the generic numbers a, b and c in argument order; each callback chooses their meaning,
    // e.g. a pulse stores clockId, division24 and scaled.
    static Entry Make(const char* what, const ZVNS::Endpoint& endpoint, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0)
    {
        Entry e;
        e.what = what;
        e.endpoint = endpoint;
        e.a = a;
        e.b = b;
        e.c = c;
        return e;
    }

    void OnMessage(Input*, BaseAppMessage* message, bool recording) override
    {
        // A recorded message is tagged "recorded" rather than "message", so tests can tell the two
        // paths apart; a holds the message kind.
        Entry e = Make(recording ? "recorded" : "message", message->GetSource());
        e.a = message->GetKind();
        // Only event messages carry their words; every other kind leaves words empty.
        if (auto* event = dynamic_cast<AppEventMessage*>(message))
            e.words.assign(event->words, event->words + AppEventMessage::kWordCount);
        entries.push_back(e);
    }
    void OnSourceChanged(Input*, const ZVNS::Endpoint& endpoint, uint32_t code) override
    {
        // Any code other than kSourceAdded is logged as "source-".
        entries.push_back(Make(code == Input::kSourceAdded ? "source+" : "source-", endpoint));
    }
    void OnClockResolution(Input*, const ZVNS::Endpoint& source, uint16_t clockId, uint8_t resolution) override
    {
        // a holds the clock id and b the resolution.
        entries.push_back(Make("resolution", source, clockId, resolution));
    }
    void OnClockPulse(Input*, const ZVNS::Endpoint& source, uint16_t clockId, uint16_t division24,
                      uint16_t scaled) override
    {
        entries.push_back(Make("pulse", source, clockId, division24, scaled));
    }
    void OnTransport(Input*, const ZVNS::Endpoint& source, uint8_t command) override
    {
        entries.push_back(Make("transport", source, command));
    }
    void OnSongPosition(Input*, const ZVNS::Endpoint& source, uint32_t argument, bool position) override
    {
        // The position flag becomes b as 1 or 0, and a holds the argument.
        entries.push_back(Make("song", source, argument, position ? 1u : 0u));
    }

    std::vector<std::string> What() const
    {
        std::vector<std::string> list;
        for (const Entry& e : entries)
            list.push_back(e.what);
        return list;
    }
    std::vector<Entry> Only(const std::string& what) const
    {
        std::vector<Entry> list;
        for (const Entry& e : entries)
            if (e.what == what)
                list.push_back(e);
        return list;
    }

    std::vector<Entry> entries;
};

class OutputRecorder : public ZVNS::IOutput_NotificationHandler,
                       public ZVNS::IOutput_ClockGeneratorNotificationHandler {
public:
    // Activity changes, index-list changes and selector-list changes are accepted and ignored.
    void OnActiveChanged(Output*, bool) override {}
    void OnTransferAcknowledged(Output*) override { ++acknowledged; }
    void OnDestinationChanged(Output*, const ZVNS::Endpoint& endpoint, uint32_t code) override
    {
        // Each destination change is kept with its code and endpoint in arrival order; Codes()
        // projects only the codes.
        changes.push_back({code, endpoint});
    }
    void OnDestinationParametersChanged(Output*, const ZVNS::Endpoint& input) override
    {
        parametersChanged.push_back(input);
    }
    void OnIndexListChanged(Output*, CVESKObject*) override {}
    void OnSelectorListChanged(Output*, CVESKObject*, uint16_t) override {}
    void OnParameterValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::Value&,
                          const ZVNS::UTF8String&, uint16_t) override
    {
        // All three parameter value callbacks share this one counter; only the kind-4 one also
        // keeps its value.
        ++parameterValues;
    }
    void OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, uint16_t,
                                  const ZVNS::UTF8String&, uint16_t, uint16_t) override
    {
        ++parameterValues;
    }
    void OnParameterKind4Value(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID&, const ZVNS::UTF8String&,
                               uint16_t value) override
    {
        ++parameterValues;
        lastKind4Value = value;
    }
    // Each clock-generator value is appended, so repeated values stay visible.
    void OnClockGenerator(Output*, uint8_t value) override { clockValues.push_back(value); }

    struct Change {
        uint32_t code;
        ZVNS::Endpoint endpoint;
    };
    std::vector<uint32_t> Codes() const
    {
        std::vector<uint32_t> codes;
        for (const Change& c : changes)
            codes.push_back(c.code);
        return codes;
    }

    std::vector<Change> changes;
    std::vector<ZVNS::Endpoint> parametersChanged;
    std::vector<uint8_t> clockValues;
    int acknowledged = 0;
    int parameterValues = 0;
    uint16_t lastKind4Value = 0;
};

// Engine 0 sends, engine 1 receives; both are connected and their roots declared.
class TwoEnginePorts : public ::testing::Test {
protected:
    // Each engine connects and the rig is pumped before the next engine connects, so the second
    // engine joins a network where the first is already declared; a nonzero Connect result stops
    // the test.
    void SetUp() override
    {
        for (size_t i = 0; i < rig.size(); ++i) {
            ASSERT_EQ(rig[i].core->Connect(), 0);
            rig.Pump();
        }
        // The roots are checked only after both engines are connected; a null root leaves no
        // device to host ports.
        ASSERT_NE(Sender(), nullptr);
        ASSERT_NE(Receiver(), nullptr);
    }

    CLocalDevice* Sender() { return rig.Root(0); }
    CLocalDevice* Receiver() { return rig.Root(1); }
    CVESKCore& Core(size_t i) { return *rig[i].core; }

    // Inputs default to engine 1, the receiving side, and outputs to engine 0, the sending side;
    // their names are fixed to "in" and "out".
    Input* NewInput(uint32_t flags, size_t engine = 1, const ZVNS::SectionID& section = ZVNS::SectionID())
    {
        return rig.Root(engine)->CreateInput(flags, ZVNS::UTF8String("in"), section);
    }
    Output* NewOutput(uint32_t flags, size_t engine = 0)
    {
        return rig.Root(engine)->CreateOutput(flags, ZVNS::UTF8String("out"), ZVNS::SectionID());
    }
    // The destination device answers as reachable (the probe exchange is tested elsewhere).
    void Reach(size_t from, const ZVNS::DeviceID& device)
    {
        // The root's peer table is changed under the core's lock, which is released at the end of
        // this scope, before any pumping.
        CVESKCoreLock lock(Core(from));
        rig.Root(from)->GetPeerDestinations().MarkReachable(device);
    }
    // Adds the input as destination of the output, makes its device reachable and lets every
    // control message settle.
    void Connect(Output* output, Input* input, size_t from = 0)
    {
        // A failed ASSERT here returns only from this helper, so the calling test goes on unless
        // it checks for a fatal failure.
        ASSERT_EQ(output->AddDestination(input->GetEndpoint()), kResultOK);
        Reach(from, input->GetEndpoint().device);
        rig.Pump();
    }
    const CDestinationItem* ItemOf(Output* output, const ZVNS::Endpoint& endpoint)
    {
        // Searches the output's destinations by endpoint; returns nullptr when the endpoint is not
        // among them.
        CDestinationCollection& list = output->Destinations();
        for (uint16_t i = 0; i < list.GetCount(); ++i)
            if (list.GetAt(i) == endpoint)
                return list.GetItem(i);
        return nullptr;
    }

    // Builds two engines; indices 0 and 1 are used throughout.
    EngineNetworkRig rig{2};
};

} // namespace ZTest
