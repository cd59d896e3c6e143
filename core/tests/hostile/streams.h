#pragma once

// Generators of large-looking streams, shared by the hostile cases and the engines' own tests.

#include <cstdint>
#include <string>

#include "engine.h"

namespace orvane::core::hostile {

// A complete gzip member whose content is `size` zero bytes (a multiple of 16 MiB), made by
// repeating one flushed Deflate block sequence: about a thousandth of `size`, in milliseconds.
Bytes gzip_of_zeros(std::uint64_t size);

// Raw Deflate of `data`, ended by a full flush: byte-aligned and independent of what comes before
// or after, so that copies of it may be laid end to end.
std::string deflate_piece(const std::string& data);

// A zlib stream of `head` followed by `repeats` copies of `block` and then `tail`, built without
// compressing more than one copy.
std::string zlib_of_repeated(const std::string& head, const std::string& block, std::uint64_t repeats,
                             const std::string& tail = {});

// A valid ZIP archive of one Deflate entry "zeros.bin" of `mib` MiB of zeros, about a thousandth
// of that, made in milliseconds.
Bytes zip_of_zeros(std::uint64_t mib);

// A TAR archive: one extension record of the given type ('x' PAX, 'L' GNU long name) with this
// body, the regular file "f" with a few bytes that it describes, and the end blocks.
Bytes tar_with_extension(char type, ByteView body);

// A PAX body of `count` records "5 a=\n" (an empty value: the records withdraw each other).
Bytes pax_records(std::uint64_t count);

// A PAX body of `withdrawn` empty "path=" records, then one that sets a path of `path_size` bytes.
Bytes pax_withdrawn_paths(std::uint64_t withdrawn, std::uint64_t path_size);

// A TAR archive as tar_with_extension makes it, cut inside the data of its file: a repair
// rebuilds it.
Bytes tar_with_extension_cut(char type, ByteView body);

}  // namespace orvane::core::hostile
