#include "base/in_hand.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"

namespace base {
namespace {

constexpr char kRecordName[] = "in-hand";
constexpr char kStrikesName[] = "in-hand-strikes";
constexpr char kRecordMagic[8] = {'Q', 'I', 'N', 'H', 'A', 'N', 'D', '1'};
constexpr char kStrikesMagic[8] = {'Q', 'S', 'T', 'R', 'I', 'K', 'E', '1'};
// More than every worker of every stage holds at once; a hold finding none free still works on
// its file, unrecorded.
constexpr int kSlots = 64;
// PATH_MAX: a longer path cannot be opened, so it is never in hand.
constexpr size_t kPathBytes = 4096;
constexpr std::uint32_t kWorkMask = 0xff;
// Set by the crash report on the slot of the thread the fatal signal arrived on.
constexpr std::uint32_t kEndedHere = 0x100;

// One file in hand, as it lies in the mapped record. The path is written before the length is
// published, so a reader that sees a length sees the whole path.
struct Slot {
  std::atomic<std::uint32_t> length;  // 0: empty
  std::atomic<std::uint32_t> flags;   // the Work, and kEndedHere
  // The file as it was taken (0 and 0 when it could not be looked at): strikes are for it.
  std::int64_t size;
  std::int64_t mtime;
  char path[kPathBytes];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(Slot) == 24 + kPathBytes);

struct Header {
  char magic[8];
  std::uint64_t run;  // new at every start: tells whether this record was counted already
  std::uint32_t slots;
  std::uint32_t slot_size;
  char reserved[40];
};
static_assert(sizeof(Header) == 64);
constexpr size_t kRecordSize = sizeof(Header) + kSlots * sizeof(Slot);

struct Identity {
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix nanoseconds
};

struct Strike {
  std::string path;
  Work work = Work::kRead;
  Identity identity;
  std::uint32_t count = 0;
};

// A file the previous run left in hand.
struct Left {
  std::string path;
  Work work = Work::kRead;
  Identity identity;
  bool ended_here = false;
};

bool KnownWork(std::uint32_t value) { return value >= 1 && value <= 3; }

struct Record {
  std::string dir;
  std::string strikes_path;
  Slot* slots = nullptr;  // the mapping; kept for the life of the process
  std::array<std::atomic<bool>, kSlots> used{};
  std::atomic<bool> closed{false};

  std::mutex strikes_mu;
  std::vector<Strike> strikes;     // guarded by strikes_mu
  std::uint64_t consumed_run = 0;  // guarded by strikes_mu
  std::atomic<bool> any_strikes{false};

