/*
 * Finds the service device on the engine, reads its adapter selector (the item texts and the
 * current value) and passes the current index to listeners. Start creates a control sub-device and
 * output; Connect asks the engine for the service's remote device by machine ID, and
 * OnRemoteDeviceReady either routes the output to that device and starts the queries or schedules
 * a new look-up. StartQueries walks the service's parameter descriptions one request at a time.
 * When the adapter selector appears, its texts are fetched item by item, while the current value
 * comes back through the output's refresh. Engine callbacks run with the core lock held and only
 * set flags and trigger an async update. handleAsyncUpdate and timerCallback then tell listeners
 * and run the retry and re-ask timers.
 */
#include "manager/link/ZUZManagerController.h"

#include <algorithm>
#include <cstdio>

#include "engine/local/DeviceManager.h"
#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/LocalDevice.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/shell/ManagerSettings.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"

namespace {

// The settings section of the service device that holds the adapter selector.
ZVNS::SectionID SettingsSection()
{
    ZVNS::SectionID section;
    section.SetType(1, 0x30000000);
    section.index = 0;
    return section;
}

// Any section: the description goes on with the next parameter wherever it is.
ZVNS::SectionID AnySection()
{
    ZVNS::SectionID section;
    section.SetType(0xFFFFFFFFu, 0xFFFFFFFFu);
    section.index = 0xFFFF;
    return section;
}

bool ReadStoredMachineID(uint32_t& id)
{
    // A stored 0 counts as no value, so callers never get 0 from the store.
    DWORD value = 0;
    if (!ZVG::RegReadDword(value, ZVG::kServiceRegistryKey, ZVG::kMachineIDValue) || value == 0)
        return false;
    id = value;
    return true;
}

} // namespace

// The store is read, GetMachineID runs, and the store is read again. If it is still empty, the
// user settings are used, and a 0 there is replaced by the generated ID and saved. For example,
// with an empty store, a user setting of 0 and a generated 0x1234, the answer is 0x1234, and later
// runs read 0x1234 back from the user settings. Without application properties, the generated
// value is used as it is, even 0.
uint32_t GetManagerMachineID(std::string* notice)
{
    uint32_t id = 0;
    if (ReadStoredMachineID(id))
        return id;
    // Makes one and stores it for the service too, when the store lets this user write.
    const uint32_t made = ZVG::GetMachineID();
    if (ReadStoredMachineID(id))
        return id;
    uint32_t own = made;
    if (juce::ApplicationProperties* properties = ManagerSettings::GetApplicationProperties()) {
        if (juce::PropertiesFile* user = properties->getUserSettings()) {
            own = uint32_t(user->getIntValue(kManagerMachineIDSetting, 0));
            if (own == 0 && made != 0) {
                own = made;
                user->setValue(kManagerMachineIDSetting, int(own));
                user->saveIfNeeded();
            }
        }
    }
    // Written on every fallback path, even when the ID in use is 0.
    if (notice) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "The service's settings store holds no MachineID and cannot be written; the manager uses "
                      "its own: 0x%08x",
                      unsigned(own));
        *notice = text;
    }
    return own;
}

ZUZManagerController::~ZUZManagerController() { Stop(); }

bool ZUZManagerController::Start(CVESKCore* core, CLocalDevice* managerDevice)
{
    if (!core || !managerDevice)
        return false;
    CVESKCoreLock lock(*core);
    // The engine is recorded before anything is created, so a Start that fails halfway still lets
    // Stop remove the sub-device it made.
    engine = core;
    const ZVNS::UTF8String name(kControlDeviceName);
    controlDevice = managerDevice->CreateSubDevice(kControlDeviceClass, false, 0, &name);
    if (!controlDevice)
        return false;
    ZVNS::SectionID outputClass;
    outputClass.SetType(kControlOutputClass, 0);
    controlOutput = controlDevice->CreateOutput(0, ZVNS::UTF8String(kControlOutputName), outputClass);
    if (!controlOutput)
        return false;
    controlOutput->AddNotificationHandler(this);
    return true;
}

void ZUZManagerController::CancelRequests()
{
    // Cleared first: the cancelled request's handler runs inside CancelRequest and must see that
    // it is no longer wanted.
    ZVG::CRequestHandle info = infoRequest;
    ZVG::CRequestHandle text = textRequest;
    infoRequest = nullptr;
    textRequest = nullptr;
    if (info)
        engine->CancelRequest(info);
    if (text)
        engine->CancelRequest(text);
}

