// Probe, Thumbnail, Decode and Render over real camera and phone files and over fixtures made
// here with vips and exiv2.
#include "imageio/imageio.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "base/test_files.h"
#include "imageio/native.h"
#include "imageio/origin.h"
#include "imageio/test_support.h"

namespace imageio {
namespace {

using fixtures::kSamples;
using fixtures::MakeJpeg;
using fixtures::MustRun;
using fixtures::RunTool;
using fixtures::TempDir;

// Mean absolute difference of the colour channels of two bitmaps of one size.
double MeanDifference(const Bitmap& a, const Bitmap& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  }
  return sum / (a.pixels.size() / 4 * 3);
}

Bitmap MustDecode(const std::string& path, int size) {
  auto bitmap = Decode(path, size);
  EXPECT_TRUE(bitmap.has_value()) << path << ": " << bitmap.error().message();
  return bitmap ? *bitmap : Bitmap{};
}

const std::vector<std::string> kAllMessages = {"not a readable image",
                                               "image has no properties",
                                               "image has no dimensions",
                                               "cannot decode image",
                                               "out of memory",
                                               "cannot create bitmap context",
                                               "bad output path",
                                               "cannot create output image",
                                               "cannot write output image",
                                               "the file ends early",
                                               "image is too large to decode"};

TEST(ImageioOrientation, EveryExifOrientationProbesAndRendersUpright) {
  TempDir dir;
  for (std::string shape : {"landscape", "portrait"}) {
    std::string upright_path = kSamples + "/jpg/orientation/" + shape + "_1.jpg";
    Bitmap upright = MustDecode(upright_path, 96);
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(shape + "_" + std::to_string(o));
      std::string path = kSamples + "/jpg/orientation/" + shape + "_" + std::to_string(o) + ".jpg";
      auto meta = Probe(path);
      ASSERT_TRUE(meta.has_value()) << meta.error().message();
      EXPECT_EQ(meta->Orientation, o);
      // Every file of a shape shows the same picture; the stored size is swapped for 5 to 8.
      EXPECT_EQ(meta->Width, shape == "landscape" ? 600 : 450);
      EXPECT_EQ(meta->Height, shape == "landscape" ? 450 : 600);

      EXPECT_LT(MeanDifference(MustDecode(path, 96), upright), 12);

      std::string thumb = dir.Join(shape + std::to_string(o) + ".jpg");
      ASSERT_TRUE(Thumbnail(path, thumb, 128).has_value());
      Bitmap thumb_pixels = MustDecode(thumb, 0);
      EXPECT_EQ(std::max(thumb_pixels.width, thumb_pixels.height), 128);
      EXPECT_LT(MeanDifference(MustDecode(thumb, 96), upright), 12);
    }
  }
}

TEST(ImageioOrientation, LargeTurnedFilesDecodedInSequenceComeOutUpright) {
  // Sample pictures enlarged past the size that libvips decodes in one piece, each keeping its
  // orientation: turning must not ask the sequential decoder to go back.
  TempDir dir;
  Bitmap upright = MustDecode(kSamples + "/jpg/orientation/landscape_1.jpg", 96);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    std::string path = dir.Join("big" + std::to_string(o) + ".jpg");
    MustRun({"vips", "resize",
             kSamples + "/jpg/orientation/landscape_" + std::to_string(o) + ".jpg", path, "5"});
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value());
    ASSERT_EQ(meta->Orientation, o);
    EXPECT_EQ(meta->Width, 3000);
    EXPECT_EQ(meta->Height, 2250);
    EXPECT_LT(MeanDifference(MustDecode(path, 96), upright), 12);
    ASSERT_TRUE(Thumbnail(path, dir.Join("t.jpg"), 512).has_value());
    EXPECT_LT(MeanDifference(MustDecode(dir.Join("t.jpg"), 96), upright), 12);
    RenderRequest request;
    request.thumbnail = dir.Join("r.jpg");
    request.decodes = {1600, 96};
    Renders renders = Render(path, request);
    ASSERT_TRUE(renders.thumbnail.has_value());
    ASSERT_TRUE(renders.decodes[0].has_value());
    EXPECT_EQ(renders.decodes[0]->width, 1600);
    EXPECT_EQ(renders.decodes[0]->height, 1200);
    ASSERT_TRUE(renders.decodes[1].has_value());
    EXPECT_LT(MeanDifference(*renders.decodes[1], upright), 12);
  }
}

TEST(ImageioOrientation, OtherFormatsCarryingExifOrientationAgreeWithTheirDecode) {
  TempDir dir;
  Bitmap upright = MustDecode(kSamples + "/jpg/orientation/landscape_1.jpg", 96);
  for (std::string ext : {"png", "webp", "tif"}) {
    SCOPED_TRACE(ext);
    std::string path = dir.Join("turned." + ext);
    MustRun({"vips", "copy", kSamples + "/jpg/orientation/landscape_6.jpg", path});
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->Orientation, 6);
    EXPECT_EQ(meta->Width, 600);
    EXPECT_EQ(meta->Height, 450);
    Bitmap decoded = MustDecode(path, 96);
    EXPECT_LT(MeanDifference(decoded, upright), 12);
  }
}

TEST(ImageioOrientation, OutOfRangeOrientationIsOneAndSixSwaps) {
  TempDir dir;
  struct Case {
    std::string value;
    int orientation;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{{"0", 1, 80, 60},
                                         {"9", 1, 80, 60},
                                         {"6", 6, 60, 80},
                                         {"8", 8, 60, 80},
                                         {"3", 3, 80, 60}}) {
    SCOPED_TRACE(c.value);
    std::string path = dir.Join("o" + c.value + ".jpg");
    MakeJpeg(path, 80, 60);
    fixtures::Exiv2Set(path, {"set Exif.Image.Orientation Short " + c.value});
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->Orientation, c.orientation);
    EXPECT_EQ(meta->Width, c.width);
    EXPECT_EQ(meta->Height, c.height);
    Bitmap decoded = MustDecode(path, 40);
    EXPECT_EQ(decoded.width * c.height, decoded.height * c.width);
  }
}

// Degrees from exiv2's own printing of the rationals, with the reference applied.
double Exiv2Degrees(const std::string& path, const std::string& key) {
  auto value = RunTool({"exiv2", "-K", "Exif.GPSInfo." + key, "-Pv", path});
  auto ref = RunTool({"exiv2", "-K", "Exif.GPSInfo." + key + "Ref", "-Pv", path});
  std::istringstream in(value.out);
  double degrees = 0, unit = 1;
  std::string part;
  while (in >> part) {
    auto slash = part.find('/');
    degrees += std::stod(part.substr(0, slash)) / std::stod(part.substr(slash + 1)) / unit;
    unit *= 60;
  }
  return (!ref.out.empty() && (ref.out[0] == 'S' || ref.out[0] == 'W')) ? -degrees : degrees;
}

TEST(ImageioProbe, GpsSamplesGiveThePositionsExiv2Prints) {
  for (const auto& entry : std::filesystem::directory_iterator(kSamples + "/jpg/gps")) {
    if (entry.path().extension() != ".jpg") continue;
    std::string path = entry.path().string();
    SCOPED_TRACE(path);
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value());
    ASSERT_TRUE(meta->HasGPS);
    EXPECT_NEAR(meta->Lat, Exiv2Degrees(path, "GPSLatitude"), 1e-9);
    EXPECT_NEAR(meta->Lon, Exiv2Degrees(path, "GPSLongitude"), 1e-9);
    EXPECT_TRUE(meta->Exposure);
    EXPECT_TRUE(meta->TakenAt.has_value());
  }
}

