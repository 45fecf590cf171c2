/*
 * Supplies the surface items' pictures, each decoded from a PNG embedded in SurfaceImages through
 * the JUCE image cache. Fixed pictures live in function-local statics, so each is decoded on the
 * first call and kept for the program's life, and the references handed out stay valid. Controller
 * and parameter pictures are picked by the low twelve bits of a type from a small table searched
 * in order; parameters fall back to two extra pictures where the table has nothing.
 */
#include "manager/surface/items/ItemArtwork.h"

#include <vector>

#include "SurfaceImages.h"

namespace ItemArtwork {
namespace {
juce::Image Load(const unsigned char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

// Pastes the name into both embedded symbols, so type_103 reads SurfaceImages::type_103_png and
// its size.
#define ZELVOR_ITEM_IMAGE(name) Load(SurfaceImages::name##_png, SurfaceImages::name##_pngSize)

struct TypeIcon {
    uint16_t code;
    juce::Image image;
};

// The pictures by control type code; parameters have one more than controllers.
const std::vector<TypeIcon>& TypeIcons()
{
    static const std::vector<TypeIcon> icons = {
        {0x001, ZELVOR_ITEM_IMAGE(type_001)}, {0x002, ZELVOR_ITEM_IMAGE(type_002)},
        {0x003, ZELVOR_ITEM_IMAGE(type_003)}, {0x004, ZELVOR_ITEM_IMAGE(type_004)},
        {0x005, ZELVOR_ITEM_IMAGE(type_005)}, {0x007, ZELVOR_ITEM_IMAGE(type_007)},
        {0x008, ZELVOR_ITEM_IMAGE(type_008)}, {0x103, ZELVOR_ITEM_IMAGE(type_103)},
        {0x201, ZELVOR_ITEM_IMAGE(type_201)}, {0x202, ZELVOR_ITEM_IMAGE(type_202)},
        {0x404, ZELVOR_ITEM_IMAGE(type_404)}, {0x405, ZELVOR_ITEM_IMAGE(type_405)},
        {0x408, ZELVOR_ITEM_IMAGE(type_408)}};
    return icons;
}
} // namespace

const juce::Image& GetIcon(Icon icon)
{
    // The order must follow the Icon enum, since the enum value is the array index; an enumerator
    // inserted without a picture here shifts every later one.
    static const juce::Image images[] = {
        ZELVOR_ITEM_IMAGE(icon_device),           ZELVOR_ITEM_IMAGE(icon_output),
        ZELVOR_ITEM_IMAGE(icon_cable),            ZELVOR_ITEM_IMAGE(icon_clock_plain),
        ZELVOR_ITEM_IMAGE(icon_clock_control),    ZELVOR_ITEM_IMAGE(icon_clock),
        ZELVOR_ITEM_IMAGE(icon_controller_output), ZELVOR_ITEM_IMAGE(icon_input_clock),
        ZELVOR_ITEM_IMAGE(icon_input_explorable), ZELVOR_ITEM_IMAGE(icon_input)};
    return images[icon];
}

juce::Image GetControllerIcon(uint16_t type)
{
    // The top four bits are dropped: 0x2103 and 0x0103 both give the 0x103 picture, while 0x0006
    // finds no entry and returns a null image.
    const uint16_t code = type & kTypeCodeMask;
    for (const TypeIcon& t : TypeIcons())
        if (t.code == code)
            return t.image;
    return {};
}

juce::Image GetParameterIcon(uint16_t type)
{
    if (juce::Image image = GetControllerIcon(type); image.isValid())
        return image;
    static const juce::Image listed = ZELVOR_ITEM_IMAGE(type_009);
    static const juce::Image plain = ZELVOR_ITEM_IMAGE(type_default);
    // A type such as 0x1009 has no controller picture, masks to 0x009 and gets the listed-selector
    // picture; 0x0006 gets the plain one.
    return (type & kTypeCodeMask) == kListedSelectorType ? listed : plain;
}

const juce::Image& GetDestinationsMark(bool selected)
{
    static const juce::Image on = ZELVOR_ITEM_IMAGE(mark_destinations_selected);
    static const juce::Image off = ZELVOR_ITEM_IMAGE(mark_destinations);
    return selected ? on : off;
}

const juce::Image& GetCountArrow(bool selected)
{
    static const juce::Image on = ZELVOR_ITEM_IMAGE(count_arrow_selected);
    static const juce::Image off = ZELVOR_ITEM_IMAGE(count_arrow);
    return selected ? on : off;
}

const juce::Image& GetLinkStart()
{
    static const juce::Image image = ZELVOR_ITEM_IMAGE(link_start);
    return image;
}

const juce::Image& GetLinkDestination(bool unreachable)
{
    static const juce::Image ok = ZELVOR_ITEM_IMAGE(link_destination);
    static const juce::Image bad = ZELVOR_ITEM_IMAGE(link_unreachable);
    return unreachable ? bad : ok;
}

const juce::Image& GetLinkConnector()
{
    static const juce::Image image = ZELVOR_ITEM_IMAGE(link_connector);
    return image;
}

#undef ZELVOR_ITEM_IMAGE
} // namespace ItemArtwork
