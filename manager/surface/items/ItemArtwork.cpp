#include "manager/surface/items/ItemArtwork.h"

namespace ItemArtwork {
namespace {
const juce::Colour kInk{219, 231, 231};
const juce::Colour kAccent{253, 139, 25};
const juce::Colour kDark{56, 58, 57};
const juce::Colour kBad{220, 60, 50};

juce::Image Draw(int w, int h, const std::function<void(juce::Graphics&, float, float)>& paint)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    paint(g, float(w), float(h));
    return image;
}

juce::Image DrawIcon(Icon icon)
{
    return Draw(kIconWidth, kIconHeight, [icon](juce::Graphics& g, float w, float h) {
        switch (icon) {
        case kDevice:
            g.setColour(kInk);
            g.fillRoundedRectangle(2.0f, 3.0f, w - 4.0f, h - 6.0f, 2.0f);
            g.setColour(kDark);
            for (int i = 0; i < 4; ++i)
                g.fillEllipse(5.0f + 4.0f * float(i), h / 2.0f - 1.5f, 3.0f, 3.0f);
            break;
        case kOutput:
        case kCable: {
            juce::Path p;
            p.addArrow({2.0f, h / 2.0f, w - 2.0f, h / 2.0f}, icon == kCable ? 4.0f : 2.5f, 9.0f, 7.0f);
            g.setColour(icon == kCable ? kAccent : kInk);
            g.fillPath(p);
            break;
        }
        case kClockPlain:
        case kClockControl:
        case kClock:
            g.setColour(icon == kClockControl ? kAccent : kInk);
            g.drawEllipse(w / 2.0f - 6.5f, 1.5f, 13.0f, 13.0f, 1.5f);
            g.drawLine(w / 2.0f, 8.0f, w / 2.0f, 4.0f, 1.5f);
            g.drawLine(w / 2.0f, 8.0f, w / 2.0f + 3.0f, 8.0f, 1.5f);
            if (icon == kClockPlain)
                g.drawLine(4.0f, h - 2.0f, w - 4.0f, 2.0f, 1.0f);
            break;
        case kControllerOutput:
            g.setColour(kInk);
            g.fillRoundedRectangle(7.0f, 2.0f, 10.0f, h - 4.0f, 2.0f);
            g.setColour(kAccent);
            g.fillRect(5.0f, h / 2.0f - 1.5f, 14.0f, 3.0f);
            break;
        case kInputClock:
        case kInputExplorable:
        case kInput: {
            juce::Path p;
            p.addArrow({w - 2.0f, h / 2.0f, 4.0f, h / 2.0f}, 2.5f, 9.0f, 7.0f);
            g.setColour(icon == kInput ? kInk : kAccent);
            g.fillPath(p);
            if (icon == kInputExplorable)
                g.drawRect(1.0f, 1.0f, w - 2.0f, h - 2.0f, 1.0f);
            if (icon == kInputClock)
                g.drawEllipse(1.0f, 1.0f, h - 2.0f, h - 2.0f, 1.0f);
            break;
        }
        }
    });
}
} // namespace

const juce::Image& GetIcon(Icon icon)
{
    static const juce::Image images[] = {DrawIcon(kDevice),        DrawIcon(kOutput),       DrawIcon(kCable),
                                         DrawIcon(kClockPlain),    DrawIcon(kClockControl), DrawIcon(kClock),
                                         DrawIcon(kControllerOutput), DrawIcon(kInputClock), DrawIcon(kInputExplorable),
                                         DrawIcon(kInput)};
    return images[icon];
}

const juce::Image& GetDestinationsMark(bool selected)
{
    static const auto draw = [](bool sel) {
        return Draw(kMarkWidth, kMarkHeight, [sel](juce::Graphics& g, float w, float h) {
            g.setColour(sel ? juce::Colours::black : kAccent);
            g.fillRoundedRectangle(0.0f, 0.0f, w, h, 2.0f);
        });
    };
    static const juce::Image on = draw(true), off = draw(false);
    return selected ? on : off;
}

const juce::Image& GetCountArrow(bool selected)
{
    static const auto draw = [](bool sel) {
        return Draw(12, 12, [sel](juce::Graphics& g, float w, float h) {
            juce::Path p;
            p.addTriangle(2.0f, 2.0f, w - 2.0f, h / 2.0f, 2.0f, h - 2.0f);
            g.setColour(sel ? juce::Colours::black : kInk);
            g.fillPath(p);
        });
    };
    static const juce::Image on = draw(true), off = draw(false);
    return selected ? on : off;
}

const juce::Image& GetLinkStart()
{
    static const juce::Image image = Draw(kLinkPictureSize, kLinkPictureSize, [](juce::Graphics& g, float w, float h) {
        g.setColour(kInk);
        g.fillRect(0.0f, h / 2.0f - 1.5f, w, 3.0f);
    });
    return image;
}

const juce::Image& GetLinkDestination(bool unreachable)
{
    static const auto draw = [](bool bad) {
        return Draw(kLinkPictureSize, kLinkPictureSize, [bad](juce::Graphics& g, float w, float h) {
            g.setColour(bad ? kBad : kAccent);
            g.fillEllipse(1.0f, 1.0f, w - 2.0f, h - 2.0f);
            g.setColour(kDark);
            if (bad) {
                g.drawLine(4.0f, 4.0f, w - 4.0f, h - 4.0f, 2.0f);
                g.drawLine(w - 4.0f, 4.0f, 4.0f, h - 4.0f, 2.0f);
            } else {
                juce::Path p;
                p.addTriangle(5.0f, 4.0f, w - 4.0f, h / 2.0f, 5.0f, h - 4.0f);
                g.fillPath(p);
            }
        });
    };
    static const juce::Image ok = draw(false), bad = draw(true);
    return unreachable ? bad : ok;
}

const juce::Image& GetLinkConnector()
{
    static const juce::Image image = Draw(kConnectorWidth, 1, [](juce::Graphics& g, float w, float h) {
        g.setColour(kInk);
        g.fillRect(1.0f, 0.0f, w - 2.0f, h);
    });
    return image;
}
} // namespace ItemArtwork
