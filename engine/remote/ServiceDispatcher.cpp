// How a local device carries out the service messages other engines send it (destinations of its
// outputs, generic changes, recording, signals, liveness checks, controllers, smart connect), the
// start of its answering tasks, and the watchers: registration, ageing and change notices.
#include <cstring>
#include <vector>

#include "engine/local/DeviceManager.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/local/SourceCollection.h"
#include "engine/local/DeviceIDCollection.h"
#include "engine/local/TaskProcessSMGetDeviceInfo.h"
#include "engine/remote/ServiceSection.h"
#include "engine/core/VESKCore.h"
#include "protocol/runtime/Clock.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/MessagesLM.h"
#include "protocol/wire/MessagesSMControl.h"
#include "protocol/wire/MessagesSMDeclaration.h"
#include "protocol/wire/MessagesSMDeviceInfo.h"
#include "protocol/wire/Packet.h"

namespace {

// Service-message numbers handled for one device.
constexpr uint8_t kNumberRemoteDestination = 0x51;
constexpr uint8_t kNumberGenericChange = 0x52;
constexpr uint8_t kNumberRecordingBroadcast = 0x60;
constexpr uint8_t kNumberRecordingDirected = 0x61;
constexpr uint8_t kNumberSignal = 0x80;
constexpr uint8_t kNumberSignalBroadcast = 0x81;
constexpr uint8_t kNumberServiceDevice = 0x90;
constexpr uint8_t kNumberAssignController = 0x91;
constexpr uint8_t kNumberLearn = 0x92;
constexpr uint8_t kNumberSmartConnectWire = 0x93;
// Requests that start an answering task.
constexpr uint8_t kNumberDeviceInfo = 0x01;
constexpr uint8_t kNumberSetupCollect = 0x70;
constexpr uint8_t kNumberSetupRestore = 0x71;

// Destination operations: bit 0x0100 acts on the outputs named by the index, bit 0x0080 on the
// recording destinations.
constexpr uint16_t kOpClearDevice = 0x0005;
constexpr uint16_t kOpClearDeviceRecording = 0x0085;
constexpr uint16_t kOpClearTree = 0x0006;
constexpr uint16_t kOpClearTreeRecording = 0x0086;
constexpr uint16_t kOpOnOutputs = 0x0100;
constexpr uint16_t kOpRemoveAll = 0x0104;
constexpr uint16_t kOpRemoveAllRecording = 0x0184;
constexpr uint16_t kOpAdd = 0x0301;
constexpr uint16_t kOpRemove = 0x0303;
constexpr uint16_t kOpAddRecording = 0x0381;
constexpr uint16_t kOpRemoveRecording = 0x0383;
constexpr uint16_t kOpReplace = 0x0702;
constexpr uint16_t kOpReplaceRecording = 0x0782;
constexpr uint16_t kEveryOutput = 0xFFFF;

// Options of a device that let the network change it.
constexpr uint32_t kOptionNetworkName = 0x04;
constexpr uint32_t kOptionNetworkIdentity = 0x08;
constexpr uint32_t kOptionNetworkGroups = 0x10;
constexpr uint8_t kKindUnchanged = 0xFF;

// SM_ServiceDevice values.
constexpr uint32_t kServiceKeepAlive = 1;
constexpr uint32_t kServiceProbe = 2;
constexpr uint32_t kServicePresent = 3;
constexpr uint32_t kServiceNotASource = 4;

// Change notices (signal 0x9204, p0) the root device passes on, and their watcher slots.
constexpr uint16_t kNoticeSmartConnect = 4;
constexpr uint16_t kNoticeLast = 5;
constexpr uint16_t kNoticeEndpointPort = 3;
constexpr uint32_t kWatcherValueNone = 0xFFFF;
constexpr uint16_t kSmartConnectStarts = 0;
constexpr uint16_t kSmartConnectReply = 1;
constexpr uint32_t kSlotSmartConnect = 3;
constexpr uint32_t kSlotSmartConnectReply = 4;

// An engine's root device: major 1, minor 1.
constexpr uint16_t kRootMajor = 1;
constexpr uint16_t kRootMinor = 1;

// Every sub-device of a device at every depth, parents before children. Bounded by the devices
// the manager holds, so a damaged family cannot loop.
void CollectFamily(CLocalDevice* device, uint32_t limit, std::vector<CLocalDevice*>& family)
{
    family.push_back(device);
    for (size_t at = 0; at < family.size() && family.size() <= limit; ++at) {
        const CPointerArray<CLocalDevice>& subs = family[at]->GetSubDevices();
        for (uint32_t i = 0; i < subs.GetCount(); ++i) {
            CLocalDevice* sub = subs.Get(i);
            if (!sub)
                break;
            family.push_back(sub);
        }
    }
}

bool SameBytes(const ZVNS::UTF8String& a, const ZVNS::UTF8String& b)
{
    return a.GetLength() == b.GetLength() && std::memcmp(a.GetText(), b.GetText(), a.GetLength()) == 0;
}

// The controller identifier of the assignment and learn messages comes with its first two words
// exchanged.
ZVNS::ControllerID RestoreControllerID(const ZVNS::ControllerID& wire)
{
    ZVNS::ControllerID id;
    id.words[0] = wire.words[1];
    id.words[1] = wire.words[0];
    id.words[2] = wire.words[2];
    return id;
}

// The output named by a controller identifier (its second word); none for a hidden output.
Output* ControllerOutput(CLocalDevice* device, const ZVNS::ControllerID& id)
{
    const uint16_t index = id.words[1];
    Output* output = index & kPortIndexPipeBit ? nullptr : device->GetOutputs().Get(index);
    if (!output || (output->GetFlags() & Output::kClassInternal))
        return nullptr;
    return output;
}

void ApplyDestinationOperation(Output* output, uint16_t operation, const ZVNS::Endpoint& endpoint,
                               const ZVNS::Endpoint& endpoint2)
{
    // The outputs report their own errors (null endpoint, full list) to their handlers.
    switch (operation) {
    case kOpRemoveAll:
        // Clearing a list cannot fail.
        (void)output->RemoveAllDestinations();
        break;
    case kOpRemoveAllRecording:
        // Clearing a list cannot fail.
        (void)output->RemoveAllRecordingDestinations();
        break;
    case kOpAdd:
        // The list refuses only what it cannot hold; the lists show what was applied.
        (void)output->AddDestination(endpoint);
        break;
    case kOpRemove:
        // The list refuses only what it cannot hold; the lists show what was applied.
        (void)output->RemoveDestination(endpoint);
        break;
    case kOpAddRecording:
        // The list refuses only what it cannot hold; the lists show what was applied.
        (void)output->AddRecordingDestination(endpoint);
        break;
    case kOpRemoveRecording:
        // The list refuses only what it cannot hold; the lists show what was applied.
        (void)output->RemoveRecordingDestination(endpoint);
        break;
    case kOpReplace:
        if (!endpoint2.device.IsNull())
            // The list refuses only what it cannot hold; the lists show what was applied.
            (void)output->ReplaceDestination(endpoint, endpoint2);
        break;
    case kOpReplaceRecording:
        if (!endpoint2.device.IsNull())
            // The list refuses only what it cannot hold; the lists show what was applied.
            (void)output->ReplaceRecordingDestination(endpoint, endpoint2);
        break;
    default:
        break;
    }
}

void HandleRemoteDestination(CLocalDevice* device, const ZVG::CZVMessage_SM_Remote_Destination& m)
{
    if (m.operation & kOpOnOutputs) {
        COutputTree& outputs = device->GetOutputs();
        if (m.index == kEveryOutput) {
            // Held while working: an output's handler may change the device's ports.
            std::vector<ZVG::CRefPtr<Output>> all;
            for (uint32_t i = 0; i < outputs.GetCount(); ++i)
                if (Output* output = outputs.GetAt(i))
                    all.emplace_back(output);
            for (ZVG::CRefPtr<Output>& output : all) {
                if (!(output->GetFlags() & Output::kClassInternal))
                    ApplyDestinationOperation(output.Get(), m.operation, m.endpoint, m.endpoint2);
                output.Reset(); // let each go as soon as it is done with
            }
            return;
        }
        Output* output = m.index & kPortIndexPipeBit ? nullptr : outputs.Get(m.index);
        if (output && !(output->GetFlags() & Output::kClassInternal)) {
            const ZVG::CRefPtr<Output> held(output);
            ApplyDestinationOperation(output, m.operation, m.endpoint, m.endpoint2);
        }
        return;
    }
    switch (m.operation) {
    case kOpClearDevice:
        device->ClearDestinations(true, false, false);
        break;
    case kOpClearDeviceRecording:
        device->ClearDestinations(false, true, false);
        break;
    case kOpClearTree:
        device->ClearDestinations(true, false, true);
        break;
    case kOpClearTreeRecording:
        device->ClearDestinations(false, true, true);
        break;
    default:
        break;
    }
}

void SetRecording(CLocalDevice* device, uint16_t operation, uint16_t outputIndex, bool directed)
{
    COutputTree& outputs = device->GetOutputs();
    switch (operation) {
    case CVESKCore::kRecordingStartAll:
    case CVESKCore::kRecordingStopAll:
        Output::ForEachSetRecording(outputs, operation == CVESKCore::kRecordingStartAll);
        return;
    case CVESKCore::kRecordingStartOutput:
    case CVESKCore::kRecordingStopOutput:
        if (!directed || (outputIndex & kPortIndexPipeBit))
            return;
        if (Output* output = outputs.Get(outputIndex))
            output->SetRecording(operation == CVESKCore::kRecordingStartOutput);
        return;
    default:
        return;
    }
}

void AnswerService(CVESKCore& core, CLocalDevice* device, const ZVNS::DeviceID& sender, uint32_t value)
{
    ZVG::CPacket frame;
    if (!frame.BuildSM_ServiceDevice(device->GetID(), core.GetGroups(), value))
        return;
    if (frame.AddDestinationDevice(sender) != ZVG::kPacketOK)
        return;
    // A lost answer shows as the absence of an answer.
    core.SendFrame(frame);
}

} // namespace

