// Pictures for the status-area icon: decoding icon files, and scaled copies.
#pragma once

#include <string_view>

#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework {

// Decodes an image whose format is told by its content: PNG, or ICO with BMP or PNG images inside (the
// largest image is taken, the deepest of equal size). Any other format is refused.
Result<RgbaImage> decode_image(std::string_view bytes);

// A copy scaled to `size` x `size` (bilinear); the input must hold width * height * 4 bytes.
RgbaImage scale_image(const RgbaImage& image, int size);

}  // namespace quillmere::framework
