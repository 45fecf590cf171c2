#pragma once
// The source side of the engine's smart-connect exchange for the learned controllers of a MIDI
// bridge module: a target device asks for what it can use, and the client offers the controller
// outputs and controllers of the "Controllers" sub-device one by one; the target's answers route
// an output to one of its inputs and assign the controller to one of its parameters.
//
// The class table of the opening step travels as device identities: for each distinct output
// class {type low, type high, highest output index} becomes {major = type low & 0xFFFF, minor =
// type low >> 16, serial = type high, sub-index = highest index}. A target's request names the class
// it wants in its first identity the same way.
//
// Everything runs with the engine lock held.
#include "engine/core/VESKCore.h"
#include "engine/local/Controller.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/SmartConnect.h"

#include <vector>

namespace ZUZ {

class SmartConnectClient : public ZVNS::IBaseLocalDevice_SmartConnectSourceNotificationHandler {
public:
    class Listener {
    public:
        // An answer changed the routing or an assignment.
        virtual void OnSmartConnectRouted() = 0;
        virtual ~Listener() = default;
    };

    // One output class of the items: type and the highest output index of that class.
    struct SOutputClass {
        uint32_t typeLow = 0;
        uint32_t typeHigh = 0;
        uint16_t highestIndex = 0;
        bool SameClass(const SOutputClass& other) const
        {
            return typeLow == other.typeLow && typeHigh == other.typeHigh;
        }
    };
    static ZVNS::DeviceID ClassItem(const SOutputClass& c);
    static SOutputClass ClassOf(const ZVNS::DeviceID& item);
    static SOutputClass ClassOf(Output* output);

    static constexpr size_t kNoCursor = SIZE_MAX;
    // The class table grows by this many entries.
    static constexpr size_t kClassTableGrowth = 5;

    SmartConnectClient() = default;
    ~SmartConnectClient() override;
    SmartConnectClient(const SmartConnectClient&) = delete;
    SmartConnectClient& operator=(const SmartConnectClient&) = delete;

    // Becomes the device's smart-connect source and watches it; Detach undoes that and forgets the
    // items. The device's end detaches the client by itself.
    void Attach(CLocalDevice* device, Listener* listener);
    void Detach();
    CLocalDevice* Device() const { return m_device; }
    // The items in creation order: an output and its controller.
    void AddItem(Output* output, CController* controller);
    void ClearItems();
    size_t Cursor() const { return m_cursor; }

    // The five operations of the exchange.
    void Start(const ZVNS::DeviceID& target);
    void Next(const ZVNS::DeviceID* request, uint16_t count);
    void OutputAnswer(const ZVNS::Endpoint& endpoint);
    void ControllerAnswer(const ZVNS::Endpoint& endpoint, uint16_t parameter);
    void Abort() { m_cursor = kNoCursor; }

    void OnSmartConnectWire(CLocalDevice* device, bool, const ZVNS::DeviceID& peer) override;
    void OnSmartConnect98(CLocalDevice* device, bool, uint16_t count, const ZVNS::DeviceID* items,
                          uint16_t value) override;
    void OnSmartConnect100(CLocalDevice* device, bool, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::Endpoint& endpoint) override;
    void OnSmartConnect102(CLocalDevice* device, bool, uint16_t count, const ZVNS::DeviceID* items,
                           const ZVNS::Endpoint& first, const ZVNS::Endpoint& second, const ZVNS::UTF8String& text,
                           uint16_t value) override;
    void OnSmartConnectEnded(CLocalDevice* device, bool, uint16_t reason) override;

private:
    struct SItem {
        Output* output = nullptr;
        CController* controller = nullptr;
    };
    // Watches the device for the client and outlives it when the client goes first: the engine
    // offers no way to stop watching.
    struct SWatch final : ZVNS::IObject_NotificationHandler {
        SmartConnectClient* client = nullptr;
        void OnObjectDestroyed(CVESKObject* object) override;
    };

    // Offers the first item from `from` on that the request matches; none left ends the offers.
    void OfferFrom(size_t from);
    // The answer for the item at the cursor: the destination (null: none) and, for a controller,
    // the parameter it drives.
    void Answer(const ZVNS::Endpoint& endpoint, bool controller, uint16_t parameter);
    std::vector<SOutputClass> BuildClassTable() const;

    CLocalDevice* m_device = nullptr;
    Listener* m_listener = nullptr;
    SWatch* m_watch = nullptr;
    std::vector<SItem> m_items;
    SOutputClass m_request;
    size_t m_cursor = kNoCursor;
};

} // namespace ZUZ