// ---- dispatch ---------------------------------------------------------------------------------------

void CServiceSection::OnServiceMessage(CLocalDevice* device, const ZVNS::Endpoint& destination,
                                 const ZVNS::Endpoint& source, ZVG::CZVMessage_Generic* message)
{
    if (!device || !message)
        return;
    const ZVNS::DeviceID& sender = source.device;
    switch (message->GetNumber()) {
    case kNumberRemoteDestination:
        if (auto* m = dynamic_cast<ZVG::CZVMessage_SM_Remote_Destination*>(message))
            HandleRemoteDestination(device, *m);
        return;
    case kNumberGenericChange: {
        auto* m = dynamic_cast<ZVG::CZVMessage_SM_Remote_GenericChange*>(message);
        if (!m)
            return;
        const uint32_t options = device->GetOptions();
        bool changed = false;
        if ((options & kOptionNetworkName) && !SameBytes(m->text, device->GetUserNameRef())) {
            device->SetUserName(m->text);
            changed = true;
            device->NotifyDeviceEvent(CVESKCore::kDeviceEventNameSetByNetwork);
        }
        if (options & kOptionNetworkIdentity) {
            if (m->value1 != device->GetID().serial && ChangeSerialFromNetwork(device, m->value1))
                changed = true;
            if (m->kind != kKindUnchanged && m->kind != device->GetIdentityPolicy()) {
                device->SetIdentityPolicy(m->kind);
                device->NotifyDeviceEvent(CVESKCore::kDeviceEventIdentityPolicyChanged);
            }
        }
        if ((options & kOptionNetworkGroups) && m->value2 != m_core.GetGroups()) {
            m_core.SetGroups(m->value2); // declares the devices again itself
            return;
        }
        if (changed)
            m_core.RedeclareLocalDevices();
        return;
    }
    case kNumberRecordingBroadcast:
        if (auto* m = dynamic_cast<ZVG::CZVMessage_SM_B_RecordingControl*>(message))
            SetRecording(device, m->operation, 0, false);
        return;
    case kNumberRecordingDirected:
        if (auto* m = dynamic_cast<ZVG::CZVMessage_SM_D_RecordingControl*>(message))
            SetRecording(device, m->operation, m->outputIndex, true);
        return;
    case kNumberSignal:
    case kNumberSignalBroadcast: {
        auto* m = dynamic_cast<ZVG::CZVMessage_SM_Signal*>(message);
        if (!m)
            return;
        const uint16_t* w = m->words;
        if (w[0] == CVESKCore::kSignalWatchDevice) {
            device->GetWatchers().AddWatcher(ZVNS::Endpoint(sender, 0), w[1] ? w[1] : CVESKCore::kDefaultWatchMask);
            return;
        }
        if (destination.device.major == kRootMajor && destination.device.minor == kRootMinor) {
            OnRootDeviceSignal(sender, w[0], w[1], w[2], w[3], w[4], m->text, m->endpoint);
            return;
        }
        device->ProcessSignal(w[0], w[1], w[2], w[3], w[4], m->text, m->endpoint, sender);
        return;
    }
    case kNumberServiceDevice: {
        auto* m = dynamic_cast<ZVG::CZVMessage_SM_ServiceDevice*>(message);
        if (!m)
            return;
        switch (m->service) {
        case kServiceKeepAlive: {
            // Both walks run: each refreshes the sender's sources in its lists.
            const bool inputs = Input::ForEachRefreshDevice(device->GetInputs(), sender);
            const bool pipes = m_core.PipesRefreshSourceDevice(device, sender);
            if (!inputs && !pipes && !sender.IsNull())
                AnswerService(m_core, device, sender, kServiceNotASource);
            return;
        }
        case kServiceProbe:
            if (!sender.IsNull())
                AnswerService(m_core, device, sender, kServicePresent);
            return;
        case kServicePresent:
        case kServiceNotASource:
            // Every local device: the sender answers, so it is reachable; "not a source" makes
            // every output present itself to it again.
            m_core.MarkPeerReachable(sender, m->service == kServiceNotASource);
            m_core.RequestFlush();
            return;
        default:
            return;
        }
    }
    case kNumberAssignController: {
        auto* m = dynamic_cast<ZVG::CZVMessage_SM_AssignController*>(message);
        if (!m)
            return;
        const ZVNS::ControllerID id = RestoreControllerID(m->controller);
        if (Output* output = ControllerOutput(device, id))
            m_core.AssignOutputController(output, id, m->parameter, m->name);
        return;
    }
    case kNumberLearn: {
        auto* m = dynamic_cast<ZVG::CZVMessage_SM_Learn*>(message);
        if (!m)
            return;
        if (m->learn == ZVG::CZVMessage_SM_Learn::kLearnStop) {
            if (device->m_learningController)
                m_core.StopDeviceLearn(device);
            return;
        }
        const ZVNS::ControllerID id = RestoreControllerID(m->controller);
        if (Output* output = ControllerOutput(device, id))
            m_core.StartOutputControllerLearn(output, id);
        return;
    }
    case kNumberSmartConnectWire:
        if (auto* m = dynamic_cast<ZVG::CZVMessage_SM_SmartConnectWire*>(message))
            m_core.OnSmartConnectWire(device, m->peer);
        return;
    default:
        return;
    }
}

