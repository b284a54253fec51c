// The computations of a recognition run, free of the database: similarity, the face graph
// (comparison, capped comparison, adjacency), label propagation and the re-clustering of small
// sets, and learning named persons with the sure-match test. The Grouper (grouper.h) loads and
// saves; everything here works on faces in memory.
//
// Positions: faces of a pool are addressed by their position (32 bits) in the pool, which is in
// ascending face-id order. Embeddings for comparison live in one contiguous Matrix, so the hot
// loop reads rows back to back and no pair allocates anything.
//
// Thread-safety: the functions are reentrant; those that start workers wait for them before
// returning. Progress is reported on the calling thread unless a function says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "people/people.h"

namespace people {

// One loaded face of a run (the run record; `people::Face` is the record the page reads).
struct FaceRecord {
  std::int64_t id = 0;
  std::string version;  // face_inputs.version at snapshot time
  std::int64_t photo = 0;
  std::vector<float> emb;  // unit length
  double quality = 0;
  bool loose = false;
  std::int64_t person = 0;   // 0 for NULL
  std::int64_t cluster = 0;  // 0 for NULL
  std::string assigned_by;   // "user", "auto" or ""
  bool accepted = false;
  std::optional<double> score;
  std::string model;  // faces.model
  // The run's result.
  std::int64_t new_person = 0;
  std::int64_t new_clus = 0;
  bool new_accepted = false;
  double new_score = 0;
};

// face id -> the persons the face was taken off (face_rejects).
using Rejections = std::unordered_map<std::int64_t, std::unordered_set<std::int64_t>>;

// The dot product, each product and the sum in double precision; 0 when the lengths differ or
// either is empty.
double Similarity(std::span<const float> a, std::span<const float> b);

// max(1, half the threads that may execute at once).
int Workers();

// The embeddings of a list of faces: row after row in `data`, or, when `rows` is set, wherever
// rows[i] points (the faces' own storage, which must outlive the matrix; a large library's pool
// is then never copied). A row whose length differs from `dim` (the first face's length) is
// unusable: it is never read or compared and gets no edge.
struct Matrix {
  std::size_t n = 0;
  std::size_t dim = 0;
  std::vector<float> data;  // n * dim floats when `rows` is empty; unusable rows are zero
  std::vector<const float*> rows;
  std::vector<std::uint8_t> usable;
  const float* Row(std::size_t i) const { return rows.empty() ? data.data() + i * dim : rows[i]; }
};
Matrix MakeMatrix(std::span<const FaceRecord* const> faces);
Matrix MakeMatrix(std::span<const FaceRecord> faces);

// An edge between pool positions, a < b.
struct PairEdge {
  std::uint32_t a = 0, b = 0;
  double w = 0;
};
struct Neighbour {
  std::uint32_t to = 0;
  double w = 0;
};
using Adjacency = std::vector<std::vector<Neighbour>>;

// Which pairs CompareRows looks at: each row i of `rows` meets the columns j from `first` (the
// larger of first_column and i + 1 when `from_next`, else of first_column and 0) to n - 1, j != i,
// and, when `current` is given, only the j with current[j] set or j > i (so a dirty face meets
// every current face and every later dirty face once).
struct RowPlan {
  std::span<const std::uint32_t> rows;
  bool from_next = false;
  const std::vector<std::uint8_t>* current = nullptr;
  std::size_t first_column = 0;
};

struct Compared {
  std::vector<std::vector<PairEdge>> lists;  // one per row of the plan; empty when capped
  std::int64_t compared = 0;                 // pairs compared
  bool capped = false;                       // more than max_compared_edges edges were found
};

// Compares the planned pairs on Workers() threads; a similarity >= settings.cluster_edge_threshold
// is an edge. Reports "comparing" (compared so far, `to_compare`) at the start, every 100 ms and
// at the end. `counter`, when given, receives the pairs compared. The cancel's error when stopped.
base::Result<Compared> CompareRows(const base::Cancel& cancel, const Matrix& m, const RowPlan& plan,
                                   std::int64_t to_compare, const Settings& settings,
                                   const ProgressFn& progress,
                                   std::atomic<std::int64_t>* counter = nullptr);

// For each row of the plan, the columns (ascending) whose Similarity with it is >= threshold:
// the screened comparison of CompareRows, on Workers() threads, without progress, weights or
// cap. The cancel's error when stopped.
base::Result<std::vector<std::vector<std::uint32_t>>> Reaching(const base::Cancel& cancel,
                                                               const Matrix& m,
                                                               const RowPlan& plan,
                                                               double threshold);

// Every face against every other, keeping only each face's strongest neighbours (a list cut to
// kKeptNeighbours whenever it reaches kCandidateNeighbours, and at the row's end). The merged
// undirected edges, each once; their order is not significant.
base::Result<std::vector<PairEdge>> CompareCapped(const base::Cancel& cancel, const Matrix& m,
                                                  const Settings& settings);

// Sorts by similarity descending (ties: lower position first) and keeps the first kKeptNeighbours.
void KeepStrongest(std::vector<Neighbour>& list);

// The neighbour lists of n nodes, each in ascending position order. The lists are consumed (each
// released once read), so edges and adjacency are never both held in full.
Adjacency BuildAdjacency(std::size_t n, std::vector<std::vector<PairEdge>>&& lists);

// The seeded generator of label propagation: PCG with the DXSM output, 128-bit state starting at
// high word 1, low word 2.
class Pcg {
 public:
  std::uint64_t Next();
  // A number below m (m > 0).
  std::uint64_t Below(std::uint64_t m);

