#pragma once
// Development of camera RAW files into 8-bit RGB bitmaps for previews: the only code that calls LibRaw.
// Plain C linkage, so nothing of LibRaw (types, exceptions) reaches the rest of the program.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A developed bitmap, owned by LibRaw until vireta_raw_free.
typedef struct vireta_raw_image vireta_raw_image;

// Why a development failed: the file (not a RAW this can develop, damaged, too large), or memory
// the computer could not give, which says nothing of the file.
typedef enum { VIRETA_RAW_UNREADABLE = 1, VIRETA_RAW_OUT_OF_MEMORY = 2 } vireta_raw_failure;

// Develops the RAW file held in `bytes` (not kept past the call), at half size when half of the
// sensor's longer side still reaches `target_longest`, with the camera's white balance and its
// recorded orientation applied. On success fills width, height and the first byte of the pixels
// (rows top to bottom, 3 bytes per pixel, no padding; valid until vireta_raw_free) and returns the
// handle. On any failure returns null, leaves the out-parameters untouched and, when `failure` is
// not null, tells why there.
vireta_raw_image* vireta_raw_develop(const uint8_t* bytes, size_t length, uint32_t target_longest, uint32_t* width,
                                     uint32_t* height, const uint8_t** pixels, vireta_raw_failure* failure);

// Releases a bitmap returned by vireta_raw_develop; null is ignored.
void vireta_raw_free(vireta_raw_image* image);

#ifdef __cplusplus
}
#endif
