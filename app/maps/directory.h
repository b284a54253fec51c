// The parts of a PMTiles v3 archive that say where things are: the fixed 127-byte header and
// the directories (lists of entries, varint-encoded, optionally gzip-compressed).
//
// Everything here reads bytes that came from a remote server and trusts none of it: counts,
// lengths and offsets are checked against what the bytes can hold and against fixed caps before
// anything is allocated. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "maps/errors.h"

namespace maps {

inline constexpr std::size_t kHeaderSize = 127;

// The most bytes one directory may take in the archive, and once inflated. Real root
// directories fit in 16 KiB and real leaves in a few hundred KiB; a directory beyond these caps
// is refused rather than fetched or inflated.
inline constexpr std::uint64_t kMaxDirectoryBytes = 4u << 20;
inline constexpr std::size_t kMaxInflatedDirectory = 8u << 20;
// The longest tile the reader accepts; vector tiles are far smaller.
inline constexpr std::uint32_t kMaxTileBytes = 16u << 20;

// Compression codes of the header.
inline constexpr std::uint8_t kCompressionNone = 1;
inline constexpr std::uint8_t kCompressionGzip = 2;
// Tile type of Mapbox Vector Tiles.
inline constexpr std::uint8_t kTileTypeVector = 1;

struct Header {
  std::uint64_t root_offset = 0;
  std::uint64_t root_length = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_length = 0;
  std::uint64_t leaf_offset = 0;
  std::uint64_t leaf_length = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;
  std::uint64_t addressed_tiles = 0;
  std::uint64_t tile_entries = 0;
  std::uint64_t tile_contents = 0;
  bool clustered = false;
  std::uint8_t internal_compression = 0;
  std::uint8_t tile_compression = 0;
  std::uint8_t tile_type = 0;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
};

// Reads the header from the archive's first bytes. Failure (kBadArchive): fewer than 127 bytes, a
// magic other than "PMTiles" or a version other than 3 ("map source is not a PMTiles v3
// archive"); a tile type other than vector tiles ("map source holds tile type <n>, want vector
// tiles").
base::Result<Header> ParseHeader(std::span<const std::uint8_t> bytes);

// The 127 header bytes of `h` (magic and version 3 included); the inverse of ParseHeader.
std::vector<std::uint8_t> EncodeHeader(const Header& h);

// One directory entry. run_length 0 points to a leaf directory (offset and length within the
// leaf-directory section); otherwise run_length consecutive ids from tile_id share the one tile
// at offset/length within the tile-data section.
struct Entry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t run_length = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Decodes a directory's bytes stored with `compression` (1 none, 2 gzip). Failure: "unsupported
// directory compression <n>"; gzip errors ("map directory gzip: ..."); a directory that inflates
// past kMaxInflatedDirectory; varints that end early ("map directory ended early") or overflow
// 64 bits; and corrupt values (ids that wrap around, a length or run length beyond 32 bits, a
// first entry whose offset is encoded as 0). All kBadArchive.
base::Result<std::vector<Entry>> DecodeEntries(std::span<const std::uint8_t> bytes,
                                               std::uint8_t compression);

// The varint encoding of `entries` (uncompressed), the inverse of DecodeEntries. Offsets that
// follow directly on the previous entry are written as 0.
std::vector<std::uint8_t> EncodeEntries(std::span<const Entry> entries);

// The entry for `tile_id`: the last entry whose tile_id is not greater than it, when that entry is
// a leaf pointer or its run covers the id. Nothing otherwise.
std::optional<Entry> FindEntry(std::span<const Entry> directory, std::uint64_t tile_id);

// gzip helpers for directories: Inflate stops with an error once the output passes `limit`.
base::Result<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> bytes,
                                               std::size_t limit);
std::vector<std::uint8_t> Gzip(std::span<const std::uint8_t> bytes);

}  // namespace maps
