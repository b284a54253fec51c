// JPEG encoding of face crops with libjpeg(-turbo), in memory.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "faces/engine.h"

namespace faces {
namespace {

constexpr int kJpegQuality = 88;

// `base` has to stay the first member: OnError gets only the jpeg_error_mgr pointer and casts it
// back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Must not return, since libjpeg cannot go on after an error; the jump lands in EncodeJpeg's
// setjmp branch with the text already in `message`.
[[noreturn]] void OnError(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings are of no use to anyone here

}  // namespace

base::Result<std::vector<std::uint8_t>> EncodeJpeg(const ImageView& image) {
  if (image.width <= 0 || image.height <= 0) {
    return base::Fail(base::kInvalidArgument, "jpeg: empty image");
  }
  // Everything the jump may cross is plain data set up before setjmp.
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Fills in every default handler, so the two overrides have to follow it.
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = OnError;
  errors.base.emit_message = OnMessage;
  // Zero on the direct call, 1 when OnError jumps back; armed before jpeg_create_compress because
  // that call can already fail.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return base::Fail(fmt::format("jpeg: {}", errors.message));
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer and zero size, libjpeg allocates the output with malloc and leaves freeing
  // it to the caller.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;  // alpha is never read
  // Reads in_color_space, so that must be set first; the quality comes after, or these defaults
  // would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.Pixel(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // `buffer` and `size` are final only once jpeg_finish_compress has flushed the output.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace faces
