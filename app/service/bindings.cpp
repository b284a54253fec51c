/*
 * Exposes the operations of the App object as named functions that take a JSON array of arguments
 * and give back JSON or an error. Each entry pairs a name and a fixed argument count with a small
 * body. A shared wrapper enters the app and checks the count, then the body reads its typed
 * arguments by position, calls the app and turns the result into JSON. TRY leaves the enclosing
 * function with the error when a step fails, so a bad argument ends the call before the app
 * operation runs. The functions hold a reference to the App, which must outlive them.
 */
#include "bindings.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/json.h"
#include "library/facets.h"
#include "library/filter.h"
#include "library/query.h"
#include "library/tags.h"
#include "library/timeline.h"
#include "people/people.h"

namespace app {

namespace {

using nlohmann::json;

// The argument array of one call, read strictly.
class Args {
 public:
  Args(std::string_view method, const json& args) : method_(method), args_(args) {}

  // Must succeed before a reader below is used: they index the array without a bounds check, and
  // reading past the end of a const JSON array is undefined.
  base::Status Expect(size_t count) const {
    // Tested before the size, because size() also answers for other JSON kinds: null has size 0
    // and would otherwise pass as an empty argument list.
    if (!args_.is_array()) return Error("arguments must be a list");
    // The count must match exactly, so there are no optional arguments. One argument too many for
    // a method that takes one gives "expected 1 argument, got 2".
    if (args_.size() != count) {
      return Error(fmt::format("expected {} argument{}, got {}", count, count == 1 ? "" : "s",
                               args_.size()));
    }
    return base::Ok();
  }

  // Indexes count from 0 in the code and from 1 in the messages, so a bad Int(0) is reported as
  // "argument 1". A float is refused even when it is whole, such as 3.0.
  base::Result<std::int64_t> Int(size_t i) const {
    const json& v = args_[i];
    if (!v.is_number_integer()) return Error(fmt::format("argument {} must be an integer", i + 1));
    // Needed because a JSON integer may be unsigned and above the signed range; converting it
    // without this test would turn a huge number into a negative id.
    if (!Fits(v)) return Error(fmt::format("argument {} is out of range", i + 1));
    return v.get<std::int64_t>();
  }

  // A list of ids: a JSON array whose every element is an integer within 64 bits.
  base::Result<std::vector<std::int64_t>> Ints(size_t i) const {
    const json& v = args_[i];
    if (!v.is_array()) return Error(fmt::format("argument {} must be a list of integers", i + 1));
    std::vector<std::int64_t> ids;
    ids.reserve(v.size());
    for (const json& item : v) {
      // One bad element fails the whole list, so a caller never gets a part of the ids. An empty
      // list is accepted, and order and duplicates are kept as sent.
      if (!item.is_number_integer()) {
        return Error(fmt::format("argument {} must be a list of integers", i + 1));
      }
      if (!Fits(item)) return Error(fmt::format("argument {} is out of range", i + 1));
      ids.push_back(item.get<std::int64_t>());
    }
    return ids;
  }

  // Only JSON true and false pass; 0, 1 and "true" are refused.
  base::Result<bool> Bool(size_t i) const {
    if (!args_[i].is_boolean()) {
      return Error(fmt::format("argument {} must be true or false", i + 1));
    }
    return args_[i].get<bool>();
  }

  // Numbers are not turned into text. An empty string passes, so a rule about content has to be
  // applied by the code that receives the string.
  base::Result<std::string> Text(size_t i) const {
    if (!args_[i].is_string()) return Error(fmt::format("argument {} must be a string", i + 1));
    return args_[i].get<std::string>();
  }

  // An object whose every value is a string (the relink map of a restore).
  base::Result<std::map<std::string, std::string>> TextMap(size_t i) const {
    const json& v = args_[i];
    // An array has to be refused here, since items() would walk it too and use the positions "0",
    // "1" and so on as keys. An empty object gives an empty map.
    if (!v.is_object()) return Error(fmt::format("argument {} must be an object", i + 1));
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : v.items()) {
      if (!value.is_string())
        return Error(fmt::format("argument {}: {} must be a string", i + 1, key));
      map[key] = value.get<std::string>();
    }
    return map;
  }