  // The gate that lets a file with a strike be alone in hand.
  std::mutex gate_mu;
  std::condition_variable_any gate;
  int sharing = 0;        // files in hand that need no solitude; guarded by gate_mu
  bool alone = false;     // a file with a strike is in hand; guarded by gate_mu
  int waiting_alone = 0;  // files with a strike waiting for the others; guarded by gate_mu
};

std::atomic<Record*> g_record{nullptr};
std::mutex g_records_mu;
// Every record opened, kept to the end of the process: a handle taken in a record that was closed
// or replaced since still lets go in it, and the crash report may read it at any time.
std::vector<std::unique_ptr<Record>>& Records() {
  static auto* records = new std::vector<std::unique_ptr<Record>>();
  return *records;
}

// The slot of the file this thread took last (-1: none), read by the crash report, and how many
// files the thread holds. Initial-exec, so the crash report reads it without the dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local int t_slot = -1;
thread_local int t_depth = 0;

std::optional<Identity> Identify(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool Same(const Identity& a, const Identity& b) { return a.size == b.size && a.mtime == b.mtime; }

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf(err == ENOENT ? kNotFound : kGeneric, "{} {}: {}", op, path, strerror(err));
}

void SyncFolderOf(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Neither file is ever larger; a larger one is not ours.
    if (bytes.size() > (64u << 20)) break;
  }
  ::close(fd);
  return bytes;
}

// Reads fixed-size numbers from a byte string, failing past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool Take(T& value) {
    if (bytes_.size() - at_ < sizeof(T)) return false;
    memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool Take(std::string& text, size_t length) {
    if (bytes_.size() - at_ < length) return false;
    text.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// The files in hand in a record's bytes, and its run; nullopt when the bytes are no record of ours.
std::optional<std::vector<Left>> ParseRecord(std::string_view bytes, std::uint64_t& run) {
  if (bytes.size() != kRecordSize) return std::nullopt;
  Header header;
  memcpy(&header, bytes.data(), sizeof header);
  if (memcmp(header.magic, kRecordMagic, sizeof kRecordMagic) != 0 || header.slots != kSlots ||
      header.slot_size != sizeof(Slot)) {
    return std::nullopt;
  }
  run = header.run;
  std::vector<Left> left;
  std::set<std::pair<std::string, Work>> seen;
  for (int i = 0; i < kSlots; ++i) {
    const char* slot = bytes.data() + sizeof(Header) + i * sizeof(Slot);
    std::uint32_t length, flags;
    Identity identity;
    memcpy(&length, slot, 4);
    memcpy(&flags, slot + 4, 4);
    memcpy(&identity.size, slot + 8, 8);
    memcpy(&identity.mtime, slot + 16, 8);
    // A slot caught half-written or damaged says nothing.
    if (length == 0 || length > kPathBytes || !KnownWork(flags & kWorkMask)) continue;
    std::string path(slot + 24, length);
    if (path.find('\0') != std::string::npos) continue;
    Work work = static_cast<Work>(flags & kWorkMask);
    bool ended_here = (flags & kEndedHere) != 0;
    if (!seen.insert({path, work}).second) {
      for (Left& l : left) {
        if (l.path == path && l.work == work) l.ended_here = l.ended_here || ended_here;
      }
      continue;
    }
    left.push_back({std::move(path), work, identity, ended_here});
  }
  return left;
}

std::optional<std::vector<Strike>> ParseStrikes(std::string_view bytes, std::uint64_t& run) {
  Reader in(bytes);
  std::string magic;
  std::uint32_t n = 0;
  if (!in.Take(magic, sizeof kStrikesMagic) ||
      memcmp(magic.data(), kStrikesMagic, sizeof kStrikesMagic) != 0 || !in.Take(run) ||
      !in.Take(n)) {
    return std::nullopt;
  }
  std::vector<Strike> strikes;
  for (std::uint32_t i = 0; i < n; ++i) {
    Strike s;
    std::uint8_t work = 0;
    std::uint32_t length = 0;
    if (!in.Take(work) || !KnownWork(work) || !in.Take(s.count) || !in.Take(s.identity.size) ||
        !in.Take(s.identity.mtime) || !in.Take(length) || length == 0 || length > kPathBytes ||
        !in.Take(s.path, length)) {
      return std::nullopt;
    }
    s.work = static_cast<Work>(work);
    strikes.push_back(std::move(s));
  }
  if (!in.AtEnd()) return std::nullopt;
  return strikes;
}

std::string EncodeStrikes(std::uint64_t run, const std::vector<Strike>& strikes) {
  std::string out(kStrikesMagic, sizeof kStrikesMagic);
  auto put = [&out](const auto& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  put(run);
  put(static_cast<std::uint32_t>(strikes.size()));
  for (const Strike& s : strikes) {
    put(static_cast<std::uint8_t>(s.work));
    put(s.count);
    put(s.identity.size);
    put(s.identity.mtime);
    put(static_cast<std::uint32_t>(s.path.size()));
    out += s.path;
  }
  return out;
}

enum class Durable { kNo, kYes };

// Replaces the strikes file as a whole, so a crash while writing leaves the old one.
Status WriteStrikes(const std::string& path, std::uint64_t run, const std::vector<Strike>& strikes,
                    Durable durable) {
  const std::string bytes = EncodeStrikes(run, strikes);
  const std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("open", temp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(SysError("write", temp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (durable == Durable::kYes && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(SysError("fsync", temp, err));
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SysError("rename", temp, err));
  }
  if (durable == Durable::kYes) SyncFolderOf(path);
  return Ok();
}

std::uint64_t NewRun(std::uint64_t other_than) {
  std::uint64_t run = 0;
  if (::getrandom(&run, sizeof run, 0) != sizeof run) {
    run = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  return run == other_than ? run + 1 : run;
}

Strike* Find(std::vector<Strike>& strikes, std::string_view path, Work work) {
  for (Strike& s : strikes) {
    if (s.work == work && s.path == path) return &s;
  }
  return nullptr;
}

const char* WorkName(Work work) {
  switch (work) {
    case Work::kRead:
      return "reading";
    case Work::kPlayableCopy:
      return "preparing a playable copy of";
    case Work::kFaceModel:
      return "loading";
  }
  return "reading";
}

// Puts an empty record with a new run in place, on disk before any file is taken into hand. It is
// a new file, not the old one emptied: a handle of an earlier record of this process (one that
// outlived its shut-down) lets go in that record's file, never in this one.
Result<Slot*> MapEmptyRecord(const std::string& path, std::uint64_t run) {
  const std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("open", temp, errno));
  auto failed = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(SysError(op, temp, err));
  };
  if (::ftruncate(fd, kRecordSize) != 0) return failed("truncate");
  Header header{};
  memcpy(header.magic, kRecordMagic, sizeof kRecordMagic);
  header.run = run;
  header.slots = kSlots;
  header.slot_size = sizeof(Slot);
  if (::pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return failed("write");
  }
  if (::fsync(fd) != 0) return failed("fsync");
  void* map = ::mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return failed("mmap");
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::munmap(map, kRecordSize);
    ::unlink(temp.c_str());
    return Fail(SysError("rename", temp, err));
  }
  SyncFolderOf(path);
  return reinterpret_cast<Slot*>(static_cast<char*>(map) + sizeof(Header));
}

void WriteText(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const char* text) { WriteText(fd, text, strlen(text)); }

}  // namespace

// --- Held ---

InHand::Held::Held(Held&& other) noexcept { *this = std::move(other); }

InHand::Held& InHand::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    record_ = std::exchange(other.record_, nullptr);
    slot_ = other.slot_;
    outer_slot_ = other.outer_slot_;
    nested_ = other.nested_;
    alone_ = other.alone_;
    cleared_ = other.cleared_;
    work_ = other.work_;
    path_ = std::move(other.path_);
  }
  return *this;
}