void CServiceSection::DispatchServiceTask(CLocalDevice* device, ZVG::CZVMessage_Generic* message,
                                    const ZVNS::Endpoint& source)
{
    if (!device || !message)
        return;
    switch (message->GetNumber()) {
    case kNumberDeviceInfo:
        if (auto* request = dynamic_cast<ZVG::CZVMessage_SM_GetDeviceInfoRequest*>(message))
            CTaskProcessSMGetDeviceInfo::Start(device, source.device, *request, m_core.GetTaskManager());
        return;
    case kNumberSetupCollect:
    case kNumberSetupRestore:
        m_core.StartSetupDataTask(device, message, source);
        return;
    default:
        return;
    }
}

// ---- identity changes from the network ---------------------------------------------------------------

bool CServiceSection::ChangeSerialFromNetwork(CLocalDevice* device, uint32_t serial)
{
    CDeviceManager* manager = m_core.GetDeviceManager();
    if (!manager || !device || device->GetID().serial == serial)
        return false;
    std::vector<CLocalDevice*> family;
    CollectFamily(device, manager->GetDeviceCount(), family);
    // A peer must not make a local device vanish by handing out an identity that is taken here.
    for (CLocalDevice* member : family) {
        ZVNS::DeviceID next = member->GetID();
        next.serial = serial;
        CLocalDevice* holder = manager->FindLocalDevice(next);
        if (holder && holder != member)
            return false;
    }
    ZVG::IMessageLinkVESK* link = m_core.GetMessageLink();
    if (link && link->IsConnected()) {
        ZVG::CPacket frame;
        if (frame.BuildLM_DeviceRemoved(device->GetID()))
            m_core.SendFrame(frame);
    }
    // Held while the events run: a handler may remove devices.
    std::vector<CLocalDevice*> under;
    for (CLocalDevice* d = manager->GetFirstDevice(); d; d = CDeviceManager::GetNextDevice(d))
        if (d->GetTop() == device && d != device)
            under.push_back(d);
    const std::vector<ZVG::CRefPtr<CLocalDevice>> heldFamily(family.begin(), family.end());
    std::vector<ZVG::CRefPtr<CLocalDevice>> heldUnder(under.begin(), under.end());
    for (ZVG::CRefPtr<CLocalDevice>& d : heldUnder) {
        m_core.SetDeclarationState(d.Get(), kDeclarationUndeclared, CVESKCore::kDeviceEventDeclarationReset);
        d.Reset();
    }
    // The sub-devices share the serial of their device: all of them move together.
    for (CLocalDevice* member : family)
        m_core.ChangeLocalSerial(member, serial);
    m_core.SetDeclarationState(device, kDeclarationUndeclared, CVESKCore::kDeviceEventSerialChanged);
    return true;
}