  // Null stands for the default filter, but it still counts as an argument: a caller without a
  // filter has to send null in its place. Errors from the filter parser are passed on with the
  // argument's position in front.
  base::Result<library::Filter> Filter(size_t i) const {
    const json& v = args_[i];
    if (v.is_null()) return library::Filter{};
    if (!v.is_object()) return Error(fmt::format("argument {} must be an object", i + 1));
    auto filter = library::FilterFromJson(v);
    if (!filter) return Error(fmt::format("argument {}: {}", i + 1, filter.error().message()));
    return *filter;
  }

  // Scan options: every known key (in any letter case, as the stored form is read) must have
  // its type; absent keys keep their defaults.
  base::Result<scanner::Options> Options(size_t i) const {
    const json& v = args_[i];
    // Without this test an array would slip through, because its items carry keys such as "0" that
    // match no known option and so are not checked.
    if (!v.is_object()) return Error(fmt::format("argument {} must be an object", i + 1));
    for (const auto& [key, value] : v.items()) {
      std::string lower;
      // Lowers ASCII letters only and without the locale, so "SkipHidden" becomes "skiphidden"
      // while the other bytes of a UTF-8 key stay as they are. The lowered key serves the
      // comparison alone; error messages show the key as sent.
      for (char c : key) lower.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // Starts as true, so a key that matches none of the names below is accepted with any value.
      bool ok = true;
      if (lower == "scope") {
        ok = value.is_string();
      } else if (lower == "skiphidden" || lower == "skipphotoslibrary" || lower == "skipdev" ||
                 lower == "skipcloudonly") {
        ok = value.is_boolean();
      } else if (lower == "types") {
        // Null is allowed beside a list. In a list each element must be a string: ["a", 3] fails
        // on the second, and an empty list passes.
        ok = value.is_null() || value.is_array();
        if (value.is_array()) {
          for (const auto& type : value) ok = ok && type.is_string();
        }
      } else if (lower == "typesversion") {
        ok = value.is_number_integer();
      }
      if (!ok) return Error(fmt::format("argument {}: {} has the wrong type", i + 1, key));
    }
    // The object is handed on as text, with its keys as the caller spelled them, so it goes
    // through the same loader as options kept in encoded form. A new option needs a type check
    // above, or a wrong type reaches the loader unreported.
    return scanner::LoadOptions(base::DumpJson(v));
  }

 private:
  // Returns the bare unexpected value so that one helper serves readers with different result
  // types. The method name goes in front, as in "Photo: argument 1 must be an integer".
  std::unexpected<base::Error> Error(const std::string& text) const {
    return base::Fail(base::kInvalidArgument, fmt::format("{}: {}", method_, text));
  }

  // A JSON integer (signed or unsigned) that a 64-bit signed integer holds.
  static bool Fits(const json& v) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so only the
    // unsigned kind can be too large. 9223372036854775807 fits and 9223372036854775808 does not. A
    // literal beyond 64 unsigned bits is parsed as a float and is already refused by the integer
    // test.
    return !v.is_number_unsigned() ||
           v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  }

  // Both members borrow: the name lives in the wrapper's closure and the array belongs to the
  // caller, so an Args must not be kept after the call it was made for.
  std::string_view method_;
  const json& args_;
};

template <typename T>
json ListJson(const std::vector<T>& items) {
  // Starts as an array so that no items give [] and not null.
  json out = json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// Wraps an operation: counts the call, checks the argument count, runs `body`.
Method Op(App& app, std::string name, size_t count,
          std::function<base::Result<json>(const Args&)> body) {
  // The closure owns its name and body but only refers to the app.
  return [&app, name = std::move(name), count,
          body = std::move(body)](const json& args) -> base::Result<json> {
    // Held until the body has returned, so the whole operation runs inside it. As this comes
    // first, a refused entry is reported even when the arguments are wrong as well.
    auto guard = TRY(app.Enter());
    Args reader(name, args);
    TRY(reader.Expect(count));
    return body(reader);
  };
}

// Turns an operation that yields only success or failure into a JSON result: null on success, the
// unchanged error otherwise.
base::Result<json> Nothing(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return json(nullptr);
}

}  // namespace

