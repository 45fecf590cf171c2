/*
 * Maps each requested picture to a PNG embedded in WidgetImages and decodes it through
 * juce::ImageCache, so repeated calls reuse the decoded image. Lookups are fixed tables indexed by
 * enum value or by notice kind.
 */
#include "manager/widgets/WidgetArtwork.h"

#include "WidgetImages.h"

namespace WidgetArtwork {

namespace {
// Start and byte count of one embedded PNG.
struct Png {
    const unsigned char* data;
    int size;
};
} // namespace

juce::Image GetTitleButtonImage(TitleButton which, ButtonState state)
{
    using namespace WidgetImages;
    // Rows follow the TitleButton order and columns the ButtonState order, so close pressed is
    // kImages[0][2].
    static const Png kImages[3][3] = {
        {{close_normal_png, close_normal_pngSize}, {close_over_png, close_over_pngSize},
         {close_pressed_png, close_pressed_pngSize}},
        {{minimise_normal_png, minimise_normal_pngSize}, {minimise_over_png, minimise_over_pngSize},
         {minimise_pressed_png, minimise_pressed_pngSize}},
        {{maximise_normal_png, maximise_normal_pngSize}, {maximise_over_png, maximise_over_pngSize},
         {maximise_pressed_png, maximise_pressed_pngSize}},
    };
    // Relies on the enumerators keeping their declared order, 0 to 2.
    const auto& png = kImages[(int)which][(int)state];
    return juce::ImageCache::getFromMemory(png.data, png.size);
}

juce::Image GetAboutImage()
{
    return juce::ImageCache::getFromMemory(WidgetImages::about_png, WidgetImages::about_pngSize);
}

juce::Image GetNoticeIcon(int kind)
{
    using namespace WidgetImages;
    static const Png kImages[4] = {{notice_assignment_png, notice_assignment_pngSize},
                                   {notice_saving_png, notice_saving_pngSize},
                                   {notice_restoring_png, notice_restoring_pngSize},
                                   {notice_no_network_png, notice_no_network_pngSize}};
    // Kinds count from 1, so kind 3 reads kImages[2].
    if (kind < 1 || kind > 4)
        return {};
    const Png& png = kImages[kind - 1];
    return juce::ImageCache::getFromMemory(png.data, png.size);
}

juce::Image GetNoticeFooterIcon(int kind)
{
    using namespace WidgetImages;
    if (kind == 1)
        return juce::ImageCache::getFromMemory(notice_footer_cancel_png, notice_footer_cancel_pngSize);
    if (kind == 4)
        return juce::ImageCache::getFromMemory(notice_footer_select_png, notice_footer_select_pngSize);
    return {};
}

} // namespace WidgetArtwork
