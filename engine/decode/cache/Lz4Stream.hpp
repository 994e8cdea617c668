// The LZ4 stream the preview cache stores: a run of blocks, each behind a small header, then an end
// marker. A block is "bv41", decoded size, encoded size (both u32 little-endian) and one LZ4 block;
// or "bv4-", size and the bytes as they are (for data LZ4 cannot shrink). "bv4$" ends the stream.
// A block may refer back into the output of earlier blocks (up to 64 KiB), as the platform's
// encoder does; ours writes independent blocks so that they compress in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kv::lz4 {

// The whole of `data` as one stream of independent 1 MiB blocks, compressed in parallel; nothing
// when memory runs out or LZ4 fails.
std::optional<std::vector<uint8_t>> encodeStream(const uint8_t* data, size_t size);

// The decoded length the stream's block headers announce, after checking the framing: every header
// is whole, every block lies inside the input, a block's decoded size is possible for its encoded
// size, the end marker is there and nothing follows it. Reads only headers, allocates nothing.
std::optional<size_t> decodedStreamSize(const uint8_t* data, size_t size);

// Decodes the stream into exactly `capacity` bytes at `out`; false unless the stream is well formed
// and decodes to exactly `capacity` bytes. `out` may be partly written on failure.
bool decodeStream(const uint8_t* data, size_t size, uint8_t* out, size_t capacity);

}  // namespace kv::lz4
