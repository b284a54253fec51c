// Frames at chosen times and poster JPEGs.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE without including its header
#include <cstdlib>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

// The fall-back's error when ffmpeg is missing: kNoFFmpeg, with the in-process cause.
base::Error WrapNoFFmpeg(const base::Error& ff, const base::Error& av) {
  // The kind stays that of the ffmpeg error, so a caller testing Is(kNoFFmpeg) still matches; only
  // the text gains the decoder's message in brackets.
  return base::Error(ff.kind(), fmt::format("{} ({})", ff.message(), av.message()));
}

// Runs ffmpeg once and reads a single raw RGBA picture from its standard output. `size` must
// already be the final upright size, because the expected byte count comes from it and raw video
// carries no dimensions of its own. The function-level try turns a failed allocation anywhere in
// the body into an ordinary error.
base::Result<Image> FfFrameAt(const std::string& ffmpeg, const std::string& path, double seconds,
                              Size size) try {
  // "-ss" stands before "-i", so ffmpeg seeks in the input instead of decoding and discarding
  // everything up to that time.
  std::vector<std::string> argv = {ffmpeg,     "-v",  "error",
                                   "-nostdin", "-ss", internal::FixedDecimals(seconds, 3)};
  for (auto& option : internal::SafeInputOptions()) argv.push_back(std::move(option));
  for (std::string arg :
       {std::string("-i"), internal::InputURL(path), std::string("-frames:v"), std::string("1"),
        std::string("-vf"), fmt::format("scale={}:{}", size.width, size.height), std::string("-f"),
        std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgba"), std::string("-")}) {
    argv.push_back(std::move(arg));
  }
  // A full-size frame of a large video may exceed the runner's default output limit.
  const size_t bytes = static_cast<size_t>(size.width) * size.height * 4;
  // The limit is one byte above the picture: 64x48 needs 12288 bytes, so 12289 are allowed.
  internal::ToolRun run = internal::RunTool(argv, {}, bytes + 1);
  if (!run.status) {
    return base::Fail(base::Errorf("ffmpeg: {}", FirstLine(run.err, run.status.error())));
  }
  // A seek past the end can leave ffmpeg successful but without a picture. The length check makes
  // that an error, which FfFrame answers by trying again at 0.
  if (run.out.size() < bytes) return base::Fail("ffmpeg returned no frame");
  Image image;
  image.width = size.width;
  image.height = size.height;
  image.rgba.assign(run.out.begin(), run.out.begin() + static_cast<std::ptrdiff_t>(bytes));
  return image;
} catch (const std::bad_alloc&) {
  return base::Fail("out of memory");
}

// `manager` has to stay the first member: libjpeg only knows a pointer to it, and OnJpegError
// casts that pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. This one
// keeps the message and jumps back into CompressJpeg.
void OnJpegError(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

// Plain C state only between setjmp and longjmp: nothing here has a destructor to skip.
bool CompressJpeg(const uint8_t* rgba, int width, int height, int quality, unsigned char** out,
                  unsigned long* out_size, char* message) {
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  // setjmp gives 0 when called directly and 1 when OnJpegError jumps here. The message is copied
  // out because `error` dies with this call.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  // The input format must be set before jpeg_set_defaults, which derives the JPEG's own colour
  // space from it. The fourth byte of each pixel, alpha, is not stored.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which ends the loop. The offset is widened to
    // size_t before multiplying, so large images do not overflow it.
    JSAMPROW row =
        const_cast<JSAMPROW>(rgba + static_cast<size_t>(cinfo.next_scanline) * width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Creates or empties the file and writes all of `bytes`; O_NOFOLLOW makes the open fail if the
// last part of the path is a symbolic link.
base::Status WriteFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed write is saved first.
      int e = errno;
      close(fd);
      return base::Fail(base::Errorf("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path, std::strerror(errno)));
  return base::Ok();
}

}  // namespace

namespace internal {

base::Result<Image> FfFrame(const Tools& tools, const std::string& path, double seconds,
                            int largest_side) {
  if (tools.ffmpeg.empty()) return base::Fail(ErrNoFFmpeg());
  Info info = TRY(FfProbe(tools, path));
  Size size = Fit({info.width, info.height}, largest_side);
  auto image = FfFrameAt(tools.ffmpeg, path, seconds, size);
  // The time may lie past the last frame, so the start is tried once; at 0 a second run would only
  // repeat the first.
  if (!image && seconds > 0) return FfFrameAt(tools.ffmpeg, path, 0, size);
  return image;
}

// The in-process decoder goes first and ffmpeg runs only when it fails. If both fail, ffmpeg's
// error is returned, with the decoder's cause added only when ffmpeg is missing.
base::Result<Image> Frame(const Tools& tools, const std::string& path, double seconds,
                          int largest_side) {
  auto av = AvFrame(path, seconds, largest_side);
  if (av) return av;
  auto ff = FfFrame(tools, path, seconds, largest_side);
  if (!ff && ff.error().Is(kNoFFmpeg)) return base::Fail(WrapNoFFmpeg(ff.error(), av.error()));
  return ff;
}

}  // namespace internal

base::Result<Image> FfFrame(const std::string& path, double seconds, int largest_side) {
  return internal::FfFrame(internal::FindTools(), path, seconds, largest_side);
}
base::Result<Image> Frame(const std::string& path, double seconds, int largest_side) {
  return internal::Frame(internal::FindTools(), path, seconds, largest_side);
}

base::Result<std::string> EncodeJPEG(const Image& image, int quality) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return base::Fail("cannot encode an empty image");
  }
  // With a null buffer and size 0, jpeg_mem_dest allocates the output with malloc, hence the
  // std::free below instead of delete.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  bool ok =
      CompressJpeg(image.rgba.data(), image.width, image.height, quality, &buffer, &size, message);
  std::string bytes;
  if (ok && buffer) bytes.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) return base::Fail(base::Errorf("jpeg: {}", message));
  return bytes;
}

// The poster is written beside its destination and renamed over it, so a reader sees the old or
// the new picture and not half of one. A failure before the rename leaves the old one in place.
base::Status Poster(const std::string& video, const std::string& destination, double duration,
                    int largest_side) {
  Image image = TRY(Frame(video, PosterTime(duration), largest_side));
  std::string jpeg = TRY(EncodeJPEG(image, 82));
  const std::string temporary = destination + ".tmp";
  TRY(WriteFile(temporary, jpeg));
  if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
    return base::Fail(
        base::Errorf("rename {} {}: {}", temporary, destination, std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace videoio
