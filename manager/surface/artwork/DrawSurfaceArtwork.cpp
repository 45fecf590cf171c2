// Draws the work surface's artwork into PNG files: zelvor_draw_surface_artwork <folder>.
// One set in the surface's colours: the side bar's buttons, the items' side-button arrows, the
// item icons (devices, ports, parameter and controller types), the marks and link pictures, and
// the contextual bubble's action icons.
// The PNGs are committed and embedded at build time; run this again after changing a drawing.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <functional>

namespace {

// Surface colours: item text, selection accent, item outline, failure.
const juce::Colour kInk{219, 231, 231};
const juce::Colour kAccent{253, 139, 25};
const juce::Colour kDark{56, 58, 57};
const juce::Colour kBad{220, 60, 50};
// kPlate fills unlit side-bar buttons; kPlateEdge outlines both those buttons and every bubble
// badge.
const juce::Colour kPlate{90, 96, 98};
const juce::Colour kPlateEdge{30, 30, 30};

// Size shared by every item icon and control-type picture.
constexpr int kIconWidth = 24;
constexpr int kIconHeight = 16;

using Painter = std::function<void(juce::Graphics&, float w, float h)>;

// Output folder, set once in main before any drawing; ok turns false on the first failed write and
// becomes the exit status.
juce::File folder;
bool ok = true;

// Renders one picture: paint draws into a w by h image that starts fully transparent, then the
// image is written as name.png in the folder. Painters get the size as floats so they can lay out
// relative to it.
void Save(const juce::String& name, int w, int h, const Painter& paint)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    {
        juce::Graphics g(image);
        paint(g, float(w), float(h));
    }
    auto file = folder.getChildFile(name + ".png");
    // A FileOutputStream on an existing file writes after its old content, so the old file is
    // removed first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // A failure is reported and remembered, but the remaining pictures are still drawn.
    if (!out.openedOk() || !png.writeImageToStream(image, out)) {
        std::fprintf(stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
        ok = false;
    }
}

// ---- side bar buttons: a round plate with the button's sign; the lit form brighter -------------

enum Glyph { kGlyphHelp, kGlyphRefresh, kGlyphCentre, kGlyphZoom, kGlyphHidden, kGlyphSnapshot, kGlyphStore,
             kGlyphSlot1 };

// s is the side of the square picture; the plate is inset half a pixel so its one-pixel edge stays
// within the image. Lit buttons get an accent plate and a black sign, unlit ones a grey plate and
// a white sign.
void PaintGlyph(juce::Graphics& g, int glyph, float s, bool lit)
{
    const juce::Rectangle<float> plate(0.5f, 0.5f, s - 1.0f, s - 1.0f);
    g.setColour(lit ? kAccent : kPlate);
    g.fillEllipse(plate);
    g.setColour(kPlateEdge);
    g.drawEllipse(plate, 1.0f);
    g.setColour(lit ? juce::Colours::black : juce::Colours::white);
    const float c = s / 2.0f;
    switch (glyph) {
    case kGlyphHelp:
        g.setFont(juce::Font(s * 0.75f, juce::Font::bold));
        g.drawText("?", plate, juce::Justification::centred, false);
        break;
    case kGlyphRefresh: {
        juce::Path p;
        // The arc runs from 0.6 to 5.6 radians, measured clockwise from twelve o'clock, leaving an
        // open gap near the top where the arrowhead sits.
        p.addCentredArc(c, c, s * 0.28f, s * 0.28f, 0.0f, 0.6f, 5.6f, true);
        g.strokePath(p, juce::PathStrokeType(1.6f));
        juce::Path head;
        head.addTriangle(c + s * 0.05f, s * 0.1f, c + s * 0.3f, s * 0.22f, c + s * 0.05f, s * 0.36f);
        g.fillPath(head);
        break;
    }
    case kGlyphCentre:
        // A circle with a cross through the centre; the bars are 1.4 wide and offset by 0.7 so
        // they straddle the centre lines.
        g.drawEllipse(c - s * 0.22f, c - s * 0.22f, s * 0.44f, s * 0.44f, 1.4f);
        g.fillRect(c - 0.7f, s * 0.15f, 1.4f, s * 0.7f);
        g.fillRect(s * 0.15f, c - 0.7f, s * 0.7f, 1.4f);
        break;
    case kGlyphZoom:
        g.drawEllipse(s * 0.2f, s * 0.2f, s * 0.42f, s * 0.42f, 1.6f);
        g.drawLine(s * 0.56f, s * 0.56f, s * 0.8f, s * 0.8f, 2.0f);
        break;
    case kGlyphHidden: {
        juce::Path eye;
        // Two quadratic curves through control points above and below the centre close into an eye
        // outline around the pupil.
        eye.startNewSubPath(s * 0.15f, c);
        eye.quadraticTo(c, s * 0.15f, s * 0.85f, c);
        eye.quadraticTo(c, s * 0.85f, s * 0.15f, c);
        g.strokePath(eye, juce::PathStrokeType(1.3f));
        g.fillEllipse(c - s * 0.1f, c - s * 0.1f, s * 0.2f, s * 0.2f);
        break;
    }
    case kGlyphSnapshot:
        g.drawRoundedRectangle(s * 0.2f, s * 0.32f, s * 0.6f, s * 0.42f, 1.5f, 1.3f);
        g.fillEllipse(c - s * 0.1f, s * 0.43f, s * 0.2f, s * 0.2f);
        g.fillRect(s * 0.38f, s * 0.24f, s * 0.24f, s * 0.08f);
        break;
    case kGlyphStore:
        g.drawRect(s * 0.25f, s * 0.25f, s * 0.5f, s * 0.5f, 1.3f);
        g.fillRect(s * 0.35f, s * 0.25f, s * 0.3f, s * 0.18f);
        break;
    default:
        g.setFont(juce::Font(s * 0.7f, juce::Font::bold));
        // Slot buttons show their number: kGlyphSlot1 gives 1 and kGlyphSlot1 + 3 gives 4.
        g.drawText(juce::String(glyph - kGlyphSlot1 + 1), plate, juce::Justification::centred, false);
        break;
    }
}

void DrawSideBar()
{
    // Each entry yields side_<name>.png and side_<name>_lit.png, for example side_refresh and
    // side_refresh_lit.
    const std::pair<int, const char*> buttons[] = {
        {kGlyphHelp, "help"},         {kGlyphRefresh, "refresh"},   {kGlyphCentre, "centre"},
        {kGlyphZoom, "zoom"},         {kGlyphHidden, "hidden"},     {kGlyphSnapshot, "snapshot"},
        {kGlyphStore, "store"},       {kGlyphSlot1, "slot1"},       {kGlyphSlot1 + 1, "slot2"},
        {kGlyphSlot1 + 2, "slot3"},   {kGlyphSlot1 + 3, "slot4"}};
    for (const auto& [glyph, name] : buttons) {
        // A named copy of the binding is captured, since lambdas may capture structured bindings
        // only from C++20 on.
        const int gl = glyph;
        // The plain picture is 20 pixels square and the lit one 19; each painter takes its side
        // from the width and ignores the height.
        Save(juce::String("side_") + name, 20, 20,
             [gl](juce::Graphics& g, float w, float) { PaintGlyph(g, gl, w, false); });
        Save(juce::String("side_") + name + "_lit", 19, 19,
             [gl](juce::Graphics& g, float w, float) { PaintGlyph(g, gl, w, true); });
    }
}

// ---- the items' side-button arrows, closed and open ----------------------------------------------

void DrawButtonArrows()
{
    // The open arrow points down and the closed one right, both white with a grey outline on a
    // 12-pixel square.
    for (bool down : {false, true})
        Save(down ? "button_arrow_open" : "button_arrow_closed", 12, 12, [down](juce::Graphics& g, float, float) {
            juce::Path p;
            if (down)
                p.addTriangle(2.0f, 4.0f, 10.0f, 4.0f, 6.0f, 9.0f);
            else
                p.addTriangle(4.0f, 2.0f, 9.0f, 6.0f, 4.0f, 10.0f);
            g.setColour(juce::Colours::white);
            g.fillPath(p);
            g.setColour(juce::Colour(90, 90, 90));
            g.strokePath(p, juce::PathStrokeType(1.0f));
        });
}

// ---- item icons, 24 by 16: flat shapes in the items' ink and accent -------------------------------

void DrawPortIcons()
{
    // A rounded body inset 2 by 3, with four dark dots at x 5, 9, 13 and 17 across its middle.
    Save("icon_device", kIconWidth, kIconHeight, [](juce::Graphics& g, float w, float h) {
        g.setColour(kInk);
        g.fillRoundedRectangle(2.0f, 3.0f, w - 4.0f, h - 6.0f, 2.0f);
        g.setColour(kDark);
        for (int i = 0; i < 4; ++i)
            g.fillEllipse(5.0f + 4.0f * float(i), h / 2.0f - 1.5f, 3.0f, 3.0f);
    });
    // Both run left to right; the cable's shaft is 4 thick in accent, the output's 2.5 in ink,
    // with the same 9 by 7 head.
    for (bool cable : {false, true})
        Save(cable ? "icon_cable" : "icon_output", kIconWidth, kIconHeight,
             [cable](juce::Graphics& g, float w, float h) {
            juce::Path p;
            p.addArrow({2.0f, h / 2.0f, w - 2.0f, h / 2.0f}, cable ? 4.0f : 2.5f, 9.0f, 7.0f);
            g.setColour(cable ? kAccent : kInk);
            g.fillPath(p);
        });
    // Three variants shared by the clock and input icons; each table below maps a variant to its
    // file name.
    enum { kPlain, kControl, kClock };
    const std::pair<int, const char*> clocks[] = {{kPlain, "icon_clock_plain"}, {kControl, "icon_clock_control"},
                                                  {kClock, "icon_clock"}};
    for (const auto& [kind, name] : clocks) {
        const int k = kind;
        // The control clock is drawn in accent, the others in ink; all share a 13-pixel dial with
        // hands from its centre at y 8, up 4 and right 3, and the plain one adds a diagonal stroke
        // across the picture.
        Save(name, kIconWidth, kIconHeight, [k](juce::Graphics& g, float w, float h) {
            g.setColour(k == kControl ? kAccent : kInk);
            g.drawEllipse(w / 2.0f - 6.5f, 1.5f, 13.0f, 13.0f, 1.5f);
            g.drawLine(w / 2.0f, 8.0f, w / 2.0f, 4.0f, 1.5f);
            g.drawLine(w / 2.0f, 8.0f, w / 2.0f + 3.0f, 8.0f, 1.5f);
            if (k == kPlain)
                g.drawLine(4.0f, h - 2.0f, w - 4.0f, 2.0f, 1.0f);
        });
    }
    // A narrow rounded body crossed by a 3-pixel accent bar at mid-height.
    Save("icon_controller_output", kIconWidth, kIconHeight, [](juce::Graphics& g, float, float h) {
        g.setColour(kInk);
        g.fillRoundedRectangle(7.0f, 2.0f, 10.0f, h - 4.0f, 2.0f);
        g.setColour(kAccent);
        g.fillRect(5.0f, h / 2.0f - 1.5f, 14.0f, 3.0f);
    });
    const std::pair<int, const char*> inputs[] = {{kClock, "icon_input_clock"}, {kControl, "icon_input_explorable"},
                                                  {kPlain, "icon_input"}};
    for (const auto& [kind, name] : inputs) {
        const int k = kind;
        // Input arrows point right to left with the head at x 4; the explorable one adds a frame
        // and the clock one a circle at the left, both in accent.
        Save(name, kIconWidth, kIconHeight, [k](juce::Graphics& g, float w, float h) {
            juce::Path p;
            p.addArrow({w - 2.0f, h / 2.0f, 4.0f, h / 2.0f}, 2.5f, 9.0f, 7.0f);
            g.setColour(k == kPlain ? kInk : kAccent);
            g.fillPath(p);
            if (k == kControl)
                g.drawRect(1.0f, 1.0f, w - 2.0f, h - 2.0f, 1.0f);
            if (k == kClock)
                g.drawEllipse(1.0f, 1.0f, h - 2.0f, h - 2.0f, 1.0f);
        });
    }
}

// One picture per control type code that a controller or a parameter may carry, in the port
// icons' style: an outline in ink, the moving part in accent.
void DrawControlIcons()
{
    // Codes and painters are paired here and saved by the loop below; type_009 and the fallback
    // picture are drawn after it under literal names.
    const std::pair<int, Painter> types[] = {
        {0x001, [](juce::Graphics& g, float w, float h) { // rotary
             // A dial of radius 6 centred on the picture, with a pointer from the centre 4 right
             // and 4 up.
             const float c = w / 2.0f, r = 6.0f;
             g.setColour(kInk);
             g.drawEllipse(c - r, h / 2.0f - r, 2 * r, 2 * r, 1.5f);
             g.setColour(kAccent);
             g.drawLine(c, h / 2.0f, c + 4.0f, h / 2.0f - 4.0f, 2.0f);
         }},
        {0x002, [](juce::Graphics& g, float w, float h) { // upright fader
             g.setColour(kInk);
             g.fillRect(w / 2.0f - 0.75f, 1.0f, 1.5f, h - 2.0f);
             g.setColour(kAccent);
             g.fillRoundedRectangle(w / 2.0f - 5.0f, 5.0f, 10.0f, 4.0f, 1.0f);
         }},
        {0x003, [](juce::Graphics& g, float w, float h) { // level slider
             g.setColour(kInk);
             g.fillRect(3.0f, h / 2.0f - 0.75f, w - 6.0f, 1.5f);
             g.setColour(kAccent);
             g.fillRoundedRectangle(13.0f, h / 2.0f - 5.0f, 4.0f, 10.0f, 1.0f);
         }},
        {0x004, [](juce::Graphics& g, float w, float h) { // push button
             g.setColour(kInk);
             g.drawRoundedRectangle(w / 2.0f - 6.5f, 1.5f, 13.0f, h - 3.0f, 2.5f, 1.5f);
             g.setColour(kAccent);
             g.fillRoundedRectangle(w / 2.0f - 3.5f, 4.5f, 7.0f, h - 9.0f, 1.5f);
         }},
        {0x005, [](juce::Graphics& g, float w, float h) { // on-off switch
             g.setColour(kInk);
             g.drawRoundedRectangle(3.5f, h / 2.0f - 4.5f, w - 7.0f, 9.0f, 4.5f, 1.5f);
             g.setColour(kAccent);
             // The knob sits at the right end of the track.
             g.fillEllipse(w - 13.0f, h / 2.0f - 3.0f, 6.0f, 6.0f);
         }},
        {0x007, [](juce::Graphics& g, float w, float) { // choice list
             for (int i = 0; i < 3; ++i) {
                 // Three rows 4.5 apart from y 3; the middle row, i 1, is the accent one.
                 const float y = 3.0f + 4.5f * float(i);
                 g.setColour(i == 1 ? kAccent : kInk);
                 g.fillEllipse(4.0f, y, 3.0f, 3.0f);
                 g.fillRect(9.0f, y + 0.75f, w - 13.0f, 1.5f);
             }
         }},
        {0x008, [](juce::Graphics& g, float w, float h) { // text
             g.setColour(kInk);
             g.drawRect(2.0f, 2.0f, w - 4.0f, h - 4.0f, 1.0f);
             g.setFont(juce::Font(11.0f, juce::Font::bold));
             // The text area ends where the accent caret begins, at x w - 6, so the two do not
             // overlap.
             g.drawText("Ab", juce::Rectangle<float>(2.0f, 2.0f, w - 8.0f, h - 4.0f), juce::Justification::centred,
                        false);
             g.setColour(kAccent);
             g.fillRect(w - 6.0f, 4.0f, 1.5f, h - 8.0f);
         }},
        {0x103, [](juce::Graphics& g, float w, float h) { // wheel
             g.setColour(kInk);
             g.drawRoundedRectangle(w / 2.0f - 4.5f, 0.75f, 9.0f, h - 1.5f, 3.0f, 1.5f);
             g.setColour(kAccent);
             for (int i = 0; i < 3; ++i)
                 g.fillRect(w / 2.0f - 2.5f, 4.0f + 3.0f * float(i), 5.0f, 1.2f);
         }},
        {0x201, [](juce::Graphics& g, float w, float h) { // endless encoder
             const float c = w / 2.0f, m = h / 2.0f;
             g.setColour(kInk);
             g.fillEllipse(c - 4.0f, m - 4.0f, 8.0f, 8.0f);
             g.setColour(kAccent);
             for (int i = 0; i < 8; ++i) {
                 // Eight ticks 45 degrees apart, from radius 5.5 to 7.5; x uses sin and y minus
                 // cos, so tick 0 points straight up.
                 const float a = juce::MathConstants<float>::twoPi * float(i) / 8.0f;
                 g.drawLine(c + 5.5f * std::sin(a), m - 5.5f * std::cos(a), c + 7.5f * std::sin(a),
                            m - 7.5f * std::cos(a), 1.2f);
             }
         }},
        {0x202, [](juce::Graphics& g, float w, float) { // pads
             for (int i = 0; i < 4; ++i) {
                 g.setColour(i == 1 ? kAccent : kInk);
                 // A 2 by 2 grid: i % 2 picks the column and i / 2 the row, so i 1, the accent
                 // pad, is top right.
                 g.fillRoundedRectangle(w / 2.0f - 7.0f + 7.5f * float(i % 2), 1.5f + 7.0f * float(i / 2), 6.5f, 6.0f,
                                        1.0f);
             }
         }},
        {0x404, [](juce::Graphics& g, float w, float h) { // keys
             g.setColour(kInk);
             for (int i = 0; i < 5; ++i)
                 g.fillRect(2.5f + 4.0f * float(i), 2.0f, 3.2f, h - 4.0f);
             g.setColour(kDark);
             // Black keys sit over the joins after white keys 0, 1 and 3, leaving the join after
             // key 2 without one.
             for (int i : {0, 1, 3})
                 g.fillRect(4.8f + 4.0f * float(i), 2.0f, 2.4f, 7.0f);
             g.setColour(kAccent);
             // The accent marks the foot of white key 2.
             g.fillRect(10.5f, h - 5.0f, 3.2f, 3.0f);
             // Marks w as unused, since this layout is in fixed pixels.
             juce::ignoreUnused(w);
         }},
        {0x405, [](juce::Graphics& g, float w, float h) { // two-axis pad
             g.setColour(kInk);
             g.drawRect(w / 2.0f - 7.0f, 1.0f, 14.0f, h - 2.0f, 1.2f);
             g.drawLine(w / 2.0f - 7.0f, h / 2.0f, w / 2.0f + 7.0f, h / 2.0f, 0.6f);
             g.drawLine(w / 2.0f, 1.0f, w / 2.0f, h - 1.0f, 0.6f);
             g.setColour(kAccent);
             // The accent dot sits in the upper right quarter.
             g.fillEllipse(w / 2.0f + 1.5f, 3.0f, 4.0f, 4.0f);
         }},
        {0x408, [](juce::Graphics& g, float w, float h) { // read-out
             g.setColour(kInk);
             g.drawRoundedRectangle(1.5f, 2.5f, w - 3.0f, h - 5.0f, 2.0f, 1.2f);
             g.setColour(kAccent);
             g.fillRect(5.0f, h / 2.0f - 2.5f, w - 14.0f, 1.5f);
             g.fillRect(5.0f, h / 2.0f + 1.0f, w - 18.0f, 1.5f);
         }},
    };
    // File names are type_ plus the code in hex padded to three digits: 0x001 becomes type_001,
    // 0x103 becomes type_103.
    for (const auto& [code, paint] : types)
        Save(juce::String("type_") + juce::String::toHexString(code).paddedLeft('0', 3), kIconWidth, kIconHeight,
             paint);
    // Saved outside the table under a literal name, with a drop-down triangle in accent at the
    // right.
    Save("type_009", kIconWidth, kIconHeight, [](juce::Graphics& g, float w, float h) { // listed choice
        g.setColour(kInk);
        g.drawRoundedRectangle(1.5f, 2.5f, w - 3.0f, h - 5.0f, 2.0f, 1.2f);
        g.fillRect(4.0f, h / 2.0f - 0.75f, w - 15.0f, 1.5f);
        juce::Path drop;
        drop.addTriangle(w - 9.0f, h / 2.0f - 2.0f, w - 4.0f, h / 2.0f - 2.0f, w - 6.5f, h / 2.0f + 2.0f);
        g.setColour(kAccent);
        g.fillPath(drop);
    });
    Save("type_default", kIconWidth, kIconHeight, [](juce::Graphics& g, float w, float h) { // a plain value
        juce::Path p;
        // A four-pointed star with inner radius 2.5 and outer 6.5, turned by a quarter pi, around
        // an accent centre dot.
        p.addStar({w / 2.0f, h / 2.0f}, 4, 2.5f, 6.5f, juce::MathConstants<float>::pi / 4.0f);
        g.setColour(kInk);
        g.strokePath(p, juce::PathStrokeType(1.3f));
        g.setColour(kAccent);
        g.fillEllipse(w / 2.0f - 1.5f, h / 2.0f - 1.5f, 3.0f, 3.0f);
    });
}

// ---- marks and link pictures ----------------------------------------------------------------------

void DrawMarksAndLinks()
{
    // Each mark is drawn twice; the _selected form uses black instead of accent or ink.
    for (bool sel : {false, true}) {
        Save(sel ? "mark_destinations_selected" : "mark_destinations", 18, 6,
             [sel](juce::Graphics& g, float w, float h) {
            g.setColour(sel ? juce::Colours::black : kAccent);
            g.fillRoundedRectangle(0.0f, 0.0f, w, h, 2.0f);
        });
        Save(sel ? "count_arrow_selected" : "count_arrow", 12, 12, [sel](juce::Graphics& g, float w, float h) {
            juce::Path p;
            p.addTriangle(2.0f, 2.0f, w - 2.0f, h / 2.0f, 2.0f, h - 2.0f);
            g.setColour(sel ? juce::Colours::black : kInk);
            g.fillPath(p);
        });
    }
    // A 3-pixel ink bar across the middle of a 14-pixel square.
    Save("link_start", 14, 14, [](juce::Graphics& g, float w, float h) {
        g.setColour(kInk);
        g.fillRect(0.0f, h / 2.0f - 1.5f, w, 3.0f);
    });
    // Destination: an accent disc with a dark right-pointing triangle; unreachable: a failure-red
    // disc with a dark cross.
    for (bool bad : {false, true})
        Save(bad ? "link_unreachable" : "link_destination", 14, 14, [bad](juce::Graphics& g, float w, float h) {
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
    // A 5 by 1 strip inked over its middle 3 pixels, with a transparent pixel at each end.
    Save("link_connector", 5, 1, [](juce::Graphics& g, float w, float h) {
        g.setColour(kInk);
        g.fillRect(1.0f, 0.0f, w - 2.0f, h);
    });
}

// ---- contextual bubble: one small badge per action, a dark plate under a light sign ----------------

// The plate every action icon sits on: readable on the bubble's orange fill and on the dark surface.
void PaintBadge(juce::Graphics& g, float w, float h)
{
    g.setColour(kDark);
    // Inset half a pixel so the one-pixel edge stays within the picture.
    g.fillRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, 2.5f);
    g.setColour(kPlateEdge);
    g.drawRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, 2.5f, 1.0f);
}

void DrawBubbleIcons()
{
    Save("bubble_help", 12, 12, [](juce::Graphics& g, float w, float h) {
        PaintBadge(g, w, h);
        juce::Path hook;
        // An arc from -1.6 to 1.9 radians around twelve o'clock, then a line down to y 7.4, forms
        // the question mark's hook above its dot.
        hook.addCentredArc(w / 2.0f, 4.6f, 2.2f, 2.0f, 0.0f, -1.6f, 1.9f, true);
        hook.lineTo(w / 2.0f, 7.4f);
        g.setColour(kInk);
        g.strokePath(hook, juce::PathStrokeType(1.3f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        g.fillEllipse(w / 2.0f - 0.8f, h - 3.6f, 1.6f, 1.6f);
    });
    Save("bubble_info", 12, 12, [](juce::Graphics& g, float w, float h) {
        PaintBadge(g, w, h);
        g.setColour(kInk);
        g.fillEllipse(w / 2.0f - 0.9f, 2.2f, 1.8f, 1.8f);
        g.fillRect(w / 2.0f - 0.75f, 5.0f, 1.5f, h - 7.5f);
        g.fillRect(w / 2.0f - 2.0f, h - 3.0f, 4.0f, 1.0f);
    });
    Save("bubble_add", 12, 12, [](juce::Graphics& g, float w, float h) { // a new route: a plus
        PaintBadge(g, w, h);
        g.setColour(kAccent);
        g.fillRect(w / 2.0f - 0.9f, 2.5f, 1.8f, h - 5.0f);
        g.fillRect(2.5f, h / 2.0f - 0.9f, w - 5.0f, 1.8f);
    });
    Save("bubble_delete", 12, 12, [](juce::Graphics& g, float w, float h) { // removal: a cross
        PaintBadge(g, w, h);
        g.setColour(kBad.brighter(0.3f));
        g.drawLine(3.2f, 3.2f, w - 3.2f, h - 3.2f, 1.7f);
        g.drawLine(w - 3.2f, 3.2f, 3.2f, h - 3.2f, 1.7f);
    });
    Save("bubble_rename", 16, 12, [](juce::Graphics& g, float w, float h) { // a text field and a caret
        PaintBadge(g, w, h);
        g.setColour(kInk);
        g.drawRect(2.5f, 3.5f, w - 5.0f, h - 7.0f, 1.0f);
        g.fillRect(4.5f, h / 2.0f - 0.5f, 5.0f, 1.0f);
        g.setColour(kAccent);
        g.fillRect(w - 5.5f, 2.0f, 1.2f, h - 4.0f);
    });
    Save("bubble_restore", 16, 16, [](juce::Graphics& g, float w, float h) { // a turn back
        PaintBadge(g, w, h);
        juce::Path arc;
        // The arc leaves a gap at the bottom, between 2.4 and 2 pi - 2.2 radians; the accent head
        // sits at the upper left.
        arc.addCentredArc(w / 2.0f, h / 2.0f + 0.5f, 4.5f, 4.5f, 0.0f, -2.2f, 2.4f, true);
        g.setColour(kInk);
        g.strokePath(arc, juce::PathStrokeType(1.6f));
        juce::Path head;
        head.addTriangle(1.8f, 3.8f, 6.6f, 3.0f, 4.2f, 7.8f);
        g.setColour(kAccent);
        g.fillPath(head);
    });
    Save("bubble_browse", 12, 12, [](juce::Graphics& g, float w, float h) { // a lens
        PaintBadge(g, w, h);
        g.setColour(kInk);
        g.drawEllipse(2.3f, 2.3f, 5.2f, 5.2f, 1.3f);
        g.drawLine(6.8f, 6.8f, w - 2.4f, h - 2.4f, 1.7f);
    });
    Save("bubble_assign", 12, 12, [](juce::Graphics& g, float w, float h) { // a knob and its target
        PaintBadge(g, w, h);
        g.setColour(kInk);
        g.drawEllipse(2.0f, 3.0f, 5.0f, 5.0f, 1.2f);
        // A 5-pixel knob with its pointer up from the centre, and an accent arrow from x 7 to the
        // right edge.
        g.drawLine(4.5f, 5.5f, 4.5f, 3.4f, 1.0f);
        juce::Path arrow;
        arrow.addArrow({7.0f, h / 2.0f, w - 1.6f, h / 2.0f}, 1.0f, 3.4f, 2.4f);
        g.setColour(kAccent);
        g.fillPath(arrow);
    });
    Save("bubble_smart_connect", 12, 12, [](juce::Graphics& g, float w, float h) { // two ends joined at once
        PaintBadge(g, w, h);
        g.setColour(kInk);
        g.fillEllipse(1.8f, h / 2.0f - 1.8f, 3.6f, 3.6f);
        g.fillEllipse(w - 5.4f, h / 2.0f - 1.8f, 3.6f, 3.6f);
        juce::Path bolt;
        // Six points traced and closed into one lightning-shaped polygon between the two ink dots.
        bolt.startNewSubPath(6.6f, 1.8f);
        bolt.lineTo(4.6f, 6.4f);
        bolt.lineTo(7.0f, 6.0f);
        bolt.lineTo(5.4f, h - 1.8f);
        bolt.lineTo(8.0f, 5.2f);
        bolt.lineTo(5.8f, 5.6f);
        bolt.closeSubPath();
        g.setColour(kAccent);
        g.fillPath(bolt);
    });
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted; otherwise the usage goes to stderr and
    // the exit status is 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // Initialises JUCE's GUI support for the whole run, before any image or font is used.
    juce::ScopedJuceInitialiser_GUI juce;
    // A relative path is taken from the working directory. The folder is created if missing; a
    // failure there shows up as failed writes.
    folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    folder.createDirectory();
    // Every set is drawn even after a failed write; the status is 0 only if all writes succeeded.
    DrawSideBar();
    DrawButtonArrows();
    DrawPortIcons();
    DrawControlIcons();
    DrawMarksAndLinks();
    DrawBubbleIcons();
    return ok ? 0 : 1;
}
