/*
 * Runs the MIDI bridge. Init reads the settings from the registry, registers for engine and
 * parameter notifications, creates the settings parameters and a timer, starts the library, queues
 * the virtual port count and builds the physical modules. Port-count changes, and rebuilds asked
 * for while this thread holds the engine lock, run on one worker thread, because the library's
 * readers take that lock. Each physical port gets one module per direction, with an on/off
 * parameter for each; inputs and outputs are paired by port name. Remote devices that offer a link
 * get a CVMIDILink, which OnDeviceDisappearance removes again.
 */
#include "service/midi/MIDIManager.h"

#include "engine/core/VESKCore.h"
#include "engine/local/IndexSelectorLists.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"
#include "engine/remote/RemoteDevice.h"
#include "protocol/os/Registry.h"
#include "service/midi/MIDIModules.h"
#include "service/midi/VMIDILink.h"

#include <algorithm>
#include <array>

namespace ZUZ {

namespace {

// The port-count choices are 4, 8, and so on up to 32: eight items, which both the table and
// IsPortCountChoice follow.
constexpr uint16_t kPortCountStep = 4;
// The delay before a redeclaration that had to wait behind a re-scan.
constexpr uint32_t kMIDIPendingRedeclareMs = 500;
constexpr uint16_t kMaxPortCount = 32;
// Link modules take the local device's subIndex from this range; FreeLinkNumber returns 0 when
// none is free.
constexpr uint16_t kFirstLinkNumber = 256;
constexpr uint16_t kLastLinkNumber = 4095;
constexpr uint16_t kPortCountAttributes[3] = {0, 1024, 9};
constexpr uint16_t kActiveSensingAttributes[3] = {0, 1024, 7};
constexpr uint16_t kModuleAttributes[3] = {0, 0, 7};
constexpr char kVirtualPortsParameterName[] = "Virtual MIDI ports";
constexpr char kNumberOfPortsName[] = "Number of ports";
constexpr char kActiveSensingName[] = "Sending Active Sensing";

// Takes the entries from `keep` on out of the list, then destroys them. A module may let go of the
// engine lock while its port closes; by then the list no longer holds it, so whatever runs
// meanwhile never finds a half-destroyed module.
template <class T>
void DropFrom(std::vector<std::unique_ptr<T>>& list, size_t keep)
{
    if (keep >= list.size())
        return;
    // The entries moved out are destroyed when `dropped` goes out of scope, which is after the
    // erase below has already shortened the list.
    std::vector<std::unique_ptr<T>> dropped(std::make_move_iterator(list.begin() + std::ptrdiff_t(keep)),
                                            std::make_move_iterator(list.end()));
    list.erase(list.begin() + std::ptrdiff_t(keep), list.end());
}

// The lists' tables must outlive the lists, which keep pointers to them.
const ZVNS::SelectorItem* PortCountItems()
{
    // Built once, on the first call: items "4" to "32" with matching values.
    static const std::array<ZVNS::SelectorItem, kMaxPortCount / kPortCountStep> items = [] {
        std::array<ZVNS::SelectorItem, kMaxPortCount / kPortCountStep> list;
        for (size_t i = 0; i < list.size(); ++i) {
            const uint16_t value = uint16_t((i + 1) * kPortCountStep);
            list[i].text = ZVNS::UTF8String(std::to_string(value).c_str());
            list[i].value = value;
        }
        return list;
    }();
    return items.data();
}

const ZVNS::SelectorItem* OffOnItems()
{
    static const std::array<ZVNS::SelectorItem, 2> items = [] {
        std::array<ZVNS::SelectorItem, 2> list;
        list[0].text = ZVNS::UTF8String("Off");
        list[0].value = 0;
        list[1].text = ZVNS::UTF8String("On");
        list[1].value = 1;
        return list;
    }();
    return items.data();
}

bool IsPortCountChoice(uint32_t value)
{
    // For example, 12 passes, while 0, 10 and 36 do not.
    return value >= kPortCountStep && value <= kMaxPortCount && value % kPortCountStep == 0;
}

// The DWORD under the service's key; absent ones are written with their default.
uint32_t ReadSetting(const char* name, uint32_t fallback)
{
    DWORD value = 0;
    if (ZVG::RegReadDword(value, ZVG::kServiceRegistryKey, name))
        return value;
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, name, fallback);
    return fallback;
}

// A text with no characters becomes an empty string.
std::string Text(const ZVNS::UTF8String& text) { return text.GetText() ? text.GetText() : ""; }

} // namespace

