#pragma once
// The program's own images, embedded at build time from manager/app/artwork (drawn by draw.sh).
#include <juce_graphics/juce_graphics.h>

#include "AppImages.h"

namespace AppArtwork {

using namespace AppImages;

// Decoded once and kept in JUCE's image cache.
inline juce::Image Load(const unsigned char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

} // namespace AppArtwork
