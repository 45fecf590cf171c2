/*
 * Keeps the learned control-change list. Filter checks each MIDI chunk from the port against the
 * list: in learn mode it appends keys it has not seen, and otherwise it turns a built controller's
 * 7-bit value into a 16-bit send value and stamps when it went out. ShouldSendFeedback reads that
 * stamp to hold back echoes, and FeedbackMessage builds the reply. Filter's index counts from 0,
 * but Remove's k counts from 1.
 */
#include "service/midi/ControllerLearning.h"

#include "protocol/wire/WireCodec.h"

namespace ZUZ {

namespace {
constexpr uint8_t kStatusKindMask = 0xF0;
constexpr uint8_t kDataMask = 0x7F;
constexpr uint8_t kChannelMask = 0x0F;
constexpr size_t kDataMessageHeadSize = 4;
constexpr size_t kDataMessageEntrySize = 2;
constexpr int kFeedbackShift = 9;

uint8_t ControllerNumber(uint16_t key) { return uint8_t(key & kDataMask); }
} // namespace

std::string CControllerLearning::ParameterName(uint16_t key, size_t k)
{
    return "CC" + std::to_string(ControllerNumber(key)) + "->Controller" + std::to_string(k);
}

std::string CControllerLearning::ControllerName(uint16_t key) { return "CC " + std::to_string(ControllerNumber(key)); }

std::string CControllerLearning::OutputName(size_t k) { return "Controller" + std::to_string(k); }

SControllerFilterResult CControllerLearning::Filter(const uint8_t* bytes, size_t length, uint64_t nowUs)
{
    SControllerFilterResult result;
    // Chunks shorter than three bytes, and any status other than control change on any channel,
    // pass to the device untouched.
    if (length < 3 || (bytes[0] & kStatusKindMask) != kControlChangeStatus)
        return result;
    // The channel stays in the high byte, so the same controller on two channels gives two keys;
    // for example B3 07 gives 0xB307.
    const uint16_t key = uint16_t(bytes[0] << 8 | (bytes[1] & kDataMask));
    size_t index = 0;
    // A linear search that stops at the first entry with this key.
    while (index < m_controllers.size() && m_controllers[index].key != key)
        ++index;
    const bool known = index < m_controllers.size();
    if (m_learning) {
        if (!known) {
            SLearnedController learned;
            learned.key = key;
            learned.value1 = uint16_t(bytes[1] & kDataMask);
            m_controllers.push_back(learned);
            result.action = EControllerFilter::Learned;
        } else {
            result.action = EControllerFilter::Consumed;
        }
        // For Learned, the index is the old list size, which is where the new entry now sits.
        result.index = index;
        return result;
    }
    // A known key whose protocol controller is not built yet also passes to the device, and it is
    // not stamped.
    if (!known || !m_controllers[index].hasController)
        return result;
    m_controllers[index].lastSentUs = nowUs;
    m_controllers[index].sentOnce = true;
    result.action = EControllerFilter::SendValue;
    result.index = index;
    // For example, 127 becomes 65535 and 0 stays 0.
    result.value = ControllerValue(uint8_t(bytes[2] & kDataMask));
    return result;
}

bool CControllerLearning::ShouldSendFeedback(size_t index, uint64_t nowUs) const
{
    if (index >= m_controllers.size())
        return false;
    const SLearnedController& c = m_controllers[index];
    // A controller that never sent always gets feedback; the subtraction is unsigned.
    return !c.sentOnce || nowUs - c.lastSentUs >= kControllerEchoWindowUs;
}

std::array<uint8_t, 3> CControllerLearning::FeedbackMessage(size_t index, uint16_t value) const
{
    // An index out of range gives key 0, so the message starts with two zero bytes.
    const uint16_t key = index < m_controllers.size() ? m_controllers[index].key : 0;
    // The shift by 9 brings 16 bits down to 7: 65535 becomes 127 and 32768 becomes 64.
    return {uint8_t(key >> 8), ControllerNumber(key), uint8_t(value >> kFeedbackShift)};
}

bool CControllerLearning::Remove(size_t k)
{
    if (k == 0 || k > m_controllers.size())
        return false;
    m_controllers.erase(m_controllers.begin() + std::ptrdiff_t(k - 1));
    return true;
}

void CControllerLearning::ApplyDataMessage(const uint8_t* payload, size_t length)
{
    m_controllers.clear();
    if (length < kDataMessageHeadSize)
        return;
    const uint16_t count = ZVG::LoadU16(payload + 2);
    // The count must match the length exactly; for example, count 3 needs 10 bytes. Count 0 with 4
    // bytes leaves the list empty.
    if (count > kMaxControllersInDataMessage || length != kDataMessageEntrySize * count + kDataMessageHeadSize)
        return;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = payload + kDataMessageHeadSize + i * kDataMessageEntrySize;
        SLearnedController c;
        // Masked so that an entry from the network always names a control change.
        c.key = uint16_t((kControlChangeStatus | (entry[0] & kChannelMask)) << 8 | (entry[1] & kDataMask));
        c.value1 = uint16_t(entry[1] & kDataMask);
        m_controllers.push_back(c);
    }
}

std::vector<SLearnedControllerRecord> CControllerLearning::ToRecords() const
{
    std::vector<SLearnedControllerRecord> records;
    for (const SLearnedController& c : m_controllers)
        records.push_back({c.key, c.value1, c.value2, uint16_t(c.active ? 1 : 0)});
    return records;
}

void CControllerLearning::FromRecords(const std::vector<SLearnedControllerRecord>& records)
{
    m_controllers.clear();
    for (const SLearnedControllerRecord& r : records) {
        SLearnedController c;
        c.key = r.key;
        c.value1 = r.value1;
        c.value2 = r.value2;
        c.active = r.active != 0;
        m_controllers.push_back(c);
    }
}

} // namespace ZUZ
