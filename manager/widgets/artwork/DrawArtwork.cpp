// Draws the widget kit's artwork into PNG files: zelvor_draw_widget_artwork <folder>.
// The PNGs are committed and embedded at build time; run this again after changing a drawing.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const juce::Colour kPlum{45, 40, 44};
const juce::Colour kPlumLight{79, 69, 77};
const juce::Colour kOrange{0xFFFFA500};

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

juce::Image Draw(int w, int h, const std::function<void(juce::Graphics&)>& paint)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    paint(g);
    return image;
}

// A dark woven texture that tiles seamlessly: diagonal threads in both directions.
void PaintTile(juce::Graphics& g)
{
    g.fillAll(kPlum);
    for (int i = -32; i < 64; i += 8) {
        g.setColour(juce::Colours::white.withAlpha(0.035f));
        g.drawLine((float)i, 0.0f, (float)i + 32.0f, 32.0f, 2.0f);
        g.setColour(juce::Colours::black.withAlpha(0.12f));
        g.drawLine((float)i + 32.0f, 0.0f, (float)i, 32.0f, 1.0f);
    }
}

// The title band: a sheen at the top fading into shade, and a thin warm line at the bottom.
void PaintBand(juce::Graphics& g)
{
    juce::ColourGradient sheen(juce::Colours::white.withAlpha(0.16f), 0.0f, 0.0f,
                               juce::Colours::black.withAlpha(0.45f), 0.0f, 25.0f, false);
    sheen.addColour(0.45, juce::Colours::transparentWhite);
    g.setGradientFill(sheen);
    g.fillRect(0, 0, 1, 25);
    g.setColour(kOrange.withAlpha(0.7f));
    g.fillRect(0, 25, 1, 1);
}

enum class Glyph { close, minimise, maximise };
enum class State { normal, over, pressed };

void PaintTitleButton(juce::Graphics& g, Glyph glyph, State state)
{
    const juce::Rectangle<float> face(3.5f, 4.5f, 22.0f, 17.0f);
    const auto base = state == State::normal ? kPlumLight : (glyph == Glyph::close ? juce::Colour(0xFFD2452E) : kOrange);
    const auto top = state == State::pressed ? base.darker(0.6f) : base.brighter(0.25f);
    const auto bottom = state == State::pressed ? base.brighter(0.1f) : base.darker(0.5f);
    g.setGradientFill(juce::ColourGradient(top, 0.0f, face.getY(), bottom, 0.0f, face.getBottom(), false));
    g.fillRoundedRectangle(face, 4.0f);
    g.setColour(juce::Colours::black.withAlpha(0.6f));
    g.drawRoundedRectangle(face, 4.0f, 1.0f);

    const auto ink = state == State::normal ? juce::Colour(0xFFE8E0E6) : juce::Colours::white;
    g.setColour(ink);
    const auto c = face.getCentre();
    switch (glyph) {
    case Glyph::close:
        g.drawLine(c.x - 4.5f, c.y - 4.5f, c.x + 4.5f, c.y + 4.5f, 2.2f);
        g.drawLine(c.x + 4.5f, c.y - 4.5f, c.x - 4.5f, c.y + 4.5f, 2.2f);
        break;
    case Glyph::minimise:
        g.fillRoundedRectangle(c.x - 5.0f, c.y + 2.5f, 10.0f, 2.5f, 1.0f);
        break;
    case Glyph::maximise:
        g.drawRect(juce::Rectangle<float>(c.x - 5.0f, c.y - 4.5f, 10.0f, 9.0f), 1.4f);
        g.fillRect(c.x - 5.0f, c.y - 4.5f, 10.0f, 2.5f);
        break;
    }
}

// The About picture: a small network of devices joined by curved cables, in line art that reads
// well drawn half transparent over the dark panel.
void PaintAbout(juce::Graphics& g)
{
    const juce::Point<float> nodes[] = {{256, 228}, {110, 120}, {402, 110}, {90, 330}, {420, 340},
                                        {256, 60},  {256, 400}, {170, 230}, {342, 230}};
    const int links[][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 5}, {2, 5},
                            {3, 6}, {4, 6}, {1, 7}, {2, 8}, {7, 3}, {8, 4}};
    for (float r = 60.0f; r <= 220.0f; r += 40.0f) {
        g.setColour(kPlumLight.brighter(0.4f).withAlpha(0.5f));
        g.drawEllipse(256 - r, 228 - r, 2 * r, 2 * r, 1.0f);
    }
    for (const auto& l : links) {
        const auto a = nodes[l[0]], b = nodes[l[1]];
        juce::Path cable;
        cable.startNewSubPath(a);
        const auto mid = (a + b) * 0.5f;
        cable.cubicTo({mid.x, a.y}, {mid.x, b.y}, b);
        g.setColour(kOrange.withAlpha(0.85f));
        g.strokePath(cable, juce::PathStrokeType(3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    int i = 0;
    for (const auto& n : nodes) {
        const float r = i == 0 ? 34.0f : 20.0f;
        g.setGradientFill(juce::ColourGradient(juce::Colours::white, n.x - r / 3, n.y - r / 2, kPlumLight, n.x,
                                               n.y + r, true));
        g.fillEllipse(n.x - r, n.y - r, 2 * r, 2 * r);
        g.setColour(kOrange);
        g.drawEllipse(n.x - r, n.y - r, 2 * r, 2 * r, 3.0f);
        ++i;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    folder.createDirectory();

    bool ok = Save(folder, "background_tile.png", Draw(32, 32, PaintTile));
    ok = Save(folder, "band_strip.png", Draw(1, 26, PaintBand)) && ok;
    const std::pair<Glyph, const char*> glyphs[] = {
        {Glyph::close, "close"}, {Glyph::minimise, "minimise"}, {Glyph::maximise, "maximise"}};
    const std::pair<State, const char*> states[] = {
        {State::normal, "normal"}, {State::over, "over"}, {State::pressed, "pressed"}};
    for (const auto& [glyph, gname] : glyphs)
        for (const auto& [state, sname] : states) {
            const auto name = juce::String(gname) + "_" + sname + ".png";
            ok = Save(folder, name.toRawUTF8(),
                      Draw(29, 26, [glyph = glyph, state = state](juce::Graphics& g) { PaintTitleButton(g, glyph, state); })) &&
                 ok;
        }
    ok = Save(folder, "about.png", Draw(512, 455, PaintAbout)) && ok;
    return ok ? 0 : 1;
}
