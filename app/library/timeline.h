// Per-person timelines, the graph of who appears with whom, and the positions of the photos that
// match the browsing filter: read-only views the page draws as charts and maps.
//
// No state: plain reads through the library database handle, safe from any thread. Months are in
// the process's local time zone.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "library/filter.h"

namespace db {
class DB;
}

namespace library {

struct MonthCount {
  std::string month;  // "2024-05", local time
  int64_t count = 0;
  friend bool operator==(const MonthCount&, const MonthCount&) = default;
};

struct Series {
  int64_t person = 0;
  std::vector<MonthCount> months;  // ascending
  friend bool operator==(const Series&, const Series&) = default;
};

struct Node {
  int64_t id = 0;
  std::string name;
  int64_t cover = 0;  // cover face, 0 when none
  int64_t photos = 0;
  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  int64_t a = 0, b = 0;  // person ids, a < b
  int64_t photos = 0;    // photos on which both appear
  friend bool operator==(const Edge&, const Edge&) = default;
};

struct Graph {
  std::vector<Node> nodes;  // most photos first
  std::vector<Edge> edges;  // most shared photos first
};

// One series per requested person, in request order (an id asked twice appears twice): the number
// of distinct dated photos per local month on which a usable face of the person is. Hidden
// persons are not left out. An empty request asks nothing of the database.
base::Result<std::vector<Series>> Timeline(db::DB& db, std::span<const int64_t> persons);

// Persons that are not hidden, with their photos, and every pair that shares photos.
base::Result<Graph> CoOccurrence(db::DB& db);

// [id, latitude, longitude] of every photo matching the filter that has a position other than
// exactly (0, 0), in no set order.
base::Result<std::vector<std::array<double, 3>>> Located(db::DB& db, const Filter& filter);

nlohmann::json ToJson(const std::vector<Series>& series);
nlohmann::json ToJson(const Graph& graph);

}  // namespace library
