#pragma once
// Virtual MIDI links: a link port of the virtual MIDI driver, named after a remote device that
// offers a MIDI link, which the computer's programs use like any MIDI port; and the local
// sub-device of the "ZUZ Manager" device it is joined to, routed to the remote device while a
// program has the port open.
#include "drivers/vmidi/ZVVMidi.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "service/midi/MIDIChunkQueue.h"
#include "service/midi/Win32MIDIPorts.h"

#include <cstdint>
#include <functional>
#include <string>

class CVESKCore;

namespace ZUZ {

class CWin32MIDIManager;

// A link port's usage as the driver reports it (a program writes to it or reads from it).
class IZVLVMIDILinkPortUsage {
public:
    virtual ~IZVLVMIDILinkPortUsage() = default;
    virtual void OnLinkPortUsage(bool inUse) = 0;
};

// What a program writes to the link port reaches the listener; what a protocol-to-MIDI device
// hands the port (as one of its MIDI handlers) reaches the programs.
class IZVLVMIDILinkPort : public ZVNS::IZV2MIDILocalDevice_NotificationHandler {
public:
    virtual void SetListener(IZVLMIDIInPortNotification* listener) = 0;
    // As IZVLMIDIInPort::RequestReoffer.
    virtual bool RequestReoffer() { return false; }
};

// Made by CWin32MIDIManager::AddLinkPort, with the engine lock held; reading starts at once.
// Deleting it (engine lock held) stops the reading and removes the port from the driver.
class CWin32VMIDILinkPort final : public IZVLVMIDILinkPort {
public:
    CWin32VMIDILinkPort(CWin32MIDIManager& manager, ZVVMIDI_HANDLE library, uint32_t port, std::string name);
    ~CWin32VMIDILinkPort() override;
    CWin32VMIDILinkPort(const CWin32VMIDILinkPort&) = delete;
    CWin32VMIDILinkPort& operator=(const CWin32VMIDILinkPort&) = delete;

    void OnMIDIData(CLocalDevice* device, uint16_t length, const uint8_t* bytes, const ZVNS::Endpoint& origin) override;
    void OnSysExData(CLocalDevice* device, bool last, uint8_t length, const uint8_t* bytes,
                     const ZVNS::Endpoint& origin) override;
    void SetListener(IZVLMIDIInPortNotification* listener) override { m_listener = listener; }
    bool RequestReoffer() override;
    void SetUsageListener(IZVLVMIDILinkPortUsage* listener) { m_usage = listener; }

    uint32_t Port() const { return m_port; }
    uint32_t ReadIdentifier() const { return 2 * m_port + 1; }
    uint32_t WriteIdentifier() const { return 2 * m_port; }
    const std::string& GetName() const { return m_name; }
    IZVLMIDIInPortNotification* Listener() const { return m_listener; }
    bool IsInUse() const { return m_inUse; }
    // The driver's usage bits, seen by the manager's timer; the listener hears a change.
    void UpdateUsage(bool inUse);

private:
    CWin32MIDIManager& m_manager;
    ZVVMIDI_HANDLE m_library;
    uint32_t m_port;
    std::string m_name;
    IZVLMIDIInPortNotification* m_listener = nullptr;
    IZVLVMIDILinkPortUsage* m_usage = nullptr;
    bool m_inUse = false;
};

// Remote-device flag bits that give a link its directions: the remote device takes protocol in
// (programs write to the port), the remote device sends protocol out (programs read the port).
constexpr uint32_t kRemoteDeviceInFlag = 1u << 30;
constexpr uint32_t kRemoteDeviceOutFlag = 1u << 29;
constexpr uint32_t kLinkHybridOptions = 0x1800000;
constexpr uint32_t kLinkMIDI2ZVOptions = 0x800000;
constexpr uint32_t kLinkZV2MIDIOptions = 0x1000000;
// The local device's event when it has been declared.
constexpr uint32_t kDeviceEventDeclared = 2;

// One remote device's link: its port in the driver and its sub-device of the "ZUZ Manager"
// device. Everything here runs with the engine lock held.
class CVMIDILink final : public IZVLMIDIInPortNotification,
                         public IZVLVMIDILinkPortUsage,
                         public ZVNS::IBaseLocalDevice_NotificationHandler,
                         public COutputRoutingHandler {
public:
    // `redeclare` is raised whenever the sub-device comes or goes.
    CVMIDILink(CVESKCore& core, const ZVNS::DeviceID& remote, std::string name, uint16_t number, bool in, bool out,
               std::function<void()> redeclare);
    ~CVMIDILink() override;
    CVMIDILink(const CVMIDILink&) = delete;
    CVMIDILink& operator=(const CVMIDILink&) = delete;

    // Adds the link port and the sub-device (number = sub-index) of `parent`; false (and nothing
    // made) when the driver refuses the port or the sub-device cannot be made.
    bool Create(CWin32MIDIManager& ports, CLocalDevice* parent);

    const ZVNS::DeviceID& Remote() const { return m_remote; }
    const std::string& Name() const { return m_name; }
    uint16_t Number() const { return m_number; }
    bool In() const { return m_in; }
    bool Out() const { return m_out; }
    bool InUse() const { return m_inUse; }
    CWin32VMIDILinkPort* Port() const { return m_port; }
    CLocalDevice* Device() const { return m_device; }
    // Same identifier fields 1-3 (the sub-index is not compared).
    bool Matches(const ZVNS::DeviceID& device) const;

    // What a program wrote to the port.
    void OnMIDIData(uint32_t length, const uint8_t* bytes) override;
    void OnLinkPortUsage(bool inUse) override;
    void OnDeviceEvent(CLocalDevice* device, uint32_t code) override;
    size_t WaitingChunks() const override { return m_queue.Waiting(); }
    bool ResumeWaiting(size_t maxChunks) override;

    // The sub-device's outputs: chunks held while they could not send go on when they can.
    void OnActiveChanged(::Output* output, bool ready) override;
    void OnTransferAcknowledged(::Output* output) override;
    void OnDestinationChanged(::Output*, const ZVNS::Endpoint&, uint32_t) override {}

    // Sets the routes to and from the remote device for the current usage.
    void RebuildRoutes();

private:
    CVESKCore& m_core;
    ZVNS::DeviceID m_remote;
    std::string m_name;
    uint16_t m_number;
    bool m_in;
    bool m_out;
    bool m_inUse = false;
    std::function<void()> m_redeclare;
    MIDIFeed Feed();
    // A re-offer of the held chunks from the engine's dispatch (kMIDIDispatchOfferChunks there,
    // the manager offering the rest).
    void ResumeInDispatch();

    CWin32VMIDILinkPort* m_port = nullptr;
    CLocalDevice* m_device = nullptr;
    CMIDIChunkQueue m_queue;
};

} // namespace ZUZ