// ---- tracked ports ---------------------------------------------------------------------------

IZVLMIDIInPort* CTrackedMIDIPorts::OpenPhysicalInput(uint32_t n)
{
    IZVLMIDIInPort* port = m_ports.OpenPhysicalInput(n);
    // Only ports that opened are tracked, so only they are closed later.
    if (port) {
        std::lock_guard lock(m_mutex);
        m_inputs.push_back(port);
    }
    return port;
}

void CTrackedMIDIPorts::ReleasePort(IZVLMIDIInPort* port)
{
    {
        std::lock_guard lock(m_mutex);
        m_inputs.erase(std::remove(m_inputs.begin(), m_inputs.end(), port), m_inputs.end());
        // ClosePhysicalInputs may be closing it right now: it is deleted when that is over.
        if (m_closing > 0) {
            m_released.push_back(port);
            return;
        }
    }
    m_ports.ReleasePort(port);
}

void CTrackedMIDIPorts::ClosePhysicalInputs(CVESKCore& engine)
{
    std::vector<IZVLMIDIInPort*> ports;
    {
        std::lock_guard lock(m_mutex);
        // The counter covers ClosePhysicalInputs calls that overlap; ports released during any of
        // them wait until the last one ends.
        ++m_closing;
        // A copy, so that Close runs with m_mutex released.
        ports = m_inputs;
    }
    // Without any lock: closing waits for a delivery in flight, which may wait for the engine lock
    // held by a thread that is releasing a port here.
    for (IZVLMIDIInPort* port : ports)
        port->Close();
    std::vector<IZVLMIDIInPort*> released;
    {
        std::lock_guard lock(m_mutex);
        // Only the last closer takes the held ports; a closer that ends earlier leaves them for
        // it.
        if (--m_closing == 0)
            released.swap(m_released);
    }
    if (released.empty())
        return;
    // Releasing a port needs the engine lock, which is taken only after every port is closed.
    CVESKCoreLock lock(engine);
    for (IZVLMIDIInPort* port : released)
        m_ports.ReleasePort(port);
}

// ---- the manager -----------------------------------------------------------------------------

CMIDIManager::CMIDIManager(ZPlatform::IMIDISystem& system, CWin32MIDIManager::Sleeper sleep)
    : m_win32(system, std::move(sleep))
{
}

CMIDIManager::~CMIDIManager() { Stop(); }

// ---- start and stop --------------------------------------------------------------------------

bool CMIDIManager::Init(CVESKCore* engine, CLocalDevice* device, Input* midiSettings, Input* midi2zv, Input* zv2midi)
{
    // Init works only once and needs every pointer; when it returns false, nothing has changed.
    if (m_started || !engine || !device || !midiSettings || !midi2zv || !zv2midi)
        return false;
    m_engine = engine;
    m_device = device;
    m_settingsInput = midiSettings;
    m_midi2zvInput = midi2zv;
    m_zv2midiInput = zv2midi;
    // Set before the rest, so that Stop tears down whatever Init has built so far.
    m_started = true;

    // Read first: the parameters created below show m_numVirtualPorts and m_activeSensing.
    ReadSettings();
    {
        CVESKCoreLock lock(*m_engine);
        m_engine->AddNotificationHandler(this);
        for (Input* input : {m_settingsInput, m_midi2zvInput, m_zv2midiInput})
            input->AddParameterNotificationHandler(this);
        CreateSettingsParameters();
        m_timer = m_engine->CreateTimer(this);
    }
    // The library's readers start here; the engine lock is not held (their callback takes it).
    m_win32.Init(m_engine);
    m_engine->SetGroups(m_groups);
    // The driver's port count changes on the port-count thread, never under the engine lock; the
    // virtual modules (or warning 0x6034) follow there.
    QueuePortCount(m_numVirtualPorts, true);
    // Here this thread does not hold the engine lock, so the rebuild runs at once rather than on
    // the worker.
    RebuildPhysical();
    return true;
}

