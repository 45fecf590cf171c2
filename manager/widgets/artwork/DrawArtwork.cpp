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

// Writes one PNG into the folder and reports failure on stderr. A false result is passed on to
// main's exit code.
bool Save(const juce::File& folder, const char* name, const juce::Image& image)
{
    auto file = folder.getChildFile(name);
    // FileOutputStream writes at the end of an existing file, so the old file is removed first to
    // replace it rather than append to it.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (!out.openedOk() || !png.writeImageToStream(image, out)) {
        std::fprintf(stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    return true;
}

// Gives each drawing its own transparent ARGB canvas of the given size.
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
    // Threads every 8 pixels, starting at -32 so that diagonals entering from the left still cover
    // the lower-left corner. Since 8 divides 32, a thread leaving one edge meets its continuation
    // on the next tile.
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
    // The sheen fades to fully transparent at 45% of the height, then darkens toward the shade at
    // the bottom.
    sheen.addColour(0.45, juce::Colours::transparentWhite);
    g.setGradientFill(sheen);
    // The gradient covers rows 0 to 24, and row 25, the last of the 26-pixel strip, holds the warm
    // line.
    g.fillRect(0, 0, 1, 25);
    g.setColour(kOrange.withAlpha(0.7f));
    g.fillRect(0, 25, 1, 1);
}

enum class Glyph { close, minimise, maximise };
enum class State { normal, over, pressed };

void PaintTitleButton(juce::Graphics& g, Glyph glyph, State state)
{
    const juce::Rectangle<float> face(3.5f, 4.5f, 22.0f, 17.0f);
    // Normal buttons share one plum face; hover and pressed turn the close button its own red and
    // the others orange.
    const auto base = state == State::normal ? kPlumLight : (glyph == Glyph::close ? juce::Colour(0xFFD2452E) : kOrange);
    // Pressed reverses the light, with a dark top and lighter bottom, so the face looks pushed in.
    const auto top = state == State::pressed ? base.darker(0.6f) : base.brighter(0.25f);
    const auto bottom = state == State::pressed ? base.brighter(0.1f) : base.darker(0.5f);
    g.setGradientFill(juce::ColourGradient(top, 0.0f, face.getY(), bottom, 0.0f, face.getBottom(), false));
    g.fillRoundedRectangle(face, 4.0f);
    g.setColour(juce::Colours::black.withAlpha(0.6f));
    g.drawRoundedRectangle(face, 4.0f, 1.0f);

    const auto ink = state == State::normal ? juce::Colour(0xFFE8E0E6) : juce::Colours::white;
    g.setColour(ink);
    // The face centre is at (14.5, 13), and each glyph is placed around it.
    const auto c = face.getCentre();
    switch (glyph) {
    case Glyph::close:
        // Two strokes 9 pixels across form the cross.
        g.drawLine(c.x - 4.5f, c.y - 4.5f, c.x + 4.5f, c.y + 4.5f, 2.2f);
        g.drawLine(c.x + 4.5f, c.y - 4.5f, c.x - 4.5f, c.y + 4.5f, 2.2f);
        break;
    case Glyph::minimise:
        g.fillRoundedRectangle(c.x - 5.0f, c.y + 2.5f, 10.0f, 2.5f, 1.0f);
        break;
    case Glyph::maximise:
        // A window outline, with a filled bar at its top 2.5 pixels thick.
        g.drawRect(juce::Rectangle<float>(c.x - 5.0f, c.y - 4.5f, 10.0f, 9.0f), 1.4f);
        g.fillRect(c.x - 5.0f, c.y - 4.5f, 10.0f, 2.5f);
        break;
    }
}

