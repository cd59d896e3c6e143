#include "engine.h"

#include <algorithm>
#include <array>

#include "engines/gzip.h"
#include "engines/jpeg.h"
#include "engines/office.h"
#include "engines/pdf.h"
#include "engines/png.h"
#include "engines/tar.h"
#include "engines/text.h"
#include "engines/thumbs.h"
#include "engines/zip.h"

namespace orvane::core {

namespace {

template <std::size_t N>
bool starts_with(ByteView data, const std::array<std::uint8_t, N>& magic) {
    return data.size() >= N && std::equal(magic.begin(), magic.end(), data.begin());
}

}  // namespace

FormatKind sniff_format(ByteView data) {
    if (data.size() >= 4 && data[0] == 0x50 && data[1] == 0x4B &&
        ((data[2] == 0x03 && data[3] == 0x04) || (data[2] == 0x05 && data[3] == 0x06) ||
         (data[2] == 0x07 && data[3] == 0x08)))
        return FormatKind::Zip;
    if (starts_with(data, std::array<std::uint8_t, 8>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
        return FormatKind::Png;
    if (starts_with(data, std::array<std::uint8_t, 3>{0xFF, 0xD8, 0xFF})) return FormatKind::Jpeg;
    if (starts_with(data, std::array<std::uint8_t, 5>{'%', 'P', 'D', 'F', '-'})) return FormatKind::Pdf;
    if (starts_with(data, std::array<std::uint8_t, 2>{0x1F, 0x8B})) return FormatKind::Gzip;
    return FormatKind::Unknown;
}

EngineList default_engines() {
    EngineList list;
    // Priority order: the first engine that accepts an input handles it.
    list.push_back(std::make_unique<OfficeEngine>());
    list.push_back(std::make_unique<JpegEngine>());
    list.push_back(std::make_unique<PngEngine>());
    list.push_back(std::make_unique<PdfEngine>());
    list.push_back(std::make_unique<ThumbsEngine>());
    list.push_back(std::make_unique<GzipEngine>());
    list.push_back(std::make_unique<TarEngine>());
    list.push_back(std::make_unique<ZipEngine>());
    list.push_back(std::make_unique<TextEngine>());
    return list;
}

}  // namespace orvane::core