void CMIDIManager::Stop()
{
    {
        std::lock_guard lock(m_jobMutex);
        m_quit = true;
        // A job that has not started yet is given up; a job already running finishes, and the join
        // below waits for it.
        m_job.reset();
    }
    m_jobChanged.notify_all();
    // Joined before anything is torn down, because the worker's jobs use the engine and the
    // modules.
    if (m_portCountThread.joinable())
        m_portCountThread.join();
    if (!m_started)
        return;
    // Inputs are closed without the engine lock, for the same reason given in ClosePhysicalInputs.
    m_ports.ClosePhysicalInputs(*m_engine);
    {
        CVESKCoreLock lock(*m_engine);
        m_engine->RemoveNotificationHandler(this);
        if (m_timer)
            m_engine->DeleteTimer(m_timer);
        m_timer = nullptr;
        // The partner map holds raw pointers to modules, so it is cleared before they are
        // destroyed.
        m_partners.clear();
        DropFrom(m_physicalMIDI2ZV, 0);
        DropFrom(m_physicalZV2MIDI, 0);
        DropFrom(m_virtualZV2MIDI, 0);
        DropFrom(m_virtualMIDI2ZV, 0);
        DropFrom(m_links, 0);
        for (Input* input : {m_settingsInput, m_midi2zvInput, m_zv2midiInput}) {
            input->RemoveParameterNotificationHandler(this);
            input->RemoveAllParameters();
        }
        // These point into parameters that RemoveAllParameters has just removed.
        m_numberOfPorts = m_sendingActiveSensing = nullptr;
        m_midi2zvParameters.clear();
        m_zv2midiParameters.clear();
        for (ZVG::CRefPtr<CSelectorItemList>* list : {&m_portCountList, &m_offOnList})
            if (*list) {
                m_engine->DeleteSelectorItemList(list->Get());
                list->Reset();
            }
    }
    // Closing the library waits for its readers, whose callback takes the engine lock.
    m_win32.Term();
    m_started = false;
}

void CMIDIManager::ReadSettings()
{
    const uint32_t ports = ReadSetting(kNumVMIDIValue, kDefaultVirtualPortCount);
    // The value comes from a file: anything but a listed choice is the default.
    m_numVirtualPorts = IsPortCountChoice(ports) ? uint16_t(ports) : kDefaultVirtualPortCount;
    // Any nonzero value counts as on and is kept as 1.
    m_activeSensing = ReadSetting(kActiveSensingValue, 0) != 0 ? 1 : 0;
    m_groups = ReadSetting(kGroupsValue, 0);
}

void CMIDIManager::CreateSettingsParameters()
{
    m_portCountList.Attach(m_engine->CreateSelectorItemListFromTexts(kMaxPortCount / kPortCountStep, PortCountItems()));
    m_offOnList.Attach(m_engine->CreateSelectorItemListFromTexts(2, OffOnItems()));
    m_settingsInput->CreateDefaultParameter(ZVNS::UTF8String(kVirtualPortsParameterName), 0);
    m_numberOfPorts = m_settingsInput->CreateSelectorParameter(
        ZVNS::UTF8String(kNumberOfPortsName), kNumberOfPortsParameterID, m_portCountList.Get(), nullptr,
        kPortCountAttributes[0], kPortCountAttributes[1], kPortCountAttributes[2]);
    // Creation may fail; the value is set only on a parameter that exists.
    if (m_numberOfPorts)
        m_numberOfPorts->SetValue(0, m_numVirtualPorts);
    m_sendingActiveSensing = m_settingsInput->CreateSelectorParameter(
        ZVNS::UTF8String(kActiveSensingName), kActiveSensingParameterID, m_offOnList.Get(), nullptr,
        kActiveSensingAttributes[0], kActiveSensingAttributes[1], kActiveSensingAttributes[2]);
    if (m_sendingActiveSensing)
        m_sendingActiveSensing->SetValue(0, m_activeSensing);
}

// ---- timer and requests ----------------------------------------------------------------------

void CMIDIManager::RequestRescan()
{
    if (!m_engine)
        return;
    CVESKCoreLock lock(*m_engine);
    // The request lives in the flag, so several requests made before the timer fires lead to one
    // re-scan.
    m_rescanPending = true;
    if (m_timer)
        m_timer->Start(kMIDIRescanDelayMs, true);
}

void CMIDIManager::RequestRedeclare()
{
    if (!m_engine)
        return;
    CVESKCoreLock lock(*m_engine);
    m_redeclarePending = true;
    if (m_timer)
        m_timer->Start(kMIDIRedeclareDelayMs, true);
}

