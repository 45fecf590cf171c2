/*
 * Builds the link rows at construction and lays them out in resized. Links form a column at the
 * left; descriptions form a column past the widest link, wrapped to the width left over. Each row
 * starts below the previous description. Descriptions are not components: paint draws each row's
 * prepared layout into its stored area.
 */
#include "manager/tabs/support/UsefulLinks.h"

#include "manager/tabs/support/SupportLinks.h"
#include "manager/widgets/ExternalLaunch.h"
#include "manager/widgets/Palette.h"

UsefulLinks::Link::Link(const juce::String& caption, const juce::URL& t) : juce::HyperlinkButton(caption, t), target(t)
{
    setFont(juce::Font(kFontHeight), false, juce::Justification::centredLeft);
    setColour(juce::HyperlinkButton::textColourId, Palette::kHighlight);
}

void UsefulLinks::Link::clicked()
{
    // Overriding clicked sends the address to the launcher instead of the hyperlink button's own
    // launch.
    ExternalLaunch::OpenUrl(target);
}

UsefulLinks::UsefulLinks() : juce::GroupComponent({}, kTitle)
{
    AddRow("> Forum", "to signal an issue, suggest new features, get help...", SupportLinks::kForum);
    AddRow("> Facebook page", "Like! it to stay informed about Zelvor news.", SupportLinks::kFacebook);
    AddRow("> Youtube", "technical and presentation videos related to Zelvor.", SupportLinks::kYoutube);
    setSize(kWidth, kHeight);
}

void UsefulLinks::AddRow(const juce::String& caption, const juce::String& description, const char* address)
{
    Row row;
    row.link = std::make_unique<Link>(caption, juce::URL(address));
    // The height is fixed first; changeWidthToFitText then sets only the width the caption needs.
    row.link->setSize(1, kButtonHeight);
    row.link->changeWidthToFitText();
    row.description.append(description, juce::Font(kFontHeight), Palette::kLightText);
    addAndMakeVisible(*row.link);
    rows.push_back(std::move(row));
}

void UsefulLinks::resized()
{
    int widest = 0;
    for (const Row& row : rows)
        widest = juce::jmax(widest, row.link->getWidth());
    // Kept at least 1 for the layout. With width 200 and widest link 120 this is 200 - 120 - 28 =
    // 52.
    const float textWidth = float(juce::jmax(1, getWidth() - widest - kDescriptionMargin));
    int y = kFirstRowY;
    for (Row& row : rows) {
        row.link->setTopLeftPosition(kButtonX, y);
        row.layout.createLayout(row.description, textWidth);
        // The description's x counts from the component's edge while links start at kButtonX, so
        // it sits 18 - 10 = 8 pixels past the widest link's right end.
        row.descriptionArea = {float(widest + kDescriptionGap), float(y), textWidth, row.layout.getHeight()};
        // Rounding the bottom up keeps the next row clear of a fractional description height.
        y = int(std::ceil(row.descriptionArea.getBottom())) + kRowGap;
    }
}

void UsefulLinks::paint(juce::Graphics& g)
{
    // The group's frame and title are drawn first, and the descriptions over them.
    juce::GroupComponent::paint(g);
    for (const Row& row : rows)
        row.layout.draw(g, row.descriptionArea);
}
