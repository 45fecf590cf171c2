#pragma once
// The notices of the main window, each a notification bubble: an assignment in progress, a
// snapshot being saved or restored, no Ethernet interface chosen for the service, and plain
// messages (a choice the service refused). The main component switches them on and off.
// Message thread only.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>

#include "manager/widgets/NotificationBubbles.h"

class InfoComponent : public juce::Component, public juce::ComponentListener {
public:
    enum Kind {
        kAssignment = 1,
        kSavingSnapshot = 2,
        kRestoringSnapshot = 3,
        kNoNetworkInterface = 4,
    };
    static constexpr int kKinds = 4;
    static constexpr int kX = 16;
    static constexpr int kY = 54;
    // The engine signal that ends the network's learning (assignment) mode.
    static constexpr uint16_t kEndLearningSignal = 0x2032;

    class Item : public BaseNotificationBubble {
    public:
        Item(int kind, InfoComponent& owner);
        void Prepare(int width) override;
        // No tip stands over a snapshot being saved or restored.
        bool KeepsTipsAway() const override { return kind == kSavingSnapshot || kind == kRestoringSnapshot; }
        void mouseDown(const juce::MouseEvent& e) override;
        int GetKind() const { return kind; }

    private:
        int kind;
        InfoComponent& owner;
    };

    // A plain message that closes by itself after the bubbles' life time.
    class Message : public BaseNotificationBubble {
    public:
        Message(const juce::String& title, const juce::String& text);
        void Prepare(int width) override;

    private:
        juce::String title, text;
    };

    explicit InfoComponent(NotificationBubbleManager& bubbles);
    ~InfoComponent() override;

    // What a click on a notice does beyond closing it: end the learning mode (kind 1), open the
    // settings menu (kind 4).
    void SetActions(std::function<void()> endLearning, std::function<void()> openSettings);

    void Show(int kind, bool on);
    void ShowMessage(const juce::String& title, const juce::String& text);

    Item* GetItem(int kind) const;
    Message* GetLastMessage() const { return lastMessage.getComponent(); }

    static juce::String TitleOf(int kind);
    static juce::String TextOf(int kind);
    static juce::String FooterOf(int kind);

private:
    void Clicked(Item& item);

    NotificationBubbleManager& bubbles;
    juce::Component::SafePointer<Item> items[kKinds + 1];
    juce::Component::SafePointer<Message> lastMessage;
    std::function<void()> endLearning;
    std::function<void()> openSettings;
};