// ---- root device signals ------------------------------------------------------------------------------

void CServiceSection::OnRootDeviceSignal(const ZVNS::DeviceID& sender, uint16_t code, uint16_t p0, uint16_t p1,
                                   uint16_t p2, uint16_t p3, const ZVNS::UTF8String& text,
                                   const ZVNS::Endpoint& endpoint)
{
    if (code == CVESKCore::kSignalChangeNotice && p0 <= kNoticeLast &&
        (p0 != kNoticeSmartConnect || p1 == kSmartConnectStarts || p1 == kSmartConnectReply)) {
        uint32_t slot = 0;
        uint32_t value = p1;
        switch (p0) {
        case 0:
            value = kWatcherValueNone;
            break;
        case 1:
            break;
        case 2:
            slot = 1;
            break;
        case kNoticeEndpointPort:
            slot = 2; // the sender's endpoint with port p1
            break;
        case kNoticeSmartConnect:
            slot = p1 == kSmartConnectStarts ? kSlotSmartConnect : kSlotSmartConnectReply;
            value = p2;
            break;
        default:
            slot = 5;
            break;
        }
        m_core.NotifyWatchers(slot, sender, value);
        m_core.RemoteDevicesWatcherNotice(sender, slot, value);
        return;
    }
    if (m_core.PassSignalToQueries(sender, code, p0, p1, p2, p3, text, endpoint))
        return;
    if (CRootDeviceInputHandler* root = m_core.GetRootDeviceInputHandler())
        root->CallSignalHandlers(code, p0, p1, p2, p3, text, endpoint, sender);
}

