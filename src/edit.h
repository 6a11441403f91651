#pragma once
// The six fixed photo looks and the tone operations they are made of. A look is never written into an
// original: it is applied to a decoded copy each time an image of the photo is made.

#include <cstdint>
#include <optional>
#include <string_view>

#include "image.h"

namespace edit {

// True only for exactly "auto", "warm", "cool", "vivid", "sport" or "bw" (case counts, no trimming).
bool is_preset(std::string_view name);

// The image converted to 8-bit RGB with the look applied; a text that is not a look gives the conversion alone.
// Taken by value: an RGB image handed over with std::move is worked on in place, without a copy.
image::Image apply(image::Image img, std::string_view look);

// The image fitted within size x size (never enlarged), then given the look when `look` names one of the six.
// Without a look the fitted copy keeps the input's channel layout.
image::Image render(const image::Image& img, std::optional<std::string_view> look, std::uint32_t size);

// Whether the look changes the image by a mean of at least 2 levels per sample.
bool changes(const image::Image& img, std::string_view look);

// Tone operations on an 8-bit RGB image, in place, in 32-bit float arithmetic (each through a table of
// its 256 results wherever a value's result depends on that value alone). An image that is not
// well-formed 8-bit RGB is left as it is.

// Half-strength automatic levels from the 0.5 % and 99.5 % luma points, gain capped at 1.6.
void auto_levels(image::Image& rgb);
// Contrast around the middle value 128.
void contrast(image::Image& rgb, float factor);
// Pushes each channel away from (or toward, below 1) the pixel's luma; 0 gives grey.
void saturate(image::Image& rgb, float factor);
// Blends the identity with the smoothstep curve: deeper shadows, lifted highlights.
void s_curve(image::Image& rgb, float strength);
// Brightens with a searched gamma until the mean luma reaches the target; never darkens.
void keep_brightness(image::Image& rgb, float target);

}  // namespace edit
