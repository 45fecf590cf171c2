/*
 * Records, in call order, what an input's parameter handler and an output's controller handler
 * receive, and copies every SM_Signal message out of the frames the engines send. ParameterLog and
 * ControllerLog each append one tagged Entry per call to a public vector. Tests read that vector
 * directly or filter it with Only. WatchSignals installs an observer on the rig's fake network
 * manager that captures the caller's vector by reference, so that vector must stay alive as long
 * as the observer can be called. SignalsWithCode then picks the captured signals by their first
 * word.
 */
#pragma once
// Recorders for parameter and controller handlers, and a watcher of the signals the engines send,
// for tests of parameters, controllers and learn mode between two engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PortTestSupport.h"
#include "engine/messages/AppMessage.h"
#include "engine/local/Controller.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Input.h"
#include "engine/local/Output.h"
#include "engine/local/Parameter.h"
#include "protocol/wire/MessagesSMControl.h"

namespace ZTest {

// Maps a null text pointer to an empty string, so an Entry's std::string can be built from any
// UTF8String.
inline std::string Text(const ZVNS::UTF8String& text) { return text.GetText() ? text.GetText() : ""; }

// Every call of an input's parameter handler, in order. A hook may act inside a call (as an
// application accepting a value would).
class ParameterLog : public ZVNS::IInput_ParameterNotificationHandler {
public:
    struct Entry {
        std::string what; // "changed", "modifier", "selector", "text"
        CParameter* parameter = nullptr;
        uint32_t value = 0; // the item (changed) or the value
        bool hasText = false;
        std::string text;
        uint16_t flags = 0; // of the message
    };

    // Stores the selected item in value; unlike OnParameterModifier, no hook runs here.
    void OnParameterValueChanged(CParameter* parameter, uint16_t item) override
    {
        Entry e;
        e.what = "changed";
        e.parameter = parameter;
        e.value = item;
        entries.push_back(e);
    }
    void OnParameterModifier(CParameter* parameter, uint16_t value, BaseAppMessage* message) override
    {
        Entry e;
        e.what = "modifier";
        e.parameter = parameter;
        e.value = value;
        // Flags are read only when the message is an AppModifierMessage; any other message leaves
        // flags at 0.
        if (auto* m = dynamic_cast<AppModifierMessage*>(message))
            e.flags = m->words[AppControlWords::kFlags];
        entries.push_back(e);
        // The hook runs after the entry is pushed, so whatever it causes inside the call is logged
        // after this modifier entry.
        if (onModifier)
            onModifier(parameter, value);
    }
    void OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String* text,
                             BaseAppMessage*) override
    {
        Entry e;
        e.what = "selector";
        e.parameter = parameter;
        e.value = value;
        // hasText tells a null text pointer apart from a present but empty text; both leave text
        // empty.
        e.hasText = text != nullptr;
        if (text)
            e.text = Text(*text);
        entries.push_back(e);
    }
    void OnParameterText(CParameter* parameter, BaseAppMessage* message) override
    {
        Entry e;
        e.what = "text";
        e.parameter = parameter;
        // Only an AppTextMessage supplies text; any other message type records an empty text.
        if (auto* m = dynamic_cast<AppTextMessage*>(message))
            e.text = Text(m->text);
        entries.push_back(e);
    }

    // Copies the matching entries in their original order; a tag that never occurs gives an empty
    // list.
    std::vector<Entry> Only(const std::string& what) const
    {
        std::vector<Entry> list;
        for (const Entry& e : entries)
            if (e.what == what)
                list.push_back(e);
        return list;
    }
    // The item of every "changed" entry, in call order; each came from a uint16_t, so the uint32_t
    // value holds it unchanged.
    std::vector<uint32_t> ChangedItems() const
    {
        std::vector<uint32_t> items;
        for (const Entry& e : Only("changed"))
            items.push_back(e.value);
        return items;
    }

    std::vector<Entry> entries;
    // Empty by default, in which case OnParameterModifier only records.
    std::function<void(CParameter*, uint16_t)> onModifier;
};

// Every call of an output's controller handler, in order.
class ControllerLog : public ZVNS::IOutput_ControllerNotificationHandler {
public:
    struct Entry {
        std::string what; // "value", "selector", "kind4", "assigned", "learn+", "learn-"
        CController* controller = nullptr;
        uint32_t value = 0;
        uint16_t flags = 0;
        std::string text;
        ControllerAssignment assignment;
    };

    void OnControllerValue(CController* c, const ZVNS::Value& value, const ZVNS::UTF8String& text,
                           uint16_t extra) override
    {
        // Only word0 of the Value is kept, and the extra argument is stored in flags.
        entries.push_back({"value", c, value.word0, extra, Text(text), {}});
    }
    void OnControllerSelectorValue(CController* c, uint16_t value, const ZVNS::UTF8String& text, uint16_t a,
                                   uint16_t) override
    {
        // The first trailing uint16_t goes into flags; the last one is dropped.
        entries.push_back({"selector", c, value, a, Text(text), {}});
    }
    void OnControllerKind4Value(CController* c, const ZVNS::UTF8String& text, uint16_t value) override
    {
        // A kind-4 entry keeps its value and leaves flags at 0.
        entries.push_back({"kind4", c, value, 0, Text(text), {}});
    }
    void OnLearnAssigned(CController* c, const ControllerAssignment& assignment, const ZVNS::UTF8String& text) override
    {
        entries.push_back({"assigned", c, 0, 0, Text(text), assignment});
    }
    void OnLearnChanged(CController* c, bool learning) override
    {
        // The learning flag is encoded in the tag, "learn+" or "learn-", so What() shows each
        // switch in sequence.
        entries.push_back({learning ? "learn+" : "learn-", c, 0, 0, "", {}});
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

// The SM_Signal messages the engines send, with the sending engine.
struct SentSignal {
    size_t engine;
    ZVNS::Endpoint source;
    // Copied word by word from the message, since a C array member cannot be set from it in the
    // aggregate initializer.
    uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount];
    std::string text;
    ZVNS::Endpoint endpoint;
};

inline void WatchSignals(EngineNetworkRig& rig, std::vector<SentSignal>& signals)
{
    // The lambda holds signals by reference; each call also gets the index of the engine that sent
    // the frame.
    rig.manager.SetObserver([&signals](size_t engine, const ZVG::CPacket& frame) {
        // Walks the frame's message list and skips anything that is not a signal, so a frame with
        // several signals gives several entries, all with the same engine and frame source.
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m)) {
            auto* signal = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(m);
            if (!signal)
                continue;
            SentSignal s{engine, frame.GetSource(), {}, Text(signal->text), signal->endpoint};
            for (int i = 0; i < ZVG::CZVMessage_SM_Signal::kWordCount; ++i)
                s.words[i] = signal->words[i];
            signals.push_back(s);
        }
    });
}

inline std::vector<SentSignal> SignalsWithCode(const std::vector<SentSignal>& signals, uint16_t code)
{
    std::vector<SentSignal> list;
    for (const SentSignal& s : signals)
        if (s.words[0] == code)
            list.push_back(s);
    return list;
}

} // namespace ZTest
