#pragma once
// A bad network for tests, in place of a kernel queueing discipline: a relay that forwards raw
// frames of one EtherType between interfaces (the hub side of veth legs) and loses, duplicates,
// reorders and delays them as told. Every decision comes from a seeded generator or a script, so
// a run can be repeated; counters tell what was done to the frames.
//
// CImpairmentStage is the pure part (no sockets, no threads, time passed in), used once per
// direction of every leg; CLossyRelay owns the sockets and the thread that runs the stages.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ZTest {

using RelayClock = std::chrono::steady_clock;
using RelayFrame = std::vector<uint8_t>;

constexpr uint16_t kRelayEtherType = 0x8927;
constexpr size_t kRelayEthernetHeader = 14;
// Read buffer: room for any frame a veth carries in these tests (MTU up to 2000 and more); a longer
// one is counted as malformed rather than forwarded cut short.
constexpr size_t kRelayReadBuffer = 4096;
// The relay's thread looks at its stop flag at least this often.
constexpr int kRelayPollMs = 10;
// Socket receive buffers: large enough that a burst is not dropped by the kernel before the relay
// decides what to do with it.
constexpr int kRelaySocketBuffer = 4 << 20;
constexpr size_t kRelayMaxLearnt = 1024; // source addresses remembered

// What happens to one frame in a stage.
enum class EFrameAction : uint8_t {
    Pass,
    Drop,
    Duplicate, // two copies, back to back
    Hold,      // sent after the frame that follows it (or when the hold limit runs out)
};

struct CImpairment {
    double lossPercent = 0;
    double duplicatePercent = 0;
    double reorderPercent = 0;
    std::chrono::microseconds delay{0};
    // A held frame goes anyway when no other frame follows within this time.
    std::chrono::milliseconds holdLimit{20};
    // No more than this many frames in a row are lost (0: no limit). A sender that gives a peer up
    // after a few repetitions would otherwise, rarely but legitimately, do so on a long burst.
    uint32_t maxConsecutiveDrops = 0;
    // Which frames the loss rate may take, and which are one frame sent again (unset: any frame,
    // each on its own). kNeverLost for a frame that must pass, else a key that every transmission
    // of one frame shares: a frame lost once passes when it is sent again. A sender's repeats
    // then always recover a loss, however losses in the two directions interleave.
    static constexpr uint64_t kNeverLost = 0;
    std::function<uint64_t(const RelayFrame&)> lossKey;
    // Actions for the first frames, in order (with a loss key, the frames it may lose); the rates
    // apply after them.
    std::vector<EFrameAction> script;
};

struct CImpairmentCounters {
    uint64_t offered = 0;    // frames that entered the stage
    uint64_t released = 0;   // frames that left it (copies included)
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;  // held frames that left after a later one
    uint64_t holdExpired = 0; // held frames that left alone when the hold limit ran out
};

// One direction of one leg. Not thread-safe: the relay calls it under its lock.
class CImpairmentStage {
public:
    explicit CImpairmentStage(uint64_t seed = 1) : m_random(seed) {}

    // Takes effect for the next frame offered; restarts the script.
    void Configure(const CImpairment& impairment);
    const CImpairment& Impairment() const { return m_impairment; }

    void Offer(RelayFrame frame, RelayClock::time_point now);
    // Appends the frames due by `now`, in the order they leave.
    void Release(RelayClock::time_point now, std::vector<RelayFrame>* out);
    // The earliest time something is due; max() when nothing waits.
    RelayClock::time_point NextDue() const;
    // Frames inside the stage (delayed or held).
    size_t Waiting() const { return m_delayed.size() + (m_holding ? 1 : 0); }

    const CImpairmentCounters& Counters() const { return m_counters; }

private:
    struct CDelayed {
        RelayClock::time_point due;
        bool hold;
        RelayFrame frame;
    };

    bool Roll(double percent);
    EFrameAction Decide(bool mayLose, bool scripted);

    CImpairment m_impairment;
    size_t m_scriptIndex = 0;
    uint32_t m_dropsInARow = 0;
    // Keys of the frames lost, the oldest first (bounded).
    std::deque<uint64_t> m_lostOrder;
    std::unordered_set<uint64_t> m_lostKeys;
    std::mt19937_64 m_random;
    std::deque<CDelayed> m_delayed;
    bool m_holding = false;
    RelayClock::time_point m_holdUntil{};
    RelayFrame m_held;
    CImpairmentCounters m_counters;
};

// Which way through a leg: from the leg's node into the relay, or out of the relay to the node.
enum class ERelayDirection : uint8_t { FromNode, ToNode };

struct CRelayPortCounters {
    uint64_t received = 0;   // frames read from the port
    uint64_t sent = 0;       // frames written to it
    uint64_t malformed = 0;  // too short for a header, or too long
    uint64_t sendErrors = 0;
    uint64_t kernelDrops = 0; // frames the kernel dropped before the relay read them
};

// Forwards frames between ports: a frame from one port goes to the port where its destination
// address was last seen as a source, else to every other port (with two ports: to the other one).
// Each frame passes the FromNode stage of the port it came from, then the ToNode stage of each port
// it goes to.
class CLossyRelay {
public:
    explicit CLossyRelay(uint64_t seed = 1);
    ~CLossyRelay();
    CLossyRelay(const CLossyRelay&) = delete;
    CLossyRelay& operator=(const CLossyRelay&) = delete;

    // Opens a raw socket on each interface from inside the namespace; the ports are numbered in
    // this order. Empty on success, else why not.
    std::string Open(const std::string& ns, const std::vector<std::string>& interfaces);
    // Starts forwarding. Empty on success, else why not.
    std::string Start();
    // Stops the thread (within one poll period) and closes the sockets; frames still inside the
    // stages are discarded. Safe to call more than once.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

    // Any time, from any thread.
    void SetImpairment(size_t port, ERelayDirection direction, const CImpairment& impairment);
    CImpairmentCounters GetCounters(size_t port, ERelayDirection direction) const;
    CRelayPortCounters GetPortCounters(size_t port);
    size_t PortCount() const { return m_ports.size(); }

private:
    struct CPort {
        std::string name;
        int fd = -1;
        int ifindex = 0;
        CImpairmentStage fromNode, toNode;
        CRelayPortCounters counters;
    };

    void Run();
    void ReadPort(size_t index, RelayClock::time_point now);
    void Route(size_t from, const RelayFrame& frame, RelayClock::time_point now);
    void Flush(RelayClock::time_point now);
    void Send(CPort& port, const RelayFrame& frame);
    void CloseSockets();

    uint64_t m_seed;
    std::vector<CPort> m_ports;
    // Learnt source addresses (6 bytes) and the port they were seen on.
    std::vector<std::pair<std::array<uint8_t, 6>, size_t>> m_learnt;
    mutable std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace ZTest
