/*
 * Puts a module's learned MIDI controllers on the engine as a "Controllers" sub-device. Setup
 * builds the sub-device, a settings input with the learn-mode and per-controller parameters, and
 * one output with a protocol controller for each learned entry; Teardown removes all of it. MIDI
 * from the port goes through Filter into the learning list. Learn, delete, data and destination
 * events rebuild the parameters or outputs and tell the listener the settings changed. m_routing
 * carries each controller's destination and assignment across rebuilds by key, and m_ports maps
 * outputs and controllers back to keys so remote values become feedback for the hardware.
 */
#include "service/midi/ControllerHelper.h"

#include "engine/local/DestinationCollection.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/Parameter.h"
#include "engine/messages/AppMessage.h"

namespace ZUZ {

namespace {

// Attribute triples passed unchanged to the selector and kind-4 parameter constructors.
constexpr uint16_t kListAttributes[3] = {0, 1024, 7};
constexpr uint16_t kKind4Attributes[3] = {0, 512, 0x408};
// Passed as the mode word of each learned value sent to a controller.
constexpr uint16_t kAbsoluteValue = 0;
// Item values follow the learn mode: the "CC Learning" parameter is set and answered with 1 while
// learning and 0 otherwise.
const ZVNS::SelectorItem kLearnItems[] = {{ZVNS::UTF8String("Done"), 0}, {ZVNS::UTF8String("Learn"), 1}};
const ZVNS::SelectorItem kDeleteItems[] = {{ZVNS::UTF8String("Delete"), 0}};

// Section record with the given type words and index 0; the settings input uses {1, 0x30000000}
// and each controller output {0x2000000, 0x40000000}.
ZVNS::SectionID Section(uint32_t low, uint32_t high)
{
    ZVNS::SectionID id;
    id.SetType(low, high);
    id.index = 0;
    return id;
}

} // namespace

MIDIBytes ReadDeviceSetupData(CLocalDevice* device)
{
    MIDIBytes setup;
    // When BuildSetupData fails, the result stays empty.
    if (device && device->BuildSetupData()) {
        setup.resize(device->GetSetupDataBuffer().GetSize());
        // The vector is first sized to the built buffer, then cut to the count GetSetupData
        // reports.
        setup.resize(device->GetSetupData(setup.data(), uint32_t(setup.size())));
    }
    return setup;
}

void WriteDeviceSetupData(CLocalDevice* device, const MIDIBytes& setup)
{
    if (!device || setup.empty())
        return;
    // The data is stored first, so that ApplySetupData works on it.
    device->SetSetupData(setup.data(), uint32_t(setup.size()));
    device->ApplySetupData();
}

// Tearing down here removes the sub-device and handlers even when the module never called
// Teardown.
CMIDI2ZV_ControllerHelper::~CMIDI2ZV_ControllerHelper() { Teardown(); }

bool CMIDI2ZV_ControllerHelper::Setup(Listener* listener, CLocalDevice* device, uint16_t moduleId)
{
    CVESKCoreLock lock(m_core);
    // A repeated Setup replaces the previous sub-device, lists and handlers. Teardown also empties
    // the learned list, so it stays empty until controller data is applied.
    Teardown();
    if (!device)
        return false;
    const ZVNS::UTF8String name(kControllersDeviceName);
    // The sub-device's field is moduleId + 4096, e.g. module 3 gives 4099; the uint16_t cast wraps
    // for moduleId of 61440 or more.
    m_device = device->CreateSubDevice(uint16_t(moduleId + kControllersSubIndexOffset), false,
                                       kControllersSubDeviceOptions, &name);
    if (!m_device)
        return false;
    m_device->SetUserName(name);
    // Best effort: nothing here to report a failure to.
    (void)m_device->SetOptionFlag(false);
    // The lists come before the input because RebuildParameters hands them to the selector
    // parameters.
    m_learnList.Attach(m_core.CreateSelectorItemListFromTexts(2, kLearnItems));
    m_deleteList.Attach(m_core.CreateSelectorItemListFromTexts(1, kDeleteItems));
    m_input = m_device->CreateInput(kControllersSettingsInputClass, ZVNS::UTF8String(kControllersSettingsInputName),
                                    Section(1, 0x30000000));
    if (m_input) {
        m_input->AddParameterNotificationHandler(this);
        m_input->AddNotificationHandler(this);
    }
    // Attached before RebuildOutputs, which adds each output and controller to it.
    m_smartConnect.Attach(m_device, this);
    RebuildParameters();
    // The module declares its new device itself.
    RebuildOutputs();
    // Set only after the rebuilds, so neither calls back into the module during Setup.
    m_listener = listener;
    return true;
}

void CMIDI2ZV_ControllerHelper::Teardown()
{
    CVESKCoreLock lock(m_core);
    // Handlers and outputs go first; the device is deleted only after nothing refers to its parts.
    m_smartConnect.Detach();
    RemoveOutputs();
    if (m_input) {
        m_input->RemoveParameterNotificationHandler(this);
        m_input->RemoveNotificationHandler(this);
        m_input = nullptr;
    }
    for (ZVG::CRefPtr<CSelectorItemList>* list : {&m_learnList, &m_deleteList})
        if (*list) {
            m_core.DeleteSelectorItemList(list->Get());
            list->Reset();
        }
    if (m_device) {
        m_core.DeleteLocalDevice(m_device);
        m_device = nullptr;
    }
    m_listener = nullptr;
    // The list lives in the module's "Setup" until the next device.
    m_learning.SetLearning(false);
    m_learning.Controllers().clear();
    m_routing.clear();
}

// The port is found by the learned entry's key, so this is null while that key has no built
// output, e.g. for a controller learned in the current learn session.
CController* CMIDI2ZV_ControllerHelper::ControllerAt(size_t index) const
{
    const auto& controllers = m_learning.Controllers();
    if (index >= controllers.size())
        return nullptr;
    for (const SPort& port : m_ports)
        if (port.key == controllers[index].key)
            return port.controller;
    return nullptr;
}

bool CMIDI2ZV_ControllerHelper::Filter(const uint8_t* bytes, size_t length)
{
    CVESKCoreLock lock(m_core);
    const SControllerFilterResult result = m_learning.Filter(bytes, length, m_core.GetMicroseconds());
    // Learned only rebuilds the parameters; the new controller's output is made when learning
    // ends.
    switch (result.action) {
    case EControllerFilter::Pass:
        return false;
    case EControllerFilter::Consumed:
        return true;
    case EControllerFilter::Learned:
        RebuildParameters();
        SettingsChanged();
        return true;
    case EControllerFilter::SendValue:
        if (CController* controller = ControllerAt(result.index))
            // Best effort: the next change sends the value again.
            (void)controller->SendSimpleValue(result.value, kAbsoluteValue);
        return true;
    }
    // Any other action lets the chunk pass.
    return false;
}

void CMIDI2ZV_ControllerHelper::SetLearning(bool learning)
{
    CVESKCoreLock lock(m_core);
    // Read before the mode changes: outputs are rebuilt only when learning goes from on to off,
    // which is when the controllers learned meanwhile get their outputs.
    const bool ending = m_learning.IsLearning() && !learning;
    m_learning.SetLearning(learning);
    RebuildParameters();
    if (ending)
        RebuildOutputs();
    SettingsChanged();
}

bool CMIDI2ZV_ControllerHelper::RemoveController(size_t k)
{
    CVESKCoreLock lock(m_core);
    // Outputs are not rebuilt here; the delete selectors that lead here exist only while learning,
    // and ending it rebuilds them.
    if (!m_learning.Remove(k))
        return false;
    RebuildParameters();
    SettingsChanged();
    return true;
}

MIDIBytes CMIDI2ZV_ControllerHelper::BuildControllerData()
{
    CVESKCoreLock lock(m_core);
    SControllerData data;
    data.controllers = m_learning.ToRecords();
    // The sub-device's own setup data travels with the list, so routing is saved with it.
    data.deviceSetup = ReadDeviceSetupData(m_device);
    return ZUZ::BuildControllerData(data);
}

bool CMIDI2ZV_ControllerHelper::ApplyControllerData(const uint8_t* bytes, size_t size)
{
    SControllerData data;
    // Parsed before the lock: bad data returns false and changes nothing.
    if (ParseControllerData(bytes, size, &data) != EBlobParse::Ok)
        return false;
    CVESKCoreLock lock(m_core);
    // The stored routing replaces what the outputs had.
    RemoveOutputs();
    // Cleared so no routing of the old list is given to the new outputs.
    m_routing.clear();
    m_learning.FromRecords(data.controllers);
    RebuildParameters();
    RebuildOutputs();
    // Applied last, after the outputs are made anew from the stored list.
    WriteDeviceSetupData(m_device, data.deviceSetup);
    return true;
}

void CMIDI2ZV_ControllerHelper::RebuildParameters()
{
    if (!m_input)
        return;
    // Parameters are always made anew from the current list and learn mode.
    m_input->RemoveAllParameters();
    const bool learning = m_learning.IsLearning();
    if (CParameter* p = m_input->CreateSelectorParameter(ZVNS::UTF8String(kLearningParameterName),
                                                         kLearningParameterId, m_learnList.Get(), nullptr,
                                                         kListAttributes[0], kListAttributes[1], kListAttributes[2]))
        p->SetValue(0, learning ? 1 : 0);
    const auto& controllers = m_learning.Controllers();
    // k counts from 1: parameter ids are 0xFFFC - k, e.g. k = 1 gives 0xFFFB and k = 3 gives
    // 0xFFF9, all below the learning parameter's 0xFFFD.
    for (size_t k = 1; k <= controllers.size(); ++k) {
        const ZVNS::UTF8String name(CControllerLearning::ParameterName(controllers[k - 1].key, k).c_str());
        const uint16_t id = uint16_t(kControllerParameterBase - k);
        // While learning each entry is a "Delete" selector; otherwise a kind-4 parameter that
        // answers the controller's name.
        if (learning)
            m_input->CreateSelectorParameter(name, id, m_deleteList.Get(), nullptr, kListAttributes[0], kListAttributes[1],
                                             kListAttributes[2]);
        else
            m_input->CreateKind4Parameter(name, id, nullptr, kKind4Attributes[0], kKind4Attributes[1],
                                          kKind4Attributes[2]);
    }
    // Best effort: nothing here to report a failure to.
    (void)m_input->SendControl192ToSources();
}

void CMIDI2ZV_ControllerHelper::RemoveOutputs()
{
    // Handlers come off each output before the outputs are removed from the device.
    for (size_t i = 0; i < m_ports.size(); ++i) {
        SPort& port = m_ports[i];
        if (port.output) {
            port.output->RemoveNotificationHandler(this);
            port.output->RemoveControllerNotificationHandler(this);
        }
    }
    m_ports.clear();
    m_smartConnect.ClearItems();
    // Every entry loses its controller flag until RebuildOutputs sets it again; m_routing is left
    // as it is.
    for (SLearnedController& c : m_learning.Controllers())
        c.hasController = false;
    if (m_device)
        m_device->RemoveAllOutputs();
}

void CMIDI2ZV_ControllerHelper::RebuildOutputs()
{
    if (!m_device)
        return;
    // What the outputs have now is kept for the controllers that stay.
    for (const SPort& port : m_ports)
        if (port.controller)
            m_routing[port.key].assignment = port.controller->GetAssignmentRef();
    RemoveOutputs();
    auto& controllers = m_learning.Controllers();
    // Each learned entry gets a port, pushed even when CreateOutput fails, so m_ports keeps the
    // learned order.
    for (size_t k = 1; k <= controllers.size(); ++k) {
        SLearnedController& learned = controllers[k - 1];
        SPort port;
        port.key = learned.key;
        port.output = m_device->CreateOutput(kControllerOutputClass,
                                             ZVNS::UTF8String(CControllerLearning::OutputName(k).c_str()),
                                             Section(0x2000000, 0x40000000));
        if (port.output) {
            const auto it = m_routing.find(learned.key);
            if (it != m_routing.end() && it->second.hasDestination)
                // A refused destination leaves the lists as they were, and they are shown as they are.
                (void)port.output->AddDestination(it->second.destination);
            port.controller = port.output->CreateController(
                ZVNS::UTF8String(CControllerLearning::ControllerName(learned.key).c_str()), kControllerAcceptMask, 0, 0,
                0);
            // The assignment is restored only when the key has a routing entry; the destination
            // above also needs hasDestination.
            if (port.controller && it != m_routing.end())
                port.controller->SetAssignment(it->second.assignment);
            port.output->AddNotificationHandler(this);
            port.output->AddControllerNotificationHandler(this);
            learned.hasController = port.controller != nullptr;
            m_smartConnect.AddItem(port.output, port.controller);
        }
        m_ports.push_back(port);
    }
    // Routing of controllers that are gone is forgotten.
    for (auto it = m_routing.begin(); it != m_routing.end();) {
        bool kept = false;
        for (const SLearnedController& c : controllers)
            kept = kept || c.key == it->first;
        it = kept ? std::next(it) : m_routing.erase(it);
    }
    // Called on every rebuild, including from ApplyControllerData and OnMessage.
    if (m_listener)
        m_listener->OnControllerOutputsRebuilt();
}

void CMIDI2ZV_ControllerHelper::SettingsChanged()
{
    if (m_listener)
        m_listener->OnControllerSettingsChanged();
}

void CMIDI2ZV_ControllerHelper::OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String*,
                                                    BaseAppMessage*)
{
    if (!parameter)
        return;
    const uint16_t id = parameter->GetId();
    if (id == kLearningParameterId) {
        SetLearning(value != 0);
        return;
    }
    // k = 0xFFFC - id, e.g. id 0xFFFA removes controller 2. Ids of 0xFFFC and above, other than
    // the learning parameter, are ignored.
    if (id < kControllerParameterBase)
        RemoveController(size_t(kControllerParameterBase - id));
}

