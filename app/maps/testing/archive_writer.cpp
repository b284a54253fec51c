/*
 * Builds a complete PMTiles archive in memory from a map of tile ids to bytes. WriteArchive first
 * lays the tile contents into one data string and notes an entry for each, then packs the entries
 * into leaf directories, level by level, until what remains goes into the root. The header comes
 * last, because its offsets follow from the lengths of the sections before them.
 */
#include "maps/testing/archive_writer.h"

#include <vector>

#include "maps/tile_id.h"

namespace maps::testing {
namespace {

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string Directory(const std::vector<Entry>& entries, std::uint8_t compression) {
  std::vector<std::uint8_t> raw = EncodeEntries(entries);
  if (compression == kCompressionGzip) raw = Gzip(raw);
  return Bytes(raw);
}

}  // namespace

std::string WriteArchive(const std::map<std::uint64_t, std::string>& tiles,
                         const WriterOptions& options) {
  std::string data;
  std::map<std::string, std::uint64_t> offsets;  // contents already stored
  std::vector<Entry> entries;
  for (const auto& [id, bytes] : tiles) {
    if (options.run_length && !entries.empty()) {
      Entry& last = entries.back();
      // An entry for id 5 with run length 2 covers 5 and 6, so it can take in id 7 if the bytes
      // match. A merged tile adds neither data nor filler.
      if (last.tile_id + last.run_length == id && last.length == bytes.size() &&
          data.compare(last.offset, last.length, bytes) == 0) {
        ++last.run_length;
        continue;
      }
    }
    if (auto gap = options.gap_before.find(id); gap != options.gap_before.end()) {
      data.append(gap->second, '\xee');
    }
    std::uint64_t offset = data.size();
    if (options.dedupe) {
      // Taken after any filler, so a fresh tile's offset points past the gap.
      auto [it, fresh] = offsets.emplace(bytes, data.size());
      if (!fresh) offset = it->second;
      if (fresh) data += bytes;
    } else {
      data += bytes;
    }
    entries.push_back(Entry{id, offset, static_cast<std::uint32_t>(bytes.size()), 1});
  }

  std::string leaves;
  std::vector<Entry> level = entries;
  if (options.leaf_size > 0) {
    for (int d = 0; d < options.depth; ++d) {
      std::vector<Entry> pointers;
      // 130 entries with a leaf size of 64 give leaves of 64, 64 and 2.
      for (std::size_t i = 0; i < level.size(); i += options.leaf_size) {
        std::vector<Entry> chunk(level.begin() + static_cast<std::ptrdiff_t>(i),
                                 level.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     level.size(), i + options.leaf_size)));
        std::string dir = Directory(chunk, options.internal_compression);
        // A run length of 0 marks a pointer to a leaf directory. Its offset counts from the start
        // of the leaf section, so it must be read before the leaf is appended.
        pointers.push_back(
            Entry{chunk.front().tile_id, leaves.size(), static_cast<std::uint32_t>(dir.size()), 0});
        leaves += dir;
      }
      level = std::move(pointers);
    }
  }
  std::string root = Directory(level, options.internal_compression);
  std::string metadata = "{}";

  Header h;
  h.root_offset = kHeaderSize;
  h.root_length = root.size();
  h.metadata_offset = h.root_offset + h.root_length;
  h.metadata_length = metadata.size();
  h.leaf_offset = h.metadata_offset + h.metadata_length;
  h.leaf_length = leaves.size();
  h.data_offset = h.leaf_offset + h.leaf_length;
  h.data_length = data.size();
  h.addressed_tiles = tiles.size();
  h.tile_entries = entries.size();
  h.tile_contents = offsets.size();
  h.clustered = true;
  h.internal_compression = options.internal_compression;
  h.tile_compression = options.tile_compression;
  h.tile_type = options.tile_type;
  // With no tiles there is no first or last id to read, and the zooms keep their defaults.
  if (!tiles.empty()) {
    h.min_zoom = IdToZxy(tiles.begin()->first).z;
    h.max_zoom = IdToZxy(tiles.rbegin()->first).z;
  }
  return Bytes(EncodeHeader(h)) + root + metadata + leaves + data;
}

}  // namespace maps::testing