TEST(ImageioProbe, CameraSamples) {
  struct Case {
    std::string file;
    std::string camera;
    bool has_gps;
  };
  for (const Case& c : std::vector<Case>{
           {"jpg/Canon_40D.jpg", "Canon EOS 40D", false},
           {"jpg/Nikon_D70.jpg", "NIKON CORPORATION NIKON D70", false},
           {"jpg/gps/DSCN0010.jpg", "NIKON COOLPIX P6000", true},
           {"heic/IMG_5195.HEIC", "Apple iPhone 11 Pro Max", true},
           {"heic/mobile/iphone_13_pro_max.HEIC", "Apple iPhone 13 Pro Max", false},
       }) {
    SCOPED_TRACE(c.file);
    auto meta = Probe(kSamples + "/" + c.file);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(meta->Camera, c.camera);
    EXPECT_EQ(meta->HasGPS, c.has_gps);
    EXPECT_TRUE(meta->Exposure);
  }
}

TEST(ImageioProbe, MetadataFieldsFromGeneratedFiles) {
  TempDir dir;
  std::string burst_note;
  {
    // The Apple maker note of the fuzz corpus, as exiv2's list of byte values.
    std::ifstream in(QUELMA_SOURCE_DIR "/app/imageio/fuzz_maker_note_corpus/burst_mm.bin",
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    for (unsigned char b : bytes) burst_note += (burst_note.empty() ? "" : " ") + std::to_string(b);
  }
  const std::string long_text(70, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> set;
    std::function<void(const Meta&)> check;
  };
  const std::int64_t july_4_utc = 1625393472;  // 2021-07-04 10:11:12 UTC
  auto taken_utc = [](const Meta& m) {
    return m.TakenAt ? m.TakenAt->time_since_epoch().count() : -1;
  };
  std::vector<Case> cases = {
      {"original wins",
       {"set Exif.Photo.DateTimeOriginal 2021:07:04 10:11:12",
        "set Exif.Photo.DateTimeDigitized 2022:01:01 00:00:00",
        "set Exif.Image.DateTime 2023:01:01 00:00:00", "set Exif.Photo.OffsetTimeOriginal +00:00"},
       [&](const Meta& m) { EXPECT_EQ(taken_utc(m), july_4_utc); }},
      {"digitized next",
       {"set Exif.Photo.DateTimeDigitized 2021:07:04 10:11:12",
        "set Exif.Image.DateTime 2023:01:01 00:00:00", "set Exif.Photo.OffsetTimeOriginal +00:00"},
       [&](const Meta& m) { EXPECT_EQ(taken_utc(m), july_4_utc); }},
      {"tiff date with the exif offset",
       {"set Exif.Image.DateTime 2021:07:04 05:11:12", "set Exif.Photo.OffsetTimeOriginal -05:00"},
       [&](const Meta& m) { EXPECT_EQ(taken_utc(m), july_4_utc); }},
      {"too long original falls through",
       {"set Exif.Photo.DateTimeOriginal 2020:01:01 00:00:00 and far too much text",
        "set Exif.Photo.DateTimeDigitized 2021:07:04 10:11:12",
        "set Exif.Photo.OffsetTimeOriginal +00:00"},
       [&](const Meta& m) { EXPECT_EQ(taken_utc(m), july_4_utc); }},
      {"no date",
       {"set Exif.Image.Make Canon"},
       [&](const Meta& m) { EXPECT_FALSE(m.TakenAt.has_value()); }},
      {"exposure from an f-number alone",
       {"set Exif.Photo.FNumber 28/10"},
       [](const Meta& m) { EXPECT_TRUE(m.Exposure); }},
      {"no exposure",
       {"set Exif.Photo.FocalLength 50/1"},
       [](const Meta& m) { EXPECT_FALSE(m.Exposure); }},
      {"unicode comment",
       {"set Exif.Photo.UserComment charset=Unicode Gr\u00fc\u00dfe"},
       [](const Meta& m) { EXPECT_EQ(m.Comment, "Gr\u00fc\u00dfe"); }},
      {"ascii comment",
       {"set Exif.Photo.UserComment charset=Ascii On the lake"},
       [](const Meta& m) { EXPECT_EQ(m.Comment, "On the lake"); }},
      {"comment too long",
       {"set Exif.Photo.UserComment charset=Ascii " + long_text},
       [](const Meta& m) { EXPECT_EQ(m.Comment, ""); }},
      {"make too long",
       {"set Exif.Image.Make " + std::string(130, 'M'), "set Exif.Image.Model X100"},
       [](const Meta& m) { EXPECT_EQ(m.Camera, "X100"); }},
      {"south west",
       {"set Exif.GPSInfo.GPSLatitude 33/1 30/1 0/1", "set Exif.GPSInfo.GPSLatitudeRef S",
        "set Exif.GPSInfo.GPSLongitude 70/1 15/1 36/1", "set Exif.GPSInfo.GPSLongitudeRef W"},
       [](const Meta& m) {
         EXPECT_TRUE(m.HasGPS);
         EXPECT_DOUBLE_EQ(m.Lat, -33.5);
         EXPECT_DOUBLE_EQ(m.Lon, -(70 + 15 / 60.0 + 36 / 3600.0));
       }},
      {"lower-case reference is not south",
       {"set Exif.GPSInfo.GPSLatitude 33/1 0/1 0/1", "set Exif.GPSInfo.GPSLatitudeRef s",
        "set Exif.GPSInfo.GPSLongitude 70/1 0/1 0/1"},
       [](const Meta& m) {
         EXPECT_TRUE(m.HasGPS);
         EXPECT_EQ(m.Lat, 33);
         EXPECT_EQ(m.Lon, 70);
       }},
      {"seconds with many decimals",
       {"set Exif.GPSInfo.GPSLatitude 43/1 28/1 3000000000/1000000000",
        "set Exif.GPSInfo.GPSLongitude 11/1 0/1 0/1"},
       [](const Meta& m) {
         EXPECT_TRUE(m.HasGPS);
         EXPECT_DOUBLE_EQ(m.Lat, 43 + 28 / 60.0 + 3 / 3600.0);
       }},
      {"latitude only",
       {"set Exif.GPSInfo.GPSLatitude 33/1 0/1 0/1"},
       [](const Meta& m) {
         EXPECT_FALSE(m.HasGPS);
         EXPECT_EQ(m.Lat, 0);
         EXPECT_EQ(m.Lon, 0);
       }},
      {"zero denominator",
       {"set Exif.GPSInfo.GPSLatitude 33/0 0/1 0/1", "set Exif.GPSInfo.GPSLongitude 70/1 0/1 0/1"},
       [](const Meta& m) {
         EXPECT_FALSE(m.HasGPS);
         EXPECT_EQ(m.Lat, 0);
       }},
      {"burst",
       {"set Exif.Image.Make Apple", "set Exif.Photo.MakerNote Undefined " + burst_note},
       [](const Meta& m) { EXPECT_EQ(m.Burst, "A1B2C3D4-0000-1111-2222-333344445555"); }},
  };
  MakeJpeg(dir.Join("plain.jpg"), 40, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("meta.jpg");
    std::filesystem::copy_file(dir.Join("plain.jpg"), path,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args = {"exiv2"};
    for (const std::string& command : c.set) args.push_back("-M" + command);
    args.push_back("mo");
    args.push_back(path);
    MustRun(args);
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    c.check(*meta);
  }
}

TEST(ImageioLimits, AHeaderClaimingAHugeFrameIsNotDecoded) {
  TempDir dir;
  // 84 bytes of GIF whose frame claims 65520 x 63219 pixels (found by the fuzzer): the decoder
  // would allocate 16 GB for it.
  std::string path = dir.Join("huge.gif");
  std::filesystem::copy_file(QUELMA_SOURCE_DIR "/app/imageio/fuzz_probe_corpus/huge-frame.gif",
                             path);
  auto meta = Probe(path);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Width, 65520);
  EXPECT_EQ(Thumbnail(path, dir.Join("t.jpg"), 512).error().message(),
            "image is too large to decode");
  EXPECT_EQ(Decode(path, 96).error().message(), "image is too large to decode");
}

// A GIF decoder builds each frame whole, on a canvas grown to hold the first frame. Frames of
// 11000 x 12000 pixels under a logical screen of 16 x 12 stay below the header limit, and a few
// bytes cost seconds of CPU and 650 MB to fill and resample (found by the fuzzer). Every frame
// must fit the data behind it; a real GIF whose frame is larger than its screen still decodes.
TEST(ImageioLimits, GifFramesLargerThanTheirDataAreRefusedBeforeDecoding) {
  TempDir dir;
  for (const char* name : {"frame-beyond-screen.gif", "frame-outside-screen.gif"}) {
    SCOPED_TRACE(name);
    std::string path = dir.Join(name);
    std::filesystem::copy_file(
        std::string(QUELMA_SOURCE_DIR "/app/imageio/fuzz_probe_corpus/") + name, path);
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_GE(meta->Width, 11000);
    RenderRequest request;
    request.thumbnail = dir.Join("t.jpg");
    request.decodes = {1600, 96};
    Renders renders = Render(path, request);
    EXPECT_EQ(renders.thumbnail.error().message(), "image is too large to decode");
    for (const auto& decoded : renders.decodes) {
      EXPECT_EQ(decoded.error().message(), "image is too large to decode");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Join("t.jpg")));
  }

  // A real GIF of 300 x 200 whose logical screen says 8 x 8: its frame has the data to fill it.
  std::string small_screen = dir.Join("small-screen.gif");
  MustRun({"vips", "gaussnoise", dir.Join("noise.v"), "300", "200"});
  MustRun({"vips", "copy", dir.Join("noise.v"), small_screen});
  {
    std::fstream gif(small_screen, std::ios::in | std::ios::out | std::ios::binary);
    const char screen[4] = {8, 0, 8, 0};
    gif.seekp(6);
    gif.write(screen, sizeof screen);
  }
  Bitmap decoded = MustDecode(small_screen, 0);
  EXPECT_EQ(decoded.width, 300);
  EXPECT_EQ(decoded.height, 200);

  // One colour over 4000 x 3000 pixels, which LZW packs tightest, and an animation whose later
  // frames are small rectangles placed on the first: both are whole pictures and decode.
  std::string flat = dir.Join("flat.gif");
  MustRun({"vips", "black", dir.Join("flat.v"), "4000", "3000"});
  MustRun({"vips", "copy", dir.Join("flat.v"), flat});
  EXPECT_EQ(MustDecode(flat, 96).width, 96);
  std::string animation = dir.Join("animation.gif");
  MustRun({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
           "testsrc=size=320x240:rate=10", "-t", "1", animation});
  EXPECT_EQ(MustDecode(animation, 0).width, 320);
}