// The About picture: a small network of devices joined by curved cables, in line art that reads
// well drawn half transparent over the dark panel.
void PaintAbout(juce::Graphics& g)
{
    // Node 0 is the centre, at (256, 228), and the rings and the larger disc are drawn around it.
    const juce::Point<float> nodes[] = {{256, 228}, {110, 120}, {402, 110}, {90, 330}, {420, 340},
                                        {256, 60},  {256, 400}, {170, 230}, {342, 230}};
    // Each pair indexes two entries of nodes that a cable joins.
    const int links[][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 5}, {2, 5},
                            {3, 6}, {4, 6}, {1, 7}, {2, 8}, {7, 3}, {8, 4}};
    // Rings of radius 60, 100, 140, 180 and 220 around the centre node; the largest spans x 36 to
    // 476 within the 512-wide image.
    for (float r = 60.0f; r <= 220.0f; r += 40.0f) {
        g.setColour(kPlumLight.brighter(0.4f).withAlpha(0.5f));
        g.drawEllipse(256 - r, 228 - r, 2 * r, 2 * r, 1.0f);
    }
    for (const auto& l : links) {
        const auto a = nodes[l[0]], b = nodes[l[1]];
        juce::Path cable;
        cable.startNewSubPath(a);
        const auto mid = (a + b) * 0.5f;
        // Both control points sit at the midpoint's x, so a cable leaves and arrives horizontally.
        // For example, from (256, 228) to (110, 120), the controls are (183, 228) and (183, 120).
        cable.cubicTo({mid.x, a.y}, {mid.x, b.y}, b);
        g.setColour(kOrange.withAlpha(0.85f));
        g.strokePath(cable, juce::PathStrokeType(3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    int i = 0;
    // Nodes are painted after the cables so that each disc covers the cable ends.
    for (const auto& n : nodes) {
        const float r = i == 0 ? 34.0f : 20.0f;
        // A radial gradient centred up and left of the node's centre gives a highlight fading to
        // plum toward the lower edge.
        g.setGradientFill(juce::ColourGradient(juce::Colours::white, n.x - r / 3, n.y - r / 2, kPlumLight, n.x,
                                               n.y + r, true));
        g.fillEllipse(n.x - r, n.y - r, 2 * r, 2 * r);
        g.setColour(kOrange);
        g.drawEllipse(n.x - r, n.y - r, 2 * r, 2 * r, 3.0f);
        ++i;
    }
}

// ---- notices: one picture per kind on the notice band, and the small sign beside a footer that acts

const juce::Colour kYellow{0xFFFFFF00};
const juce::Colour kAlarm{0xFFD2452E};

// A disc the notice's sign sits on, in the band's own dark blue made lighter.
void PaintNoticeDisc(juce::Graphics& g)
{
    g.setGradientFill(juce::ColourGradient(juce::Colour(60, 60, 95), 10.0f, 4.0f, juce::Colour(20, 20, 45), 22.0f,
                                           30.0f, false));
    // The 30-pixel disc sits 1 pixel in from each edge, and the outline is inset half a pixel
    // further so its 1.5-pixel stroke stays within the 32-pixel canvas.
    g.fillEllipse(1.0f, 1.0f, 30.0f, 30.0f);
    g.setColour(kOrange);
    g.drawEllipse(1.5f, 1.5f, 29.0f, 29.0f, 1.5f);
}

// Kind 1: a controller knob whose arrow points at the parameter it is being tied to.
void PaintNoticeAssignment(juce::Graphics& g)
{
    PaintNoticeDisc(g);
    g.setColour(juce::Colours::white);
    g.drawEllipse(6.0f, 11.0f, 10.0f, 10.0f, 1.8f);
    // The knob's pointer runs from its centre at (11, 16) straight up to its rim.
    g.drawLine(11.0f, 16.0f, 11.0f, 12.0f, 1.8f);
    juce::Path arrow;
    arrow.addArrow({17.5f, 16.0f, 27.0f, 16.0f}, 1.8f, 6.0f, 4.5f);
    g.setColour(kYellow);
    g.fillPath(arrow);
}

// Kinds 2 and 3: a snapshot card, with the arrow going into it (saving) or out of it (restoring).
void PaintNoticeSnapshot(juce::Graphics& g, bool restoring)
{
    PaintNoticeDisc(g);
    const juce::Rectangle<float> card(8.0f, 13.0f, 16.0f, 12.0f);
    g.setColour(juce::Colours::white);
    g.drawRoundedRectangle(card, 2.0f, 1.6f);
    g.fillRect(11.0f, 17.0f, 10.0f, 1.4f);
    g.fillRect(11.0f, 20.5f, 7.0f, 1.4f);
    juce::Path arrow;
    // Restoring starts at the card's top edge and points up and away; saving starts above and
    // points down into the card.
    if (restoring)
        arrow.addArrow({16.0f, 14.0f, 16.0f, 4.0f}, 2.0f, 6.5f, 4.5f);
    else
        arrow.addArrow({16.0f, 3.5f, 16.0f, 14.5f}, 2.0f, 6.5f, 4.5f);
    g.setColour(restoring ? kOrange : kYellow);
    g.fillPath(arrow);
}

// Kind 4: a network socket, struck through.
void PaintNoticeNoNetwork(juce::Graphics& g)
{
    PaintNoticeDisc(g);
    g.setColour(juce::Colours::white);
    g.drawRoundedRectangle(8.5f, 10.0f, 15.0f, 13.0f, 1.5f, 1.6f);
    juce::Path socket;
    // One closed outline traces the socket's opening: up the left side, in and up to the tab,
    // across, and back down the right side.
    socket.startNewSubPath(12.0f, 20.0f);
    socket.lineTo(12.0f, 15.5f);
    socket.lineTo(14.0f, 15.5f);
    socket.lineTo(14.0f, 13.5f);
    socket.lineTo(18.0f, 13.5f);
    socket.lineTo(18.0f, 15.5f);
    socket.lineTo(20.0f, 15.5f);
    socket.lineTo(20.0f, 20.0f);
    socket.closeSubPath();
    g.fillPath(socket);
    g.setColour(kAlarm);
    g.drawLine(6.0f, 26.0f, 26.0f, 6.0f, 2.6f);
}

// Footer of kind 1 ("click this window to cancel"): a small stop sign.
void PaintFooterCancel(juce::Graphics& g)
{
    juce::Path octagon;
    for (int i = 0; i < 8; ++i) {
        // Starting half a step, pi/8, off the axis puts flat edges at the top, bottom and sides,
        // as on a stop sign. A radius of 6.8 about (8, 8) keeps every corner within the 16-pixel
        // canvas.
        const float a = juce::MathConstants<float>::pi / 8.0f + float(i) * juce::MathConstants<float>::pi / 4.0f;
        const juce::Point<float> p(8.0f + 6.8f * std::cos(a), 8.0f + 6.8f * std::sin(a));
        if (i == 0)
            octagon.startNewSubPath(p);
        else
            octagon.lineTo(p);
    }
    octagon.closeSubPath();
    g.setColour(kAlarm);
    g.fillPath(octagon);
    g.setColour(juce::Colours::white);
    g.drawLine(5.5f, 5.5f, 10.5f, 10.5f, 1.6f);
    g.drawLine(10.5f, 5.5f, 5.5f, 10.5f, 1.6f);
}

// Footer of kind 4 ("click here to select an interface"): a pointer about to click.
void PaintFooterSelect(juce::Graphics& g)
{
    juce::Path pointer;
    // The arrow outline runs down the left side, out along the tail, and back to the tip.
    pointer.startNewSubPath(4.0f, 1.5f);
    pointer.lineTo(4.0f, 13.0f);
    pointer.lineTo(6.8f, 10.4f);
    pointer.lineTo(8.8f, 14.6f);
    pointer.lineTo(10.6f, 13.8f);
    pointer.lineTo(8.6f, 9.6f);
    pointer.lineTo(12.4f, 9.4f);
    pointer.closeSubPath();
    g.setColour(juce::Colours::white);
    g.fillPath(pointer);
    g.setColour(kOrange);
    // The thin orange stroke keeps the white pointer visible on light backgrounds.
    g.strokePath(pointer, juce::PathStrokeType(1.0f));
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted; anything else is a usage error with
    // exit code 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // Keeps JUCE initialised for the whole run of drawing and writing.
    juce::ScopedJuceInitialiser_GUI juce;
    // A relative folder name is resolved against the current directory.
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    folder.createDirectory();

    // Each later step is written Save(...) && ok, so that every file is still attempted after a
    // failure, which ok && Save(...) would skip.
    bool ok = Save(folder, "background_tile.png", Draw(32, 32, PaintTile));
    ok = Save(folder, "band_strip.png", Draw(1, 26, PaintBand)) && ok;
    const std::pair<Glyph, const char*> glyphs[] = {
        {Glyph::close, "close"}, {Glyph::minimise, "minimise"}, {Glyph::maximise, "maximise"}};
    const std::pair<State, const char*> states[] = {
        {State::normal, "normal"}, {State::over, "over"}, {State::pressed, "pressed"}};
    for (const auto& [glyph, gname] : glyphs)
        for (const auto& [state, sname] : states) {
            // For example, close and pressed give close_pressed.png, the name WidgetArtwork
            // expects for that button state.
            const auto name = juce::String(gname) + "_" + sname + ".png";
            ok = Save(folder, name.toRawUTF8(),
                      Draw(29, 26, [glyph = glyph, state = state](juce::Graphics& g) { PaintTitleButton(g, glyph, state); })) &&
                 ok;
        }
    // Drawn at 512 by 455, the size WidgetArtwork declares for the About image.
    ok = Save(folder, "about.png", Draw(512, 455, PaintAbout)) && ok;
    ok = Save(folder, "notice_assignment.png", Draw(32, 32, PaintNoticeAssignment)) && ok;
    ok = Save(folder, "notice_saving.png", Draw(32, 32, [](juce::Graphics& g) { PaintNoticeSnapshot(g, false); })) && ok;
    ok = Save(folder, "notice_restoring.png", Draw(32, 32, [](juce::Graphics& g) { PaintNoticeSnapshot(g, true); })) &&
         ok;
    ok = Save(folder, "notice_no_network.png", Draw(32, 32, PaintNoticeNoNetwork)) && ok;
    ok = Save(folder, "notice_footer_cancel.png", Draw(16, 16, PaintFooterCancel)) && ok;
    ok = Save(folder, "notice_footer_select.png", Draw(16, 16, PaintFooterSelect)) && ok;
    // Exit code 1 if any file failed to write.
    return ok ? 0 : 1;
}