void CMIDI2ZV_ControllerHelper::OnParameterValueChanged(CParameter* parameter, uint16_t item)
{
    if (!parameter)
        return;
    const uint16_t id = parameter->GetId();
    if (id == kLearningParameterId) {
        // Best effort: the next change sends the value again.
        (void)parameter->SendSelectorValue(item, m_learning.IsLearning() ? 1 : 0, 0);
        return;
    }
    const auto& controllers = m_learning.Controllers();
    // k is 0 for ids at or above the base, and those are ignored along with ks past the list.
    const size_t k = id < kControllerParameterBase ? size_t(kControllerParameterBase - id) : 0;
    if (k == 0 || k > controllers.size())
        return;
    // The parameter's kind follows the learn mode at its last rebuild, so the answer matches what
    // was declared.
    if (parameter->GetParameterKind() == CParameter::kKindSelector)
        // Best effort: the next change sends the value again.
        (void)parameter->SendSelectorValue(item, kDeleteItems[0].value, 0);
    else
        // Best effort: the next change sends the value again.
        (void)parameter->SendKind4Value(
            item, ZVNS::UTF8String(CControllerLearning::ControllerName(controllers[k - 1].key).c_str()), 0);
}

void CMIDI2ZV_ControllerHelper::OnMessage(Input*, BaseAppMessage* message, bool recording)
{
    auto* data = dynamic_cast<AppDataTransferMessage*>(message);
    // Only data transfers tagged with the learning parameter's id count, and never while
    // recording.
    if (recording || !data || data->flagsWord != kLearningParameterId)
        return;
    // The whole list is replaced, so parameters and outputs are both made anew.
    m_learning.ApplyDataMessage(data->data, data->dataLength);
    RebuildParameters();
    RebuildOutputs();
    SettingsChanged();
}