// A picture cut short (a copy or download that stopped) is no picture with grey or blank rows
// where its end should be: it fails with "the file ends early", whatever output is asked for.
// Damage of another kind keeps "cannot decode image", and bytes after the end do no harm.
TEST(ImageioBroken, APictureThatEndsEarlyFailsSayingSo) {
  TempDir dir;
  MustRun({"vips", "gaussnoise", dir.Join("noise.v"), "600", "400"});
  for (const char* format : {"jpg", "png", "gif", "webp", "heic"}) {
    SCOPED_TRACE(format);
    const std::string whole = dir.Join(std::string("whole.") + format);
    MustRun({"vips", "copy", dir.Join("noise.v"), whole});
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    const std::string cut = dir.Join(std::string("cut.") + format);
    fixtures::WriteFile(cut, std::string_view(bytes).substr(0, bytes.size() * 6 / 10));

    auto meta = Probe(cut);  // the header may still be whole
    if (!meta) {
      EXPECT_EQ(meta.error().message(), "the file ends early");
    }
    RenderRequest request;
    request.thumbnail = dir.Join("t.jpg");
    request.decodes = {1600, 96};
    Renders renders = Render(cut, request);
    EXPECT_EQ(renders.thumbnail.error().message(), "the file ends early");
    for (const auto& decoded : renders.decodes) {
      EXPECT_EQ(decoded.error().message(), "the file ends early");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Join("t.jpg")));
    EXPECT_EQ(Decode(cut, 0).error().message(), "the file ends early");

    // The whole file, and the whole file with bytes after its end, decode.
    EXPECT_EQ(MustDecode(whole, 96).width, 96);
    fixtures::WriteFile(dir.Join(std::string("tail.") + format), bytes + std::string(500, '\x55'));
    EXPECT_EQ(MustDecode(dir.Join(std::string("tail.") + format), 96).width, 96);
  }

  // A JPEG cut off inside its header, before any picture data.
  const std::string jpeg = dir.Join("whole.jpg");
  std::ifstream in(jpeg, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fixtures::WriteFile(dir.Join("head.jpg"), std::string_view(bytes).substr(0, 40));
  EXPECT_EQ(Probe(dir.Join("head.jpg")).error().message(), "the file ends early");
  fixtures::WriteFile(dir.Join("marker.jpg"), "\xFF\xD8\xFF");
  EXPECT_EQ(Probe(dir.Join("marker.jpg")).error().message(), "the file ends early");

  // Damage that is not a cut: the sample whose data is corrupted in the middle.
  EXPECT_EQ(Decode(kSamples + "/jpg/corrupted.jpg", 96).error().message(), "cannot decode image");
}

TEST(ImageioLimits, DecodesTooLargeForABitmapFailAloneAndLargePicturesAreStreamed) {
  TempDir dir;
  // A grey PNG of 16400 x 16400 pixels (269 million, more than a bitmap may hold), all black, so
  // its data takes 260 KB. (Its data must be whole: a picture that ends early is not decoded.)
  std::string claimed = dir.Join("claimed.png");
  MustRun({"/usr/bin/python3", "-c",
           "import struct,zlib,sys\n"
           "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
           "side=16400\n"
           "c=zlib.compressobj(1)\n"
           "data=b''.join(c.compress(bytes(side+1)) for _ in range(side))+c.flush()\n"
           "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack("
           "'>IIBBBBB',side,side,8,0,0,0,0))+chunk(b'IDAT',data)+chunk(b'IEND',b''))",
           claimed});
  auto meta = Probe(claimed);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->Width, 16400);
  EXPECT_EQ(Decode(claimed, 0).error().message(), "out of memory");
  RenderRequest request;
  request.decodes = {0, 96};
  Renders renders = Render(claimed, request);
  EXPECT_EQ(renders.decodes[0].error().message(), "out of memory");
  ASSERT_TRUE(renders.decodes[1].has_value());
  EXPECT_EQ(renders.decodes[1]->width, 96);

  // A transparent picture above 2^25 pixels is not held in memory whole for sharing; every
  // output still comes out as the separate call makes it.
  std::string big = dir.Join("big-alpha.png");
  MustRun({"vips", "black", dir.Join("a.v"), "5800", "5800", "--bands", "4"});
  MustRun({"vips", "draw_rect", dir.Join("a.v"), "200 40 40 255", "0", "0", "1450", "1450",
           "--fill"});
  MustRun({"vips", "copy", dir.Join("a.v"), big});
  request.thumbnail = dir.Join("shared.jpg");
  request.thumbnail_size = 128;
  request.decodes = {64, 32};
  renders = Render(big, request);
  ASSERT_TRUE(renders.thumbnail.has_value());
  ASSERT_TRUE(Thumbnail(big, dir.Join("alone.jpg"), 128).has_value());
  EXPECT_EQ(
      MeanDifference(MustDecode(dir.Join("shared.jpg"), 0), MustDecode(dir.Join("alone.jpg"), 0)),
      0);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(renders.decodes[i].has_value());
    Bitmap alone = MustDecode(big, request.decodes[i]);
    EXPECT_EQ(renders.decodes[i]->pixels, alone.pixels);
    EXPECT_EQ(alone.pixels[0], 200);    // opaque red top left, premultiplied by 255
    EXPECT_EQ(alone.pixels.back(), 0);  // transparent bottom right
  }
}

