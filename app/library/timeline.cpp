/*
 * Answers three read-only questions about the library: how many photos each person has per month,
 * which people appear together, and where photos were taken. Each query opens a Reader, runs its
 * SQL through it and calls Finish() before returning, so an error at any step replaces the result.
 * The two people queries share one condition on faces and photos, so their counts follow the same
 * rules. The ToJson() overloads turn the series and the graph into JSON without touching the
 * database.
 */
#include "library/timeline.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "library/reader.h"

namespace library {
namespace {

// A face that counts for people, on a visible photo `p` (the hidden copies' ids are bound as the
// JSON array of the reader), so that a person's photos are counted as every other photo count.
std::string UsableFaceOnPhoto() {
  // The query around it must name the faces table f and the photos table p. The text holds one
  // placeholder of its own, to be bound at the position where the text is inserted.
  return std::string("f.rejected=0 AND f.people_excluded='' AND ") + kShownClauses +
         " AND p.id NOT IN (SELECT value FROM json_each(?))";
}

}  // namespace

base::Result<std::vector<Series>> Timeline(db::DB& db, std::span<const int64_t> persons) {
  std::vector<Series> out;
  if (persons.empty()) return out;
  internal::Reader reader = TRY(internal::Reader::Open(db));
  std::string ids = nlohmann::json(std::vector<int64_t>(persons.begin(), persons.end())).dump();
  std::unordered_map<int64_t, std::vector<MonthCount>> months;
  // Gives every person asked for an entry up front, so one without photos comes back with an empty
  // list instead of going missing.
  for (int64_t id : persons) months.try_emplace(id);
  // Bound by position: the hidden ids come first because their placeholder stands before the
  // person list in the SQL.
  const Value values[] = {reader.HiddenJson(), ids};
  // DISTINCT counts a photo once even if it holds two faces of the same person. Months follow
  // local time: at UTC+1 a photo from 23:30 UTC on 31 December counts for January.
  TRY(reader.Each(
      std::string("SELECT f.person_id, strftime('%Y-%m', p.taken_at, 'unixepoch', 'localtime') "
                  "AS m, COUNT(DISTINCT p.id) FROM faces f JOIN photos p ON p.id = f.photo_id "
                  "WHERE ") +
          UsableFaceOnPhoto() +
          " AND p.taken_at > 0 AND f.person_id IN (SELECT value FROM json_each(?)) "
          "GROUP BY f.person_id, m ORDER BY f.person_id, m",
      values, [&](const internal::Row& row) -> base::Status {
        // Rows arrive sorted by month, so appending keeps each series in date order. A month
        // without photos has no entry.
        months[row.Int(0)].push_back({std::string(row.Text(1)), row.Int(2)});
        return base::Ok();
      }));
  TRY(reader.Finish());
  // Follows the caller's order. A person listed twice gets the same series twice, with counts not
  // doubled, since the SQL list only tests membership.
  for (int64_t id : persons) out.push_back({id, months[id]});
  return out;
}

base::Result<Graph> CoOccurrence(db::DB& db) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  // One row per photo and person, however many faces match. Hidden people are dropped here, which
  // keeps them out of both nodes and edges.
  const std::string pp = std::string(
                             "WITH pp AS (SELECT DISTINCT f.photo_id, f.person_id FROM faces f "
                             "JOIN photos p ON p.id = f.photo_id "
                             "JOIN persons pr ON pr.id = f.person_id AND pr.hidden = 0 WHERE ") +
                         UsableFaceOnPhoto() + ") ";
  // Both statements contain this text once, so the same single value serves each of them.
  const Value values[] = {reader.HiddenJson()};
  Graph graph;
  // Only people with at least one counted photo become nodes. A missing cover face is given as 0.
  TRY(reader.Each(
      pp + "SELECT pr.id, pr.name, COALESCE(pr.cover_face_id, 0), COUNT(*) FROM pp "
           "JOIN persons pr ON pr.id = pp.person_id GROUP BY pr.id "
           "ORDER BY COUNT(*) DESC, pr.name",
      values, [&](const internal::Row& row) -> base::Status {
        graph.nodes.push_back({row.Int(0), std::string(row.Text(1)), row.Int(2), row.Int(3)});
        return base::Ok();
      }));
  // The "<" gives each pair once and never pairs a person with themselves: a photo of people 1, 2
  // and 3 adds one to (1,2), (1,3) and (2,3).
  TRY(reader.Each(pp +
                      "SELECT a.person_id, b.person_id, COUNT(*) AS n FROM pp a JOIN pp b "
                      "ON a.photo_id = b.photo_id AND a.person_id < b.person_id "
                      "GROUP BY a.person_id, b.person_id ORDER BY n DESC, a.person_id, b.person_id",
                  values, [&](const internal::Row& row) -> base::Status {
                    graph.edges.push_back({row.Int(0), row.Int(1), row.Int(2)});
                    return base::Ok();
                  }));
  TRY(reader.Finish());
  return graph;
}

base::Result<std::vector<std::array<double, 3>>> Located(db::DB& db, const Filter& filter) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  Condition where = reader.ForScan(filter);
  std::vector<std::array<double, 3>> out;
  // Drops a position only when both values are 0, so a photo on the equator at another longitude
  // is kept.
  TRY(reader.Each("SELECT p.id, p.lat, p.lon FROM photos p WHERE " + where.sql +
                      " AND p.lat IS NOT NULL AND p.lon IS NOT NULL AND NOT (p.lat = 0 AND "
                      "p.lon = 0)",
                  where.values, [&](const internal::Row& row) -> base::Status {
                    if (reader.IsHidden(row.Int(0))) return base::Ok();
                    // The id travels as a double to fit the array beside the coordinates; that is
                    // exact up to 2^53.
                    out.push_back({static_cast<double>(row.Int(0)), row.Real(1), row.Real(2)});
                    return base::Ok();
                  }));
  TRY(reader.Finish());
  return out;
}

nlohmann::json ToJson(const std::vector<Series>& series) {
  nlohmann::json out = nlohmann::json::array();
  for (const Series& s : series) {
    // Starts as an array so that a person without months gives [] rather than null.
    nlohmann::json months = nlohmann::json::array();
    for (const MonthCount& m : s.months) months.push_back({{"month", m.month}, {"count", m.count}});
    out.push_back({{"person", s.person}, {"months", std::move(months)}});
  }
  return out;
}

nlohmann::json ToJson(const Graph& graph) {
  nlohmann::json nodes = nlohmann::json::array(), edges = nlohmann::json::array();
  for (const Node& n : graph.nodes) {
    nodes.push_back({{"id", n.id}, {"name", n.name}, {"cover", n.cover}, {"photos", n.photos}});
  }
  for (const Edge& e : graph.edges) edges.push_back({{"a", e.a}, {"b", e.b}, {"photos", e.photos}});
  return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

}  // namespace library