void CMIDIManager::OnTimer(CVESKCore*, CTimer* timer, uint64_t)
{
    // Only the manager's own timer counts.
    if (timer != m_timer)
        return;
    // A re-scan wins over a redeclaration; the redeclaration stays pending and is started again
    // below after kMIDIPendingRedeclareMs.
    if (m_rescanPending) {
        m_rescanPending = false;
        RescanPhysical();
    } else if (m_redeclarePending) {
        m_redeclarePending = false;
        m_engine->RedeclareLocalDevices();
    }
    // A re-scan went first: the re-declaration follows a little later.
    if (m_redeclarePending && m_timer)
        m_timer->Start(kMIDIPendingRedeclareMs, true);
}

void CMIDIManager::PostWarning(uint16_t code, const char* text)
{
    m_engine->PostWarning(ZVNS::Endpoint(m_device->GetID(), 0), code, kMIDIWarningDomain, ZVNS::UTF8String(text),
                          ZVNS::UTF8String(""));
}

// ---- virtual modules -------------------------------------------------------------------------

void CMIDIManager::QueuePortCount(uint16_t count, bool atInit)
{
    {
        std::lock_guard lock(m_jobMutex);
        if (m_quit)
            return;
        // Jobs merge: only the latest count is kept, and atInit stays set once any queued job had
        // it. For example, 8 at start and then 16 become one job {16, true}.
        if (m_job) {
            m_job->count = count;
            m_job->atInit = m_job->atInit || atInit;
        } else {
            m_job = SPortCountJob{count, atInit};
        }
        // The thread is started on first need and reused for every later job until Stop.
        if (!m_portCountThread.joinable())
            m_portCountThread = std::thread(&CMIDIManager::PortCountThread, this);
    }
    m_jobChanged.notify_all();
}

void CMIDIManager::QueueRebuild()
{
    {
        std::lock_guard lock(m_jobMutex);
        if (m_quit)
            return;
        // A flag, so several rebuild requests made before the worker wakes run as one.
        m_rebuildJob = true;
        if (!m_portCountThread.joinable())
            m_portCountThread = std::thread(&CMIDIManager::PortCountThread, this);
    }
    m_jobChanged.notify_all();
}

void CMIDIManager::PortCountThread()
{
    for (;;) {
        std::optional<SPortCountJob> job;
        bool rebuild = false;
        {
            std::unique_lock lock(m_jobMutex);
            m_jobChanged.wait(lock, [this] { return m_quit || m_job.has_value() || m_rebuildJob; });
            // Quitting is checked before the work, so jobs still queued at Stop are never run.
            if (m_quit)
                return;
            job.swap(m_job);
            rebuild = m_rebuildJob;
            m_rebuildJob = false;
            // Lets WaitForPortCount wait for the job just taken, not only for an empty queue.
            m_jobRunning = true;
        }
        // This thread holds no lock here, so inputs close as RebuildPhysical closes them when the
        // lock is not held.
        if (rebuild) {
            m_ports.ClosePhysicalInputs(*m_engine);
            RebuildPhysicalNow();
        }
        if (job) {
            // The driver's count changes with no lock held; the engine lock is taken only
            // afterwards, in FinishPortCount.
            const bool changed = m_win32.SetVirtualPortCount(job->count);
            FinishPortCount(*job, changed);
        }
        {
            std::lock_guard lock(m_jobMutex);
            m_jobRunning = false;
        }
        m_jobChanged.notify_all();
    }
}

void CMIDIManager::WaitForPortCount()
{
    std::unique_lock lock(m_jobMutex);
    // Returns once nothing is queued or running, or when Stop has begun.
    m_jobChanged.wait(lock, [this] { return m_quit || (!m_job && !m_rebuildJob && !m_jobRunning); });
}

void CMIDIManager::FinishPortCount(const SPortCountJob& job, bool changed)
{
    CVESKCoreLock lock(*m_engine);
    if (job.atInit && !changed) {
        // Without the configured ports the bridge has no virtual modules; a later change of
        // "Number of ports" tries again.
        PostWarning(kWarningNoVirtualMIDI, kWarningNoVirtualMIDIText);
        // If virtual modules already exist, the sync below still runs, so they follow the driver's
        // present count.
        if (m_virtualMIDI2ZV.empty() && m_virtualZV2MIDI.empty())
            return;
    }
    // At start there is no session to drop yet worth dropping: the modules are simply created.
    SyncVirtualModules(!job.atInit);
}