InHand::Held::~Held() { Release(); }

void InHand::Held::Release() {
  if (record_ == nullptr) return;
  Record& r = *static_cast<Record*>(std::exchange(record_, nullptr));
  if (slot_ >= 0) {
    r.slots[slot_].length.store(0, std::memory_order_release);
    r.slots[slot_].flags.store(0, std::memory_order_relaxed);
    r.used[slot_].store(false, std::memory_order_release);
  }
  t_slot = outer_slot_;
  --t_depth;
  if (!nested_) {
    std::lock_guard lock(r.gate_mu);
    if (alone_) {
      r.alone = false;
    } else {
      --r.sharing;
    }
    r.gate.notify_all();
  }
  if (cleared_) return;
  // The program came through the file: it is suspected no longer.
  std::lock_guard lock(r.strikes_mu);
  auto gone =
      std::erase_if(r.strikes, [&](const Strike& s) { return s.work == work_ && s.path == path_; });
  r.any_strikes.store(!r.strikes.empty());
  if (gone > 0 && !r.closed.load()) {
    if (auto written = WriteStrikes(r.strikes_path, r.consumed_run, r.strikes, Durable::kNo);
        !written) {
      Log("in hand", "{}", written.error().message());
    }
  }
}

// --- InHand ---

Result<std::vector<Struck>> InHand::Open(const std::string& dir) {
  auto record = std::make_unique<Record>();
  record->dir = dir;
  const std::string record_path = dir + "/" + kRecordName;
  record->strikes_path = dir + "/" + kStrikesName;

  // What the previous run left in hand.
  std::uint64_t left_run = 0;
  std::vector<Left> left;
  if (auto bytes = ReadWhole(record_path)) {
    if (auto parsed = ParseRecord(*bytes, left_run)) {
      left = std::move(*parsed);
    } else {
      Log("in hand", "{} is not a record of files in hand; nothing is counted from it",
          record_path);
    }
  } else if (!bytes.error().Is(kNotFound)) {
    Log("in hand", "{}", bytes.error().message());
  }

  std::uint64_t consumed = 0;
  std::vector<Strike> strikes;
  if (auto bytes = ReadWhole(record->strikes_path)) {
    if (auto parsed = ParseStrikes(*bytes, consumed)) {
      strikes = std::move(*parsed);
    } else {
      consumed = 0;
      Log("in hand", "{} is unreadable; strikes start afresh", record->strikes_path);
    }
  } else if (!bytes.error().Is(kNotFound)) {
    Log("in hand", "{}", bytes.error().message());
  }

  // Count the strikes, once per record: a start that ended between storing the strikes and
  // emptying the record must not count the same end twice.
  std::vector<Struck> struck;
  bool changed = false;
  if (!left.empty() && left_run != consumed) {
    const bool attributed =
        std::any_of(left.begin(), left.end(), [](const Left& l) { return l.ended_here; });
    for (const Left& l : left) {
      if (attributed && !l.ended_here) continue;
      // Gone, or changed since: not the file the program ended in.
      auto identity = Identify(l.path);
      if (!identity || !Same(*identity, l.identity)) continue;
      Strike* s = Find(strikes, l.path, l.work);
      if (s == nullptr) {
        strikes.push_back({l.path, l.work, *identity, 0});
        s = &strikes.back();
      } else if (!Same(s->identity, *identity)) {
        s->identity = *identity;
        s->count = 0;
      }
      ++s->count;
      Log("in hand", "Quelma stopped while {} \"{}\" (strike {})", WorkName(l.work), l.path,
          s->count);
      if (s->count >= 2) struck.push_back({l.path, l.work});
    }
    consumed = left_run;
    changed = true;
  }
  // Strikes of files that are gone are of no more use.
  changed |= std::erase_if(strikes, [](const Strike& s) { return !Identify(s.path); }) > 0;
  if (changed) {
    if (auto written = WriteStrikes(record->strikes_path, consumed, strikes, Durable::kYes);
        !written) {
      Log("in hand", "{}", written.error().message());
    }
  }

  record->slots = TRY(MapEmptyRecord(record_path, NewRun(consumed)));
  record->any_strikes.store(!strikes.empty());
  record->strikes = std::move(strikes);
  record->consumed_run = consumed;

  std::lock_guard lock(g_records_mu);
  g_record.store(record.get(), std::memory_order_release);
  Records().push_back(std::move(record));
  return struck;
}