TEST(ImageioHeic, PhoneFilesProbeThumbnailAndDecodeWithOneAspect) {
  TempDir dir;
  struct Case {
    std::string file;
    int width, height;
    std::int64_t taken;  // UTC seconds
  };
  for (const Case& c : std::vector<Case>{
           // 2021:04:11 15:47:53 at -05:00 and 2022:02:16 12:55:41 at +01:00.
           {"heic/IMG_5195.HEIC", 2566, 3313, 1618174073},
           {"heic/mobile/iphone_13_pro_max.HEIC", 3024, 4032, 1645012541},
       }) {
    SCOPED_TRACE(c.file);
    std::string path = kSamples + "/" + c.file;
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(meta->Width, c.width);
    EXPECT_EQ(meta->Height, c.height);
    ASSERT_TRUE(meta->TakenAt.has_value());
    EXPECT_EQ(meta->TakenAt->time_since_epoch().count(), c.taken);

    std::string thumb = dir.Join("heic.jpg");
    ASSERT_TRUE(Thumbnail(path, thumb, 512).has_value());
    Bitmap thumb_pixels = MustDecode(thumb, 0);
    Bitmap faces = MustDecode(path, 1600);
    for (const Bitmap* b : {&thumb_pixels, &faces}) {
      // The scanner scales face boxes by Width / decoded width: both axes must agree.
      EXPECT_NEAR(double(meta->Width) / b->width, double(meta->Height) / b->height, 0.01);
    }
    EXPECT_EQ(std::max(thumb_pixels.width, thumb_pixels.height), 512);
    EXPECT_EQ(std::max(faces.width, faces.height), 1600);
  }
}

TEST(ImageioBroken, InvalidAndCorruptedFilesEndInAResultOrACode) {
  TempDir dir;
  std::vector<std::string> files = {kSamples + "/jpg/corrupted.jpg"};
  for (const auto& entry : std::filesystem::directory_iterator(kSamples + "/jpg/invalid")) {
    files.push_back(entry.path().string());
  }
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    auto meta = Probe(path);
    if (!meta) {
      EXPECT_THAT(kAllMessages, ::testing::Contains(meta.error().message()));
    }
    auto thumb = Thumbnail(path, dir.Join("t.jpg"), 512);
    if (!thumb) {
      EXPECT_THAT(kAllMessages, ::testing::Contains(thumb.error().message()));
    }
    for (int size : {96, 1600}) {
      auto decoded = Decode(path, size);
      if (!decoded) {
        EXPECT_THAT(kAllMessages, ::testing::Contains(decoded.error().message()));
      } else {
        EXPECT_LE(std::max(decoded->width, decoded->height), size);
        EXPECT_EQ(decoded->pixels.size(), std::size_t(decoded->width) * decoded->height * 4);
      }
    }
  }
  // The README beside them is no image at all.
  EXPECT_EQ(Probe(kSamples + "/jpg/invalid/README").error().message(), "not a readable image");
}

// A little-endian 4x4 grey TIFF with one strip; `extra` entries (tag, type, value) are added to
// its only directory, kept in tag order.
std::string GreyTiff(std::vector<std::array<std::uint32_t, 3>> extra) {
  std::vector<std::array<std::uint32_t, 3>> tags = {{256, 3, 4}, {257, 3, 4}, {258, 3, 8},
                                                    {259, 3, 1}, {262, 3, 1}, {273, 4, 0},
                                                    {277, 3, 1}, {278, 3, 4}, {279, 4, 16}};
  for (auto& e : extra) {
    auto same = std::find_if(tags.begin(), tags.end(), [&](auto& t) { return t[0] == e[0]; });
    if (same != tags.end())
      *same = e;
    else
      tags.push_back(e);
  }
  std::sort(tags.begin(), tags.end());
  std::string out("II*\0", 4);
  auto u16 = [&](std::uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8 & 0xFF));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u32(8);
  u16(tags.size());
  std::uint32_t data_at = 8 + 2 + tags.size() * 12 + 4;
  for (auto& t : tags) {
    u16(t[0]);
    u16(t[1]);
    u32(1);
    std::uint32_t value = t[0] == 273 ? data_at : t[2];
    if (t[1] == 3) {
      u16(value);
      u16(0);
    } else if (t[1] == 1) {
      out.push_back(char(value));
      out.append(3, '\0');
    } else {
      u32(value);
    }
  }
  u32(0);
  for (int i = 0; i < 16; ++i) out.push_back(char(i * 16));
  return out;
}

