/*
 * Turns a Progress into a JSON object whose keys come out in the order assigned here, since
 * ordered_json keeps insertion order.
 */
#include "scanner/progress.h"

namespace scanner {

nlohmann::ordered_json ToJson(const Progress& p) {
  nlohmann::ordered_json j;
  j["jobId"] = p.job_id;
  j["rootId"] = p.root_id;
  j["root"] = p.root;
  j["state"] = p.state;
  j["found"] = p.found;
  j["total"] = p.total;
  j["done"] = p.done;
  j["failed"] = p.failed;
  j["skipped"] = p.skipped;
  // The field is nnew because new is a C++ keyword; the key is free of that.
  j["new"] = p.nnew;
  j["changed"] = p.changed;
  j["moved"] = p.moved;
  j["missing"] = p.missing;
  j["faces"] = p.faces;
  j["inCloud"] = p.in_cloud;
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

}  // namespace scanner
