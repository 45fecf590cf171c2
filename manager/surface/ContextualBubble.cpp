/*
 * Floating action panel for one surface item. It builds one hidden button per entry of a fixed
 * action table and shows only those whose flag the item sets, stacked in table order. It sits on
 * the item's surface viewport, its lower left reaching down over the item's upper right corner,
 * and it is drawn as a rounded box with a tail. It keeps a weak reference to its item, and the
 * item points back through SetBubble. ShowFor and the destructor clear that back-pointer only
 * while it still names this bubble. Run passes a click to the item, except Help, which is handled
 * here.
 */
#include "manager/surface/ContextualBubble.h"

#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/SurfaceContainer.h"
#include "manager/surface/SurfaceLook.h"
#include "manager/widgets/CHelpEngine.h"

#include "SurfaceImages.h"

namespace {
using SurfaceLook::kCornerRadius;
using SurfaceLook::kOutline;
using SurfaceLook::kOutlineSelected;
using SurfaceLook::kSelectedFill;
// Flags 0 to 19 count as offering something, those without a button (0, 1, 18) included.
constexpr int kLastFlaggedCode = 19;
// No item uses this code; it is kept out of the bubble with the others.
constexpr int kUnusedType11 = 11;

// Items of these types are refused whatever flags they set.
bool NeverGetsABubble(int type)
{
    return type == SurfaceItemType::kParameter || type == SurfaceItemType::kNetworkLink || type == kUnusedType11 ||
           type == SurfaceItemType::kSectionTitle;
}
} // namespace

bool ContextualBubble::WouldShowFor(const BaseSurfaceComponent& item)
{
    bool offers = false;
    // Any flag from 0 to 19 counts, including flags with no button. An item with only flag 18
    // passes here, then Layout finds no button and hides the bubble.
    for (int code = 0; code <= kLastFlaggedCode; ++code)
        offers = offers || item.GetBubbleAction(code);
    return offers && item.OffersBubble() && !NeverGetsABubble(item.GetType());
}

const std::vector<ContextualBubble::Action>& ContextualBubble::GetActions()
{
    // Vector order is the order of the buttons, so Delete (8) sits above Clear destinations (7).
    // Codes 0, 1, 18 and 20 have no entry and never get a button.
    static const std::vector<Action> actions = {
        {2, "Help", "Show help for this element"},
        {3, "Info...", "Show detailed info"},
        {4, "Add destination", "Add a new destination"},
        {5, "Add a MIDI cable", "Connect the whole output set to a Zelvor to MIDI device"},
        {6, "Add a Clock Listener", "Attach a new Clock listener"},
        {8, "Delete", "Remove this destination"},
        {7, "Clear destinations", "Clear all destinations"},
        {9, "Rename...", "Change the device's display name"},
        {10, "Duplicate...", "Change the duplicate information"},
        {11, "Group...", "Edit the group set the device belongs to"},
        {12, "Restore", "Restore the snapshot file"},
        {13, "Rename", "Rename the snapshot file"},
        {14, "Delete", "Delete the snapshot file"},
        {15, "Browse", "Browse to select a remote parameter"},
        {16, "Assign", "Assign the controller to a remote parameter by changing the target parameter value"},
        {17, "Clear controllers", "Unassign all the controllers behind this Output."},
        {19, "Smart Connect", "Choose a Smart Connect target then get the controllers automatically assigned."},
    };
    return actions;
}