TEST(ImageioRefusal, FilesThatAreNoPhotoOfOursAreNotReadable) {
  TempDir dir;
  auto write = [](std::string bytes) {
    return [bytes](const std::string& p) { fixtures::WriteFile(p, bytes); };
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases = {
      {"empty.jpg", write("")},
      {"svg.jpg", write("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                        "<rect width=\"10\" height=\"10\"/></svg>")},
      {"pdf.jpg", write("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n")},
      {"text.jpg", write("hello")},
      {"missing.jpg", [](const std::string&) {}},
      // Camera raw files are TIFFs whose first directory is a small preview (NEF, ARW), that
      // carry a DNG version, hold sensor data, or say CR at byte 8 (CR2).
      {"preview.nef", write(GreyTiff({{254, 4, 1}}))},
      {"raw.dng", write(GreyTiff({{50706, 1, 1}}))},
      {"cfa.tif", write(GreyTiff({{262, 3, 32803}}))},
      {"nikon.nef", write(GreyTiff({{259, 3, 34713}}))},
      {"canon.cr2", write(GreyTiff({}).replace(8, 2, "CR"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    c.make(path);
    auto meta = Probe(path);
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().message(), "not a readable image");
    EXPECT_EQ(Thumbnail(path, dir.Join("t.jpg"), 64).error().message(), "not a readable image");
    EXPECT_EQ(Decode(path, 64).error().message(), "not a readable image");
    EXPECT_FALSE(std::filesystem::exists(dir.Join("t.jpg")));
  }
  // The plain TIFF they were made from is read, as is a full-size image that says so.
  for (auto extra : std::vector<std::vector<std::array<std::uint32_t, 3>>>{{}, {{254, 4, 0}}}) {
    fixtures::WriteFile(dir.Join("plain.tif"), GreyTiff(extra));
    auto meta = Probe(dir.Join("plain.tif"));
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(meta->Width, 4);
    Bitmap b = MustDecode(dir.Join("plain.tif"), 0);
    EXPECT_EQ(b.pixels[4 * 5], 5 * 16);
  }
}

TEST(ImageioFormats, EachFormatAndColourSpaceComesOutAsSrgb) {
  TempDir dir;
  std::string src = dir.Join("src.jpg");
  MakeJpeg(src, 120, 90);
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> make;  // commands; "OUT" is the file made
    bool grey;
  };
  const std::vector<Case> cases = {
      {"img.png", {{"vips", "copy", src, "OUT"}}, false},
      {"img.webp", {{"vips", "copy", src, "OUT[Q=95]"}}, false},
      {"img.tif", {{"vips", "copy", src, "OUT"}}, false},
      {"img.gif", {{"vips", "copy", src, "OUT"}}, false},
      {"img.heic", {{"vips", "copy", src, "OUT[Q=95]"}}, false},
      {"cmyk.jpg", {{"vips", "icc_export", src, "OUT[Q=95]", "--output-profile", "cmyk"}}, false},
      {"sixteen-bit.png", {{"vips", "colourspace", src, "OUT", "rgb16"}}, false},
      {"grey.jpg", {{"vips", "colourspace", src, "OUT", "b-w"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    for (auto command : c.make) {
      for (std::string& arg : command) {
        if (arg.starts_with("OUT")) arg = path + arg.substr(3);
      }
      MustRun(command);
    }
    auto meta = Probe(path);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(meta->Width, 120);
    EXPECT_EQ(meta->Height, 90);
    Bitmap b = MustDecode(path, 60);
    ASSERT_EQ(b.width, 60);
    ASSERT_EQ(b.height, 45);
    // The red block at the top left survived the trip (grey where the file is grey).
    const std::uint8_t* px = &b.pixels[(5 * 60 + 5) * 4];
    if (c.grey) {
      EXPECT_EQ(px[0], px[1]);
      EXPECT_EQ(px[1], px[2]);
      EXPECT_GT(px[0], 40);
    } else {
      EXPECT_NEAR(px[0], 200, 30);
      EXPECT_NEAR(px[1], 40, 30);
      EXPECT_NEAR(px[2], 40, 30);
    }
    EXPECT_EQ(px[3], 255);
    // Far from the block: black (a printer's profile makes it a deep grey).
    EXPECT_LT(b.pixels[(40 * 60 + 50) * 4], 45);
    ASSERT_TRUE(Thumbnail(path, dir.Join("t.jpg"), 60).has_value());
  }
}

TEST(ImageioColour, AnEmbeddedProfileIsConvertedToSrgb) {
  // sRGB (200, 40, 40) stored in Display P3 numbers (about 178, 55, 48) with the profile.
  TempDir dir;
  std::string raw = dir.Join("red.raw");
  std::string pixels;
  for (int i = 0; i < 32 * 32; ++i) pixels += std::string("\xC8\x28\x28", 3);
  fixtures::WriteFile(raw, pixels);
  MustRun({"vips", "rawload", raw, dir.Join("red.v"), "32", "32", "3"});
  MustRun({"vips", "copy", dir.Join("red.v"), dir.Join("red.png")});
  std::string p3 = dir.Join("p3.jpg");
  MustRun({"vips", "icc_export", dir.Join("red.png"), p3 + "[Q=100]", "--output-profile", "p3"});
  auto stored = fixtures::RunTool({"vips", "getpoint", p3, "5", "5"});
  ASSERT_GT(std::abs(std::stoi(stored.out) - 200), 10) << "the fixture stores P3 numbers";

  RenderRequest request;
  request.thumbnail = dir.Join("thumb.jpg");
  request.decodes = {16, 32};
  Renders renders = Render(p3, request);
  Bitmap alone = MustDecode(p3, 0);
  ASSERT_TRUE(renders.decodes[0].has_value());
  ASSERT_TRUE(renders.decodes[1].has_value());
  for (const Bitmap* b : {&alone, &*renders.decodes[0], &*renders.decodes[1]}) {
    const std::uint8_t* px = &b->pixels[(5 * b->width + 5) * 4];
    EXPECT_NEAR(px[0], 200, 6);
    EXPECT_NEAR(px[1], 40, 6);
    EXPECT_NEAR(px[2], 40, 6);
  }
  Bitmap thumb = MustDecode(dir.Join("thumb.jpg"), 0);
  EXPECT_NEAR(thumb.pixels[(5 * thumb.width + 5) * 4], 200, 6);
}

TEST(ImageioThumbnail, SizeIsCappedNeverEnlargedAndCarriesNoMetadata) {
  TempDir dir;
  std::string path = dir.Join("cam.jpg");
  MakeJpeg(path, 300, 200);
  fixtures::Exiv2Set(
      path,
      {"set Exif.Image.Make Canon", "set Exif.Photo.DateTimeOriginal 2021:07:04 10:11:12",
       "set Exif.GPSInfo.GPSLatitude 10/1 0/1 0/1", "set Exif.GPSInfo.GPSLongitude 20/1 0/1 0/1"});
  struct Case {
    int size;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{
           {512, 300, 200}, {150, 150, 100}, {0, 300, 200}, {-5, 300, 200}, {7, 7, 5}}) {
    SCOPED_TRACE(c.size);
    std::string thumb = dir.Join("t" + std::to_string(c.size) + ".jpg");
    ASSERT_TRUE(Thumbnail(path, thumb, c.size).has_value());
    auto meta = Probe(thumb);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->Width, c.width);
    EXPECT_EQ(meta->Height, c.height);
    EXPECT_EQ(meta->Camera, "");
    EXPECT_FALSE(meta->HasGPS);
    EXPECT_FALSE(meta->TakenAt.has_value());
    auto exif = RunTool({"exiv2", "-pa", thumb});
    EXPECT_EQ(exif.out, "");
  }
}

// A picture a few pixels high (a gradient strip, a line) is a valid JPEG: shrinking it while
// decoding must not take its short side to nothing, in any output or from its bytes.
TEST(ImageioThumbnail, StripsFewPixelsAcrossKeepTheirShortSide) {
  TempDir dir;
  struct Case {
    int width, height, orientation;
    int thumb_width, thumb_height;  // the upright 512 thumbnail's
  };
  for (const Case& c : std::vector<Case>{{4096, 1, 1, 512, 1},
                                         {1, 4096, 1, 1, 512},
                                         {53264, 7, 1, 512, 1},
                                         {6000, 9, 1, 512, 1},
                                         {5, 4000, 6, 512, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string path = dir.Join("strip.jpg");
    MustRun(
        {"vips", "black", path, std::to_string(c.width), std::to_string(c.height), "--bands", "3"});
    if (c.orientation != 1) {
      fixtures::Exiv2Set(path, {"set Exif.Image.Orientation " + std::to_string(c.orientation)});
    }
    const std::string bytes = base::testing::ReadFile(path);
    for (bool from_bytes : {false, true}) {
      SCOPED_TRACE(from_bytes ? "from its bytes" : "from the file");
      RenderRequest request;
      request.thumbnail = dir.Join("thumb.jpg");
      request.decodes = {1600, 96};
      if (from_bytes) request.contents = bytes;
      Renders renders = Render(path, request);
      ASSERT_TRUE(renders.thumbnail.has_value()) << renders.thumbnail.error().message();
      auto thumb = Probe(request.thumbnail);
      ASSERT_TRUE(thumb.has_value());
      EXPECT_EQ(thumb->Width, c.thumb_width);
      EXPECT_EQ(thumb->Height, c.thumb_height);
      for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(renders.decodes[i].has_value()) << renders.decodes[i].error().message();
        EXPECT_EQ(std::max(renders.decodes[i]->width, renders.decodes[i]->height),
                  std::min(request.decodes[i], std::max(c.width, c.height)));
        EXPECT_GE(std::min(renders.decodes[i]->width, renders.decodes[i]->height), 1);
      }
    }
    ASSERT_TRUE(Thumbnail(path, dir.Join("alone.jpg"), 64).has_value());
    ASSERT_TRUE(Decode(path, 32).has_value());
  }
}

TEST(ImageioThumbnail, WriteFailuresHaveTheirOwnMessages) {
  TempDir dir;
  std::string path = dir.Join("a.jpg");
  MakeJpeg(path, 40, 30);
  EXPECT_EQ(Thumbnail(path, "", 32).error().message(), "bad output path");
  EXPECT_EQ(Thumbnail(path, dir.Join("no/such/folder/t.jpg"), 32).error().message(),
            "cannot create output image");
  // A write cut short by the file-size limit (as by a full disk) leaves no thumbnail behind.
  {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    auto result = Thumbnail(path, dir.Join("cut.jpg"), 32);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "cannot write output image");
    EXPECT_FALSE(std::filesystem::exists(dir.Join("cut.jpg")));
  }
  EXPECT_EQ(Thumbnail(path, dir.path(), 32).error().message(),
            "cannot create output image");
  // An unreadable source is reported before the destination is looked at.
  EXPECT_EQ(Thumbnail(dir.Join("none.jpg"), "", 32).error().message(), "not a readable image");
  // A file name libvips would read options from is just a name here.
  std::string odd = dir.Join("odd[shrink=8].jpg");
  std::filesystem::copy_file(path, odd);
  ASSERT_TRUE(Thumbnail(odd, dir.Join("odd[Q=1].jpg"), 32).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("odd[Q=1].jpg")));
}

TEST(ImageioDecode, AlphaIsPremultipliedAndGreyBecomesRgb) {
  TempDir dir;
  // A 4x2 RGBA picture: colour (200, 100, 50) at alpha 128.
  std::string raw = dir.Join("px.raw");
  std::string pixel("\xC8\x64\x32\x80", 4);
  std::string all;
  for (int i = 0; i < 8; ++i) all += pixel;
  fixtures::WriteFile(raw, all);
  std::string png = dir.Join("alpha.png");
  MustRun({"vips", "rawload", raw, dir.Join("alpha.v"), "4", "2", "4"});
  MustRun({"vips", "copy", dir.Join("alpha.v"), png + "[compression=1]"});
  Bitmap b = MustDecode(png, 0);
  ASSERT_EQ(b.width, 4);
  ASSERT_EQ(b.height, 2);
  EXPECT_NEAR(b.pixels[0], 100, 1);
  EXPECT_NEAR(b.pixels[1], 50, 1);
  EXPECT_NEAR(b.pixels[2], 25, 1);
  EXPECT_EQ(b.pixels[3], 128);

  // The thumbnail of a transparent picture is flattened onto white.
  std::string thumb = dir.Join("alpha-thumb.jpg");
  ASSERT_TRUE(Thumbnail(png, thumb, 0).has_value());
  Bitmap t = MustDecode(thumb, 0);
  EXPECT_NEAR(t.pixels[0], 200 * 128 / 255 + 255 * 127 / 255, 6);

  std::string grey = dir.Join("grey.png");
  MustRun({"vips", "black", dir.Join("g.v"), "8", "8"});
  MustRun({"vips", "linear", dir.Join("g.v"), grey, "1", "77"});
  Bitmap g = MustDecode(grey, 0);
  ASSERT_EQ(g.pixels.size(), 8u * 8 * 4);
  EXPECT_EQ(g.pixels[0], 77);
  EXPECT_EQ(g.pixels[1], 77);
  EXPECT_EQ(g.pixels[2], 77);
  EXPECT_EQ(g.pixels[3], 255);
}

TEST(ImageioRender, OneDecodeServesEveryOutputAsTheSeparateCallsWould) {
  TempDir dir;
  for (std::string file :
       {"jpg/orientation/portrait_6.jpg", "jpg/Canon_40D.jpg", "heic/IMG_5195.HEIC"}) {
    SCOPED_TRACE(file);
    std::string path = kSamples + "/" + file;
    RenderRequest request;
    request.thumbnail = dir.Join("render.jpg");
    request.thumbnail_size = 512;
    request.decodes = {1600, 96};
    Renders renders = Render(path, request);
    ASSERT_TRUE(renders.thumbnail.has_value());
    ASSERT_EQ(renders.decodes.size(), 2u);
    ASSERT_TRUE(Thumbnail(path, dir.Join("alone.jpg"), 512).has_value());
    EXPECT_LT(
        MeanDifference(MustDecode(dir.Join("render.jpg"), 0), MustDecode(dir.Join("alone.jpg"), 0)),
        3);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(renders.decodes[i].has_value());
      // The same size; pixels differ only by the resampling path (one shrink-on-load factor).
      EXPECT_LT(MeanDifference(*renders.decodes[i], MustDecode(path, request.decodes[i])), 5);
    }
  }
  RenderRequest request;
  request.thumbnail = dir.Join("never.jpg");
  request.decodes = {96};
  Renders failed = Render(dir.Join("none.jpg"), request);
  EXPECT_EQ(failed.thumbnail.error().message(), "not a readable image");
  EXPECT_EQ(failed.decodes[0].error().message(), "not a readable image");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("never.jpg")));
}

