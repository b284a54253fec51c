#include "backup/zip_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>

#include "base/fd.h"

namespace backup {

namespace {

// libzip's sentences begin with a capital; ours do not, unless the word is an acronym ("CRC").
std::string Lower(std::string text) {
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrnoText(int err) {
  return Lower(strerrordesc_np(err) ? strerrordesc_np(err) : "error");
}

std::string CodeText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = Lower(zip_error_strerror(&error));
  zip_error_fini(&error);
  return text;
}

std::string ArchiveText(zip* archive) { return Lower(zip_strerror(archive)); }

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t U64(const unsigned char* p) {
  return static_cast<std::uint64_t>(U32(p)) | static_cast<std::uint64_t>(U32(p + 4)) << 32;
}

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool WriteAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, in, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

using base::Fd;

}  // namespace

// One file handed to libzip as the data of an entry: read when libzip writes the archive.
struct ZipWriter::Source {
  std::string path;
  std::int64_t size = 0;
  CopiedFn copied;
  int fd = -1;
  zip_error_t error;

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<Source*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->fd = ::open(self->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (self->fd < 0) {
          zip_error_set(&self->error, ZIP_ER_OPEN, errno);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_READ: {
        ssize_t n;
        do {
          n = ::read(self->fd, data, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
        if (n > 0 && self->copied) self->copied(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(self->size);
        st->mtime = 0;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

base::Result<ZipWriter> ZipWriter::Create(const std::string& path) {
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    return base::Fail(base::Errorf("create zip {}: {}", path, CodeText(code)));
  }
  return ZipWriter(path, archive);
}

ZipWriter::ZipWriter(std::string path, zip* archive) : path_(std::move(path)), archive_(archive) {}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : path_(std::move(other.path_)),
      archive_(std::exchange(other.archive_, nullptr)),
      sources_(std::move(other.sources_)) {}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

base::Status ZipWriter::Add(const std::string& name, const std::string& source, std::int64_t size,
                            CopiedFn copied) {
  auto state = std::make_unique<Source>();
  state->path = source;
  state->size = size;
  state->copied = std::move(copied);
  zip_error_init(&state->error);
  zip_source_t* data = zip_source_function(archive_, &Source::Callback, state.get());
  if (data == nullptr) return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(data);
    return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
    return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  }
  sources_.push_back(std::move(state));
  return base::Ok();
}

base::Status ZipWriter::Close(std::string_view comment) {
  std::string text(comment);
  if (zip_set_archive_comment(archive_, text.data(), static_cast<zip_uint16_t>(text.size())) != 0) {
    return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  }
  if (zip_close(archive_) != 0) {
    return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  }
  archive_ = nullptr;
  for (auto& source : sources_) zip_error_fini(&source->error);
  sources_.clear();
  return ZeroEntryTimes(path_);
}

base::Status ZeroEntryTimes(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::Errorf("open {}: {}", path, ErrnoText(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return base::Fail(base::Errorf("stat {}: {}", path, ErrnoText(errno)));
  auto bad = [&](std::string_view what) {
    return base::Fail(base::Errorf("zip {}: {}", path, what));
  };
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The end record is followed only by the comment; search the tail for it.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535 + 20);
  std::vector<unsigned char> tail(tail_size);
  if (!ReadAt(fd.get(), tail.data(), tail.size(), size - tail_size))
    return bad("cannot read the end");
  std::int64_t end = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tail_size) - 22; i >= 0; --i) {
    const unsigned char* p = tail.data() + i;
    if (U32(p) == 0x06054b50 && static_cast<std::uint64_t>(i) + 22 + U16(p + 20) == tail_size) {
      end = i;
      break;
    }
  }
  if (end < 0) return bad("no end of central directory");
  const unsigned char* eocd = tail.data() + end;
  std::uint64_t count = U16(eocd + 10), cd_size = U32(eocd + 12), cd_offset = U32(eocd + 16);
  if (end >= 20 && U32(eocd - 20) == 0x07064b50) {
    unsigned char z[56];
    if (!ReadAt(fd.get(), z, sizeof z, U64(eocd - 20 + 8)) || U32(z) != 0x06064b50) {
      return bad("bad zip64 end record");
    }
    count = U64(z + 32);
    cd_size = U64(z + 40);
    cd_offset = U64(z + 48);
  }
  if (cd_offset > size || cd_size > size - cd_offset) return bad("central directory out of range");
  std::vector<unsigned char> cd(cd_size);
  if (!ReadAt(fd.get(), cd.data(), cd.size(), cd_offset))
    return bad("cannot read central directory");
  std::size_t at = 0;
  const unsigned char zero[4] = {0, 0, 0, 0};
  for (std::uint64_t n = 0; n < count; ++n) {
    if (at + 46 > cd.size() || U32(cd.data() + at) != 0x02014b50) return bad("bad central header");
    unsigned char* h = cd.data() + at;
    std::memset(h + 12, 0, 4);
    const std::size_t name_len = U16(h + 28), extra_len = U16(h + 30), comment_len = U16(h + 32);
    if (at + 46 + name_len + extra_len + comment_len > cd.size()) return bad("bad central header");
    std::uint64_t local = U32(h + 42);
    if (local == 0xFFFFFFFF) {
      const unsigned char* e = h + 46 + name_len;
      const unsigned char* e_end = e + extra_len;
      bool found = false;
      while (e + 4 <= e_end) {
        std::uint16_t id = U16(e), len = U16(e + 2);
        if (e + 4 + len > e_end) break;
        if (id == 0x0001) {
          const unsigned char* f = e + 4;
          if (U32(h + 24) == 0xFFFFFFFF) f += 8;
          if (U32(h + 20) == 0xFFFFFFFF) f += 8;
          if (f + 8 <= e + 4 + len) {
            local = U64(f);
            found = true;
          }
          break;
        }
        e += 4 + len;
      }
      if (!found) return bad("bad zip64 extra field");
    }
    unsigned char signature[4];
    if (local + 30 > size || !ReadAt(fd.get(), signature, 4, local) ||
        U32(signature) != 0x04034b50) {
      return bad("bad local header");
    }
    if (!WriteAt(fd.get(), zero, 4, local + 10)) {
      return base::Fail(base::Errorf("write {}: {}", path, ErrnoText(errno)));
    }
    at += 46 + name_len + extra_len + comment_len;
  }
  if (!WriteAt(fd.get(), cd.data(), cd.size(), cd_offset)) {
    return base::Fail(base::Errorf("write {}: {}", path, ErrnoText(errno)));
  }
  return base::Ok();
}

base::Result<ZipReader> ZipReader::Open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error(errno == ENOENT ? base::kNotFound : base::kGeneric,
                                  fmt::format("open {}: {}", path, ErrnoText(errno))));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open {}: not a file", path));
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return base::Fail(CodeText(code));
  ZipReader reader(archive);
  reader.file_size_ = static_cast<std::uint64_t>(st.st_size);
  int comment_len = 0;
  const char* comment = zip_get_archive_comment(archive, &comment_len, ZIP_FL_ENC_RAW);
  if (comment != nullptr && comment_len > 0) {
    reader.comment_.assign(comment, static_cast<std::size_t>(comment_len));
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return base::Fail(ArchiveText(archive));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t entry;
    zip_stat_init(&entry);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &entry) != 0) {
      return base::Fail(ArchiveText(archive));
    }
    const zip_uint64_t needed =
        ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((entry.valid & needed) != needed) return base::Fail(CodeText(ZIP_ER_INCONS));
    reader.entries_.push_back(ZipEntry{.name = entry.name,
                                       .method = entry.comp_method,
                                       .size = entry.size,
                                       .stored_size = entry.comp_size});
  }
  return reader;
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      comment_(std::move(other.comment_)),
      entries_(std::move(other.entries_)),
      file_size_(other.file_size_),
      buffer_(std::move(other.buffer_)) {}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

base::Status ZipReader::Extract(std::size_t index, int fd) {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return base::Fail(ArchiveText(archive_));
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  char* buffer = buffer_.get();
  std::uint64_t total = 0;
  const std::uint64_t expected = entries_[index].size;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, kBufferSize);
    if (n < 0) {
      std::string text = Lower(zip_error_strerror(zip_file_get_error(file)));
      zip_fclose(file);
      return base::Fail(text);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > expected) {
      zip_fclose(file);
      return base::Fail(CodeText(ZIP_ER_INCONS));
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        zip_fclose(file);
        return base::Fail(base::Errorf("write: {}", ErrnoText(err)));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  int closed = zip_fclose(file);
  if (closed != 0) return base::Fail(CodeText(closed));
  if (total != expected) return base::Fail(CodeText(ZIP_ER_INCONS));
  return base::Ok();
}

}  // namespace backup