// ---- watchers -----------------------------------------------------------------------------------------

struct CServiceSection::WatchList {
    CDeviceIDSourceCollection table;
    CSourceCollection watchers{&table};
    uint32_t lastAgeing = 0;
};

CServiceSection::CServiceSection(CVESKCore& core) : m_core(core), m_watchList(std::make_unique<WatchList>()) {}

CServiceSection::~CServiceSection() = default;

size_t CServiceSection::GetWatchListSize() { return sizeof(WatchList); }

CSourceCollection& CServiceSection::GetWatchList() { return m_watchList->watchers; }

bool CServiceSection::RegisterWatcher(const ZVNS::Endpoint& source, uint16_t watchMask)
{
    if (source.device.IsNull())
        return false;
    return m_watchList->watchers.AddWatcher(ZVNS::Endpoint(source.device, 0),
                                            watchMask ? watchMask : CVESKCore::kDefaultWatchMask);
}

void CServiceSection::MarkDevicesForWatchers()
{
    CDeviceManager* manager = m_core.GetDeviceManager();
    if (!manager)
        return;
    for (CLocalDevice* d = manager->GetFirstDevice(); d; d = CDeviceManager::GetNextDevice(d)) {
        COutputTree& outputs = d->GetOutputs();
        bool anyControllers = false;
        if (Output::TotalDestinations(outputs, true, true, true, &anyControllers) == 0)
            continue;
        uint8_t bits = kPendingDestinations;
        if (anyControllers) {
            bits |= kPendingControllers;
            // The change step reports the outputs whose own mark is set.
            for (uint32_t i = 0; i < outputs.GetCount(); ++i)
                if (Output* output = outputs.GetAt(i))
                    if (output->GetControllers())
                        output->MarkControllerChanged();
        }
        d->MarkChanged(bits);
    }
}

