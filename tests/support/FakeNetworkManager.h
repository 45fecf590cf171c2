#pragma once
// A network manager for engine tests: one FakeMessageLink per engine, every frame an engine sends
// is routed on at once (on the sending thread), as the real manager's routing would:
//   - flag 0x10 frames (announcements) go to every connected engine, the sender included;
//   - addressing mode 4 goes to the engines that declared a destination (or recording
//     destination) device, once per engine, when the frame's tag matches the device's groups;
//   - addressing mode 8 frames are requests to the manager itself: duplicate resolution is
//     granted (or refused when scripted), declarations fill the device table and reach the other
//     engines as SM declared/modified notices, removals as discarded notices, the information
//     request is answered (unless answers are suppressed), fitness is recorded.
// Frames to an engine whose link is not connected are dropped. Thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"
#include "support/FakeMessageLink.h"

namespace ZVG {
class CPacket;
}

namespace ZTest {

class FakeNetworkManager {
public:
    using Bytes = FakeMessageLink::Bytes;
    static constexpr uint16_t kGranted = 1;
    static constexpr uint16_t kFixedConflict = 4; // both identities fixed
    // Reasons of the discarded notices: removed by its engine, or its engine's link was lost.
    static constexpr uint16_t kDiscardedRemoved = 3;
    static constexpr uint16_t kDiscardedLinkLost = 4;
    static constexpr size_t kNoEngine = size_t(-1);

    struct DeviceEntry {
        ZVNS::DeviceID device;
        ZVNS::DeviceID owner;
        size_t engine = kNoEngine;
        uint32_t groups = 0; // the declaration's engine tag
        ZVNS::UTF8String name;
    };

    FakeNetworkManager();
    ~FakeNetworkManager();
    FakeNetworkManager(const FakeNetworkManager&) = delete;
    FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;

    // A new link for one engine, wired to this manager; it connects when the engine asks. The
    // manager owns it; attach it with core.SetMessageLink and give it the core's waker.
    FakeMessageLink& AddEngine();
    FakeMessageLink& GetLink(size_t engine);
    size_t GetEngineCount();

    // The link of the engine is lost: its devices leave the table and the other engines hear
    // they were discarded.
    void LoseEngine(size_t engine);

    // Behaviour. A forced result other than 0 answers every duplicate resolution with it (the
    // identity unchanged); 0 resolves normally (a taken identity moves to a free serial, or is
    // refused with 4 when both sides are fixed).
    void ForceDuplicateResult(uint16_t result);
    void SetAnswerInfoRequests(bool answer);
    void SetProtocolVersion(uint16_t version);
    void SetMachineName(const char* name);
    // Called with every frame an engine sent, before routing (parsed, messages decoded).
    void SetObserver(std::function<void(size_t engine, const ZVG::CPacket& frame)> observer);

    // What the manager saw.
    std::vector<DeviceEntry> GetDevices();
    bool FindDevice(const ZVNS::DeviceID& device, DeviceEntry& entry);
    uint32_t GetInfoRequestCount();
    uint32_t GetDuplicateRequestCount();
    uint32_t GetDroppedCount(); // frames that did not parse
    int GetLastFitness();       // -1 before any

private:
    struct Engine {
        std::unique_ptr<FakeMessageLink> link;
    };

    void OnFrame(size_t engine, const Bytes& bytes);
    void HandleRequest(size_t engine, const ZVG::CPacket& frame);
    void RouteDirected(const ZVG::CPacket& frame, const Bytes& bytes);
    // Sends the frame to one engine (or, with kNoEngine as `except`, to every engine but one).
    void DeliverTo(size_t engine, const ZVG::CPacket& frame);
    void DeliverToOthers(size_t except, const ZVG::CPacket& frame);
    void DeliverBytes(size_t engine, const Bytes& bytes);
    void DeclareDevice(size_t engine, const DeviceEntry& entry, const uint32_t* properties, bool modified);
    void RemoveDevice(const ZVNS::DeviceID& device, uint16_t reason);
    bool IdentityTaken(const ZVNS::DeviceID& device, size_t engine);

    std::recursive_mutex m_mutex;
    std::vector<Engine> m_engines;
    std::map<ZVNS::DeviceID, DeviceEntry> m_devices;
    // Identities granted but not yet declared, with the engine that holds them.
    std::map<ZVNS::DeviceID, size_t> m_reserved;
    std::function<void(size_t, const ZVG::CPacket&)> m_observer;
    uint16_t m_forcedDuplicateResult = 0;
    bool m_answerInfo = true;
    uint16_t m_protocolVersion;
    ZVNS::UTF8String m_machineName;
    uint32_t m_infoRequests = 0;
    uint32_t m_duplicateRequests = 0;
    uint32_t m_dropped = 0;
    int m_fitness = -1;
};

} // namespace ZTest
