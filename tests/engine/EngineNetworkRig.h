#pragma once
// Several engine cores on one fake network manager and one fake clock, with their workers driven
// by hand: Pump lets every core take what its link holds, Advance moves the clock in small steps
// and ticks every core after each step.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/LocalDevice.h"
#include "engine/core/VESKCore.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/devices/EngineSectionsMaker.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/Packet.h"
#include "protocol/runtime/ThreadManager.h"
#include "support/FakeClock.h"
#include "support/FakeNetworkManager.h"

namespace ZTest {

// Records what the core tells the application, with the fake time of each network notice.
class RecordingNotificationHandler : public ZVNS::IVESK_NotificationHandler {
public:
    struct Notice {
        uint32_t code;
        uint32_t atMs;
        ZVNS::Endpoint endpoint;
    };
    struct Disappearance {
        ZVNS::DeviceID device;
        uint32_t reason;
    };

    void OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint& endpoint) override
    {
        notices.push_back({code, ZVG::GetMilliseconds32(), endpoint});
    }
    void OnDeviceDeclaration(CVESKCore*, uint32_t code, RemoteDevice*) override { declarations.push_back(code); }
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID& device, uint32_t reason) override
    {
        disappearances.push_back({device, reason});
    }
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID& previous, const ZVNS::DeviceID& device) override
    {
        identityChanges.push_back({previous, device});
    }
    void OnWarning(CVESKCore*, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                   const ZVNS::UTF8String& title, const ZVNS::UTF8String&) override
    {
        warnings.push_back({source, code, domain, std::string(title.GetText() ? title.GetText() : "")});
    }

    std::vector<uint32_t> Codes() const
    {
        std::vector<uint32_t> codes;
        for (const Notice& n : notices)
            codes.push_back(n.code);
        return codes;
    }
    size_t Count(uint32_t code) const
    {
        size_t n = 0;
        for (const Notice& notice : notices)
            n += notice.code == code ? 1 : 0;
        return n;
    }
    // Time of the first notice with the code at or after index `from`; 0 when none.
    uint32_t TimeOf(uint32_t code, size_t from = 0) const
    {
        for (size_t i = from; i < notices.size(); ++i)
            if (notices[i].code == code)
                return notices[i].atMs;
        return 0;
    }

    struct Warning {
        ZVNS::Endpoint source;
        uint16_t code;
        uint16_t domain;
        std::string title;
    };

    std::vector<Notice> notices;
    std::vector<uint32_t> declarations;
    std::vector<Disappearance> disappearances;
    std::vector<std::pair<ZVNS::DeviceID, ZVNS::DeviceID>> identityChanges;
    std::vector<Warning> warnings;
};

// Device events of one local device.
class RecordingDeviceHandler : public ZVNS::IBaseLocalDevice_NotificationHandler {
public:
    void OnDeviceEvent(CLocalDevice*, uint32_t code) override { events.push_back(code); }
    std::vector<uint32_t> events;
};

// The codes of the messages in frames, in order.
inline std::vector<uint32_t> MessageCodes(const std::vector<FakeMessageLink::Bytes>& frames)
{
    std::vector<uint32_t> codes;
    for (const FakeMessageLink::Bytes& bytes : frames) {
        ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
        if (!buffer)
            continue;
        if (!bytes.empty())
            std::copy(bytes.begin(), bytes.end(), buffer->GetData());
        ZVG::CPacket frame;
        if (!frame.ParseHeader(buffer) || !frame.ParseMessages())
            continue;
        for (ZVG::CZVMessage_Generic* m = frame.GetFirstMessage(); m; m = ZVG::CMessageList::Next(m))
            codes.push_back(m->code);
    }
    return codes;
}

class EngineNetworkRig {
public:
    static constexpr uint32_t kMode = 3;
    static constexpr uint32_t kStepMs = 10;
    // Rounds of Pump before it gives up (frames answering frames must settle well before).
    static constexpr int kMaxPumpRounds = 64;

    using CoreFactory = std::function<CVESKCore*(ZVG::CThreadManager*)>;

    struct Engine {
        CVESKCore* core = nullptr;
        FakeMessageLink* link = nullptr;
        RecordingNotificationHandler handler;
    };

    explicit EngineNetworkRig(size_t engines, CoreFactory factory = nullptr)
    {
        for (size_t i = 0; i < engines; ++i) {
            auto engine = std::make_unique<Engine>();
            engine->link = &manager.AddEngine();
            engine->core = factory ? factory(&threads) : new CVESKCore(kMode, &threads, kEngineSectionsMaker);
            engine->core->SetPauseFunction(&RecordPause);
            engine->core->SetMessageLink(engine->link);
            // Builds the root device without a worker: the test drives the core.
            engine->core->ResetLocalDevices(true);
            engine->core->AddNotificationHandler(&engine->handler);
            m_engines.push_back(std::move(engine));
            // Root serials come from the clock: each engine gets its own.
            clock.AdvanceMs(1);
        }
    }
    ~EngineNetworkRig()
    {
        for (auto& engine : m_engines)
            engine->core->Destroy();
    }
    EngineNetworkRig(const EngineNetworkRig&) = delete;
    EngineNetworkRig& operator=(const EngineNetworkRig&) = delete;

    Engine& operator[](size_t i) { return *m_engines.at(i); }
    size_t size() const { return m_engines.size(); }

    uint32_t Now() { return ZVG::GetMilliseconds32(); }

    // Every core takes what its link holds, until nothing is left.
    void Pump()
    {
        for (int round = 0; round < kMaxPumpRounds; ++round) {
            bool any = false;
            for (auto& engine : m_engines) {
                if (engine->link->GetQueuedCount() == 0)
                    continue;
                any = true;
                engine->core->ReceiveFrames();
            }
            if (!any)
                return;
        }
        ADD_FAILURE() << "frames keep coming after " << kMaxPumpRounds << " rounds";
    }

    // Moves the clock on in steps, ticking every core and delivering frames after each step.
    void Advance(uint32_t ms)
    {
        while (ms > 0) {
            const uint32_t step = ms < kStepMs ? ms : kStepMs;
            clock.AdvanceMs(step);
            ms -= step;
            for (auto& engine : m_engines)
                engine->core->OnThreadTimeout();
            Pump();
        }
    }

    // Advances until the condition holds (checked after each step); false after `limitMs`.
    template <class Condition>
    bool AdvanceUntil(Condition condition, uint32_t limitMs)
    {
        for (uint32_t passed = 0; passed < limitMs; passed += kStepMs) {
            if (condition())
                return true;
            Advance(kStepMs);
        }
        return condition();
    }

    CLocalDevice* Root(size_t i)
    {
        CVESKCore& core = *m_engines.at(i)->core;
        return core.GetDeviceManager()->FindLocalDevice(core.GetRootDeviceID());
    }

    // Pauses asked for by the cores (they do not wait in tests).
    static std::vector<uint32_t>& Pauses()
    {
        static std::vector<uint32_t> pauses;
        return pauses;
    }

    FakeClock clock;
    FakeNetworkManager manager;
    ZVG::CThreadManager threads;

private:
    static void RecordPause(uint32_t ms) { Pauses().push_back(ms); }

    std::vector<std::unique_ptr<Engine>> m_engines;
};

} // namespace ZTest
