/*
 * Keeps a selector parameter on the network-settings input in step with the core's list of
 * Ethernet adapters, and turns a remote's pick into remove and add requests to the core. Start
 * registers the manager with the engine and the input. A connection notification or
 * RequestAdapterList sends a list request, and its answer in OnTransportGet replaces m_adapters,
 * finds the active position and rebuilds the selector. A remote's value goes through SetAdapter,
 * which counts the change so that list answers asked for before it are ignored. Forget clears each
 * request handle when its task reports, and Stop cancels any handle still held.
 */
#include "zuz/apps/VNMManager.h"

#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"

namespace ZUZ {

// Stop runs here as well, so a manager destroyed while started cancels its tasks and unregisters
// before its members are destroyed.
CVNMManager::~CVNMManager() { Stop(); }

void CVNMManager::Start(CVESKCore* engine, CLocalDevice* device, Input* networkSettings)
{
    if (!engine)
        return;
    // The fields are set under the engine lock, and callbacks hold that lock, so a callback sees
    // either none of them or all of them.
    CVESKCoreLock frame(*engine);
    m_engine = engine;
    m_device = device;
    m_input = networkSettings;
    engine->AddNotificationHandler(this);
    if (m_input)
        m_input->AddParameterNotificationHandler(this);
    m_started = true;
    m_watcher.Start(engine);
}

void CVNMManager::Stop()
{
    // The watcher is stopped even when Start returned at its null-engine check; everything after
    // this needs the engine.
    m_watcher.Stop();
    if (!m_started || !m_engine)
        return;
    CVESKCoreLock frame(*m_engine);
    // A cancelled task ends without reporting, so its handle has to be cleared here rather than by
    // Forget.
    for (ZVG::CRequestHandle* task : {&m_getTask, &m_addTask, &m_removeTask}) {
        if (*task)
            m_engine->CancelRequest(*task);
        *task = nullptr;
    }
    m_engine->RemoveNotificationHandler(this);
    if (m_input)
        m_input->RemoveParameterNotificationHandler(this);
    // The selector list is given back to the engine before m_parameter is dropped; the parameter
    // itself is not deleted here.
    DropSelectorList();
    m_parameter = nullptr;
    m_adapters.clear();
    // With no parameter after Stop, the first list answer after a new Start always builds the
    // selector, even an answer equal to the old list.
    m_active = kNoActiveAdapter;
    m_started = false;
}

void CVNMManager::RequestAdapterList()
{
    if (!m_started || !m_engine)
        return;
    CVESKCoreLock frame(*m_engine);
    // One list request at a time: a slow core must not collect a queue of them.
    if (m_getTask && m_engine->IsRequestPending(m_getTask))
        return;
    m_getTask = CTaskTransport::Launch(m_engine, new (std::nothrow) CTaskTransportGet(m_engine, this),
                                       kTransportGetTimeoutMs, kTransportGetRetries);
    // This stores the change count at the time of asking. For example, if it is 3 here and a
    // remote picks again (count 4) before the answer comes, the answer is dropped.
    m_getAfterChange = m_changes;
}

void CVNMManager::OnNetworkNotification(CVESKCore*, uint32_t code, const ZVNS::Endpoint&)
{
    // Only a connection starts a list request; every other network code is ignored.
    if (code == ZVNS::CNT_Connected)
        RequestAdapterList();
}

// The handle is cleared only when it names the reporting task, so the report of an older task
// leaves alone a handle to a newer one launched since.
void CVNMManager::Forget(ZVG::CRequestHandle& remembered, ZVG::CBaseTask* task)
{
    if (remembered.Get() == task)
        remembered = nullptr;
}

void CVNMManager::OnTransportGet(ZVG::CBaseTask* task, bool ok, uint16_t count,
                                 const ZVG::CTransportInterface* entries)
{
    Forget(m_getTask, task);
    // The handle is already forgotten at this point, so after a failed or dropped answer the next
    // RequestAdapterList can send again.
    if (!ok || !m_started || (count != 0 && !entries))
        return;
    // An answer asked for before the last change, or given while the change is still on its way to
    // the core, may show the adapters as they were: taken, it would undo the choice. The next
    // request, after the change, gives the list as it is.
    if (m_parameter && (m_getAfterChange != m_changes || IsChanging()))
        return;
    std::vector<AdapterEntry> fresh(count);
    for (uint16_t i = 0; i < count; ++i) {
        const ZVG::CTransportInterface& e = entries[i];
        fresh[i].kind = e.kind;
        fresh[i].active = e.inUse;
        // Lengths are capped at kMaxTextUnits, so a length from the core cannot read past the
        // fixed text fields.
        fresh[i].name.assign(e.name, e.nameLength < e.kMaxTextUnits ? e.nameLength : e.kMaxTextUnits);
        fresh[i].description.assign(e.description,
                                    e.descriptionLength < e.kMaxTextUnits ? e.descriptionLength : e.kMaxTextUnits);
    }
    // A swapped or re-activated adapter changes the list as much as a new one does.
    if (fresh == m_adapters && m_parameter)
        return;
    m_adapters = std::move(fresh);
    // The active position is the first entry the core marks in use; with none marked it stays -1,
    // and the selector shows item 0.
    m_active = kNoActiveAdapter;
    for (size_t i = 0; i < m_adapters.size(); ++i) {
        if (m_adapters[i].active) {
            m_active = int(i);
            break;
        }
    }
    RebuildSelector();
}

void CVNMManager::DropSelectorList()
{
    if (!m_list)
        return;
    // The list goes back to the engine before the reference is reset.
    m_engine->DeleteSelectorItemList(m_list.Get());
    m_list.Reset();
}

void CVNMManager::RebuildSelector()
{
    if (!m_input)
        return;
    DropSelectorList();
    m_input->RemoveAllParameters();
    m_parameter = nullptr;
    // One item more than there are adapters: item 0 is "none" and item i is adapter i-1. With 3
    // adapters the list has 4 items.
    m_list.Attach(m_engine->CreateSelectorItemList(uint16_t(m_adapters.size() + 1), this));
    // Without a list no parameter is made and m_parameter stays null, so the next list answer
    // rebuilds the selector even if it is unchanged.
    if (!m_list)
        return;
    m_parameter = m_input->CreateSelectorParameter(
        ZVNS::UTF8String(kNetworkAdapterParameterName), kNetworkAdapterParameterId, m_list.Get(), nullptr,
        kNetworkAdapterAttributes[0], kNetworkAdapterAttributes[1], kNetworkAdapterAttributes[2]);
    if (m_parameter)
        m_parameter->SetValue(0, uint16_t(m_active + 1));
    // Best effort: nothing here to report a failure to.
    (void)m_input->SendControl192ToSources();
}

void CVNMManager::GetItem(CSelectorItemList*, uint16_t index, ZVNS::UTF8String& text, uint16_t& value)
{
    value = index;
    if (index == 0) {
        text = ZVNS::UTF8String(kNetworkAdapterNoneText);
    } else if (index <= m_adapters.size()) {
        // index is 1..size here, so index-1 is a valid position.
        text = ZVNS::UTF8String(m_adapters[index - 1].description.c_str());
    } else {
        text = ZVNS::UTF8String(kNetworkAdapterOutOfRangeText);
    }
}

void CVNMManager::OnParameterValueChanged(CParameter* parameter, uint16_t item)
{
    // The answer sent is the manager's own active position, not anything taken from the request.
    if (parameter && parameter == m_parameter)
        // Best effort: the next change sends the value again.
        (void)parameter->SendSelectorValue(item, uint16_t(m_active + 1), 0);
}

void CVNMManager::OnParameterSelector(CParameter* parameter, uint16_t value, const ZVNS::UTF8String*,
                                      BaseAppMessage*)
{
    if (parameter && parameter == m_parameter)
        SetAdapter(value);
}

CVNMManager::AdapterEntry* CVNMManager::ActiveEntry()
{
    // This also covers a value past the list that SetAdapter keeps.
    if (m_active < 0 || size_t(m_active) >= m_adapters.size())
        return nullptr;
    return &m_adapters[size_t(m_active)];
}

bool CVNMManager::IsChanging() const
{
    // A handle that Forget has cleared counts as not pending.
    return (m_addTask && m_engine->IsRequestPending(m_addTask)) ||
           (m_removeTask && m_engine->IsRequestPending(m_removeTask));
}

void CVNMManager::SetAdapter(uint16_t value)
{
    if (!m_started || !m_engine)
        return;
    CVESKCoreLock frame(*m_engine);
    // The count goes up before anything is sent, so list answers asked for before this point are
    // refused.
    ++m_changes;
    // The old adapter is marked inactive at once and a remove is launched by name before the add
    // of the new one.
    if (AdapterEntry* old = ActiveEntry()) {
        old->active = false;
        m_removeTask = CTaskTransport::Launch(
            m_engine, new (std::nothrow) CTaskTransportRemove(m_engine, this, ZVNS::UTF8String(old->name.c_str())),
            kTransportChangeTimeoutMs, kTransportChangeRetries);
    }
    // A value past the list stays as chosen (it reads "OUT OF RANGE") but binds nothing.
    m_active = int(value) - 1;
    // For example, value 0 gives -1 and only unbinds; value 2 binds the adapter at position 1.
    if (AdapterEntry* chosen = ActiveEntry()) {
        chosen->active = true;
        m_addTask = CTaskTransport::Launch(
            m_engine, new (std::nothrow) CTaskTransportAdd(m_engine, this, ZVNS::UTF8String(chosen->name.c_str())),
            kTransportChangeTimeoutMs, kTransportChangeRetries);
    }
    // The selector shows the new choice at once, before the core answers.
    if (m_parameter)
        m_parameter->SetValue(0, uint16_t(m_active + 1));
}

void CVNMManager::OnTransportAdd(ZVG::CBaseTask* task, bool, const ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply*)
{
    // Both the outcome and the reply are ignored; forgetting the handle is what ends IsChanging
    // for this add.
    Forget(m_addTask, task);
}

void CVNMManager::OnTransportRemove(ZVG::CBaseTask* task, bool) { Forget(m_removeTask, task); }

} // namespace ZUZ
