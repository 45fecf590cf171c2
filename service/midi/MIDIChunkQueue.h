#pragma once
// The MIDI chunks a MIDI-to-protocol module holds while its device cannot take them (its outputs
// are blocked, or a system-exclusive transfer waits for its acknowledgement). Chunks are fed in
// arrival order, after the message the device itself kept; the queue is bounded, and a chunk that
// finds it full is dropped together with every waiting chunk, so that a port that keeps sending
// to a blocked device cannot grow the service's memory.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace ZUZ {

constexpr size_t kMaxWaitingMIDIChunks = 1001;
// Fed as the length with no bytes, it only retries the message the device kept when its outputs
// refused it (and answers kMIDIFeedBlocked while they still do).
constexpr uint16_t kMIDIRetryKept = 0xFFFF;

// Held chunks offered again from inside the engine's dispatch (an output became ready, an
// acknowledgement came, a destination is reachable again): the engine reads no frames from its
// link meanwhile, so a new pause would go unseen; the port's owner offers the rest.
constexpr size_t kMIDIDispatchOfferChunks = 1;

// The results of the device's ProcessMIDI the queue acts on.
constexpr int kMIDIFeedAllTaken = 0;
constexpr int kMIDIFeedMorePending = 3; // a chunk of system exclusive went out; the rest after its acknowledgement
constexpr int kMIDIFeedNoBytes = 6;     // no bytes given (after a retry of the kept message: it went)
constexpr int kMIDIFeedBlocked = 30;    // the outputs cannot send now

// Feeds bytes to the device (with the engine lock held): a ProcessMIDI result, `consumed` set to
// the bytes taken.
using MIDIFeed = std::function<int(const uint8_t* bytes, uint16_t length, uint16_t& consumed)>;

class CMIDIChunkQueue {
public:
    // A chunk from the port.
    void Push(const uint8_t* bytes, uint16_t length, const MIDIFeed& feed);
    // The device may take more: feed the waiting chunks until it blocks again, or until
    // `maxChunks` chunks have been fed. True when it stopped only for that count: the device took
    // what it was fed and more chunks wait.
    bool Resume(const MIDIFeed& feed, size_t maxChunks = SIZE_MAX);
    void Drop() { m_chunks.clear(); }
    size_t Waiting() const { return m_chunks.size(); }
    // Chunks dropped because the device refused them or the queue overflowed.
    uint64_t Dropped() const { return m_dropped; }

private:
    struct SChunk {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
    };
    void DropAll();

    std::deque<SChunk> m_chunks;
    uint64_t m_dropped = 0;
};

} // namespace ZUZ
