// Download origin and screen-capture mark from extended attributes on real files.
#include "imageio/origin.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "imageio/imageio.h"
#include "imageio/native.h"
#include "imageio/test_support.h"

namespace imageio {
namespace {

using fixtures::RunTool;
using fixtures::TempDir;

// A property list written by Python's plistlib: `format` is "BINARY" or "XML", `value` a
// Python expression.
std::string Plist(const std::string& format, const std::string& value) {
  // `value` is pasted into the script as source text, so it must be a valid Python expression:
  // "BINARY" with "True" runs plistlib.dumps(True, fmt=plistlib.FMT_BINARY). Writing to
  // sys.stdout.buffer keeps the bytes free of any text encoding.
  auto out = RunTool({"/usr/bin/python3", "-c",
                      "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(" + value +
                          ", fmt=plistlib.FMT_" + format + "))"});
  // A failed run is recorded but does not stop the caller, which goes on with whatever was
  // printed.
  EXPECT_EQ(out.status, 0);
  return out.out;
}

// The ASSERT leaves only this helper, so after a failed write the calling test continues. Flags of
// 0 create the attribute or replace it.
void SetAttribute(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

// The span borrows the string's bytes. Passing a temporary, as in Bytes(Plist(...)), works because
// it lives until the whole expression ends; a stored span would need a string that outlives it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IsWebAddress, SchemesAndBrokenAddresses) {
  struct Case {
    std::string text;
    bool want;
  };
  // The scheme decides, not the presence of a host, so "http:relative" counts. A scheme must start
  // with a letter, which rules out "1http" and ":https", and a space or control character spoils
  // an otherwise good address.
  for (const Case& c : std::vector<Case>{
           {"https://example.com/a.jpg", true},
           {"http://example.com", true},
           {"HTTPS://EXAMPLE.COM", true},
           {"HtTp://x", true},
           {"http:relative", true},
           {"file:///home/me/a.jpg", false},
           {"ftp://example.com/a.jpg", false},
           {"httpx://example.com", false},
           {"example.com", false},
           {"not a url", false},
           {"https://exa mple.com", false},
           {"https://example.com/\x01", false},
           {"", false},
           {":https", false},
           {"1http://x", false},
       }) {
    EXPECT_EQ(IsWebAddress(c.text), c.want) << c.text;
  }
}

TEST(WhereFroms, PropertyListsOfEitherFormat) {
  struct Case {
    std::string value;
    bool want;
  };
  // One web address among the top array's text elements is enough, at any position and beside
  // elements of other types; nested arrays are not searched. The 301-element case needs a count
  // too large for the four bits in a binary array's marker, so the count is stored separately. The
  // accented case makes the binary format store UTF-16 text.
  const std::vector<Case> cases = {
      {"['https://example.com/photo.jpg']", true},
      {"['just some text']", false},
      {"['file:///Users/me/photo.jpg']", false},
      {"['just some text', 'HTTPS://EXAMPLE.COM/A.JPG']", true},
      {"[1, b'http://x', 'ftp://y', 'http://z']", true},
      {"[]", false},
      {"'https://example.com'", false},  // not an array
      {"{'a': 'https://example.com'}", false},
      {"[['https://nested.example.com']]", false},
      {"['caf\u00e9', 'https://\u00e9xample.com/\u263a']", true},
      {"['x'] * 300 + ['https://late.example.com']", true},
  };
  for (const std::string format : {"BINARY", "XML"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + " " + c.value);
      EXPECT_EQ(WhereFromsHasWebAddress(Bytes(Plist(format, c.value))), c.want);
    }
  }
  // Broken lists are simply no.
  std::string good = Plist("BINARY", "['https://example.com']");
  // The cuts drop the last byte, then the whole 32-byte trailer that locates the objects, then all
  // but the 8-byte header and two bytes after it.
  for (std::size_t cut : {good.size() - 1, good.size() - 32, std::size_t{10}}) {
    EXPECT_FALSE(WhereFromsHasWebAddress(Bytes(good.substr(0, cut))));
  }
  // The address is readable here, but the XML never closes its elements, so the list as a whole is
  // refused.
  EXPECT_FALSE(WhereFromsHasWebAddress(Bytes("<plist><array><string>https://x")));
}

TEST(InternetDownloaded, ReadsTheBrowserAttributeThenTheMacList) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string origin;      // user.xdg.origin.url, when not empty
    std::string where_from;  // the where-from attribute, when not empty
    bool want;
  };
  // 70000 bytes is more than the 65536 Linux accepts for one attribute value, which is why the
  // loop below allows for a refused write.
  std::string huge(70000, 'x');
  // Either attribute alone can give a yes. In "browser file then mac" the file: address does not
  // settle the answer, and the Mac list is still read.
  const std::vector<Case> cases = {
      {"none", "", "", false},
      {"browser https", "https://example.com/a.jpg", "", true},
      {"browser http", "http://example.com/a.jpg", "", true},
      {"browser file", "file:///tmp/a.jpg", "", false},
      {"mac list", "", Plist("BINARY", "['https://example.com']"), true},
      {"mac xml list", "", Plist("XML", "['text', 'HTTPS://X.COM']"), true},
      {"mac list of text", "", Plist("BINARY", "['hello']"), false},
      {"browser file then mac", "file:///a", Plist("BINARY", "['http://x.com']"), true},
      {"mac list too long", "", huge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a file of its own, so no attribute carries over from the case before.
    std::string path = dir.Join(c.name + ".jpg");
    fixtures::WriteFile(path, "x");
    if (!c.origin.empty()) SetAttribute(path, kOriginUrlAttribute, c.origin);
    if (!c.where_from.empty()) {
      // Called directly rather than through SetAttribute, whose ASSERT would turn a refused value
      // into a test failure.
      int rc =
          setxattr(path.c_str(), kWhereFromsAttribute, c.where_from.data(), c.where_from.size(), 0);
      if (rc != 0) continue;  // the file system refused a value this large: nothing to read
    }
    EXPECT_EQ(InternetDownloaded(path), c.want);
    // The C entry point must give the same answer as the C++ one, as 1 or 0.
    EXPECT_EQ(qm_web_download(path.c_str()), c.want ? 1 : 0);
  }
  // A missing file and a link to a marked file.
  EXPECT_FALSE(InternetDownloaded(dir.Join("missing.jpg")));
  std::string marked = dir.Join("marked.jpg");
  fixtures::WriteFile(marked, "x");
  SetAttribute(marked, kOriginUrlAttribute, "https://example.com/");
  // The mark is set on the target only, so the link reads as downloaded only if the lookup follows
  // it.
  std::filesystem::create_symlink(marked, dir.Join("link.jpg"));
  EXPECT_TRUE(InternetDownloaded(dir.Join("link.jpg")));
}

TEST(ScreenCapture, OnlyTheBinaryTrueCounts) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string value;  // empty: no attribute
    bool want;
  };
  // Only the binary form of the boolean counts: XML true and the integer 1 are both refused. The
  // long value has a binary list's header, but at 8 + 1 + 80 = 89 bytes it is over the limit its
  // name gives.
  const std::vector<Case> cases = {
      {"none", "", false},
      {"binary true", Plist("BINARY", "True"), true},
      {"binary false", Plist("BINARY", "False"), false},
      {"xml true", Plist("XML", "True"), false},
      {"just the magic", "bplist00", false},
      {"longer than 64 bytes", "bplist00\x09" + std::string(80, '\0'), false},
      {"binary one", Plist("BINARY", "1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name + ".png");
    fixtures::WriteFile(path, "x");
    if (!c.value.empty()) SetAttribute(path, kScreenCaptureAttribute, c.value);
    EXPECT_EQ(ScreenCapture(path), c.want);
  }
  EXPECT_FALSE(ScreenCapture(dir.Join("missing.png")));
}

}  // namespace
}  // namespace imageio
