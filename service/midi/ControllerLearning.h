#pragma once
// The learned controllers of a physical MIDI-to-protocol module, without the engine: what learn
// mode records, which control changes are consumed and the values they send, which remote
// changes are sent back to the controller, and the list's forms in the module's settings and in
// the data message that replaces it. The controller helper puts this on the engine.
#include "service/midi/MIDISetupBlob.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZUZ {

constexpr uint8_t kControlChangeStatus = 0xB0;
// A remote change within this time of the controller's own last value is that value's echo.
constexpr uint64_t kControllerEchoWindowUs = 500001;
// The data message that replaces the learned list holds at most this many entries.
constexpr uint16_t kMaxControllersInDataMessage = 32;

struct SLearnedController {
    uint16_t key = 0; // status byte << 8 | controller number
    bool active = true;
    uint16_t value1 = 0; // the controller number
    uint16_t value2 = 0;
    bool hasController = false; // its protocol controller exists (outputs built)
    uint64_t lastSentUs = 0;
    bool sentOnce = false;
};

enum class EControllerFilter {
    Pass,          // not for the helper: the chunk goes to the device
    Consumed,      // swallowed (a key already learned, in learn mode)
    Learned,       // swallowed, and the list grew (parameters to rebuild)
    SendValue,     // swallowed; the controller at `index` sends `value`
};

struct SControllerFilterResult {
    EControllerFilter action = EControllerFilter::Pass;
    size_t index = 0;
    uint16_t value = 0;
};

class CControllerLearning {
public:
    // The 16-bit value a 7-bit controller value sends (0 -> 0, 127 -> 65535).
    static uint16_t ControllerValue(uint8_t value) { return uint16_t(value * 516 + value / 32); }
    // "CC" + controller number + "->Controller" + k (k from 1).
    static std::string ParameterName(uint16_t key, size_t k);
    static std::string ControllerName(uint16_t key); // "CC " + controller number
    static std::string OutputName(size_t k);         // "Controller" + k

    bool IsLearning() const { return m_learning; }
    void SetLearning(bool learning) { m_learning = learning; }
    const std::vector<SLearnedController>& Controllers() const { return m_controllers; }
    std::vector<SLearnedController>& Controllers() { return m_controllers; }

    // One MIDI chunk from the port, before it goes to the device; `nowUs` is the engine's time.
    SControllerFilterResult Filter(const uint8_t* bytes, size_t length, uint64_t nowUs);
    // False when a remote change of controller `index` at `nowUs` is the echo of its own value.
    bool ShouldSendFeedback(size_t index, uint64_t nowUs) const;
    // The control change that carries a remote value back to the controller.
    std::array<uint8_t, 3> FeedbackMessage(size_t index, uint16_t value) const;

    // Removes the k-th learned controller (k from 1); false when there is none.
    bool Remove(size_t k);
    // The payload of the data message {u16; u16 count; count x {channel, controller number}}:
    // replaces the list, or empties it when the count or the length does not fit.
    void ApplyDataMessage(const uint8_t* payload, size_t length);

    std::vector<SLearnedControllerRecord> ToRecords() const;
    void FromRecords(const std::vector<SLearnedControllerRecord>& records);

private:
    bool m_learning = false;
    std::vector<SLearnedController> m_controllers;
};

} // namespace ZUZ