void ZUZManagerController::ReleaseServiceDevice()
{
    // Moved out first, so serviceDevice is already null while the cancels run, and the local
    // holder keeps the device alive until they are done.
    const ZVG::CRefPtr<RemoteDevice> device = std::move(serviceDevice);
    found = false;
    if (!device)
        return;
    device->CancelIdentityQuery();
    // A ready notice still pending for this controller must not reach it once it is gone.
    device->CancelReadyNotification(this);
}

void ZUZManagerController::Connect()
{
    if (!engine)
        return;
    std::string notice;
    {
        CVESKCoreLock lock(*engine);
        // Every per-service state is dropped before the new look-up, so answers from the old
        // device are no longer matched.
        CancelRequests();
        selectorList.Reset();
        ReleaseServiceDevice();
        adapterItems.clear();
        currentIndex = -1;
        // The machine ID is worked out once per engine and kept on the engine.
        if (engine->m_machineID == 0)
            engine->m_machineID = GetManagerMachineID(&notice);
        const ZVNS::DeviceID service(kServiceDeviceMajor, kServiceDeviceMinor, engine->m_machineID, 0);
        // The look-up answers through OnRemoteDeviceReady on this controller.
        serviceDevice.Attach(engine->GetRemoteDevice(service, this));
    }
    // The notice is printed after the core lock is released.
    if (!notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());
}

void ZUZManagerController::Disconnect()
{
    // No look-up or re-ask while there is no service: the next Connect starts them again.
    stopTimer();
    if (!engine)
        return;
    CVESKCoreLock lock(*engine);
    // Cleared so an async update that is already queued starts no retry or answer timer.
    retryPending = false;
    answerWatchPending = false;
    CancelRequests();
    selectorList.Reset();
    if (controlOutput)
        // Clearing a list cannot fail.
        (void)controlOutput->RemoveAllDestinations();
    ReleaseServiceDevice();
}

void ZUZManagerController::Stop()
{
    stopTimer();
    // No async update may run after Stop, since it would use the engine.
    cancelPendingUpdate();
    if (!engine)
        return;
    {
        CVESKCoreLock lock(*engine);
        CancelRequests();
        ReleaseServiceDevice();
        selectorList.Reset();
        if (controlOutput)
            controlOutput->RemoveNotificationHandler(this);
        if (controlDevice)
            engine->GetDeviceManager()->RemoveDevice(controlDevice);
        controlOutput = nullptr;
        controlDevice = nullptr;
        adapterItems.clear();
        currentIndex = -1;
        retryPending = false;
    }
    // Cleared last; every later call then returns at once.
    engine = nullptr;
}

void ZUZManagerController::StartQueries()
{
    if (!engine)
        return;
    CVESKCoreLock lock(*engine);
    if (!serviceDevice)
        return;
    // All answer state restarts, so a partial earlier answer never reaches listeners as complete.
    adapterItems.clear();
    currentIndex = -1;
    infoComplete = textsComplete = valueReceived = false;
    // The member is cleared before the cancel, so the cancelled request's handler sees it as
    // unwanted.
    if (ZVG::CRequestHandle info = infoRequest) {
        infoRequest = nullptr;
        engine->CancelRequest(info);
    }
    // The walk starts at the settings section with the first-parameter request.
    if (!serviceDevice->IsUnreachable())
        infoRequest = serviceDevice->GetParameterInfo(this, kParameterInfoFirst, SettingsSection(), 0,
                                                      ZVNS::ParameterID());
    // The service answers with its current adapter value.
    if (controlOutput)
        // Best effort: the answer watch asks again when the value does not come.
        (void)controlOutput->SendParameterRefreshRequest();
    // Makes handleAsyncUpdate start the answer timer, whose callback re-asks if the answer is
    // still incomplete.
    answerWatchPending = true;
    triggerAsyncUpdate();
}

bool ZUZManagerController::HasFullAnswer()
{
    if (!engine)
        return false;
    CVESKCoreLock lock(*engine);
    // Unlike handleAsyncUpdate's check, this also needs the device to have been reported ready.
    return serviceDevice && found && infoComplete && textsComplete && valueReceived;
}