juce::Image ContextualBubble::GetActionIcon(int code)
{
    using namespace SurfaceImages;
    // ImageCache keeps each decoded image, so every button sharing an icon reuses the same image.
    const auto load = [](const unsigned char* data, int size) { return juce::ImageCache::getFromMemory(data, size); };
    switch (code) {
    case 2:
        return load(bubble_help_png, bubble_help_pngSize);
    case 3:
        return load(bubble_info_png, bubble_info_pngSize);
    case 4:
    case 5:
    case 6:
        return load(bubble_add_png, bubble_add_pngSize);
    case 7:
    case 8:
    case 14:
    case 17:
        return load(bubble_delete_png, bubble_delete_pngSize);
    case 9:
    case 13:
        return load(bubble_rename_png, bubble_rename_pngSize);
    case 12:
        return load(bubble_restore_png, bubble_restore_pngSize);
    case 15:
        return load(bubble_browse_png, bubble_browse_pngSize);
    case 16:
        return load(bubble_assign_png, bubble_assign_pngSize);
    case 19:
        return load(bubble_smart_connect_png, bubble_smart_connect_pngSize);
    // Codes 10 and 11 fall here; their buttons get an invalid image and paintButton draws only the
    // label.
    default:
        return {};
    }
}

ContextualBubble::ContextualBubbleButton::ContextualBubbleButton(ContextualBubble& b, const Action& action)
    : juce::Button(action.label), bubble(b), code(action.code), icon(GetActionIcon(action.code))
{
    setTooltip(action.tooltip);
    // Like every widget over an item: pressing it never drags the surface.
    getProperties().set(SurfaceProperty::kNoDrag, 1);
}

void ContextualBubble::ContextualBubbleButton::clicked() { bubble.Run(code); }

void ContextualBubble::ContextualBubbleButton::paintButton(juce::Graphics& g, bool, bool)
{
    BaseSurfaceComponent* item = bubble.GetItem();
    if (icon.isValid())
        g.drawImageAt(icon, 0, (getHeight() - icon.getHeight() - 2) / 2);
    // Labels turn black while the item is selected and are white otherwise.
    g.setColour(item && item->IsSelected() ? juce::Colours::black : juce::Colours::white);
    g.setFont(juce::Font(14.0f));
    g.drawText(getName(), 0, 0, getWidth(), getHeight() - 2, juce::Justification::centred, true);
}

ContextualBubble::ContextualBubble()
{
    // Buttons start hidden and are owned through owned. buttons keeps the same order, and Layout
    // walks that order.
    for (const Action& a : GetActions()) {
        auto b = std::make_unique<ContextualBubbleButton>(*this, a);
        addChildComponent(b.get());
        buttons.push_back(b.get());
        owned.push_back(std::move(b));
    }
    setSize(kWidth, kInitialHeight);
}

ContextualBubble::~ContextualBubble()
{
    // Clears the item's pointer only if it still names this bubble, so an item already bound to
    // another bubble keeps that bubble.
    if (auto* i = GetItem(); i && i->GetBubble() == this)
        i->SetBubble(nullptr);
}

BaseSurfaceComponent* ContextualBubble::GetItem() const { return dynamic_cast<BaseSurfaceComponent*>(item.get()); }

ContextualBubble::ContextualBubbleButton* ContextualBubble::FindButton(int code) const
{
    for (auto* b : buttons)
        if (b->GetCode() == code)
            return b;
    return nullptr;
}

void ContextualBubble::ShowFor(BaseSurfaceComponent* newItem)
{
    // The old item is unbound only when it differs from the new item and is still bound here.
    if (BaseSurfaceComponent* old = GetItem(); old && old != newItem && old->GetBubble() == this)
        old->SetBubble(nullptr);
    item = newItem;
    if (!newItem) {
        setVisible(false);
        return;
    }
    newItem->SetBubble(this);
    SurfaceContainer* container = newItem->GetContainer();
    // Reparented only when needed; the bubble stays hidden until WouldShowFor passes.
    if (container && getParentComponent() != &container->GetViewport())
        container->GetViewport().addChildComponent(this);

    if (WouldShowFor(*newItem)) {
        setVisible(true);
        Layout(true);
        // Layout may hide the bubble when no button shows, so scrolling waits on isVisible.
        if (container && isVisible())
            container->ScrollItemIntoView(this);
    } else {
        setVisible(false);
    }
}

