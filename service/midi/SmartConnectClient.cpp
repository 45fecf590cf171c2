/*
 * Offers a target device the items' outputs and controllers one at a time. Attach makes the client
 * the device's source handler and gives the device an SWatch that clears the client if the device
 * goes first; each notification acts only when it names the attached device. Start clears every
 * item and sends the class table, Next offers from the first item of the asked class, and each
 * answer changes the item under m_cursor and offers from the one after it, until the end of the
 * offers is sent.
 */
#include "service/midi/SmartConnectClient.h"

#include <algorithm>

namespace ZUZ {

namespace {

// An assignment of this kind counts as none: OfferFrom offers a controller for assignment only
// while its kind is this.
constexpr uint16_t kNoAssignmentKind = 0;

} // namespace

// Type low splits into its two 16-bit halves: typeLow 0x00020001, typeHigh 7 and highest index 5
// give major 1, minor 2, serial 7, sub-index 5.
ZVNS::DeviceID SmartConnectClient::ClassItem(const SOutputClass& c)
{
    ZVNS::DeviceID id;
    id.major = uint16_t(c.typeLow);
    id.minor = uint16_t(c.typeLow >> 16);
    id.serial = c.typeHigh;
    id.subIndex = c.highestIndex;
    return id;
}

SmartConnectClient::SOutputClass SmartConnectClient::ClassOf(const ZVNS::DeviceID& item)
{
    SOutputClass c;
    c.typeLow = uint32_t(item.major) | uint32_t(item.minor) << 16;
    c.typeHigh = item.serial;
    c.highestIndex = item.subIndex;
    return c;
}

// A null output gives an all-zero class; highestIndex is this output's own index, which
// BuildClassTable raises to the largest of its class.
SmartConnectClient::SOutputClass SmartConnectClient::ClassOf(Output* output)
{
    SOutputClass c;
    if (output) {
        c.typeLow = output->GetSection().TypeLow();
        c.typeHigh = output->GetSection().TypeHigh();
        c.highestIndex = output->GetIndex();
    }
    return c;
}

SmartConnectClient::~SmartConnectClient() { Detach(); }

// The device is being destroyed: the client is cleared directly, not through Detach, which would
// call into the device. The watch then deletes itself, also when Detach has already unlinked its
// client.
void SmartConnectClient::SWatch::OnObjectDestroyed(CVESKObject*)
{
    if (client) {
        // The device is going: nothing of it may be touched any more.
        client->m_watch = nullptr;
        client->m_device = nullptr;
        client->m_listener = nullptr;
        client->ClearItems();
    }
    delete this;
}

// Detaching first keeps the client the handler of one device at most; a null device leaves it
// detached.
void SmartConnectClient::Attach(CLocalDevice* device, Listener* listener)
{
    Detach();
    if (!device)
        return;
    CVESKCoreLock lock(*device->GetCore());
    m_device = device;
    m_listener = listener;
    m_watch = new SWatch;
    m_watch->client = this;
    device->AddWatcher(m_watch);
    device->SetSmartConnectSourceNotificationHandler(this);
}

// The handler is cleared only while it is still this client, so another source set since stays;
// unlinking the watch makes its later destruction callback touch nothing.
void SmartConnectClient::Detach()
{
    if (m_device) {
        CVESKCoreLock lock(*m_device->GetCore());
        if (m_device->GetSmartConnectSourceHandler() == this)
            m_device->SetSmartConnectSourceNotificationHandler(nullptr);
    }
    if (m_watch)
        m_watch->client = nullptr; // it goes with the device
    m_watch = nullptr;
    m_device = nullptr;
    m_listener = nullptr;
    ClearItems();
}

void SmartConnectClient::AddItem(Output* output, CController* controller)
{
    if (output)
        m_items.push_back({output, controller});
}

void SmartConnectClient::ClearItems()
{
    // Frees the memory too; the cursor indexes this list, so it is reset and an answer arriving
    // after this is ignored.
    m_items.clear();
    m_items.shrink_to_fit();
    m_cursor = kNoCursor;
}

std::vector<SmartConnectClient::SOutputClass> SmartConnectClient::BuildClassTable() const
{
    // One entry per class in item order, holding the largest output index of that class: outputs
    // of class A at 3, class B at 1 and class A at 5 give [A with 5, B with 1].
    std::vector<SOutputClass> table;
    for (const SItem& item : m_items) {
        const SOutputClass c = ClassOf(item.output);
        auto it = std::find_if(table.begin(), table.end(), [&](const SOutputClass& t) { return t.SameClass(c); });
        if (it == table.end()) {
            if (table.size() == table.capacity())
                table.reserve(table.size() + kClassTableGrowth);
            table.push_back(c);
        } else if (c.highestIndex > it->highestIndex) {
            it->highestIndex = c.highestIndex;
        }
    }
    return table;
}

void SmartConnectClient::Start(const ZVNS::DeviceID& target)
{
    if (!m_device)
        return;
    CVESKCoreLock lock(*m_device->GetCore());
    // Any earlier offer is forgotten, so an answer before the next request is ignored.
    m_cursor = kNoCursor;
    // A new exchange starts from nothing: no routing, no assignments.
    for (const SItem& item : m_items) {
        // Clearing a list cannot fail.
        (void)item.output->RemoveAllDestinations();
        if (item.controller)
            item.controller->ResetAssignment();
    }
    if (target.IsNull())
        return;
    std::vector<ZVNS::DeviceID> items;
    for (const SOutputClass& c : BuildClassTable())
        items.push_back(ClassItem(c));
    uint16_t answer = 0;
    // Best effort: nothing here to report a failure to.
    (void)m_device->SendSmartConnect96(target, uint16_t(items.size()), items.data(), &answer);
}

void SmartConnectClient::Next(const ZVNS::DeviceID* request, uint16_t count)
{
    if (!m_device || !request || count == 0)
        return;
    // Only the first identity of the request is used.
    m_request = ClassOf(request[0]);
    OfferFrom(0);
}

void SmartConnectClient::OfferFrom(size_t from)
{
    CVESKCoreLock lock(*m_device->GetCore());
    const ZVNS::DeviceID wanted = ClassItem(m_request);
    // m_cursor is set to every item visited, so when an offer is sent it names the item the next
    // answer applies to.
    for (size_t i = from; i < m_items.size(); ++i) {
        const SItem& item = m_items[i];
        m_cursor = i;
        if (!ClassOf(item.output).SameClass(m_request))
            continue;
        // An output with no active destination is offered for routing first; only an already
        // routed output has its unassigned controller offered, and an item with both done is
        // passed over.
        if (!item.output->HasActiveDestination()) {
            // Best effort: nothing here to report a failure to.
            (void)m_device->SendSmartConnect99(wanted, item.output->GetIndex());
            return;
        }
        if (item.controller && item.controller->GetAssignmentRef().kind == kNoAssignmentKind) {
            // Best effort: nothing here to report a failure to.
            (void)m_device->SendSmartConnect101(wanted, item.controller->GetID(), item.controller->GetAcceptMask(),
                                          item.output->GetIndex(), 0, 0);
            return;
        }
    }
    m_cursor = kNoCursor;
    // Best effort: nothing here to report a failure to.
    (void)m_device->SendSmartConnect103(wanted);
}

void SmartConnectClient::Answer(const ZVNS::Endpoint& endpoint, bool controller, uint16_t parameter)
{
    if (!m_device || m_cursor >= m_items.size())
        return;
    CVESKCoreLock lock(*m_device->GetCore());
    const SItem item = m_items[m_cursor];
    if (endpoint.device.IsNull()) {
        // Clearing a list cannot fail.
        (void)item.output->RemoveAllDestinations();
        if (item.controller)
            item.controller->ResetAssignment();
    } else {
        // An output already routed to exactly this endpoint is left as is; otherwise its list is
        // replaced by this one endpoint.
        const bool same = item.output->GetDestinationCount() == 1 && item.output->GetDestination(0) == endpoint;
        if (!same) {
            // Clearing a list cannot fail.
            (void)item.output->RemoveAllDestinations();
            // A refused destination leaves the lists as they were, and they are shown as they are.
            (void)item.output->AddDestination(endpoint);
        }
        if (controller && item.controller)
            item.controller->SetAssignment(
                ControllerAssignment{CController::kKindValue, parameter, 0, 0, CController::kValueMaximum, 0});
        // Best effort: the values come with the next refresh.
        (void)item.output->SendParameterRefreshRequest();
    }
    if (m_listener)
        m_listener->OnSmartConnectRouted();
    // The offers go on after this item, never back to the first.
    OfferFrom(m_cursor + 1);
}

void SmartConnectClient::OutputAnswer(const ZVNS::Endpoint& endpoint) { Answer(endpoint, false, 0); }

void SmartConnectClient::ControllerAnswer(const ZVNS::Endpoint& endpoint, uint16_t parameter)
{
    Answer(endpoint, true, parameter);
}

void SmartConnectClient::OnSmartConnectWire(CLocalDevice* device, bool, const ZVNS::DeviceID& peer)
{
    if (device == m_device)
        Start(peer);
}

void SmartConnectClient::OnSmartConnect98(CLocalDevice* device, bool, uint16_t count, const ZVNS::DeviceID* items,
                                          uint16_t)
{
    if (device == m_device)
        Next(items, count);
}

void SmartConnectClient::OnSmartConnect100(CLocalDevice* device, bool, uint16_t, const ZVNS::DeviceID*,
                                           const ZVNS::Endpoint& endpoint)
{
    if (device == m_device)
        OutputAnswer(endpoint);
}

// Only the first endpoint and the value are used; the second endpoint and the text are ignored.
void SmartConnectClient::OnSmartConnect102(CLocalDevice* device, bool, uint16_t, const ZVNS::DeviceID*,
                                           const ZVNS::Endpoint& first, const ZVNS::Endpoint&,
                                           const ZVNS::UTF8String&, uint16_t value)
{
    if (device == m_device)
        ControllerAnswer(first, value);
}

// Ending the exchange only closes the open offer; routes and assignments already made stay.
void SmartConnectClient::OnSmartConnectEnded(CLocalDevice* device, bool, uint16_t)
{
    if (device == m_device)
        Abort();
}

} // namespace ZUZ
