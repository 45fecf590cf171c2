#pragma once
// The manager's link to the service's own device, the "ZUZ Manager" device {1, 2, machine
// identifier, 0}, whose parameters are the service's settings. The controller finds the device
// (retrying every second until it is on the network), routes its control output "General" to it,
// reads the description of the network-adapter selector, the adapter names and the current
// selection, and tells its listeners on the GUI thread. An answer that does not come in full
// within kServiceAnswerMs is asked for again (the device looked up again when it went
// unreachable), so a link that lost answers is corrected on its own.
//
// Thread safety: Start, Connect, Disconnect, StartQueries, Stop and the listener operations run
// on the GUI (message) thread. Engine callbacks run on engine threads under the core lock; they
// only change fields under that lock and trigger the asynchronous update. Listeners are always
// called on the message thread, without the core lock.
#include <juce_events/juce_events.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Output.h"
#include "engine/remote/RemoteQuery.h"
#include "protocol/runtime/RefPtr.h"

class CLocalDevice;
class CVESKCore;
class ZUZManagerController;

constexpr uint16_t kServiceDeviceMajor = 1;
constexpr uint16_t kServiceDeviceMinor = 2;
constexpr char kControlDeviceName[] = "ZUZCtrl";
constexpr uint16_t kControlDeviceClass = 0x1001;
constexpr char kControlOutputName[] = "General";
constexpr uint32_t kControlOutputClass = 0x01010000;
constexpr int kServiceRetryMs = 1000;
// The time the service device has to answer the adapter queries in full before they are asked again.
constexpr int kServiceAnswerMs = 3000;
// The service device's network-adapter parameter: its number.
constexpr uint16_t kAdapterParameterItem = 0xFFFD;
constexpr uint32_t kAdapterParameterKind = 2;
// Description requests: mode 1 asks for the first parameter of a section, mode 2 for the one after
// a named parameter.
constexpr uint32_t kParameterInfoFirst = 1;
constexpr uint32_t kParameterInfoNext = 2;
constexpr char kManagerMachineIDSetting[] = "MachineID";

// The machine identifier of the service on this computer: the service's "MachineID" from its
// settings store (ZELVOR_ROOT), stored there when missing. When the store cannot be written, one
// kept in the manager's own settings (made once), and `notice` says so.
uint32_t GetManagerMachineID(std::string* notice = nullptr);

class ZUZManagerControllerListener {
public:
    virtual ~ZUZManagerControllerListener() = default;
    // currentIndex: the service's adapter selection (0 none, n the n-th adapter), -1 unknown.
    virtual void OnServiceInfo(ZUZManagerController* controller, int currentIndex) = 0;
};