// A loose decode of a JPEG that loads at a scale within its range is the picture as loaded,
// upright, with no resampling. Out of range, or another format, it is the usual decode. The
// thumbnail and the small decode made from its pixels stay as close to the separate calls' as
// those of the usual shared decode are.
TEST(ImageioRender, ALooseDecodeTakesAJpegAsLoaded) {
  TempDir dir;
  const std::string png = dir.Join("landscape.png");
  MustRun({"vips", "copy", kSamples + "/jpg/orientation/landscape_1.jpg", png});
  const std::string camera = dir.Join("camera.jpg");
  MustRun({"vips", "resize", QUELMA_SHARED_DIR "/media/faces/sample_01.jpg", camera + "[Q=92]",
           "3.9", "--vscale", "2.93"});
  struct Case {
    std::string path;
    int size, min, max;  // the decode's size and loose range
    int thumbnail;
    int longer;  // of the decode
  };
  const std::string turned = kSamples + "/jpg/orientation/";
  const std::vector<Case> cases = {
      {turned + "landscape_1.jpg", 160, 144, 208, 128, 150},  // a quarter of 600
      {turned + "portrait_6.jpg", 160, 144, 208, 128, 150},   // turned upright
      {turned + "landscape_1.jpg", 300, 250, 310, 128, 300},  // half
      {turned + "landscape_8.jpg", 300, 250, 310, 128, 300},
      {turned + "landscape_1.jpg", 160, 100, 140, 128, 160},  // loads larger: resampled
      {png, 160, 144, 208, 128, 160},                         // not a JPEG
      {camera, 1600, 1440, 2080, 512, 1997},  // twelve megapixels, as a scan asks: half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.min) + "-" + std::to_string(c.max));
    RenderRequest request;
    request.thumbnail = dir.Join("usual.jpg");
    request.thumbnail_size = c.thumbnail;
    request.decodes = {c.size, 24};
    Renders usual = Render(c.path, request);
    request.thumbnail = dir.Join("render.jpg");
    request.loose = 0;
    request.loose_min = c.min;
    request.loose_max = c.max;
    Renders renders = Render(c.path, request);
    ASSERT_TRUE(renders.thumbnail.has_value()) << renders.thumbnail.error().message();
    ASSERT_TRUE(renders.decodes[0].has_value());
    ASSERT_TRUE(renders.decodes[1].has_value());
    const Bitmap& loose = *renders.decodes[0];
    const int longer = std::max(loose.width, loose.height);
    EXPECT_EQ(longer, c.longer);
    EXPECT_GE(longer, std::min(c.min, c.size));
    EXPECT_LE(longer, std::max(c.max, c.size));
    // The loader rounds the shorter side down where a resampling to the size rounds it.
    const Bitmap exact = MustDecode(c.path, longer);
    EXPECT_NEAR(std::min(loose.width, loose.height), std::min(exact.width, exact.height), 1);
    EXPECT_EQ(loose.width >= loose.height, exact.width >= exact.height);

    ASSERT_TRUE(Thumbnail(c.path, dir.Join("alone.jpg"), c.thumbnail).has_value());
    const Bitmap alone = MustDecode(dir.Join("alone.jpg"), 0);
    EXPECT_LT(MeanDifference(MustDecode(dir.Join("render.jpg"), 0), alone),
              MeanDifference(MustDecode(dir.Join("usual.jpg"), 0), alone) + 1);
    const Bitmap small = MustDecode(c.path, 24);
    EXPECT_LT(MeanDifference(*renders.decodes[1], small),
              MeanDifference(*usual.decodes[1], small) + 1);
  }
}

