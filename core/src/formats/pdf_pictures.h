#pragma once

// The pictures of a PDF decoded whole: JPEG data through libjpeg-turbo as strictly as the JPEG engine
// decodes (jpeg_decode.h), JPEG 2000 data through OpenJPEG in strict mode. Both are charged to the
// budget by the size the picture declares. Plain types for the PDF check, which stays C++17.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::core {
class Budget;
}

namespace orvane::core::pdf::pictures {

// What is wrong with the picture, or nothing. A picture that our limits keep from being decoded (its
// size, memory, the work left) is not damaged: the budget is spent instead, with the reason.
std::optional<std::string> check_jpeg(const std::uint8_t* data, std::size_t size, Budget& budget);
std::optional<std::string> check_jpx(const std::uint8_t* data, std::size_t size, Budget& budget);

}  // namespace orvane::core::pdf::pictures