void ZUZManagerController::AddListener(ZUZManagerControllerListener* listener)
{
    if (listener && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}

void ZUZManagerController::RemoveListener(ZUZManagerControllerListener* listener)
{
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

void ZUZManagerController::SetCurrentIndex(int index)
{
    if (engine) {
        CVESKCoreLock lock(*engine);
        currentIndex = index;
    } else {
        currentIndex = index;
    }
    // Listeners are called with a copy and outside the lock, so one may add or remove listeners
    // while being told.
    const std::vector<ZUZManagerControllerListener*> told = listeners;
    for (ZUZManagerControllerListener* listener : told)
        listener->OnServiceInfo(this, index);
}

int ZUZManagerController::GetCurrentIndex()
{
    if (!engine)
        return currentIndex;
    CVESKCoreLock lock(*engine);
    return currentIndex;
}

std::vector<ZUZManagerController::AdapterItem> ZUZManagerController::GetAdapterItems()
{
    if (!engine)
        return adapterItems;
    CVESKCoreLock lock(*engine);
    return adapterItems;
}

bool ZUZManagerController::IsServiceDeviceFound()
{
    if (!engine)
        return false;
    CVESKCoreLock lock(*engine);
    return found;
}

bool ZUZManagerController::HasServiceDevice()
{
    if (!engine)
        return false;
    CVESKCoreLock lock(*engine);
    return serviceDevice != nullptr;
}

void ZUZManagerController::handleAsyncUpdate()
{
    if (!engine)
        return;
    bool ready = false;
    bool retry = false;
    bool watch = false;
    int index = -1;
    {
        CVESKCoreLock lock(*engine);
        // The flags are taken and cleared under the lock and acted on outside it. A retry wins
        // over a full answer, and a full answer wins over the answer watch.
        retry = retryPending;
        retryPending = false;
        watch = answerWatchPending;
        answerWatchPending = false;
        ready = serviceDevice && infoComplete && textsComplete && valueReceived;
        index = currentIndex;
    }
    if (retry)
        startTimer(kServiceRetryMs);
    else if (ready)
        stopTimer(); // answered in full: nothing to ask again
    else if (watch)
        startTimer(kServiceAnswerMs);
    // Listeners hear only of a full answer; for example, the texts without the value tell no one.
    if (!ready)
        return;
    const std::vector<ZUZManagerControllerListener*> told = listeners;
    for (ZUZManagerControllerListener* listener : told)
        listener->OnServiceInfo(this, index);
}

void ZUZManagerController::timerCallback()
{
    // Stopped first, so each start gives one callback.
    stopTimer();
    if (!engine)
        return;
    bool askAgain = false;
    bool lookUpAgain = true;
    {
        CVESKCoreLock lock(*engine);
        // A missing, not-yet-ready or unreachable device means a new look-up; a known device with
        // an incomplete answer means asking again.
        if (serviceDevice && found && !serviceDevice->IsUnreachable()) {
            lookUpAgain = false;
            askAgain = !(infoComplete && textsComplete && valueReceived);
        }
    }
    if (lookUpAgain)
        Connect();
    else if (askAgain)
        StartQueries();
}

// ---- engine callbacks (core lock held) -------------------------------------------------------------

void ZUZManagerController::OnRemoteDeviceReady(RemoteDevice* device, bool ready)
{
    // Notices about any other device, including one released earlier, are ignored.
    if (!device || device != serviceDevice)
        return;
    if (ready) {
        found = true;
        if (controlOutput) {
            // Clearing a list cannot fail.
            (void)controlOutput->RemoveAllDestinations();
            // A refused destination leaves the lists as they were, and they are shown as they are.
            (void)controlOutput->AddDestination(ZVNS::Endpoint(device->device, 0));
            // Best effort: the values come with the next refresh.
            (void)controlOutput->SendParameterRefreshRequest();
        }
        StartQueries();
        return;
    }
    // Not on the network (yet): look again in a second.
    ReleaseServiceDevice();
    // handleAsyncUpdate turns this into a kServiceRetryMs timer, and its callback calls Connect.
    retryPending = true;
    triggerAsyncUpdate();
}

// A change of the destination's parameters starts every query again.
void ZUZManagerController::OnDestinationParametersChanged(Output*, const ZVNS::Endpoint&) { StartQueries(); }

void ZUZManagerController::OnParameterSelectorValue(Output*, const ZVNS::Endpoint&, const ZVNS::ParameterID& parameter,
                                                    uint16_t value, const ZVNS::UTF8String&, uint16_t, uint16_t)
{
    // Only the adapter item is taken; its selector value is used as the current index.
    if (parameter.kind != kAdapterParameterKind || parameter.number != kAdapterParameterItem)
        return;
    currentIndex = value;
    valueReceived = true;
    triggerAsyncUpdate();
}

// A null handle never matches. A match clears the pending handle, so a second answer on the same
// request is ignored.
bool ZUZManagerController::IsCurrentRequest(ZVG::CRequestHandle request, ZVG::CRequestHandle& pending)
{
    if (!request || request != pending)
        return false;
    pending = nullptr;
    return true;
}

void ZUZManagerController::RequestNextParameter(const ZVNS::ParameterID& after, const ZVNS::SectionID& address)
{
    // When the device is unreachable no request is made and infoRequest stays null, so later
    // description answers are ignored.
    if (serviceDevice && !serviceDevice->IsUnreachable())
        infoRequest = serviceDevice->GetParameterInfo(this, kParameterInfoNext, address, 0, after);
}

void ZUZManagerController::OnValueParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&,
                                                const ZVNS::ParameterID& parameter, const ZVNS::UTF8String&,
                                                CRemoteListReference*, uint16_t, const ZVNS::UTF8String&,
                                                const ZVNS::UTF8String&, const ZVNS::UTF8String&, uint16_t, uint16_t,
                                                uint16_t, uint16_t)
{
    // A value parameter is skipped, and the walk goes on from it in any section.
    if (IsCurrentRequest(request, infoRequest))
        RequestNextParameter(parameter, AnySection());
}

void ZUZManagerController::OnSelectorParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&,
                                                   const ZVNS::ParameterID& parameter, const ZVNS::UTF8String&,
                                                   CRemoteListReference*, uint16_t, CRemoteListReference* list,
                                                   uint16_t, uint16_t, uint16_t)
{
    if (!IsCurrentRequest(request, infoRequest))
        return;
    // The adapter selector was found: its texts are fetched from item 0 on a new text request,
    // replacing any earlier fetch and list.
    if (parameter.number == kAdapterParameterItem && list && serviceDevice) {
        if (ZVG::CRequestHandle text = textRequest) {
            textRequest = nullptr;
            engine->CancelRequest(text);
        }
        selectorList.Reset(list);
        adapterItems.clear();
        textsComplete = false;
        textRequest = serviceDevice->GetSelectorParameterValueText(this, list, 0, false);
        // A request that cannot start ends the text list at once, empty.
        if (!textRequest) {
            textsComplete = true;
            selectorList.Reset();
        }
    }
    // The walk goes on from the selector in the settings section.
    RequestNextParameter(parameter, SettingsSection());
}

