/*
 * Writes and reads backup archives through libzip, turning its errors into lower-case sentences
 * inside base::Result. On the writing side, Add only registers a callback and its state; the file
 * data moves during Close, when libzip calls back to open, read and close the sources. Their
 * states therefore stay in sources_ until libzip has finished with them. On the reading side, Open
 * copies the comment and the directory into memory, and Extract streams one entry to a descriptor,
 * holding it to the size listed there.
 */
#include "backup/zip_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>

namespace backup {

namespace {

// libzip's sentences begin with a capital; ours do not, unless the word is an acronym ("CRC").
std::string Lower(std::string text) {
  // The second letter gives an acronym away: "No such file" becomes "no such file", while "CRC
  // error" stays as it is. The casts matter because the <cctype> functions are undefined for
  // negative char values.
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
  // The text may live inside `error`, so it is copied out before zip_error_fini frees it.
  std::string text = Lower(zip_error_strerror(&error));
  zip_error_fini(&error);
  return text;
}

std::string ArchiveText(zip* archive) { return Lower(zip_strerror(archive)); }

}  // namespace

// One file handed to libzip as the data of an entry: read when libzip writes the archive.
struct ZipWriter::Source {
  std::string path;
  std::int64_t size = 0;
  CopiedFn copied;
  std::time_t mtime = 0;
  int fd = -1;
  zip_error_t error;

  // libzip drives this with one command per call. After a failure it fetches the reason with
  // ZIP_SOURCE_ERROR, so the failing branches fill in `error` before they return -1.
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
        st->mtime = self->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        // Releases only a descriptor that is still open, which -1 rules out after CLOSE. The
        // Source itself belongs to ZipWriter and is destroyed there.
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

base::Result<ZipWriter> ZipWriter::Create(const std::string& path, std::time_t time) {
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    return base::Fail(base::Errorf("create zip {}: {}", path, CodeText(code)));
  }
  return ZipWriter(archive, time);
}

ZipWriter::ZipWriter(zip* archive, std::time_t time) : archive_(archive), time_(time) {}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      time_(other.time_),
      sources_(std::move(other.sources_)) {}

ZipWriter::~ZipWriter() {
  // Members are destroyed after this body, so the Source objects in sources_ are still there when
  // zip_discard sends them ZIP_SOURCE_FREE.
  if (archive_ != nullptr) zip_discard(archive_);
}

base::Status ZipWriter::Add(const std::string& name, const std::string& source, std::int64_t size,
                            CopiedFn copied) {
  auto state = std::make_unique<Source>();
  state->path = source;
  state->size = size;
  state->copied = std::move(copied);
  state->mtime = time_;
  zip_error_init(&state->error);
  // libzip keeps this raw pointer, so the state needs a fixed address. It sits on the heap, and
  // neither moving its unique_ptr into sources_ nor growing the vector changes where it is.
  zip_source_t* data = zip_source_function(archive_, &Source::Callback, state.get());
  if (data == nullptr) return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  // Takes over `data` only on success, so the failure branch has to free it. Without
  // ZIP_FL_OVERWRITE a name already in the archive is refused.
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
  // On failure libzip leaves the archive open; archive_ then stays set and the destructor discards
  // it. On success the handle is freed, and clearing archive_ keeps the destructor away from it.
  if (zip_close(archive_) != 0) {
    return base::Fail(base::Errorf("write zip: {}", ArchiveText(archive_)));
  }
  archive_ = nullptr;
  for (auto& source : sources_) zip_error_fini(&source->error);
  sources_.clear();
  return base::Ok();
}

base::Result<ZipReader> ZipReader::Open(const std::string& path) {
  struct stat st;
  // Asked before libzip, so that a missing file gets kNotFound, which callers can test for, and a
  // directory gets a plain message.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error(errno == ENOENT ? base::kNotFound : base::kGeneric,
                                  fmt::format("open {}: {}", path, ErrnoText(errno))));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open {}: not a file", path));
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return base::Fail(CodeText(code));
  // From here the reader owns the archive, so every early return below discards it.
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
    // A field whose bit is missing was not filled in by libzip, so the entry is used only when all
    // four are there.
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
  // Refuses an index past the directory, which is why entries_[index] is read only afterwards.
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
    // Checked before the write, so `fd` never receives more than the listed size: with 10 bytes
    // expected and a first chunk of 12, nothing is written.
    if (total > expected) {
      zip_fclose(file);
      return base::Fail(CodeText(ZIP_ER_INCONS));
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved because zip_fclose can change errno.
        int err = errno;
        zip_fclose(file);
        return base::Fail(base::Errorf("write: {}", ErrnoText(err)));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  int closed = zip_fclose(file);
  if (closed != 0) return base::Fail(CodeText(closed));
  // Too little data shows only here, after it has been written: when Extract fails, `fd` may hold
  // a partial copy.
  if (total != expected) return base::Fail(CodeText(ZIP_ER_INCONS));
  return base::Ok();
}

}  // namespace backup
