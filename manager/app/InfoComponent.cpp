/*
 * Keeps the fixed title, text and footer of each notice kind in a table indexed by kind, and shows
 * notices as bubbles handed to the bubble manager. Show tracks only the newest bubble of each kind
 * through a SafePointer, which reads as null once that bubble is deleted. A click on an Item first
 * reports to the owner, which stops tracking it if it is still the newest of its kind and runs the
 * action set for that kind, and then the item closes. Messages are added and left to close by
 * themselves; only the last one is kept for GetLastMessage.
 */
#include "manager/app/InfoComponent.h"

#include "manager/widgets/TipsBubbleDisplay.h"
#include "manager/widgets/WidgetArtwork.h"

namespace {

struct NoticeText {
    const char* title;
    const char* text;
    const char* footer;
};

// Entry 0 stands for no kind. ValidKind keeps every lookup to 1..kKinds, so TitleOf(0) or
// TitleOf(5) returns an empty string without reading the table.
const NoticeText kNotices[InfoComponent::kKinds + 1] = {
    {"", "", ""},
    {"Assignment in progress",
     "To establish the assignment to a parameter, modify it either:\n\n- on the target product/application, or\n- via "
     "this Edit tab.",
     "Click this window to cancel operation."},
    {"Saving snapshot", "", ""},
    {"Restoring snapshot", "", ""},
    {"No network interface selected",
     "Your computer can't get connected to other computer or Zelvor Ethernet device.",
     "Click here to select an interface."},
};

bool ValidKind(int kind) { return kind >= 1 && kind <= InfoComponent::kKinds; }

} // namespace

juce::String InfoComponent::TitleOf(int kind) { return ValidKind(kind) ? kNotices[kind].title : ""; }
juce::String InfoComponent::TextOf(int kind) { return ValidKind(kind) ? kNotices[kind].text : ""; }
juce::String InfoComponent::FooterOf(int kind) { return ValidKind(kind) ? kNotices[kind].footer : ""; }

InfoComponent::Item::Item(int k, InfoComponent& o) : BaseNotificationBubble(false), kind(k), owner(o)
{
    setName(TitleOf(kind));
}

// The width is ignored. The bubble is filled from the kind's table row and artwork, so the
// snapshot kinds get an empty body and footer.
void InfoComponent::Item::Prepare(int)
{
    SetIcon(WidgetArtwork::GetNoticeIcon(kind));
    SetFooterIcon(WidgetArtwork::GetNoticeFooterIcon(kind));
    SetTitle(TitleOf(kind));
    SetBody(TextOf(kind));
    SetFooter(FooterOf(kind));
}

// Clicked runs before Close, while the item may still be the tracked one, so the owner can tell it
// apart from a newer bubble of the same kind.
void InfoComponent::Item::mouseDown(const juce::MouseEvent&)
{
    owner.Clicked(*this);
    Close();
}

InfoComponent::Message::Message(const juce::String& t, const juce::String& b)
    : BaseNotificationBubble(true), title(t), text(b)
{
    setName(title);
}

void InfoComponent::Message::Prepare(int)
{
    SetIcon(BubbleIcons::Network());
    SetTitle(title);
    SetBody(text);
}

InfoComponent::InfoComponent(NotificationBubbleManager& b) : bubbles(b)
{
    setName("Notices");
    setTopLeftPosition(kX, kY);
}

InfoComponent::~InfoComponent() = default;

void InfoComponent::SetActions(std::function<void()> end, std::function<void()> open)
{
    endLearning = std::move(end);
    openSettings = std::move(open);
}

InfoComponent::Item* InfoComponent::GetItem(int kind) const
{
    return ValidKind(kind) ? items[kind].getComponent() : nullptr;
}

void InfoComponent::Show(int kind, bool on)
{
    if (!ValidKind(kind))
        return;
    if (on) {
        // An earlier notice of the same kind stays until it is closed on its own.
        auto* item = new Item(kind, *this);
        // The new bubble replaces the tracked one, so a later Show(kind, false) closes only this
        // newest bubble.
        items[kind] = item;
        bubbles.AddBubble(item);
        return;
    }
    // When nothing is tracked (never shown, or already deleted), switching off does nothing. The
    // slot is cleared before Close, so it never points at a closing bubble.
    if (Item* item = items[kind].getComponent()) {
        items[kind] = nullptr;
        item->Close();
    }
}

void InfoComponent::ShowMessage(const juce::String& title, const juce::String& text)
{
    auto* message = new Message(title, text);
    lastMessage = message;
    bubbles.AddBubble(message);
}

void InfoComponent::Clicked(Item& item)
{
    // A click on an older bubble of the same kind leaves the newer one tracked.
    if (items[item.GetKind()].getComponent() == &item)
        items[item.GetKind()] = nullptr;
    // Each action runs only if SetActions gave a non-empty function for it.
    if (item.GetKind() == kAssignment && endLearning)
        endLearning();
    else if (item.GetKind() == kNoNetworkInterface && openSettings)
        openSettings();
}