void CMIDI2ZV_ControllerHelper::OnDestinationChanged(Output* output, const ZVNS::Endpoint&, uint32_t code)
{
    // Changes flagged as recording leave the saved routing alone.
    if (code & kDestinationChangeRecording)
        return;
    const SPort* port = PortOf(output);
    if (!port)
        return;
    SRouting& routing = m_routing[port->key];
    // Only the first destination is kept; an output with none clears it.
    routing.hasDestination = output->GetDestinationCount() > 0;
    routing.destination = routing.hasDestination ? output->GetDestination(0) : ZVNS::Endpoint();
    SettingsChanged();
}

void CMIDI2ZV_ControllerHelper::OnControllerValue(CController* controller, const ZVNS::Value& value,
                                                  const ZVNS::UTF8String&, uint16_t)
{
    // Only the value's first word is sent back to the hardware.
    Feedback(controller, value.word0);
}

void CMIDI2ZV_ControllerHelper::OnControllerSelectorValue(CController* controller, uint16_t value,
                                                          const ZVNS::UTF8String&, uint16_t, uint16_t)
{
    Feedback(controller, value);
}

void CMIDI2ZV_ControllerHelper::OnLearnAssigned(CController* controller, const ControllerAssignment& assignment,
                                                const ZVNS::UTF8String&)
{
    if (const SPort* port = PortOf(controller))
        m_routing[port->key].assignment = assignment;
}

