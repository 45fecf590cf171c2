#include "service/midi/MIDIChunkQueue.h"

namespace ZUZ {

void CMIDIChunkQueue::Push(const uint8_t* bytes, uint16_t length, const MIDIFeed& feed)
{
    if (length == 0)
        return;
    if (m_chunks.size() >= kMaxWaitingMIDIChunks) {
        // The device is offered its kept message once more; what waits here is given up.
        uint16_t consumed = 0;
        feed(nullptr, kMIDIRetryKept, consumed);
        DropAll();
        ++m_dropped;
        return;
    }
    if (!m_chunks.empty()) {
        m_chunks.push_back({std::vector<uint8_t>(bytes, bytes + length), 0});
        return;
    }
    uint16_t consumed = 0;
    const int result = feed(bytes, length, consumed);
    if (consumed > length)
        consumed = length;
    if (result == kMIDIFeedAllTaken && consumed == length)
        return;
    if (result == kMIDIFeedAllTaken || result == kMIDIFeedBlocked || result == kMIDIFeedMorePending) {
        m_chunks.push_back({std::vector<uint8_t>(bytes + consumed, bytes + length), 0});
        return;
    }
    ++m_dropped;
}

bool CMIDIChunkQueue::Resume(const MIDIFeed& feed, size_t maxChunks)
{
    // The message the device kept goes first: it may be the last chunk of a system exclusive,
    // with no bytes behind it that would carry it out.
    uint16_t retried = 0;
    if (feed(nullptr, kMIDIRetryKept, retried) == kMIDIFeedBlocked)
        return false;
    for (size_t fed = 0; !m_chunks.empty(); ++fed) {
        if (fed == maxChunks)
            return true;
        SChunk& front = m_chunks.front();
        const uint16_t remaining = uint16_t(front.bytes.size() - front.offset);
        uint16_t consumed = 0;
        const int result = feed(front.bytes.data() + front.offset, remaining, consumed);
        front.offset += consumed > remaining ? remaining : consumed;
        const bool taken = front.offset == front.bytes.size();
        if (taken)
            m_chunks.pop_front();
        if (result == kMIDIFeedAllTaken && (taken || consumed > 0))
            continue;
        if (result == kMIDIFeedAllTaken)
            return false; // nothing taken: wait for the next chance rather than spin
        if (result == kMIDIFeedBlocked || result == kMIDIFeedMorePending)
            return false;
        DropAll();
        return false;
    }
    return false;
}

void CMIDIChunkQueue::DropAll()
{
    m_dropped += m_chunks.size();
    m_chunks.clear();
}

} // namespace ZUZ