void CMIDIManager::ApplyActiveSensing(ZV2MIDIDevice* module)
{
    if (module && module->Device())
        module->Device()->GetTranslator().SetActiveSensing(m_activeSensing != 0);
}

void CMIDIManager::SyncVirtualModules(bool dropSession)
{
    // The lock counts depth, so taking it again under FinishPortCount nests; SetActiveSensing
    // calls here directly.
    CVESKCoreLock lock(*m_engine);
    // The session is dropped around the change and connected again at the end.
    if (dropSession)
        m_engine->Disconnect();
    // For example, 16 configured with 8 ports in the driver gives 8 modules in each direction.
    const size_t wanted = std::min<size_t>(m_numVirtualPorts, m_win32.VirtualInputCount());
    auto redeclare = [this] { RequestRedeclare(); };

    // Modules beyond `wanted` are removed from the end, and new ones take the next indices, so the
    // lower indices keep their modules.
    DropFrom(m_virtualMIDI2ZV, wanted);
    for (size_t n = m_virtualMIDI2ZV.size(); n < wanted; ++n)
        m_virtualMIDI2ZV.push_back(
            std::make_unique<CVirtualMIDI2ZV>(m_win32, uint32_t(n), *m_engine, m_device, redeclare));

    // Modules that stay get the current active-sensing setting; new ones get it as they are
    // created below.
    for (auto& module : m_virtualZV2MIDI)
        ApplyActiveSensing(module.get());
    DropFrom(m_virtualZV2MIDI, wanted);
    for (size_t n = m_virtualZV2MIDI.size(); n < wanted; ++n) {
        m_virtualZV2MIDI.push_back(
            std::make_unique<CVirtualZV2MIDI>(m_win32, uint32_t(n), *m_engine, m_device, redeclare));
        ApplyActiveSensing(m_virtualZV2MIDI.back().get());
    }
    if (dropSession)
        m_engine->Connect();
}

// ---- physical modules ------------------------------------------------------------------------

bool CMIDIManager::IsLinkPortName(const std::string& name) const
{
    // Link ports are recognised only by name.
    for (const auto& link : m_links)
        if (link->Port() && link->Port()->GetName() == name)
            return true;
    return false;
}

ZV2MIDIDevice* CMIDIManager::Partner(const MIDI2ZVDevice* input) const
{
    auto it = m_partners.find(input);
    return it == m_partners.end() ? nullptr : it->second;
}

void CMIDIManager::PairOutput(ZV2MIDIDevice* output)
{
    for (const auto& input : m_physicalMIDI2ZV)
        if (input->Settings().portName == output->Settings().portName)
            m_partners[input.get()] = output;
}

void CMIDIManager::DeletePhysicalModules()
{
    // The partner map goes first, as it points into both lists.
    m_partners.clear();
    DropFrom(m_physicalMIDI2ZV, 0);
    DropFrom(m_physicalZV2MIDI, 0);
}

bool CMIDIManager::ThisThreadHoldsEngineLock()
{
    ZVG::CNamedMutex& lock = m_engine->GetLock();
    // TryLock also succeeds when this thread already holds the lock. A depth above 1 means it held
    // the lock before: free gives depth 1 and false, while held once by this thread gives 2 and
    // true.
    if (!lock.TryLock())
        return false; // another thread holds it
    const bool held = lock.GetDepth() > 1;
    lock.Unlock();
    return held;
}

void CMIDIManager::RebuildPhysical()
{
    if (!m_engine)
        return;
    // Closing inputs under the engine lock could deadlock with a delivery in flight, so the work
    // goes to the worker thread.
    if (ThisThreadHoldsEngineLock()) {
        QueueRebuild();
        return;
    }
    m_ports.ClosePhysicalInputs(*m_engine);
    RebuildPhysicalNow();
}

void CMIDIManager::RebuildPhysicalNow()
{
    CVESKCoreLock lock(*m_engine);
    auto redeclare = [this] { RequestRedeclare(); };
    DeletePhysicalModules();
    // PhysicalPorts skips link ports, so module n can stand for a port index other than n.
    for (const auto& [i, name] : PhysicalPorts(true))
        m_physicalMIDI2ZV.push_back(std::make_unique<CPhysicalMIDI2ZV>(m_ports, i, *m_engine, m_device, redeclare));
    for (const auto& [j, name] : PhysicalPorts(false)) {
        m_physicalZV2MIDI.push_back(std::make_unique<CPhysicalZV2MIDI>(m_ports, j, *m_engine, m_device, redeclare));
        // Every input exists already, so each output pairs as it is added.
        PairOutput(m_physicalZV2MIDI.back().get());
    }
    RebuildModuleParameters(m_midi2zvInput, true);
    RebuildModuleParameters(m_zv2midiInput, false);
}

