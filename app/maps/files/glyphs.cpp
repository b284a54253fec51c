// Writes the map's glyph ranges: for each font given, the signed-distance-field glyphs of the
// code-point ranges the map's labels use, as the protocol buffers the map library reads
// (<out>/<stack name>/<first>-<last>.pbf).
//
//   map_glyphs OUT "Noto Sans Regular=/path/NotoSans-Regular.ttf" ...
//
// The map library draws text from 24-pixel glyphs with a 3-pixel border of distance values,
// the glyph's edge at 192 and 32 steps per pixel (inside towards 255). FreeType renders the
// distance field from the outline; its 128-centred field is rescaled and cut to that border.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kSize = 24;    // pixels per em
constexpr int kBorder = 3;   // distance pixels around each glyph
constexpr int kSpread = 8;   // FreeType's distance range in pixels
constexpr std::pair<unsigned, unsigned> kRanges[] = {
    {0, 255},       {256, 511},     {512, 767},     {768, 1023},    {1536, 1791},
    {1792, 2047},   {2048, 2303},   {7680, 7935},   {8192, 8447},   {64256, 64511},
    {64512, 64767}, {64768, 65023}, {65024, 65279}, {65280, 65535},
};

// A protocol-buffer message under construction.
class Message {
 public:
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<char>(v));
  }
  void Key(int field, int type) { Varint(static_cast<std::uint64_t>(field) << 3 | type); }
  void Uint(int field, std::uint64_t v) {
    Key(field, 0);
    Varint(v);
  }
  void Sint(int field, std::int64_t v) {
    Key(field, 0);
    Varint(static_cast<std::uint64_t>((v << 1) ^ (v >> 63)));
  }
  void Bytes(int field, const std::string& b) {
    Key(field, 2);
    Varint(b.size());
    bytes_ += b;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One glyph message, or nothing when the font lacks the code point.
bool Glyph(FT_Face face, unsigned code, int ascender, Message& out) {
  FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0) return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  const int advance = static_cast<int>((slot->advance.x + 32) >> 6);
  int width = 0, height = 0, left = 0, top = 0;
  std::string bitmap;
  const bool drawn = slot->outline.n_points > 0 &&
                     FT_Render_Glyph(slot, FT_RENDER_MODE_SDF) == 0 &&
                     slot->bitmap.width > 2 * kSpread && slot->bitmap.rows > 2 * kSpread;
  if (drawn) {
    const FT_Bitmap& b = slot->bitmap;
    width = static_cast<int>(b.width) - 2 * kSpread;
    height = static_cast<int>(b.rows) - 2 * kSpread;
    left = slot->bitmap_left + kSpread;
    top = slot->bitmap_top - kSpread;
    const int cut = kSpread - kBorder;
    const int w = width + 2 * kBorder, h = height + 2 * kBorder;
    bitmap.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const unsigned char* row = b.buffer + static_cast<ptrdiff_t>(y + cut) * b.pitch;
      for (int x = 0; x < w; ++x) {
        const int v = 192 + (static_cast<int>(row[x + cut]) - 128) * kSpread / 4;
        bitmap[static_cast<size_t>(y) * w + x] = static_cast<char>(std::clamp(v, 0, 255));
      }
    }
  }
  Message g;
  g.Uint(1, code);
  if (drawn) g.Bytes(2, bitmap);
  g.Uint(3, static_cast<std::uint64_t>(width));
  g.Uint(4, static_cast<std::uint64_t>(height));
  g.Sint(5, left);
  g.Sint(6, top - ascender);
  g.Uint(7, static_cast<std::uint64_t>(std::max(advance, 0)));
  out.Bytes(3, g.bytes());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: map_glyphs OUT NAME=FONT...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    std::fprintf(stderr, "map_glyphs: cannot start FreeType\n");
    return 1;
  }
  FT_Int spread = kSpread;
  FT_Property_Set(library, "sdf", "spread", &spread);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "map_glyphs: %s is not NAME=FONT\n", arg.c_str());
      return 2;
    }
    const std::string name = arg.substr(0, eq), font = arg.substr(eq + 1);
    FT_Face face = nullptr;
    if (FT_New_Face(library, font.c_str(), 0, &face) != 0 ||
        FT_Set_Pixel_Sizes(face, 0, kSize) != 0) {
      std::fprintf(stderr, "map_glyphs: cannot read %s\n", font.c_str());
      return 1;
    }
    const int ascender = static_cast<int>((face->size->metrics.ascender + 32) >> 6);
    std::filesystem::create_directories(out / name);
    for (const auto& [first, last] : kRanges) {
      const std::string range = std::to_string(first) + "-" + std::to_string(last);
      Message stack;
      stack.Bytes(1, name);
      stack.Bytes(2, range);
      for (unsigned code = first; code <= last; ++code) Glyph(face, code, ascender, stack);
      Message glyphs;
      glyphs.Bytes(1, stack.bytes());
      std::ofstream file(out / name / (range + ".pbf"), std::ios::binary | std::ios::trunc);
      file.write(glyphs.bytes().data(), static_cast<std::streamsize>(glyphs.bytes().size()));
      if (!file) {
        std::fprintf(stderr, "map_glyphs: cannot write %s\n", (out / name).c_str());
        return 1;
      }
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return 0;
}
