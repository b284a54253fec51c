// The people operations of App: the People screens' reads and corrections, each forwarded to the
// people grouper. A correction of the grouping makes the stored recognition result stale, so a
// successful one requests a people run and tells every screen that people changed; the request
// coalesces, so a series of quick corrections leads to one run after they settle.
#include "app.h"

namespace app {

base::Status App::Done(base::Status status) {
  if (!status) return status;
  QueueRecognition();
  Emit(kEventPeopleChanged);
  return base::Ok();
}

// --- queries ---

base::Result<people::Overview> App::PeopleOverview() { return people_->Overview(); }

base::Result<std::vector<people::Face>> App::PeopleFaces(std::string_view kind, std::int64_t id) {
  return people_->Faces(kind, id);
}

base::Result<people::Person> App::NextToConfirm(std::int64_t skip) {
  return people_->NextToConfirm(skip);
}

base::Result<std::vector<people::Person>> App::PeopleNames() { return people_->Names(); }

// --- changes followed by a people run ---

base::Result<std::int64_t> App::NameFaces(std::span<const std::int64_t> face_ids,
                                          std::string_view name) {
  auto moved = people_->MoveSplit(face_ids, name);
  if (!moved) return base::Fail(moved.error());
  TRY(Done(base::Ok()));
  return moved->first;
}

base::Result<std::int64_t> App::NameGroup(std::int64_t group, std::string_view name) {
  auto person = people_->NameGroup(group, name);
  if (!person) return base::Fail(person.error());
  TRY(Done(base::Ok()));
  return *person;
}

base::Status App::MoveFaces(std::span<const std::int64_t> face_ids, std::int64_t person) {
  return Done(people_->AssignFaces(face_ids, person));
}

base::Result<people::Split> App::ReviewFaces(std::int64_t person,
                                             std::span<const std::int64_t> confirmed,
                                             std::span<const std::int64_t> removed) {
  auto split = people_->ReviewSplit(person, confirmed, removed);
  if (!split) return base::Fail(split.error());
  TRY(Done(base::Ok()));
  return std::move(*split);
}

base::Result<people::Split> App::MoveReviewed(std::span<const std::int64_t> face_ids,
                                              std::string_view name) {
  auto moved = people_->MoveSplit(face_ids, name);
  if (!moved) return base::Fail(moved.error());
  TRY(Done(base::Ok()));
  return std::move(moved->second);
}

base::Status App::UnreviewFaces(std::int64_t person, std::span<const std::int64_t> face_ids,
                                std::span<const std::int64_t> confirmed_earlier) {
  return Done(people_->Unreview(person, face_ids, confirmed_earlier));
}

base::Status App::RemoveFaces(std::span<const std::int64_t> face_ids) {
  return Done(people_->RemoveFaces(face_ids));
}

base::Status App::UngroupPerson(std::int64_t person) { return Done(people_->Ungroup(person)); }

base::Status App::UngroupFaceGroup(std::int64_t group, std::span<const std::int64_t> face_ids) {
  return Done(people_->DissolveGroup(group, face_ids));
}

base::Status App::TakeOutOfGroup(std::span<const std::int64_t> face_ids) {
  return Done(people_->TakeOut(face_ids));
}

base::Status App::RegroupFaces(std::span<const std::int64_t> face_ids) {
  return Done(people_->Regroup(face_ids));
}

base::Status App::NotAFace(std::span<const std::int64_t> face_ids) {
  return Done(people_->NotAFace(face_ids));
}

base::Status App::MergePeople(std::int64_t from, std::int64_t into) {
  return Done(people_->Merge(from, into));
}

// --- changes that are no input of recognition ---

base::Status App::RenamePerson(std::int64_t person, std::string_view name) {
  TRY(people_->Rename(person, name));
  Emit(kEventPeopleChanged);
  return base::Ok();
}

base::Status App::HidePerson(std::int64_t person, bool hidden) {
  TRY(people_->SetHidden(person, hidden));
  Emit(kEventPeopleChanged);
  return base::Ok();
}

}  // namespace app
