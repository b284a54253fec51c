// Crafted files must not make FFmpeg reach the network or read other files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "videoio/fixtures.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

using testing::Media;
using testing::TempDir;
using Grab = base::Result<Image> (*)(const std::string&, double, int);

// A TCP listener on the loopback interface that only records whether anyone connected.
class Listener {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, and getsockname then reads
  // back which one it was. Nothing is accepted: the kernel completes connections into the backlog
  // by itself, which is enough to notice them.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A listening socket polls as readable while a connection waits to be accepted. The zero timeout
  // makes this an immediate check, and since nothing takes connections off the queue, an earlier
  // one still shows.
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(VideoioSafety, CraftedFilesNeverReachTheNetworkOrOtherFiles) {
  Listener listener;
  // Without a working listener the later checks would pass and prove nothing.
  ASSERT_GT(listener.port(), 0);
  TempDir dir;
  const std::string url = fmt::format("http://127.0.0.1:{}/", listener.port());
  // Playlists and concat scripts under video names. Two point at the listener and two at a real
  // local video, so following either kind of reference would show up as a connection or as a
  // successful read.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"playlist.mp4",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + url + "seg.ts\n#EXT-X-ENDLIST\n"},
      {"concat.mov", "ffconcat version 1.0\nfile '" + url + "clip.mp4'\n"},
      {"local.mp4",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:" + Media::Get().colours_mp4() +
           "\n#EXTINF:1,\n" + Media::Get().colours_mp4() + "\n#EXT-X-ENDLIST\n"},
      {"script.mkv", "ffconcat version 1.0\nfile '" + Media::Get().colours_mp4() + "'\n"},
  };
  // A real MP4 whose samples are said to live at an address.
  const std::string referencing = dir.Join("reference.mp4");
  std::filesystem::copy_file(Media::Get().colours_mp4(), referencing);
  // Only the data reference changes; the rest of the file is still a real MP4.
  ASSERT_TRUE(testing::SetDataReference(referencing, url + "media.mp4"));
  for (Grab grab : {&AvFrame, &FfFrame}) {
    auto frame = grab(referencing, 0.5, 32);
    if (frame) {
      EXPECT_EQ(frame->width, 32);  // read from the file itself, if at all
    }
  }
  (void)AvProbe(referencing);
  (void)FfProbe(referencing);
  (void)Prepare({}, referencing, dir.Join("out.mp4"), Force::kNo);
  // Checked after all five calls, because their own results may be success or failure.
  EXPECT_FALSE(listener.Connected());

  for (const auto& c : cases) {
    const std::string path = dir.Join(c.name);
    testing::WriteFile(path, c.content);
    EXPECT_FALSE(AvProbe(path)) << c.name;
    EXPECT_FALSE(FfProbe(path)) << c.name;
    EXPECT_FALSE(AvFrame(path, 0.5, 64)) << c.name;
    EXPECT_FALSE(FfFrame(path, 0.5, 64)) << c.name;
    // Forcing hands the file to ffmpeg without probing it first, so ffmpeg's own input limits are
    // tested as well.
    EXPECT_FALSE(Prepare({}, path, dir.Join("out.mp4"), Force::kYes)) << c.name;
    EXPECT_FALSE(listener.Connected()) << c.name;
  }
}

// Opening a FIFO for reading normally waits for a writer, and this test never provides one, so a
// missing file-type check would show as a hang.
TEST(VideoioSafety, AFifoUnderAVideoNameFailsInsteadOfWaiting) {
  TempDir dir;
  const std::string fifo = dir.Join("clip.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto probe = Probe(fifo);
  ASSERT_FALSE(probe);
  // The in-process attempt fails first, and the message comes from the check made before ffprobe
  // is started.
  EXPECT_EQ(probe.error().message(), "ffprobe: not a regular file");
  EXPECT_EQ(AvProbe(fifo).error().message(), "not a readable video");
  auto frame = Frame(fifo, 0.5, 32);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "ffprobe: not a regular file");
  auto copy = Prepare({}, fifo, dir.Join("out.mp4"), Force::kNo);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "ffprobe: not a regular file");
  auto forced = Prepare({}, fifo, dir.Join("out.mp4"), Force::kYes);
  ASSERT_FALSE(forced);
  // A forced conversion skips probing, so the refusal carries the ffmpeg prefix instead.
  EXPECT_EQ(forced.error().message(), "ffmpeg: not a regular file");
  EXPECT_FALSE(UdtaLocation(fifo));
  EXPECT_FALSE(Poster(fifo, dir.Join("p.jpg"), 1, 32));
}

TEST(VideoioSafety, NamesThatLookLikeAddressesAreFiles) {
  TempDir dir;
  // A local file whose name reads like a protocol prefix is still just that file.
  std::filesystem::create_directory(dir.Join("http:"));
  const std::string odd = dir.Join("http:/clip.mp4");
  std::filesystem::copy_file(Media::Get().colours_mp4(), odd);
  auto av = AvProbe(odd);
  ASSERT_TRUE(av) << av.error().message();
  // InputURL puts "file:" in front of the path, so ffprobe takes the rest as a file name and not
  // as another protocol.
  auto ff = FfProbe(odd);
  ASSERT_TRUE(ff) << ff.error().message();
  // Equal widths show that both routes opened the same clip.
  EXPECT_EQ(av->width, ff->width);
  EXPECT_TRUE(FfFrame(odd, 0.5, 32));
  // A name starting with a dash is never an option.
  const std::string dash = dir.Join("-i.mp4");
  std::filesystem::copy_file(Media::Get().colours_mp4(), dash);
  EXPECT_TRUE(FfProbe(dash));
}

}  // namespace
}  // namespace videoio
