#pragma once
// The device watcher: a persistent record, kept in "bb.dta", of every device that has appeared on
// the network, with how often it was seen and six of its text properties. It hears of devices from
// the engine of the service's own application (declarations, and a full enumeration 5 s after each
// connection or network change), asks each device for its texts one request at a time on its
// thread "BBThread", and writes the file once the list has been dirty and idle for 5 s, and at
// stop.
//
// Threads: engine callbacks (declarations, find and property results, timer, network notices)
// come with the engine lock held; the thread's tick takes the engine lock for everything it does
// with the lists and writes the file outside it; Start and Stop from the application's start and
// stop.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/core/AsyncPool.h"
#include "engine/core/Timer.h"
#include "engine/core/VESKNotificationHandlers.h"
#include "engine/remote/DeviceSearch.h"
#include "engine/remote/RemoteQuery.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/NamedEvent.h"
#include "protocol/runtime/Thread.h"
#include "zuz/apps/BigBrotherFile.h"

class CVESKCore;
class RemoteDevice;

namespace ZUZ {

constexpr char16_t kBigBrotherEventSource[] = u"ZVVNM";

constexpr char kBigBrotherThreadName[] = "BBThread";
constexpr char kBigBrotherEventName[] = "BBEvt";
constexpr uint32_t kBigBrotherThreadPeriodMs = 500;
// An enumeration follows a connection or a network change after this much quiet.
constexpr uint32_t kBigBrotherEnumerationDelayMs = 5000;
// The file is written once the list has been dirty and idle for longer than this.
constexpr uint64_t kBigBrotherWriteDelayUs = 5000000;
constexpr uint32_t kBigBrotherWriteAttempts = 4;
constexpr uint32_t kBigBrotherWriteRetryMs = 100;
constexpr uint32_t kBigBrotherMaxSightings = 0xFFFFFFFE;
// Devices of this kind ({1, 32, ...}) are not watched.
constexpr uint16_t kBigBrotherIgnoredMajor = 1;
constexpr uint16_t kBigBrotherIgnoredMinor = 32;
// GetProperty mode: exactly the given property.
constexpr uint32_t kBigBrotherPropertyMode = 5;
// The property asked for each text, in asking order; the sixth only of devices with flag bit 0.
constexpr uint16_t kBigBrotherTextProperties[kBigBrotherTextCount] = {3, 4, 260, 5, 1, 257};
constexpr uint32_t kBigBrotherOptionalTextFlag = 0x1;
// Texts 5 and 6 (positions 4 and 5) are asked again whenever the device is seen again.
constexpr uint32_t kBigBrotherRefreshedTexts[] = {4, 5};
constexpr char kBigBrotherFailedText[] = "-";

class CBigBrother : public ZVNS::IVESK_NotificationHandler,
                    public ZVNS::IVESK_Timer_NotificationHandler,
                    public ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler,
                    public ZVG::IThreadNotificationHandler,
                    public ZVNS::IRemoteDevice_GetProperty_AsyncReturnHandler {
public:
    struct Entry : BigBrotherRecord {
        ZVG::CRefPtr<RemoteDevice> remote; // held while texts are still to be asked
        uint8_t known = 0;              // bit i: text i+1 has its answer
    };

    CBigBrother();
    ~CBigBrother() override;
    CBigBrother(const CBigBrother&) = delete;
    CBigBrother& operator=(const CBigBrother&) = delete;

    // Reads the file, registers with the engine, makes the timer and starts "BBThread".
    void Start(CVESKCore* engine);
    // Cancels the pooled requests, lets go of the engine and the thread, drops the pending devices,
    // writes the file and frees the list.
    void Stop();

    // Tests drive the tick themselves: a period long enough that the thread never ticks alone.
    void SetThreadPeriodMs(uint32_t ms) { m_thread.period = ms; }
    // The file; by default "bb.dta" in the common application-data folder.
    void SetFilePath(const std::string& path) { m_path = path; }
    const std::string& GetFilePath() const { return m_path; }

    // One tick of "BBThread".
    void Tick();

    // IVESK_NotificationHandler
    void OnNetworkNotification(CVESKCore* core, uint32_t code, const ZVNS::Endpoint& endpoint) override;
    void OnDeviceDeclaration(CVESKCore* core, uint32_t code, RemoteDevice* device) override;
    void OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID&, uint32_t) override {}
    void OnDeviceIdentityChanged(CVESKCore*, const ZVNS::DeviceID&, const ZVNS::DeviceID&) override {}
    void OnWarning(CVESKCore*, const ZVNS::Endpoint&, uint16_t, uint16_t, const ZVNS::UTF8String&,
                   const ZVNS::UTF8String&) override
    {
    }
    // IVESK_Timer_NotificationHandler: the enumeration of all devices.
    void OnTimer(CVESKCore* core, CTimer* timer, uint64_t globalUs) override;
    // IVESK_RemoteDevice_Find_AsyncReturnHandler
    void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) override;
    // IThreadNotificationHandler
    void OnThreadTimeout() override { Tick(); }
    // IRemoteDevice_GetProperty_AsyncReturnHandler
    void OnTextPropertyResult(ZVG::CRequestHandle request, uint8_t ok, uint16_t key,
                              const ZVNS::UTF8String& text) override;
    void OnNumericPropertyResult(ZVG::CRequestHandle request, uint8_t, uint16_t, uint32_t, uint32_t) override;

    // Readers for diagnostics and tests (engine lock held by the caller while running).
    const std::list<Entry>& GetEntries() const { return m_entries; }
    uint32_t GetEntryCount() const { return m_count; }
    bool IsDirty() const { return m_dirty; }
    size_t GetPendingCount() const { return m_pending.size(); }
    ZVNS::AsyncPool& GetPool() { return m_pool; }
    CTimer* GetTimer() const { return m_timer; }
    bool IsThreadRunning() const { return m_thread.state.load() > ZVG::kThreadStateStopping; }

private:
    void AddPending(RemoteDevice* device);
    void DropPending();
    void Merge(RemoteDevice* device);
    // Step 2 of the tick: one property request for the first entry that still needs a text.
    void AskNextText();
    // The image of the whole list (engine lock held).
    std::vector<uint8_t> BuildImage() const;
    void WriteFile(const std::vector<uint8_t>& image);
    void ReadFile();
    void FreeEntries();

    CVESKCore* m_engine = nullptr;
    CTimer* m_timer = nullptr;
    ZVG::CNamedEvent m_event{kBigBrotherEventName};
    ZVG::CWin32Thread m_thread;
    ZVNS::AsyncPool m_pool;
    std::vector<ZVG::CRefPtr<RemoteDevice>> m_pending; // newest last
    std::list<Entry> m_entries;           // newest first
    uint32_t m_count = 0;
    bool m_dirty = false;
    uint64_t m_idleSinceUs = 0; // 0: not noted
    std::string m_path;
};

} // namespace ZUZ