namespace {

// One direction of the incremental re-scan: every port of the list keeps the module of its name
// or gets a new one (`make`, then `added`); modules whose port is gone leave (`removing` first).
// True when the list changed.
template <class Module, class Make, class Added, class Removing>
bool RescanModules(std::vector<std::unique_ptr<Module>>& modules, const std::vector<std::pair<uint32_t, std::string>>& ports,
                   Make make, Added added, Removing removing)
{
    // Each module can match one port only, so two ports with the same name get two modules.
    std::vector<bool> seen(modules.size(), false);
    bool changed = false;
    for (const auto& [index, name] : ports) {
        bool found = false;
        for (size_t m = 0; m < seen.size(); ++m)
            if (!seen[m] && modules[m]->Settings().portName == name) {
                seen[m] = found = true;
                break;
            }
        if (!found) {
            modules.push_back(make(index));
            // A new module is marked as seen, so the removal pass below keeps it.
            seen.push_back(true);
            added(modules.back().get());
            changed = true;
        }
    }
    // Walking backwards means an erase never shifts an entry not yet visited.
    for (size_t m = modules.size(); m-- > 0;)
        if (!seen[m]) {
            // The callback runs while the module is still alive, so the partner map can drop it
            // first.
            removing(modules[m].get());
            auto dropped = std::move(modules[m]);
            // The module was moved out first and is destroyed only after it has left the list, as
            // in DropFrom.
            modules.erase(modules.begin() + std::ptrdiff_t(m));
            changed = true;
        }
    return changed;
}

} // namespace

std::vector<std::pair<uint32_t, std::string>> CMIDIManager::PhysicalPorts(bool inputs)
{
    std::vector<std::pair<uint32_t, std::string>> ports;
    const uint32_t count = inputs ? m_win32.PhysicalInputCount() : m_win32.PhysicalOutputCount();
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = inputs ? m_win32.PhysicalInputName(i) : m_win32.PhysicalOutputName(i);
        // The links' own ports are never bridged as physical ports.
        if (!IsLinkPortName(name))
            ports.emplace_back(i, std::move(name));
    }
    return ports;
}

bool CMIDIManager::RescanInputs()
{
    return RescanModules(
        m_physicalMIDI2ZV, PhysicalPorts(true),
        [this](uint32_t i) {
            return std::make_unique<CPhysicalMIDI2ZV>(m_ports, i, *m_engine, m_device, [this] { RequestRedeclare(); });
        },
        [this](MIDI2ZVDevice* input) {
            // A new input pairs with the output of the same name; if several outputs share that
            // name, the last one wins.
            for (const auto& output : m_physicalZV2MIDI)
                if (output->Settings().portName == input->Settings().portName)
                    m_partners[input] = output.get();
        },
        [this](MIDI2ZVDevice* input) { m_partners.erase(input); });
}

bool CMIDIManager::RescanOutputs()
{
    return RescanModules(
        m_physicalZV2MIDI, PhysicalPorts(false),
        [this](uint32_t j) {
            return std::make_unique<CPhysicalZV2MIDI>(m_ports, j, *m_engine, m_device, [this] { RequestRedeclare(); });
        },
        [this](ZV2MIDIDevice* output) { PairOutput(output); },
        [this](ZV2MIDIDevice* output) {
            // No input module keeps the going output as its partner.
            for (auto it = m_partners.begin(); it != m_partners.end();)
                it = it->second == output ? m_partners.erase(it) : std::next(it);
        });
}

void CMIDIManager::RescanPhysical()
{
    CVESKCoreLock lock(*m_engine);
    // Parameters are rebuilt only when the list in that direction changed.
    if (RescanInputs())
        RebuildModuleParameters(m_midi2zvInput, true);
    if (RescanOutputs())
        RebuildModuleParameters(m_zv2midiInput, false);
}

