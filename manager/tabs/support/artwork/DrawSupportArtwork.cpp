// Draws the Support tab's artwork into PNG files: zelvor_draw_support_artwork <folder>.
// The PNGs are committed and embedded at build time; run this again after changing a drawing.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

namespace {

// The social buttons draw their image inset by 6 pixels in a 32-pixel button.
constexpr int kSize = 20;

bool Save(const juce::File& folder, const char* name, const juce::Image& image)
{
    auto file = folder.getChildFile(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (!out.openedOk() || !png.writeImageToStream(image, out)) {
        std::fprintf(stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    return true;
}

// A rounded badge in the network's colour with its letters, lit from above.
juce::Image Badge(juce::Colour colour, const juce::String& letters, float fontHeight)
{
    juce::Image image(juce::Image::ARGB, kSize, kSize, true);
    juce::Graphics g(image);
    const juce::Rectangle<float> r(0.5f, 0.5f, kSize - 1.0f, kSize - 1.0f);
    g.setGradientFill(juce::ColourGradient(colour.brighter(0.35f), 0, 0, colour.darker(0.25f), 0, float(kSize), false));
    g.fillRoundedRectangle(r, 4.0f);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.drawRoundedRectangle(r, 4.0f, 1.0f);
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(fontHeight, juce::Font::bold));
    g.drawText(letters, juce::Rectangle<int>(0, 1, kSize, kSize), juce::Justification::centred, false);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <artwork folder>\n", argv[0]);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    bool ok = Save(folder, "social_facebook.png", Badge(juce::Colour(59, 89, 152), "f", 17.0f));
    ok = Save(folder, "social_googleplus.png", Badge(juce::Colour(221, 75, 57), "g+", 12.0f)) && ok;
    return ok ? 0 : 1;
}