 private:
  unsigned __int128 state_ = (static_cast<unsigned __int128>(1) << 64) | 2;
};

// Label propagation (Chinese Whispers) over the graph: one label per node, starting as its own
// position. Reports "grouping" (0, 30), (pass, 30) and (30, 30).
base::Result<std::vector<std::uint32_t>> Spread(const base::Cancel& cancel, const Adjacency& graph,
                                                const ProgressFn& progress);

struct Whispered {
  std::vector<std::uint32_t> labels;
  std::int64_t compared = 0;
};
// Clusters a small set without any cache: all pairs compared once (capped when too many edges),
// then Spread. Reports "comparing" and "grouping" through `progress`.
base::Result<Whispered> Whispers(const base::Cancel& cancel, std::span<const FaceRecord* const> faces,
                                 const Settings& settings, const ProgressFn& progress);

// The faces without a run result person (new_person == 0), clustered on their own without
// reporting: groups of at least settings.min_group_size, each in input order, ordered by the id of
// their first face. Groups hold pointers into `faces`.
base::Result<std::vector<std::vector<const FaceRecord*>>> Subgroups(
    const base::Cancel& cancel, std::span<const FaceRecord* const> faces, const Settings& settings);

// --- learning from confirmed faces and sure matches ---

struct Example {
  std::span<const float> emb;  // points into the FaceRecord it came from
  std::int64_t photo = 0;
};

// A learned person: up to kMaxExamples confirmed examples, the embeddings of faces taken off it,
// and how many distinct photos a score uses (at most kScorePhotos).
struct LearnedPerson {
  std::vector<Example> confirmed;
  std::vector<std::span<const float>> flagged;
  int photos = 0;

  // The mean of the best similarities of the `photos` best-matching photos; -1 when it cannot be
  // scored.
  double Score(std::span<const float> emb) const;
  // Whether the face looks like a face taken off this person more than like its confirmed ones.
  bool LooksFlagged(std::span<const float> emb, const Settings& settings) const;
  // Counts distinct photos (capped) after `confirmed` changed.
  void CountPhotos();
};

struct Known {
  std::vector<std::int64_t> ids;  // ascending
  std::unordered_map<std::int64_t, LearnedPerson> people;

  // (person, score) of a sure match, (0, 0) when there is none. `taken_off` may be null.
  std::pair<std::int64_t, double> Sure(std::span<const float> emb,
                                       const std::unordered_set<std::int64_t>* taken_off,
                                       const Settings& settings) const;
  // The same, scoring only `among` (ascending ids of `ids`): equal to Sure when every person left
  // out has no confirmed example within CandidateSimilarity(settings) of `emb`.
  std::pair<std::int64_t, double> SureAmong(std::span<const float> emb,
                                            std::span<const std::int64_t> among,
                                            const std::unordered_set<std::int64_t>* taken_off,
                                            const Settings& settings) const;
};

// The similarity below which a confirmed example cannot make its person the best or the second
// best match that decides a sure match. A score is a mean of example similarities, so a person
// all of whose examples stay below this scores below sure_threshold - sure_margin: never best,
// and as second it leaves a gap above the margin (the small allowance covers the rounding of the
// mean and of the difference).
double CandidateSimilarity(const Settings& settings);

// Learns the persons from the user-confirmed faces of quality >= settings.min_face_quality (in
// id order) and the rejections of those persons. The result points into `faces`.
Known Learn(std::span<const FaceRecord> faces, const Rejections& rejections,
            const Settings& settings);

// The matching step of a run: every pool face not assigned by the user is tested against the
// known persons on Workers() threads, setting new_person, new_score and new_accepted. Reports
// "matching" (0, pool) first and every 1,000 faces (from worker threads). The cancel's error when
// stopped.
base::Status Match(const base::Cancel& cancel, std::span<FaceRecord* const> pool, const Known& known,
                   const Rejections& rejections, const Settings& settings,
                   const ProgressFn& progress);

}  // namespace people