void ZUZManagerController::OnTextParameterInfo(ZVG::CRequestHandle request, const ZVNS::SectionID&,
                                               const ZVNS::ParameterID& parameter, const ZVNS::UTF8String&,
                                               CRemoteListReference*, uint16_t, uint16_t, uint16_t)
{
    if (IsCurrentRequest(request, infoRequest))
        RequestNextParameter(parameter, AnySection());
}

// This is the only place the descriptions are marked complete: the walk ends only on a failed
// answer.
void ZUZManagerController::OnParameterInfoFailed(ZVG::CRequestHandle request, const ZVNS::SectionID&)
{
    if (!IsCurrentRequest(request, infoRequest))
        return;
    infoComplete = true;
    triggerAsyncUpdate();
}

void ZUZManagerController::OnSelectorValueTextResult(ZVG::CRequestHandle request, uint8_t status,
                                                     CRemoteListReference* list, uint16_t position, uint16_t value,
                                                     const ZVNS::UTF8String& text)
{
    // Only answers for the current list and the current text request are used.
    if (!list || list != selectorList || !request || request != textRequest)
        return;
    // A nonzero status carries an item, stored with its value. Status 2 waits for more answers on
    // the same request; any other nonzero status asks for the next position, so an item at
    // position 3 leads to a request for position 4.
    if (status != 0) {
        adapterItems.push_back({text.GetText(), value});
        if (status == 2)
            return; // one item of a multi-item answer: more follow on the same request
        textRequest = serviceDevice ? serviceDevice->GetSelectorParameterValueText(this, list, uint16_t(position + 1),
                                                                                  false)
                                    : nullptr;
        if (textRequest)
            return;
    }
    // The first failed answer (or a request that cannot start) ends the adapter list.
    textRequest = nullptr;
    textsComplete = true;
    selectorList.Reset();
    triggerAsyncUpdate();
}

// ---- warnings log --------------------------------------------------------------------------------

namespace WarningsLog {

juce::FileLogger* Create()
{
    // JUCE creates the file in its default log folder for the app, starting from the welcome text
    // and trimmed to the given size.
    return juce::FileLogger::createDefaultAppLogger(kSubFolder, kFileName, kWelcome, kMaxInitialBytes);
}

juce::String FormatLine(uint16_t code, uint16_t domain, const juce::String& title, const juce::String& content)
{
    // Code and domain are written as four hex digits: code 0x1a and domain 2 give "001a;0002;"
    // followed by the title and content.
    return juce::String::formatted("%04x;%04x;", unsigned(code), unsigned(domain)) + title + ";" + content;
}

void Write(juce::FileLogger& logger, uint16_t code, uint16_t domain, const juce::String& title,
           const juce::String& content)
{
    logger.logMessage(FormatLine(code, domain, title, content));
}

} // namespace WarningsLog