// Builds a new table on each call. For a new entry, the count given to add must cover each index
// its body reads: with a count of 2 the body may read positions 0 and 1.
std::map<std::string, Method> Methods(App& app) {
  std::map<std::string, Method> m;
  auto add = [&](std::string name, size_t count,
                 std::function<base::Result<json>(const Args&)> body) {
    // The name is used twice, as the key and as the prefix of error messages. emplace does not
    // replace an entry, so if a name were added twice the first one would stay.
    m.emplace(name, Op(app, name, count, std::move(body)));
  };

  // Status.
  add("FaceEngine", 0,
      [&app](const Args&) -> base::Result<json> { return ToJson(app.FaceEngine()); });
  add("Describing", 0,
      [&app](const Args&) -> base::Result<json> { return ToJson(app.Describing()); });
  add("PeopleIndexStatus", 0,
      [&app](const Args&) -> base::Result<json> { return ToJson(app.PeopleIndexStatus()); });
  add("ReindexPeople", 0, [&app](const Args&) -> base::Result<json> {
    // Operations that report no result answer null, the same as a successful one that goes through
    // Nothing.
    app.ReindexPeople();
    return json(nullptr);
  });

  // Scans and jobs.
  add("PickFolder", 0,
      [&app](const Args&) -> base::Result<json> { return json(TRY(app.PickFolder())); });
  add("PickMovedFolder", 1, [&app](const Args& a) -> base::Result<json> {
    // The inner TRY reads the argument and the outer one unwraps the app's result; either failure
    // returns from the body at once.
    return json(TRY(app.PickMovedFolder(TRY(a.Text(0)))));
  });
  add("ScanOptions", 1, [&app](const Args& a) -> base::Result<json> {
    auto options = base::ParseJson(scanner::EncodeOptions(app.ScanOptions(TRY(a.Text(0)))));
    // The encoded options are parsed back into JSON so that the caller gets an object and not a
    // string of JSON. Text that does not parse gives an empty object instead of an error.
    return options ? *options : json::object();
  });
  add("StartScan", 2, [&app](const Args& a) -> base::Result<json> {
    // Arguments go into locals one by one because C++ does not fix the order in which the
    // arguments of a call are evaluated. This way the first bad argument is the one reported.
    // Other bodies with several arguments do the same.
    std::string path = TRY(a.Text(0));
    scanner::Options options = TRY(a.Options(1));
    return json(TRY(app.StartScan(path, options)));
  });
  add("DeepScan", 0, [&app](const Args&) -> base::Result<json> { return ToJson(app.DeepScan()); });
  add("OpenFullDiskAccessSettings", 0, [&app](const Args&) -> base::Result<json> {
    return Nothing(app.OpenFullDiskAccessSettings());
  });
  add("PauseJob", 1, [&app](const Args& a) -> base::Result<json> {
    app.PauseJob(TRY(a.Int(0)));
    return json(nullptr);
  });
  add("ResumeJob", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.ResumeJob(TRY(a.Int(0))));
  });
  add("CancelJob", 1, [&app](const Args& a) -> base::Result<json> {
    app.CancelJob(TRY(a.Int(0)));
    return json(nullptr);
  });
  add("Rescan", 1,
      [&app](const Args& a) -> base::Result<json> { return json(TRY(app.Rescan(TRY(a.Int(0))))); });
  add("RetryFailed", 1, [&app](const Args& a) -> base::Result<json> {
    return json(TRY(app.RetryFailed(TRY(a.Int(0)))));
  });
  add("DownloadAndScan", 1, [&app](const Args& a) -> base::Result<json> {
    return json(TRY(app.DownloadAndScan(TRY(a.Int(0)))));
  });
  add("Roots", 0, [&app](const Args&) -> base::Result<json> { return ListJson(TRY(app.Roots())); });
  add("Jobs", 0, [&app](const Args&) -> base::Result<json> { return ListJson(TRY(app.Jobs())); });
  add("Problems", 1, [&app](const Args& a) -> base::Result<json> {
    return ListJson(TRY(app.Problems(TRY(a.Int(0)))));
  });
  add("ScanCacheUsage", 0,
      [&app](const Args&) -> base::Result<json> { return ListJson(TRY(app.ScanCacheUsage())); });

  // Browsing.
  add("Library", 2, [&app](const Args& a) -> base::Result<json> {
    std::string grouping = TRY(a.Text(0));
    library::Filter filter = TRY(a.Filter(1));
    return library::PreparedJson(TRY(app.Library(grouping, filter)));
  });
  add("FilterOptions", 0, [&app](const Args&) -> base::Result<json> {
    return library::ToJson(TRY(app.FilterOptions()));
  });
  add("FilterOptionsFor", 1, [&app](const Args& a) -> base::Result<json> {
    return library::ToJson(TRY(app.FilterOptionsFor(TRY(a.Filter(0)))));
  });
  add("Photo", 1, [&app](const Args& a) -> base::Result<json> {
    return ToJson(TRY(app.Photo(TRY(a.Int(0)))));
  });
  add("RevealInFinder", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.RevealInFinder(TRY(a.Int(0))));
  });
  add("RevealFolder", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.RevealFolder(TRY(a.Text(0))));
  });
  add("Now", 0, [&app](const Args&) -> base::Result<json> { return json(app.Now()); });
  add("LibraryPainted", 1, [&app](const Args& a) -> base::Result<json> {
    app.LibraryPainted(TRY(a.Int(0)));
    return json(nullptr);
  });
  add("OpenFile", 1,
      [&app](const Args& a) -> base::Result<json> { return Nothing(app.OpenFile(TRY(a.Int(0)))); });
  add("PrepareVideo", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t id = TRY(a.Int(0));
    return Nothing(app.PrepareVideo(id, TRY(a.Bool(1))));
  });
  add("DevBuild", 0, [&app](const Args&) -> base::Result<json> { return json(app.DevBuild()); });
  add("SetDarkAppearance", 1, [&app](const Args& a) -> base::Result<json> {
    app.SetDarkAppearance(TRY(a.Bool(0)));
    return json(nullptr);
  });
  add("About", 0, [&app](const Args&) -> base::Result<json> { return ToJson(app.About()); });

  // Storage, reset, backup and restore.
  add("StorageUsage", 0,
      [&app](const Args&) -> base::Result<json> { return ToJson(TRY(app.StorageUsage())); });
  add("ClearLibrary", 0,
      [&app](const Args&) -> base::Result<json> { return Nothing(app.ClearLibrary()); });
  add("FreeStorage", 0,
      [&app](const Args&) -> base::Result<json> { return Nothing(app.FreeStorage()); });
  add("BackupEstimate", 0,
      [&app](const Args&) -> base::Result<json> { return json(TRY(app.BackupEstimate())); });
  add("BackUpLibrary", 0,
      [&app](const Args&) -> base::Result<json> { return json(TRY(app.BackUpLibrary())); });
  add("PreviewLibraryBackup", 0, [&app](const Args&) -> base::Result<json> {
    auto preview = TRY(app.PreviewLibraryBackup());
    // Two levels are unpacked here: TRY has already returned a failure, and an empty preview,
    // which is not an error, becomes null.
    return preview ? ToJson(*preview) : json(nullptr);
  });
  add("CancelLibraryRestore", 0,
      [&app](const Args&) -> base::Result<json> { return Nothing(app.CancelLibraryRestore()); });
  add("RestoreLibrary", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.RestoreLibrary(TRY(a.TextMap(0))));
  });

  // Tags, the timeline and the graph of people.
  add("AddTag", 2, [&app](const Args& a) -> base::Result<json> {
    std::vector<std::int64_t> photos = TRY(a.Ints(0));
    std::string name = TRY(a.Text(1));
    AddedTag added = app.AddTag(photos, name);
    // This result is a struct with a status beside the id, so TRY is not used; the status is
    // checked by hand and the id is sent only on success.
    if (!added.status) return base::Fail(added.status.error());
    return json(added.id);
  });
  add("RemoveTag", 2, [&app](const Args& a) -> base::Result<json> {
    std::vector<std::int64_t> photos = TRY(a.Ints(0));
    return Nothing(app.RemoveTag(photos, TRY(a.Int(1))));
  });
  add("TagsOf", 1, [&app](const Args& a) -> base::Result<json> {
    return library::ToJson(TRY(app.TagsOf(TRY(a.Ints(0)))));
  });
  add("CreateTag", 1, [&app](const Args& a) -> base::Result<json> {
    return json(TRY(app.CreateTag(TRY(a.Text(0)))));
  });
  add("RenameTag", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t id = TRY(a.Int(0));
    return Nothing(app.RenameTag(id, TRY(a.Text(1))));
  });
  add("DeleteTag", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.DeleteTag(TRY(a.Int(0))));
  });
  add("Timeline", 1, [&app](const Args& a) -> base::Result<json> {
    return library::ToJson(TRY(app.Timeline(TRY(a.Ints(0)))));
  });
  add("CoOccurrence", 0, [&app](const Args&) -> base::Result<json> {
    return library::ToJson(TRY(app.CoOccurrence()));
  });

  // People: the screens' reads.
  add("PeopleOverview", 0, [&app](const Args&) -> base::Result<json> {
    return people::ToJson(TRY(app.PeopleOverview()));
  });
  add("PeopleFaces", 2, [&app](const Args& a) -> base::Result<json> {
    std::string kind = TRY(a.Text(0));
    json out = json::array();
    // Only the last argument is read inside the call; kind was read before it, which keeps the
    // order of error reports fixed.
    for (const people::Face& face : TRY(app.PeopleFaces(kind, TRY(a.Int(1))))) {
      out.push_back(people::ToJson(face));
    }
    return out;
  });
  add("NextToConfirm", 1, [&app](const Args& a) -> base::Result<json> {
    return people::ToJson(TRY(app.NextToConfirm(TRY(a.Int(0)))));
  });
  add("PeopleNames", 0, [&app](const Args&) -> base::Result<json> {
    json out = json::array();
    for (const people::Person& person : TRY(app.PeopleNames())) {
      out.push_back(people::ToJson(person));
    }
    return out;
  });

  // People: corrections.
  add("NameFaces", 2, [&app](const Args& a) -> base::Result<json> {
    std::vector<std::int64_t> faces = TRY(a.Ints(0));
    return json(TRY(app.NameFaces(faces, TRY(a.Text(1)))));
  });
  add("NameGroup", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t group = TRY(a.Int(0));
    return json(TRY(app.NameGroup(group, TRY(a.Text(1)))));
  });
  add("MoveFaces", 2, [&app](const Args& a) -> base::Result<json> {
    std::vector<std::int64_t> faces = TRY(a.Ints(0));
    return Nothing(app.MoveFaces(faces, TRY(a.Int(1))));
  });
  add("ReviewFaces", 3, [&app](const Args& a) -> base::Result<json> {
    // The two lists have the same type, so swapping their positions would pass every check here
    // and treat confirmed faces as removed ones. Either list may be empty as far as the reader is
    // concerned.
    std::int64_t person = TRY(a.Int(0));
    std::vector<std::int64_t> confirmed = TRY(a.Ints(1));
    std::vector<std::int64_t> removed = TRY(a.Ints(2));
    return people::ToJson(TRY(app.ReviewFaces(person, confirmed, removed)));
  });
  add("MoveReviewed", 2, [&app](const Args& a) -> base::Result<json> {
    std::vector<std::int64_t> faces = TRY(a.Ints(0));
    return people::ToJson(TRY(app.MoveReviewed(faces, TRY(a.Text(1)))));
  });
  add("UnreviewFaces", 3, [&app](const Args& a) -> base::Result<json> {
    std::int64_t person = TRY(a.Int(0));
    std::vector<std::int64_t> faces = TRY(a.Ints(1));
    std::vector<std::int64_t> confirmed_earlier = TRY(a.Ints(2));
    return Nothing(app.UnreviewFaces(person, faces, confirmed_earlier));
  });
  add("RemoveFaces", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.RemoveFaces(TRY(a.Ints(0))));
  });
  add("UngroupPerson", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.UngroupPerson(TRY(a.Int(0))));
  });
  add("UngroupFaceGroup", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t group = TRY(a.Int(0));
    return Nothing(app.UngroupFaceGroup(group, TRY(a.Ints(1))));
  });
  add("TakeOutOfGroup", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.TakeOutOfGroup(TRY(a.Ints(0))));
  });
  add("RegroupFaces", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.RegroupFaces(TRY(a.Ints(0))));
  });
  add("NotAFace", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.NotAFace(TRY(a.Ints(0))));
  });
  add("MergePeople", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t from = TRY(a.Int(0));
    return Nothing(app.MergePeople(from, TRY(a.Int(1))));
  });
  add("RenamePerson", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t person = TRY(a.Int(0));
    return Nothing(app.RenamePerson(person, TRY(a.Text(1))));
  });
  add("HidePerson", 2, [&app](const Args& a) -> base::Result<json> {
    std::int64_t person = TRY(a.Int(0));
    return Nothing(app.HidePerson(person, TRY(a.Bool(1))));
  });

  // Self-update.
  add("CheckForUpdate", 0, [&app](const Args&) -> base::Result<json> {
    return ToJson(TRY(app.CheckForUpdate()));
  });
  add("DownloadUpdate", 0,
      [&app](const Args&) -> base::Result<json> { return json(TRY(app.DownloadUpdate())); });
  add("CancelUpdate", 0, [&app](const Args&) -> base::Result<json> {
    app.CancelUpdate();
    return json(nullptr);
  });
  add("RevealUpdate", 1, [&app](const Args& a) -> base::Result<json> {
    return Nothing(app.RevealUpdate(TRY(a.Text(0))));
  });

  // Maps.
  add("MapPhotos", 1, [&app](const Args& a) -> base::Result<json> {
    // Positions go out to a tenth of a metre: shorter text for a hundred thousand photos.
    const auto near = [](double v) { return std::round(v * 1e6) / 1e6; };
    json out = json::array();
    for (const auto& [id, lat, lon] : TRY(app.MapPhotos(TRY(a.Filter(0))))) {
      // Each photo is an array of id, latitude and longitude, in that order and without keys, so a
      // reader depends on the positions. Rounding keeps six decimals: 48.85837012 is scaled to
      // 48858370.12, rounded to 48858370 and sent as 48.85837.
      out.push_back({static_cast<std::int64_t>(id), near(lat), near(lon)});
    }
    return out;
  });
  add("MapStatus", 0, [&app](const Args&) -> base::Result<json> { return json(TRY(app.MapStatus())); });
  add("PlanMaps", 0, [&app](const Args&) -> base::Result<json> { return json(TRY(app.PlanMaps())); });
  add("DownloadMaps", 0,
      [&app](const Args&) -> base::Result<json> { return Nothing(app.DownloadMaps()); });
  add("CancelMaps", 0, [&app](const Args&) -> base::Result<json> {
    app.CancelMaps();
    return json(nullptr);
  });
  add("ClearMaps", 0, [&app](const Args&) -> base::Result<json> { return Nothing(app.ClearMaps()); });
  return m;
}

void BindAll(App& app, const std::function<void(std::string, Method)>& bind) {
  // The temporary table lives until the loop ends, so each method can be moved out of it while the
  // name, a const map key, is copied. Names arrive in sorted order, not in the order they were
  // added.
  for (auto& [name, method] : Methods(app)) bind(name, std::move(method));
}

}  // namespace app