// The smaller outputs of a loose decode start from the means of its 2 x 2 boxes: a decode that
// asks for exactly half the loose decode's size is those means, to the byte, whether the JPEG
// decoder is given the file's bytes or libvips decodes the file, turned or not, whether a row ends
// on a whole step of the vector code or not, and in a last row of boxes one pixel high.
TEST(ImageioRender, HalfOfALooseDecodeIsTheMeanOfItsBoxes) {
  TempDir dir;
  struct Case {
    int width, height, orientation;  // of the file as stored
  };
  // Loose decodes (as stored) of 512 x 384 (whole vector steps), 500 x 400 (part of a step at
  // the end of each row) and 502 x 403 (a last row of boxes one pixel high).
  const Case cases[] = {{1024, 768, 1}, {1000, 800, 1}, {1004, 806, 1},
                        {1000, 800, 3}, {1000, 800, 6}, {1004, 806, 6}, {1000, 800, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} turned {}", c.width, c.height, c.orientation));
    const std::string path =
        dir.Join(fmt::format("{}x{}-{}.jpg", c.width, c.height, c.orientation));
    MustRun({"vips", "crop", QUELMA_SHARED_DIR "/media/faces/sample_02.jpg", path + "[Q=95]", "0",
             "0", std::to_string(c.width), std::to_string(c.height)});
    if (c.orientation != 1) {
      fixtures::Exiv2Set(path,
                         {"set Exif.Image.Orientation Short " + std::to_string(c.orientation)});
    }
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const int longer = std::max(c.width, c.height) / 2;
    for (bool given_bytes : {true, false}) {
      SCOPED_TRACE(given_bytes ? "from the bytes" : "from the file");
      RenderRequest request;
      request.thumbnail = "";
      request.decodes = {longer, (longer + 1) / 2};
      request.loose = 0;
      request.loose_min = longer * 9 / 10;
      request.loose_max = longer * 13 / 10;
      if (given_bytes) request.contents = bytes;
      Renders renders = Render(path, request);
      ASSERT_TRUE(renders.decodes[0].has_value());
      ASSERT_TRUE(renders.decodes[1].has_value());
      const Bitmap& loose = *renders.decodes[0];
      const Bitmap& half = *renders.decodes[1];
      const bool swaps = c.orientation >= 5;
      ASSERT_EQ(loose.width, (swaps ? c.height : c.width) / 2);
      ASSERT_EQ(loose.height, (swaps ? c.width : c.height) / 2);
      ASSERT_EQ(half.width, (loose.width + 1) / 2);
      ASSERT_EQ(half.height, (loose.height + 1) / 2);
      int wrong = 0;
      for (int y = 0; y < half.height; ++y) {
        for (int x = 0; x < half.width; ++x) {
          for (int ch = 0; ch < 3; ++ch) {
            int sum = 0, n = 0;
            for (int yy = 2 * y; yy < std::min(2 * y + 2, loose.height); ++yy) {
              for (int xx = 2 * x; xx < std::min(2 * x + 2, loose.width); ++xx, ++n) {
                sum += loose.pixels[(static_cast<std::size_t>(yy) * loose.width + xx) * 4 + ch];
              }
            }
            const int mean = (sum + n / 2) / n;
            const int got = half.pixels[(static_cast<std::size_t>(y) * half.width + x) * 4 + ch];
            if (got != mean && wrong++ < 5) {
              ADD_FAILURE() << "at " << x << "," << y << " channel " << ch << ": " << got
                            << " instead of " << mean;
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// A caller that has read the file already hands its bytes over: every output, failure and
// thumbnail is exactly what reading the file itself gives.
TEST(ImageioRender, TheFilesBytesGiveWhatTheFileGives) {
  TempDir dir;
  const std::string src = dir.Join("src.jpg");
  MakeJpeg(src, 300, 200);
  for (const char* made : {"made.png", "made.webp", "made.gif", "made.tif"}) {
    MustRun({"vips", "copy", src, dir.Join(made)});
  }
  std::ifstream in(src, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fixtures::WriteFile(dir.Join("cut.jpg"), std::string_view(jpeg).substr(0, jpeg.size() / 2));
  fixtures::WriteFile(dir.Join("text.jpg"), "not a picture at all");

  for (const std::string& path : std::initializer_list<std::string>{
           kSamples + "/jpg/orientation/portrait_6.jpg", kSamples + "/jpg/Canon_40D.jpg",
           kSamples + "/heic/IMG_5195.HEIC", kSamples + "/jpg/corrupted.jpg", dir.Join("made.png"),
           dir.Join("made.webp"), dir.Join("made.gif"), dir.Join("made.tif"), dir.Join("cut.jpg"),
           dir.Join("text.jpg")}) {
    SCOPED_TRACE(path);
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    RenderRequest request;
    request.thumbnail = dir.Join("from-file.jpg");
    request.decodes = {1600, 96};
    Renders from_file = Render(path, request);
    request.thumbnail = dir.Join("from-bytes.jpg");
    request.contents = bytes;
    Renders from_bytes = Render(path, request);

    ASSERT_EQ(from_bytes.thumbnail.has_value(), from_file.thumbnail.has_value());
    if (from_file.thumbnail) {
      std::ifstream a(dir.Join("from-file.jpg"), std::ios::binary);
      std::ifstream b(dir.Join("from-bytes.jpg"), std::ios::binary);
      EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                             std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>()));
    } else {
      EXPECT_EQ(from_bytes.thumbnail.error().message(), from_file.thumbnail.error().message());
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& want = from_file.decodes[i];
      const auto& got = from_bytes.decodes[i];
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(got->width, want->width);
      EXPECT_EQ(got->height, want->height);
      EXPECT_TRUE(got->pixels == want->pixels);
    }
  }

  // The bytes are what is decoded: the file is not read for its pixels again.
  std::ifstream canon(kSamples + "/jpg/Canon_40D.jpg", std::ios::binary);
  const std::string canon_bytes((std::istreambuf_iterator<char>(canon)),
                                std::istreambuf_iterator<char>());
  RenderRequest request;
  request.decodes = {0};
  request.contents = canon_bytes;
  Renders renders = Render(src, request);
  ASSERT_TRUE(renders.decodes[0].has_value());
  EXPECT_EQ(renders.decodes[0]->width, MustDecode(kSamples + "/jpg/Canon_40D.jpg", 0).width);
}

// A loose decode from the file's bytes takes the quicker way through the JPEG decoder when it
// can; it must give what the decode through libvips gives, pixel for pixel, for every kind of
// JPEG and every orientation, and a file it does not take (with a colour profile, cut) exactly
// as before.
TEST(ImageioRender, ALooseDecodeFromTheBytesIsTheFilesPixelForPixel) {
  TempDir dir;
  const std::string face = QUELMA_SHARED_DIR "/media/faces/sample_01.jpg";
  auto made = [&](const std::string& name, std::vector<std::string> command) {
    MustRun(command);
    return dir.Join(name);
  };
  const std::string grey_v = dir.Join("grey.v");
  MustRun({"vips", "colourspace", face, grey_v, "b-w"});
  const std::string odd_v = dir.Join("odd.v");
  MustRun({"vips", "resize", face, odd_v, "0.77", "--vscale", "0.61"});
  const std::string paths[] = {
      made("camera.jpg", {"vips", "resize", face, dir.Join("camera.jpg") + "[Q=92]", "3.9",
                          "--vscale", "2.93"}),
      made("grey.jpg", {"vips", "jpegsave", grey_v, dir.Join("grey.jpg")}),
      made("progressive.jpg", {"vips", "jpegsave", face, dir.Join("progressive.jpg"),
                               "--interlace"}),
      made("restart.jpg", {"vips", "jpegsave", face, dir.Join("restart.jpg"),
                           "--restart-interval", "3"}),
      made("444.jpg", {"vips", "jpegsave", face, dir.Join("444.jpg"), "--subsample-mode", "off"}),
      made("odd.jpg", {"vips", "jpegsave", odd_v, dir.Join("odd.jpg")}),
      made("profile.jpg", {"vips", "jpegsave", face, dir.Join("profile.jpg"), "--profile", "srgb"}),
      kSamples + "/jpg/Canon_40D.jpg",
      kSamples + "/jpg/corrupted.jpg",
  };
  const std::string face_bytes = base::testing::ReadFile(face);
  const std::string cut = dir.Join("cut.jpg");
  fixtures::WriteFile(cut, std::string_view(face_bytes).substr(0, face_bytes.size() * 2 / 3));
  std::vector<std::string> all(std::begin(paths), std::end(paths));
  all.push_back(cut);
  for (int orientation = 1; orientation <= 8; ++orientation) {  // each turned upright
    for (const char* shape : {"landscape", "portrait"}) {
      all.push_back(kSamples + "/jpg/orientation/" + shape + "_" + std::to_string(orientation) +
                    ".jpg");  // these carry a colour profile
    }
    const std::string turned = dir.Join("turned-" + std::to_string(orientation) + ".jpg");
    MustRun({"vips", "jpegsave", odd_v, turned});
    MustRun({"exiv2", "-M", "set Exif.Image.Orientation Short " + std::to_string(orientation),
             turned});
    all.push_back(turned);
  }
  // A decode as large as a photo's is given back after use, and the next one is decoded over
  // what it held: turned copies of the large picture must come out whole all the same.
  for (int orientation : {6, 3}) {
    const std::string big = dir.Join("camera-" + std::to_string(orientation) + ".jpg");
    std::filesystem::copy_file(paths[0], big);
    MustRun({"exiv2", "-M", "set Exif.Image.Orientation Short " + std::to_string(orientation),
             big});
    all.push_back(big);
  }
  for (const std::string& path : all) {
    SCOPED_TRACE(path);
    const std::string bytes = base::testing::ReadFile(path);
    const auto meta = Probe(path);
    const int longer = meta ? std::max(meta->Width, meta->Height) : 1000;
    RenderRequest request;
    request.decodes = {longer / 2, 24};
    request.loose = 0;
    request.loose_min = longer / 2 * 9 / 10;
    request.loose_max = longer / 2 * 13 / 10;
    Renders from_file = Render(path, request);
    request.contents = bytes;
    Renders from_bytes = Render(path, request);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& want = from_file.decodes[i];
      const auto& got = from_bytes.decodes[i];
      ASSERT_EQ(got.has_value(), want.has_value()) << i;
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(got->width, want->width);
      EXPECT_EQ(got->height, want->height);
      EXPECT_TRUE(got->pixels == want->pixels) << i;
    }
    if (from_bytes.decodes[0]) Recycle(std::move(*from_bytes.decodes[0]));
  }
}

TEST(ImageioPaths, ANulInsideAPathNeverReachesAnotherFile) {
  TempDir dir;
  std::string real = dir.Join("a.jpg");
  MakeJpeg(real, 40, 30);
  std::string hidden = real + std::string("\0.png", 5);  // as a C string: the real file
  EXPECT_EQ(Probe(hidden).error().message(), "not a readable image");
  EXPECT_EQ(Decode(hidden, 16).error().message(), "not a readable image");
  EXPECT_EQ(Thumbnail(hidden, dir.Join("t.jpg"), 16).error().message(), "not a readable image");
  EXPECT_EQ(Thumbnail(real, dir.Join("t.jpg") + std::string("\0x", 2), 16).error().message(),
            "bad output path");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("t.jpg")));
  RenderRequest request;
  request.thumbnail = dir.Join("r.jpg");
  request.decodes = {16};
  Renders renders = Render(hidden, request);
  EXPECT_EQ(renders.thumbnail.error().message(), "not a readable image");
  EXPECT_EQ(renders.decodes[0].error().message(), "not a readable image");
  setxattr(real.c_str(), kOriginUrlAttribute, "https://x", 9, 0);
  EXPECT_TRUE(InternetDownloaded(real));
  EXPECT_FALSE(InternetDownloaded(hidden));
}

TEST(ImageioThreads, ManyThreadsAtOnceGetTheSingleThreadedResults) {
  TempDir dir;
  std::vector<std::string> files = {kSamples + "/jpg/Canon_40D.jpg",
                                    kSamples + "/jpg/Nikon_D70.jpg",
                                    kSamples + "/jpg/gps/DSCN0010.jpg",
                                    kSamples + "/jpg/orientation/portrait_6.jpg",
                                    kSamples + "/jpg/orientation/landscape_3.jpg",
                                    kSamples + "/jpg/corrupted.jpg"};
  std::string xmp = dir.Join("xmp.jpg");
  MakeJpeg(xmp, 64, 48);
  fixtures::Exiv2Set(xmp, {"set Xmp.dc.title lang=x-default Lake", "set Exif.Image.Make Canon"});
  files.push_back(xmp);
  MustRun({"vips", "copy", xmp, dir.Join("alpha.png")});
  files.push_back(dir.Join("alpha.png"));

  struct Outcome {
    std::string meta;
    std::string decode;
  };
  auto outcome = [](const std::string& path, const std::string& thumb) {
    Outcome o;
    auto meta = Probe(path);
    o.meta = meta ? std::to_string(meta->Width) + "x" + std::to_string(meta->Height) + " " +
                        meta->Camera + " " + std::to_string(meta->Lat) + " " + meta->Comment
                  : meta.error().message();
    RenderRequest request;
    request.thumbnail = thumb;
    request.decodes = {96};
    Renders renders = Render(path, request);
    o.decode = renders.decodes[0] ? std::string(renders.decodes[0]->pixels.begin(),
                                                renders.decodes[0]->pixels.end())
                                  : renders.decodes[0].error().message();
    return o;
  };
  std::vector<Outcome> expected;
  for (const std::string& f : files) expected.push_back(outcome(f, dir.Join("single.jpg")));

  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 2; ++round) {
          for (std::size_t i = 0; i < files.size(); ++i) {
            std::size_t k = (i + t) % files.size();
            Outcome got = outcome(files[k], dir.Join("t" + std::to_string(t) + ".jpg"));
            if (got.meta != expected[k].meta || got.decode != expected[k].decode) ++mismatches[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A scan's workers start and end small resamplings all the time. Each resampling libvips builds
// may compile a vector program, and releasing it must never race another thread's: the heap was
// corrupted within seconds when it did. The vector programs are on here, their freeing locked.
TEST(ImageioThreads, ResamplingsEndingAtOnceOnManyThreadsLeaveTheHeapWhole) {
  ASSERT_EQ(qm_init(), 0);
  EXPECT_TRUE(vips_vector_isenabled());
  TempDir dir;
  std::string path = dir.Join("small.jpg");
  MakeJpeg(path, 160, 120);
  auto decode = [&](int size) {
    RenderRequest request;
    request.decodes = {size, size + 13, size + 29, size + 41};
    Renders renders = Render(path, request);
    std::string pixels;
    for (const auto& d : renders.decodes) {
      pixels += d ? std::string(d->pixels.begin(), d->pixels.end()) : d.error().message();
    }
    return pixels;
  };
  constexpr int kSizes = 9;
  std::vector<std::string> expected;
  for (int s = 0; s < kSizes; ++s) expected.push_back(decode(23 + 7 * s));

  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          int s = (i + t) % kSizes;
          if (decode(23 + 7 * s) != expected[s]) ++mismatches[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(ImageioNative, ErrorBufferTakesTheMessageOnlyWhenThereIsRoom) {
  qm_info info;
  char small[5] = "xxxx";
  EXPECT_EQ(qm_probe("/nonexistent/x.jpg", &info, small, sizeof small), kNotReadable);
  EXPECT_STREQ(small, "not ");
  EXPECT_EQ(qm_probe("/nonexistent/x.jpg", &info, nullptr, 0), kNotReadable);
  EXPECT_EQ(info.orientation, 1);
  std::uint8_t* pixels = reinterpret_cast<std::uint8_t*>(1);
  int w = -1, h = -1;
  char error[256];
  EXPECT_EQ(qm_decode("/nonexistent/x.jpg", 96, &pixels, &w, &h, error, sizeof error),
            kNotReadable);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(std::string(error), "not a readable image");
}

}  // namespace
}  // namespace imageio