class ZUZManagerController : public juce::AsyncUpdater,
                             public ZVNS::IRemoteDevice_NotificationHandler,
                             public COutputRoutingHandler,
                             public juce::Timer,
                             public ZVNS::IRemoteDevice_GetParameterInfo_AsyncReturnHandler,
                             public ZVNS::IRemoteDevice_GetSelectorParameterValueText_AsyncReturnHandler {
public:
    struct AdapterItem {
        std::string text;
        uint16_t value = 0;
    };

    ZUZManagerController() = default;
    // Stops; the engine must still live (the owner stops the controller before the engine goes).
    ~ZUZManagerController() override;
    ZUZManagerController(const ZUZManagerController&) = delete;
    ZUZManagerController& operator=(const ZUZManagerController&) = delete;

    // Creates the control device "ZUZCtrl" under the manager device and its output "General".
    // False when either cannot be made.
    bool Start(CVESKCore* core, CLocalDevice* managerDevice);
    // Looks for the service device (again).
    void Connect();
    void Disconnect();
    // Reads the service device's adapter settings again.
    void StartQueries();
    // The service device answered the last queries in full (adapter list and current value).
    bool HasFullAnswer();
    void Stop();

    void AddListener(ZUZManagerControllerListener* listener);
    void RemoveListener(ZUZManagerControllerListener* listener);

    // The user chose an adapter: the listeners hear it at once; the next value report of the
    // service overwrites it.
    void SetCurrentIndex(int index);
    int GetCurrentIndex();
    std::vector<AdapterItem> GetAdapterItems();
    bool HasServiceDevice();
    // The service device answered and the control output points at it.
    bool IsServiceDeviceFound();
    Output* GetControlOutput() const { return controlOutput; }

    // juce::AsyncUpdater / juce::Timer (message thread).
    void handleAsyncUpdate() override;
    void timerCallback() override;

    // Engine callbacks (core lock held).
    void OnRemoteDeviceReady(RemoteDevice* device, bool found) override;
    void OnActiveChanged(Output*, bool) override {}
    void OnTransferAcknowledged(Output*) override {}
    void OnDestinationChanged(Output*, const ZVNS::Endpoint&, uint32_t) override {}
    void OnDestinationParametersChanged(Output* output, const ZVNS::Endpoint& input) override;
    void OnParameterSelectorValue(Output* output, const ZVNS::Endpoint& endpoint, const ZVNS::ParameterID& parameter,
                                  uint16_t value, const ZVNS::UTF8String& text, uint16_t a, uint16_t b) override;
    void OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                              const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                              CRemoteListReference* indexList, uint16_t short1, const ZVNS::UTF8String& textB,
                              const ZVNS::UTF8String& textC, const ZVNS::UTF8String& textD, uint16_t short2,
                              uint16_t short3, uint16_t short4, uint16_t short5) override;
    void OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                                 const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                                 CRemoteListReference* indexList, uint16_t short1, CRemoteListReference* selectorList,
                                 uint16_t short2, uint16_t short3, uint16_t short4) override;
    void OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID& section,
                             const ZVNS::ParameterID& parameter, const ZVNS::UTF8String& name,
                             CRemoteListReference* indexList, uint16_t short1, uint16_t short2,
                             uint16_t short3) override;
    void OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID& filter) override;
    void OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status, CRemoteListReference* list,
                                   uint16_t position, uint16_t value, const ZVNS::UTF8String& text) override;

    // The requests waiting for their answers (diagnostics and tests); none when null.
    ZVG::CRequestHandle GetInfoRequest() const { return infoRequest; }
    ZVG::CRequestHandle GetTextRequest() const { return textRequest; }
    RemoteDevice* GetServiceDevice() const { return serviceDevice.Get(); }

private:
    // Core lock held.
    void CancelRequests();
    void ReleaseServiceDevice();
    void RequestNextParameter(const ZVNS::ParameterID& after, const ZVNS::SectionID& address);
    bool IsCurrentRequest(ZVG::CRequestHandle request, ZVG::CRequestHandle& pending);

    std::vector<ZUZManagerControllerListener*> listeners;
    CVESKCore* engine = nullptr;
    CLocalDevice* controlDevice = nullptr;
    Output* controlOutput = nullptr;
    ZVG::CRefPtr<RemoteDevice> serviceDevice;
    ZVG::CRequestHandle infoRequest = nullptr;
    ZVG::CRequestHandle textRequest = nullptr;
    ZVG::CRefPtr<CRemoteListReference> selectorList;
    std::vector<AdapterItem> adapterItems;
    int currentIndex = -1;
    bool infoComplete = false;
    bool textsComplete = false;
    bool valueReceived = false;
    bool found = false;
    // Set on an engine thread when the device was not found; the message thread starts the timer.
    bool retryPending = false;
    // Set on an engine thread when queries went out; the message thread starts the answer watch.
    bool answerWatchPending = false;
};

// The warnings log: JUCE's default application logger for the manager, file "Warnings.log" in
// the user's application-data sub-folder "Zelvor", older content trimmed to 128 KB when opened.
// Writes may come from any thread (the logger serialises them).
namespace WarningsLog {
constexpr const char* kSubFolder = "Zelvor";
constexpr const char* kFileName = "Warnings.log";
constexpr const char* kWelcome = "Line format: Code;Domain;Title;Content";
constexpr int kMaxInitialBytes = 128 * 1024;

// The logger (the caller owns it and makes it JUCE's current logger as it sees fit).
juce::FileLogger* Create();
// "cccc;dddd;Title;Content": code and domain as four lower-case hexadecimal digits.
juce::String FormatLine(uint16_t code, uint16_t domain, const juce::String& title, const juce::String& content);
// Writes one warning line to the logger.
void Write(juce::FileLogger& logger, uint16_t code, uint16_t domain, const juce::String& title,
           const juce::String& content);
} // namespace WarningsLog