void ContextualBubble::Layout(bool rebuild)
{
    BaseSurfaceComponent* i = GetItem();
    if (!i) {
        setVisible(false);
        return;
    }
    if (rebuild) {
        int count = 0;
        for (ContextualBubbleButton* b : buttons) {
            // The no-bubble flag (20) hides every button, even those whose flag is set.
            const bool show = i->OffersBubble() && i->GetBubbleAction(b->GetCode());
            b->setVisible(show);
            if (show) {
                b->setBounds(kButtonLeft, kButtonTop + kButtonHeight * count, getWidth() - kButtonWidthInset,
                             kButtonHeight);
                ++count;
            }
        }
        if (count == 0) {
            setVisible(false);
            return;
        }
        // The height is the button rows plus kExtraHeight. For example, three buttons give 3 *
        // kButtonHeight + kExtraHeight.
        setSize(kWidth, kButtonHeight * count + kExtraHeight);
    }
    // The left edge is kOverlapX left of the item's right edge. The bottom edge is kOverlapY below
    // the item's top.
    setTopLeftPosition(i->getX() + i->getWidth() - kOverlapX, i->getY() + kOverlapY - getHeight());
    toFront(false);
    // The item's first child is raised above the bubble wherever the two overlap.
    if (SurfaceItem* child = i->GetFirstChild())
        child->toFront(false);
}

void ContextualBubble::Run(int code)
{
    BaseSurfaceComponent* i = GetItem();
    if (!i)
        return;
    if (code == BaseSurfaceComponent::kActionHelp) {
        // Help never reaches the item's OnBubbleAction.
        CHelpEngine::GetInstance().ShowBubbleFor(i);
        return;
    }
    // If the action deletes the bubble, self turns null and setVisible is skipped.
    juce::WeakReference<juce::Component> self(this);
    if (i->OnBubbleAction(code) && self)
        setVisible(false);
}

void ContextualBubble::paint(juce::Graphics& g)
{
    BaseSurfaceComponent* i = GetItem();
    if (!i)
        return;
    const float w = (float)getWidth(), h = (float)getHeight();
    SurfaceContainer* c = i->GetContainer();
    // The fill follows the container's selection, while the outline follows the item's own
    // selected flag.
    const bool isContainerSelected = c && c->GetSelectedItem() == i;
    const juce::Colour outline = i->IsSelected() ? kOutlineSelected : kOutline;

    // 21 px on the left and 22 px below are kept for the tail. With h = 100 the box spans y from 1
    // to 78.
    const juce::Rectangle<float> box(21.0f, 1.0f, w - 23.0f, h - 23.0f);
    if (isContainerSelected) {
        g.setColour(kSelectedFill);
        g.fillRoundedRectangle(box, kCornerRadius);
    }
    g.setColour(outline);
    g.drawRoundedRectangle(box, kCornerRadius, 1.0f);

    juce::Path tail;
    // The tail joins (0, h-14), the box's left edge at (21, h-31), (30, h-22) and (8, h). With h =
    // 100 these are y 86, 69, 78 and 100, so it reaches from under the box to the bottom left.
    tail.startNewSubPath(0.0f, h - 14.0f);
    tail.cubicTo(10.0f, h - 14.0f, 20.0f, h - 20.0f, 21.0f, h - 31.0f);
    tail.lineTo(30.0f, h - 22.0f);
    tail.cubicTo(20.0f, h - 22.0f, 8.0f, h - 10.0f, 8.0f, h);
    tail.closeSubPath();
    g.setColour(outline);
    g.fillPath(tail);
    // When the fill shows, the tail's two curves are stroked in the fill colour over the
    // outline-coloured tail.
    if (isContainerSelected) {
        juce::Path edges;
        edges.startNewSubPath(0.0f, h - 14.0f);
        edges.cubicTo(10.0f, h - 14.0f, 20.0f, h - 20.0f, 21.0f, h - 31.0f);
        edges.startNewSubPath(30.0f, h - 22.0f);
        edges.cubicTo(20.0f, h - 22.0f, 8.0f, h - 10.0f, 8.0f, h);
        g.setColour(kSelectedFill);
        g.strokePath(edges, juce::PathStrokeType(2.0f));
    }
}