void CMIDIManager::RebuildModuleParameters(Input* input, bool midi2zv)
{
    if (!input)
        return;
    std::vector<CParameter*>& parameters = midi2zv ? m_midi2zvParameters : m_zv2midiParameters;
    input->RemoveAllParameters();
    parameters.clear();
    const size_t count = midi2zv ? m_physicalMIDI2ZV.size() : m_physicalZV2MIDI.size();
    // Identifiers count down from kFirstModuleParameterID.
    const size_t limit = std::min<size_t>(count, kFirstModuleParameterID);
    for (size_t n = 0; n < limit; ++n) {
        const CMIDIModuleBase& module =
            midi2zv ? static_cast<const CMIDIModuleBase&>(*m_physicalMIDI2ZV[n]) : *m_physicalZV2MIDI[n];
        CParameter* parameter = input->CreateSelectorParameter(
            ZVNS::UTF8String(module.Settings().displayName.c_str()), uint16_t(kFirstModuleParameterID - n),
            m_offOnList.Get(), nullptr, kModuleAttributes[0], kModuleAttributes[1], kModuleAttributes[2]);
        // A failed creation still adds a null entry, so that entry n matches module n, which
        // ModuleOf depends on.
        parameters.push_back(parameter);
        if (parameter)
            parameter->SetValue(0, module.IsActive() ? 1 : 0);
    }
    // Best effort: nothing here to report a failure to.
    (void)input->SendControl192ToSources();
}

CMIDIModuleBase* CMIDIManager::ModuleOf(CParameter* parameter) const
{
    const bool midi2zv = parameter->GetInput() == m_midi2zvInput;
    // Parameters of any other input belong to no module.
    if (!midi2zv && parameter->GetInput() != m_zv2midiInput)
        return nullptr;
    const std::vector<CParameter*>& parameters = midi2zv ? m_midi2zvParameters : m_zv2midiParameters;
    // The position in the parameter list is the module's index.
    for (size_t n = 0; n < parameters.size(); ++n)
        if (parameters[n] == parameter) {
            if (midi2zv)
                return n < m_physicalMIDI2ZV.size() ? m_physicalMIDI2ZV[n].get() : nullptr;
            return n < m_physicalZV2MIDI.size() ? m_physicalZV2MIDI[n].get() : nullptr;
        }
    return nullptr;
}

// ---- parameters ------------------------------------------------------------------------------

void CMIDIManager::OnParameterValueChanged(CParameter* parameter, uint16_t item)
{
    if (!parameter)
        return;
    uint16_t value = 0;
    // The value reported is the manager's own state, whatever the parameter holds.
    if (parameter == m_numberOfPorts)
        value = m_numVirtualPorts;
    else if (parameter == m_sendingActiveSensing)
        value = m_activeSensing;
    else if (CMIDIModuleBase* module = ModuleOf(parameter))
        value = module->IsActive() ? 1 : 0;
    else
        return;
    // Best effort: the next change sends the value again.
    (void)parameter->SendSelectorValue(item, value, 0);
}

void CMIDIManager::OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String*, BaseAppMessage*)
{
    if (parameter)
        SetValue(parameter, value);
}

void CMIDIManager::SetValue(CParameter* parameter, uint16_t value)
{
    if (parameter == m_numberOfPorts) {
        SetNumberOfPorts(value);
    } else if (parameter == m_sendingActiveSensing) {
        SetActiveSensing(value);
    } else if (CMIDIModuleBase* module = ModuleOf(parameter)) {
        // Only 0 and 1 switch a module; larger values are ignored.
        if (value > 1)
            return;
        if (value)
            module->SwitchOn();
        else
            module->SwitchOff();
        parameter->SetValue(0, value);
    }
}

void CMIDIManager::SetNumberOfPorts(uint16_t count)
{
    // A value that is not a listed choice, or that equals the current count, is ignored.
    if (!IsPortCountChoice(count) || count == m_numVirtualPorts)
        return;
    m_numVirtualPorts = count;
    m_numberOfPorts->SetValue(0, count);
    // Saved at once, so the next start reads the new count.
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kNumVMIDIValue, count);
    // The engine lock is held here, and the library's readers take it: the driver's count
    // changes on the port-count thread, which then re-syncs the virtual modules.
    QueuePortCount(count, false);
}

void CMIDIManager::SetActiveSensing(uint16_t value)
{
    // Values other than 0 and 1, and the current value, are ignored.
    if (value > 1 || value == m_activeSensing)
        return;
    m_activeSensing = value;
    m_sendingActiveSensing->SetValue(0, value);
    ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kActiveSensingValue, value);
    // Every virtual module gets the new setting, and the session is dropped and connected again.
    SyncVirtualModules(true);
}