void CMIDI2ZV_ControllerHelper::Feedback(CController* controller, uint16_t value)
{
    // A controller that belongs to no port gives the index SIZE_MAX.
    const size_t index = LearnedIndexOf(PortOf(controller));
    // Within the echo window this is the controller's own value coming back.
    if (!m_listener || !m_learning.ShouldSendFeedback(index, m_core.GetMicroseconds()))
        return;
    const auto message = m_learning.FeedbackMessage(index, value);
    m_listener->OnControllerFeedback(message.data(), uint32_t(message.size()));
}

size_t CMIDI2ZV_ControllerHelper::LearnedIndexOf(const SPort* port) const
{
    const auto& controllers = m_learning.Controllers();
    // A null port or a key no longer in the list gives SIZE_MAX.
    for (size_t i = 0; port && i < controllers.size(); ++i)
        if (controllers[i].key == port->key)
            return i;
    return SIZE_MAX;
}

const CMIDI2ZV_ControllerHelper::SPort* CMIDI2ZV_ControllerHelper::PortOf(const CController* controller) const
{
    for (const SPort& port : m_ports)
        if (controller && port.controller == controller)
            return &port;
    return nullptr;
}

const CMIDI2ZV_ControllerHelper::SPort* CMIDI2ZV_ControllerHelper::PortOf(const Output* output) const
{
    for (const SPort& port : m_ports)
        if (output && port.output == output)
            return &port;
    return nullptr;
}

} // namespace ZUZ
