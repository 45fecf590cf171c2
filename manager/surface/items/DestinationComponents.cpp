/*
 * Builds the small items that show an output's destinations and a controller's driven parameters,
 * plus the link item drawn between an owner and each of them. Delete actions go to the tab as
 * BaseMessages through Post. NetworkLinkComponent only paints, using connector flags its owner
 * sets so consecutive links form one line.
 */
#include "manager/surface/items/DestinationComponents.h"

#include "engine/remote/RemoteDevice.h"
#include "manager/link/MessengerListener.h"
#include "manager/surface/items/ItemArtwork.h"
#include "manager/surface/items/ItemMessages.h"

juce::String MachineLine(const juce::String& machine) { return machine.isEmpty() ? juce::String() : "on " + machine; }

namespace {
// Posts nothing when the item has no messenger; the value is 1 for a destination delete and 0 for
// a MIDI cable delete.
void Post(BaseSurfaceComponent& item, int code, int value)
{
    if (MessengerListener* m = item.GetMessenger()) {
        auto* message = new BaseMessage(code, &item);
        message->value = value;
        m->PostMessage(message);
    }
}
} // namespace

DestinationComponent::DestinationComponent(const ZVNS::Endpoint& e, RemoteDevice* d, const juce::String& name,
                                           const juce::String& machine, MessengerListener* messenger)
    : BaseSurfaceComponent(true, true, SurfaceItemType::kDestination, 0, kWidth, false, name, MachineLine(machine), {},
                           false, messenger),
      endpoint(e), device(d)
{
    SetBubbleAction(true, ItemAction::kDelete);
    setComponentID(juce::String(endpoint.ToString()));
}

DestinationComponent::~DestinationComponent() { device.Reset(); }

bool DestinationComponent::OnBubbleAction(int code)
{
    // Returns false even after posting the delete request.
    if (code == ItemAction::kDelete)
        Post(*this, ItemMessage::kDeleteDestination, 1);
    return false;
}

juce::String MIDICableComponent::CableTitle(const juce::String& name)
{
    // "Port>Out/2" gives "Port" and "Cable/2" gives "Cable"; a name with neither character is
    // returned whole.
    if (name.containsChar('>'))
        return name.upToFirstOccurrenceOf(">", false, false);
    return name.upToFirstOccurrenceOf("/", false, false);
}

MIDICableComponent::MIDICableComponent(const ZVNS::Endpoint& e, const juce::String& name, const juce::String& machine,
                                       MessengerListener* messenger)
    : BaseSurfaceComponent(true, true, SurfaceItemType::kMIDICable, 0, kWidth, false, CableTitle(name),
                           MachineLine(machine), {}, false, messenger),
      endpoint(e)
{
    SetBubbleAction(true, ItemAction::kDelete);
}

bool MIDICableComponent::OnBubbleAction(int code)
{
    if (code == ItemAction::kDelete)
        Post(*this, ItemMessage::kDeleteMidiCable, 0);
    return false;
}

DestinationParamComponent::DestinationParamComponent(const juce::String& text, const juce::String& machine,
                                                     MessengerListener* messenger)
    : BaseSurfaceComponent(true, true, SurfaceItemType::kDestinationParam, 0, kWidth, false, text,
                           MachineLine(machine), {}, false, messenger)
{
}

NetworkLinkComponent::NetworkLinkComponent(BaseSurfaceComponent& owner)
    : BaseSurfaceComponent(false, false, SurfaceItemType::kNetworkLink, 0, kWidth, false, {}, {}, {}, false,
                           owner.GetMessenger())
{
    // Takes the owner's position and height at its own fixed width, so its images are centred to
    // the owner's height.
    setBounds(owner.getX(), owner.getY(), kWidth, owner.getHeight());
}

void NetworkLinkComponent::paint(juce::Graphics& g)
{
    const int h = getHeight();
    // The start image is drawn only on a link with no connector from above; a joined link
    // continues the line instead.
    if (!connectorUp) {
        const juce::Image& start = ItemArtwork::GetLinkStart();
        g.drawImageAt(start, 0, (h - start.getHeight()) / 2);
    }
    const juce::Image& dest = ItemArtwork::GetLinkDestination(unreachable);
    g.drawImageAt(dest, kPictureX, (h - dest.getHeight()) / 2);
    const juce::Image& band = ItemArtwork::GetLinkConnector();
    // The first row of the connector image is stretched over the upper or lower half. With a
    // height of 41 the upper part is 20 rows and the lower part 21, so odd heights leave no gap.
    if (connectorUp)
        g.drawImage(band, kConnectorX, 0, ItemArtwork::kConnectorWidth, h / 2, 0, 0, band.getWidth(), 1);
    if (connectorDown)
        g.drawImage(band, kConnectorX, h / 2, ItemArtwork::kConnectorWidth, h - h / 2, 0, 0, band.getWidth(), 1);
}
