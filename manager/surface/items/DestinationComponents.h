#pragma once
// The small items that show where an output sends its data: for each destination a network link
// item right of the output, and the destination's own item right of the link (an ordinary
// destination, a destination of the MIDI virtual cable, or a parameter a controller drives).
// Consecutive links of one owner are drawn joined. GUI thread only.
#include "manager/surface/BaseSurfaceComponent.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/wire/ValueTypes.h"

class RemoteDevice;

// "on " and the machine name, or nothing for an empty machine name.
juce::String MachineLine(const juce::String& machine);

class DestinationComponent : public BaseSurfaceComponent {
public:
    static constexpr int kWidth = 300;
    // device: one reference is taken (null: the engine has no device for the destination).
    DestinationComponent(const ZVNS::Endpoint& endpoint, RemoteDevice* device, const juce::String& name,
                         const juce::String& machine, MessengerListener* messenger);
    ~DestinationComponent() override;
    const ZVNS::Endpoint& GetEndpoint() const { return endpoint; }
    RemoteDevice* GetRemoteDevice() const { return device.Get(); }
    bool OnBubbleAction(int code) override;

private:
    ZVNS::Endpoint endpoint;
    ZVG::CRefPtr<RemoteDevice> device;
};

class MIDICableComponent : public BaseSurfaceComponent {
public:
    static constexpr int kWidth = 300;
    MIDICableComponent(const ZVNS::Endpoint& endpoint, const juce::String& name, const juce::String& machine,
                       MessengerListener* messenger);
    // The title of a cable destination: the name up to its first ">" when it has one, else up to
    // its first "/".
    static juce::String CableTitle(const juce::String& name);
    const ZVNS::Endpoint& GetEndpoint() const { return endpoint; }
    bool OnBubbleAction(int code) override;

private:
    ZVNS::Endpoint endpoint;
};

class DestinationParamComponent : public BaseSurfaceComponent {
public:
    static constexpr int kWidth = 400;
    DestinationParamComponent(const juce::String& text, const juce::String& machine, MessengerListener* messenger);
};

class NetworkLinkComponent : public BaseSurfaceComponent {
public:
    static constexpr int kWidth = 43;
    static constexpr int kPictureX = 14;
    static constexpr int kConnectorX = 13;

    explicit NetworkLinkComponent(BaseSurfaceComponent& owner);
    void SetUnreachable(bool on) { unreachable = on; repaint(); }
    void SetConnectorUp(bool on) { connectorUp = on; repaint(); }
    void SetConnectorDown(bool on) { connectorDown = on; repaint(); }
    bool IsUnreachable() const { return unreachable; }
    bool HasConnectorUp() const { return connectorUp; }
    bool HasConnectorDown() const { return connectorDown; }
    void paint(juce::Graphics& g) override;

private:
    bool unreachable = false, connectorUp = false, connectorDown = false;
};
