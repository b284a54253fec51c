/*
 * Checks the path from confirmed faces to sure matches on small hand-built unit vectors whose
 * similarities can be read off their components. Learn turns face records into known persons,
 * Score and LooksFlagged judge a face against one of them, Sure picks the clear leader, and Match
 * does the same for a whole pool on several threads. Learned persons hold views into the
 * embeddings of the face records, so each test keeps its records alive for as long as it uses what
 * was learned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stop_token>

#include "people/compute.h"

namespace people {
namespace {

constexpr std::size_t kDim = 24;

// A unit vector whose similarity to Axis(0) is `c`, leaning towards axis `k` (k >= 1), so that
// vectors on different axes are unrelated apart from their first component.
std::vector<float> Towards(double c, std::size_t k) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(c);
  // The squares add up to 1, so the vector has unit length: c = 0.8 puts 0.8 on axis 0 and 0.6 on
  // axis k. With k = 0 this line would overwrite c.
  v[k] = static_cast<float>(std::sqrt(1 - c * c));
  return v;
}
std::vector<float> Axis(std::size_t k) {
  std::vector<float> v(kDim, 0.0f);
  v[k] = 1;
  return v;
}

// The default quality lies above the floor in Learn, so such a face teaches its person unless a
// test lowers the quality, passes person 0 or changes `assigned_by` afterwards.
FaceRecord Confirmed(std::int64_t id, std::int64_t person, std::int64_t photo,
                     std::vector<float> emb, double quality = 0.9) {
  FaceRecord f;
  f.id = id;
  f.person = person;
  f.assigned_by = "user";
  f.photo = photo;
  f.quality = quality;
  f.emb = std::move(emb);
  return f;
}

// Person `person` confirmed on three photos, each face at similarity `c` to Axis(0).
void AddPerson(std::vector<FaceRecord>& faces, std::int64_t person, double c, std::size_t axis) {
  // The photo numbers must differ, because Score counts a photo once. With three equal values the
  // mean is c itself, so tests can state a person's score directly.
  for (int k = 0; k < 3; ++k) {
    auto id = static_cast<std::int64_t>(faces.size()) + 1;
    faces.push_back(Confirmed(id, person, person * 100 + k, Towards(c, axis)));
  }
}

TEST(Learn, KeepsFourHundredEvenlySpacedExamples) {
  std::vector<FaceRecord> faces;
  // Two faces share each photo number, giving 250 photos for 500 examples. All embeddings are
  // equal, so only their addresses can tell which examples were kept.
  for (int i = 0; i < 500; ++i) faces.push_back(Confirmed(i + 1, 7, i / 2, Axis(1)));
  Known known = Learn(faces, {}, SFaceSettings());
  ASSERT_EQ(known.ids, (std::vector<std::int64_t>{7}));
  const LearnedPerson& p = known.people.at(7);
  ASSERT_EQ(p.confirmed.size(), 400u);
  // Position i keeps example floor(i * 500 / 400): i = 3 gives 3, i = 4 gives 5 and i = 8 gives
  // 10, so every fifth example is dropped.
  const std::size_t expected[] = {0, 1, 2, 3, 5, 6, 7, 8, 10};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(p.confirmed[i].emb.data(), faces[expected[i]].emb.data()) << i;
  }
  EXPECT_EQ(p.confirmed[399].emb.data(), faces[498].emb.data());
  // Counting stops once three distinct photos are found, since Score averages no more than that.
  EXPECT_EQ(p.photos, 3);
}

TEST(Learn, TeachesOnlyUsableConfirmedFacesAndTheirPersonsRejections) {
  std::vector<FaceRecord> faces;
  faces.push_back(Confirmed(1, 9, 1, Axis(1)));
  faces.push_back(Confirmed(2, 4, 2, Axis(2), 0.44));  // below the quality floor: teaches nothing
  faces.push_back(Confirmed(3, 2, 3, Axis(3), 0.45));
  FaceRecord matched = Confirmed(4, 5, 4, Axis(4));
  matched.assigned_by = "auto";  // automatic matches never teach
  faces.push_back(matched);
  FaceRecord off = Confirmed(5, 0, 5, Axis(5));
  off.assigned_by = "";
  faces.push_back(off);
  // Face 5 is taken off persons 9 and 4, but person 4 learned nothing, so only 9 gets the flag.
  // Face 1 shows that a face confirmed for one person can still be a flagged example for another.
  Rejections rejections{{5, {9, 4}}, {1, {2}}};

  Known known = Learn(faces, rejections, SFaceSettings());
  // The ids come out ascending although person 9 was met first.
  EXPECT_EQ(known.ids, (std::vector<std::int64_t>{2, 9}));
  EXPECT_FALSE(known.people.contains(4));
  EXPECT_FALSE(known.people.contains(5));
  ASSERT_EQ(known.people.at(9).flagged.size(), 1u);
  EXPECT_EQ(known.people.at(9).flagged[0].data(), faces[4].emb.data());
  ASSERT_EQ(known.people.at(2).flagged.size(), 1u);
  EXPECT_EQ(known.people.at(2).flagged[0].data(), faces[0].emb.data());
  EXPECT_EQ(known.people.at(9).photos, 1);
}

TEST(Score, MeansTheBestSimilarityOfTheBestPhotos) {
  LearnedPerson one_photo;
  std::vector<std::vector<float>> embs{Towards(0.5, 1), Towards(0.9, 2), Towards(0.7, 3)};
  for (const auto& e : embs) one_photo.confirmed.push_back(Example{e, 1});
  one_photo.CountPhotos();
  EXPECT_EQ(one_photo.photos, 1);
  // The embedding stores 0.9 as a float, so the exact expected value is that float widened to
  // double.
  EXPECT_DOUBLE_EQ(one_photo.Score(Axis(0)), static_cast<double>(0.9f));

  // Photos: 1 -> 0.9 (and 0.5), 2 -> 0.6, 3 -> 0.7, 4 -> 0.65: the best three are 0.9, 0.7, 0.65.
  LearnedPerson many;
  // The order exercises each branch of Score: 0.9 raises photo 1 from 0.5 and moves it past photo
  // 2, then 0.65 pushes out photo 2 at 0.6. The later 0.55 of photo 2 enters as a new photo and is
  // too low for the full list.
  std::vector<std::pair<double, std::int64_t>> shots{{0.5, 1}, {0.6, 2},  {0.9, 1},
                                                     {0.7, 3}, {0.65, 4}, {0.55, 2}};
  std::vector<std::vector<float>> store;
  for (std::size_t k = 0; k < shots.size(); ++k) store.push_back(Towards(shots[k].first, k + 1));
  for (std::size_t k = 0; k < shots.size(); ++k) {
    many.confirmed.push_back(Example{store[k], shots[k].second});
  }
  many.CountPhotos();
  EXPECT_EQ(many.photos, 3);
  EXPECT_NEAR(many.Score(Axis(0)), (0.9 + 0.7 + 0.65) / 3, 1e-6);

  // Too few comparable photos, or nothing learned: cannot be scored.
  std::vector<float> shorter(kDim - 1, 0.0f);
  // These are the only examples of photos 3 and 4. Score skips the wrong length, which leaves two
  // photos where `photos` still asks for three.
  many.confirmed[3].emb = shorter;
  many.confirmed[4].emb = shorter;
  EXPECT_EQ(many.Score(Axis(0)), -1);
  EXPECT_EQ(LearnedPerson{}.Score(Axis(0)), -1);
}

TEST(Sure, MatchesOnlyAClearLeader) {
  // Every case asks about Axis(0), so a and b are the two persons' scores. A lone person is
  // compared with a second score of -1, so only the threshold can refuse it.
  struct Case {
    const char* name;
    double a, b;           // similarity of persons 1 and 2 (0: person not there)
    bool taken_off_a;      // the face was taken off person 1
    std::int64_t matched;  // expected person
  } cases[] = {
      {"one person, second stays -1", 0.66, 0, false, 1},
      {"one person below the threshold", 0.64, 0, false, 0},
      {"equal scores", 0.8, 0.8, false, 0},
      {"lead 0.16", 0.80, 0.64, false, 1},
      {"lead 0.14", 0.80, 0.66, false, 0},
      {"second person leads", 0.3, 0.9, false, 2},
      {"taken off the best: no match at all", 0.9, 0.5, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaceRecord> faces;
    AddPerson(faces, 1, c.a, 1);
    if (c.b > 0) AddPerson(faces, 2, c.b, 2);
    Known known = Learn(faces, {}, SFaceSettings());
    std::unordered_set<std::int64_t> off{1};
    auto [person, score] = known.Sure(Axis(0), c.taken_off_a ? &off : nullptr, SFaceSettings());
    EXPECT_EQ(person, c.matched);
    if (c.matched != 0) {
      EXPECT_NEAR(score, c.matched == 1 ? c.a : c.b, 1e-6);
    } else {
      EXPECT_EQ(score, 0);
    }
  }
}

TEST(Sure, RefusesAFaceThatLooksLikeOneTakenOff) {
  struct Case {
    double confirmed;
    bool flagged;
  } cases[] = {{0.7, true}, {0.8, false}};
  // Both values pass the sure threshold and the taken-off face is at 0.6, so the flag alone
  // decides: a lead of 0.1 over it is within the margin, a lead of 0.2 is not.
  for (const Case& c : cases) {
    std::vector<FaceRecord> faces;
    AddPerson(faces, 1, c.confirmed, 1);
    FaceRecord off = Confirmed(50, 0, 50, Towards(0.6, 7));
    off.assigned_by = "";
    faces.push_back(off);
    Known known = Learn(faces, {{50, {1}}}, SFaceSettings());
    const LearnedPerson& p = known.people.at(1);
    EXPECT_EQ(p.LooksFlagged(Axis(0), SFaceSettings()), c.flagged) << c.confirmed;
    EXPECT_EQ(known.Sure(Axis(0), nullptr, SFaceSettings()).first, c.flagged ? 0 : 1);
  }
  // A taken-off face below the flagged threshold never flags.
  LearnedPerson p;
  std::vector<float> near = Towards(0.49, 3);
  p.flagged.push_back(near);
  EXPECT_FALSE(p.LooksFlagged(Axis(0), SFaceSettings()));
}

TEST(Match, GivesSureMatchesAndLeavesUserFacesAlone) {
  std::vector<FaceRecord> faces;
  AddPerson(faces, 1, 0.9, 1);
  Known known = Learn(faces, {}, SFaceSettings());

  // The pool is large enough for Match to screen it instead of scoring every person directly, and
  // to pass two multiples of 1000 for progress reports.
  std::vector<FaceRecord> pool(2500);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i].id = static_cast<std::int64_t>(i) + 100;
    pool[i].emb = i % 2 == 0 ? Axis(0) : Axis(5);  // odd faces look like nobody
  }
  pool[0].assigned_by = "user";
  // A marker value: Match must skip user faces, so it has to survive the run.
  pool[0].new_person = 3;
  Rejections rejections{{102, {1}}};
  std::vector<FaceRecord*> pointers;
  for (FaceRecord& f : pool) pointers.push_back(&f);

  std::mutex mu;
  std::vector<Progress> steps;
  auto record = [&](const Progress& p) {
    // The reports at 1000 and 2000 come from worker threads and may overlap.
    std::lock_guard lock(mu);
    steps.push_back(p);
  };
  ASSERT_TRUE(Match(base::Cancel(), pointers, known, rejections, SFaceSettings(), record));
  EXPECT_EQ(pool[0].new_person, 3);
  EXPECT_EQ(pool[1].new_person, 0);
  EXPECT_EQ(pool[2].new_person, 0);  // taken off person 1
  EXPECT_EQ(pool[4].new_person, 1);
  EXPECT_NEAR(pool[4].new_score, 0.9, 1e-6);
  EXPECT_FALSE(pool[4].new_accepted);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].done, 0);
  EXPECT_EQ(steps[0].total, 2500);
  // The two worker reports can arrive in either order, so only their sum is fixed.
  EXPECT_EQ(steps[1].done + steps[2].done, 3000);

  Settings accept = SFaceSettings();
  accept.ask_to_confirm = false;
  ASSERT_TRUE(Match(base::Cancel(), pointers, known, rejections, accept, {}));
  EXPECT_TRUE(pool[4].new_accepted);
  EXPECT_FALSE(pool[1].new_accepted);

  std::stop_source stop;
  stop.request_stop();
  auto stopped = Match(base::Cancel(stop.get_token()), pointers, known, rejections, accept, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCancelled));
}

// A unit vector with similarity a to Axis(i) and b to Axis(j), the rest on the last axis.
std::vector<float> Between(double a, std::size_t i, double b, std::size_t j) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = static_cast<float>(a);
  v[j] = static_cast<float>(b);
  // The remainder brings the vector to unit length; the clamp keeps rounding from handing a tiny
  // negative number to the square root when a and b already use it up.
  v[kDim - 1] = static_cast<float>(std::sqrt(std::max(0.0, 1 - a * a - b * b)));
  return v;
}

// Screening may not change a result: a score is a mean, so a person without an example near the
// bound scores below threshold minus margin, and any winner at the threshold leads it by the
// margin anyway.
TEST(Match, ScreenedFacesGetWhatScoringEveryPersonGives) {
  // Persons 1-6 lie on axes 1-6 (person 6 also has a face off its axis); the faces sit between two
  // persons at similarities around the sure threshold, the margin and the screen's bound, so the
  // screen must keep exactly the persons that can decide. Some faces are taken off a person, and
  // person 2 has a face taken off it.
  for (const Settings* table : {&SFaceSettings(), &MobileFaceNetSettings()}) {
    const Settings& settings = *table;
    SCOPED_TRACE(settings.embedder);
    std::vector<FaceRecord> learned;
    for (std::int64_t person = 1; person <= 6; ++person) {
      for (int k = 0; k < 3; ++k) {
        learned.push_back(Confirmed(static_cast<std::int64_t>(learned.size()) + 1, person,
                                    person * 10 + k, Axis(static_cast<std::size_t>(person))));
      }
    }
    learned.push_back(Confirmed(100, 6, 69, Between(0.7, 6, 0.7, 7)));
    FaceRecord taken;
    taken.id = 101;
    taken.emb = Between(0.8, 2, 0.5, 8);
    learned.push_back(taken);
    Rejections rejections{{101, {2}}};

    const double t = settings.sure_threshold, m = settings.sure_margin;
    const double c = CandidateSimilarity(settings);
    // The steps of 1e-7 are wider than the float spacing below 1, so values on either side of a
    // limit stay distinct once stored.
    const double levels[] = {0,     0.2,   c - 1e-7,  c,         c + 1e-7, t - m - 1e-7,
                             t - m, t - m + 1e-7,     t - 1e-7,  t,        t + 1e-7,
                             t + m, 0.9,   0.99};
    std::vector<FaceRecord> pool;
    std::int64_t id = 1000;
    for (double a : levels) {
      for (double b : levels) {
        // No unit vector can have both similarities.
        if (a * a + b * b > 1) continue;
        // Axis 7 is reached only by the extra face of person 6, and axis 9 belongs to nobody, so
        // that pair tests person 3 without a rival.
        for (auto [i, j] : {std::pair<std::size_t, std::size_t>{1, 2}, {2, 6}, {6, 7}, {3, 9}}) {
          FaceRecord f;
          f.id = ++id;
          f.emb = Between(a, i, b, j);
          pool.push_back(std::move(f));
        }
      }
    }
    for (std::size_t k = 0; k < pool.size(); k += 5) rejections[pool[k].id] = {1, 6};
    ASSERT_GT(pool.size(), 100u);

    Known known = Learn(learned, rejections, settings);
    std::vector<FaceRecord*> pointers;
    for (FaceRecord& f : pool) pointers.push_back(&f);
    ASSERT_TRUE(Match(base::Cancel(), pointers, known, rejections, settings, {}));
    int matched = 0;
    for (const FaceRecord& f : pool) {
      auto it = rejections.find(f.id);
      auto [person, score] =
          known.Sure(f.emb, it == rejections.end() ? nullptr : &it->second, settings);
      EXPECT_EQ(f.new_person, person) << f.id;
      // Exact equality is right here, because both paths run the same Score on the same examples.
      EXPECT_EQ(f.new_score, score) << f.id;
      matched += person != 0;
    }
    // Guards against both paths agreeing merely because nobody is ever matched.
    EXPECT_GT(matched, 10);
  }
}

}  // namespace
}  // namespace people
