/*
 * Builds a fixed-width section-title surface item and switches on its title style.
 */
#include "manager/surface/TitleComponent.h"

TitleComponent::TitleComponent(const juce::String& title)
    : BaseSurfaceComponent(false, false, SurfaceItemType::kSectionTitle, 0, kWidth, true, title, {}, {}, false,
                           nullptr)
{
    SetTitleStyle(true);
}