// ---- network and links -----------------------------------------------------------------------

void CMIDIManager::OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint&)
{
    if (code == kNetworkConnected) {
        // Searches from the default DeviceID for devices with the link flag; each result comes
        // back through OnFindResult.
        m_engine->FindFirstDeviceByFlags(ZVNS::DeviceID(), kMIDILinkDeviceFlag, 0, this, 0);
    } else if (code == kNetworkGroupsChanged) {
        m_groups = m_engine->GetGroups();
        // Saved, so that Init applies these groups at the next start.
        ZVG::RegWriteDword(ZVG::kServiceRegistryKey, kGroupsValue, m_groups);
    }
}

void CMIDIManager::OnDeviceDeclaration(CVESKCore*, uint32_t, RemoteDevice* device)
{
    if (device)
        ConsiderDevice(device, true);
}

void CMIDIManager::OnFindResult(ZVG::CRequestHandle, bool found, RemoteDevice* device, CFindCursor* cursor)
{
    // A result with nothing found ends the search.
    if (!found || !device)
        return;
    ConsiderDevice(device, false);
    // The search goes on one device at a time, each time from this callback.
    if (cursor)
        m_engine->FindNextDevice(cursor, this, 0);
}

void CMIDIManager::ConsiderDevice(RemoteDevice* device, bool declared)
{
    if (!m_started || !m_device)
        return;
    // A declaration counts only when the device says it offers a link somewhere below it.
    if (declared && !((device->flags | device->aggregateFlags) & kMIDILinkDeviceFlag))
        return;
    const ZVNS::DeviceID& own = m_device->GetID();
    const ZVNS::DeviceID& id = device->device;
    // A link to one of this node's own devices would loop its MIDI back to itself.
    if (id.major == own.major && id.minor == own.minor && id.serial == own.serial)
        return;
    // A device that carries the link flag itself gets a link; a parent is searched beneath it.
    if (device->flags & kMIDILinkDeviceFlag)
        CreateLink(device);
    else if (device->flags & kMIDILinkParentFlag)
        SearchSubDevices(id);
}

void CMIDIManager::SearchSubDevices(const ZVNS::DeviceID& scope)
{
    m_engine->FindFirstDeviceByFlags(scope, kMIDILinkDeviceFlag, 0, this, 0);
}

uint16_t CMIDIManager::FreeLinkNumber()
{
    ZVNS::DeviceID candidate = m_device->GetID();
    // Takes the first free subIndex from 256 upward; for example, with 256 and 257 taken it
    // returns 258.
    for (uint32_t n = kFirstLinkNumber; n <= kLastLinkNumber; ++n) {
        candidate.subIndex = uint16_t(n);
        if (!m_engine->HasLocalDevice(candidate))
            return uint16_t(n);
    }
    return 0;
}

void CMIDIManager::CreateLink(RemoteDevice* device)
{
    // Each remote device gets at most one link.
    for (const auto& link : m_links)
        if (link->Matches(device->device))
            return;
    const uint16_t number = FreeLinkNumber();
    if (number == 0) {
        PostWarning(kWarningNoVirtualMIDILink, kWarningNoVirtualMIDILinkText);
        return;
    }
    auto link = std::make_unique<CVMIDILink>(*m_engine, device->device, Text(device->CopyName()), number,
                                             (device->flags & kRemoteDeviceInFlag) != 0,
                                             (device->flags & kRemoteDeviceOutFlag) != 0,
                                             [this] { RequestRedeclare(); });
    // A link that fails to create is destroyed on return and never added to the list.
    if (!link->Create(m_win32, m_device)) {
        PostWarning(kWarningNoVirtualMIDILink, kWarningNoVirtualMIDILinkText);
        return;
    }
    m_links.push_back(std::move(link));
}

void CMIDIManager::OnDeviceDisappearance(CVESKCore*, const ZVNS::DeviceID& device, uint32_t)
{
    // Only the first matching link is removed; it is moved out before the erase and destroyed
    // after it.
    for (auto it = m_links.begin(); it != m_links.end(); ++it)
        if ((*it)->Matches(device)) {
            auto dropped = std::move(*it);
            m_links.erase(it);
            return;
        }
}

} // namespace ZUZ
