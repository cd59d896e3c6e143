#pragma once

// Builders of the hostile images, shared with the decode tests that show the same faults small.

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <jpeglib.h>

#include "engine.h"

namespace orvane::core::hostile {

// A grey, progressive, arithmetic-coded JPEG whose coefficients are all zero: one DC scan, then each
// of the 63 AC coefficients in a band of its own, sent in `passes` successive-approximation scans
// (1 to 14), so 1 + 63 × passes scans in all. Every scan passes over every block while its coded
// data takes a few bytes.
Bytes arithmetic_progressive_jpeg(std::uint32_t width, std::uint32_t height, unsigned passes);

// Encodes with libjpeg's defaults, changed by `tune`; `fill` writes row y of 8-bit samples (RGB, or
// grey when `grey`).
Bytes encode_with_libjpeg(std::uint32_t width, std::uint32_t height, bool grey,
                          const std::function<void(jpeg_compress_struct&)>& tune,
                          const std::function<void(std::uint32_t y, JSAMPLE* row)>& fill);

// A baseline grey JPEG of noise: costly to decode for its size.
Bytes noise_jpeg(std::uint32_t width, std::uint32_t height, int quality);

// The start of a compound file: its signature, then zeros up to the first sector.
Bytes compound_file_head();

// `starts` start markers, each opening a comment that reaches over the ones after it into `image`
// just past its own start marker: every start leads a decoder into the same image.
Bytes starts_leading_into(const Bytes& image, unsigned starts);

// `links` start markers, each followed by a comment whose 2 data bytes are the next start marker,
// ended by an end marker: a decoder from any of the starts walks every link after it.
Bytes comment_chain(unsigned links);

}  // namespace orvane::core::hostile