void InHand::Close(const std::string& dir) {
  std::lock_guard lock(g_records_mu);
  Record* r = g_record.load();
  if (r == nullptr || r->dir != dir) return;
  r->closed.store(true);
  g_record.store(nullptr);
  // A handle still out (a call that outlived the shut-down) is not a file the program ended in.
  for (Slot* s = r->slots; s != r->slots + kSlots; ++s) {
    s->length.store(0, std::memory_order_release);
    s->flags.store(0, std::memory_order_relaxed);
  }
}

Result<InHand::Held> InHand::Hold(std::string_view path, Work work, const Cancel& cancel) {
  Held held;
  Record* r = g_record.load(std::memory_order_acquire);
  if (r == nullptr || r->closed.load()) return held;
  held.work_ = work;
  held.path_ = std::string(path);
  held.nested_ = t_depth > 0;
  bool suspect = false;
  if (r->any_strikes.load()) {
    std::lock_guard lock(r->strikes_mu);
    suspect = Find(r->strikes, path, work) != nullptr;
  }
  held.cleared_ = !suspect;
  held.alone_ = suspect && !held.nested_;
  if (!held.nested_) {
    std::unique_lock lock(r->gate_mu);
    if (held.alone_) {
      ++r->waiting_alone;
      Status free = WaitUntil(r->gate, lock, cancel, [r] { return !r->alone && r->sharing == 0; });
      --r->waiting_alone;
      if (!free) {
        r->gate.notify_all();
        return Fail(free.error());
      }
      r->alone = true;
    } else {
      TRY(WaitUntil(r->gate, lock, cancel, [r] { return !r->alone && r->waiting_alone == 0; }));
      ++r->sharing;
    }
  }
  held.record_ = r;
  if (!path.empty() && path.size() <= kPathBytes) {
    for (int i = 0; i < kSlots; ++i) {
      bool expected = false;
      if (r->used[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        held.slot_ = i;
        break;
      }
    }
  }
  if (held.slot_ >= 0) {
    Slot& s = r->slots[held.slot_];
    const Identity identity = Identify(held.path_).value_or(Identity{});
    s.size = identity.size;
    s.mtime = identity.mtime;
    memcpy(s.path, path.data(), path.size());
    s.flags.store(static_cast<std::uint32_t>(work), std::memory_order_relaxed);
    s.length.store(static_cast<std::uint32_t>(path.size()), std::memory_order_release);
  }
  held.outer_slot_ = t_slot;
  t_slot = held.slot_;
  ++t_depth;
  return held;
}

bool InHand::Refused(std::string_view path, Work work) {
  Record* r = g_record.load(std::memory_order_acquire);
  if (r == nullptr || !r->any_strikes.load()) return false;
  Identity identity;
  {
    std::lock_guard lock(r->strikes_mu);
    Strike* s = Find(r->strikes, path, work);
    if (s == nullptr || s->count < 2) return false;
    identity = s->identity;
  }
  auto now = Identify(std::string(path));
  return now && Same(*now, identity);
}

void InHand::OnFatalSignal(int fd) noexcept {
  Record* r = g_record.load(std::memory_order_acquire);
  if (r == nullptr) return;
  const int mine = t_slot;
  if (mine >= 0 && r->slots[mine].length.load(std::memory_order_acquire) > 0) {
    r->slots[mine].flags.fetch_or(kEndedHere, std::memory_order_relaxed);
  }
  for (int i = 0; i < kSlots; ++i) {
    const std::uint32_t length = r->slots[i].length.load(std::memory_order_acquire);
    if (length == 0 || length > kPathBytes) continue;
    WriteText(fd, i == mine ? "quelma: in hand on this thread: " : "quelma: in hand: ");
    WriteText(fd, r->slots[i].path, length);
    WriteText(fd, "\n");
  }
}

}  // namespace base