void CServiceSection::AgeWatchers(uint32_t nowMs)
{
    if (ZVG::ElapsedMs32(nowMs, m_watchList->lastAgeing) < CVESKCore::kWatchListAgeingPeriodMs)
        return;
    m_watchList->lastAgeing = nowMs;
    CSourceCollection& list = m_watchList->watchers;
    while (list.GetCount() > 0 && !list.PopExpired().device.IsNull()) {
    }
    list.Age();
}

void CServiceSection::SendCoreChangeNotice(CLocalDevice* device, uint32_t notice, uint16_t p1, uint16_t p2)
{
    if (!device || m_watchList->watchers.GetCount() == 0)
        return;
    static constexpr uint16_t kNoticeMaskBits[] = {0x01, 0x01, 0x02, 0x04, 0x08, 0x10};
    if (notice >= sizeof(kNoticeMaskBits) / sizeof(kNoticeMaskBits[0]))
        return;
    ZVG::CPacket frame;
    if (m_watchList->watchers.BuildWatcherList(frame, m_core.GetGroups(), ZVNS::Endpoint(device->GetID(), 0),
                                               kNoticeMaskBits[notice]) != kResultOK)
        return; // too many watchers for one frame: dropped
    if (frame.GetDestinations().GetCount() == 0)
        return;
    const uint16_t words[ZVG::CZVMessage_SM_Signal::kWordCount] = {CVESKCore::kSignalChangeNotice, uint16_t(notice),
                                                                   p1, p2, 0};
    if (frame.AddSM_Signal(words, "", ZVNS::Endpoint()))
        m_core.SendFrame(frame);
}
