// Fuzzes what the page sends to the browsing queries: any bytes as the filter's JSON, and as a
// tag name. Both must answer with a value or a clear error, never crash or throw.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "library/filter.h"
#include "library/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tag = library::CleanTag(text);
  if (tag && (tag->empty() || tag->size() > library::kMaxTagBytes)) __builtin_trap();

  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  auto filter = library::FilterFromJson(j);
  if (!filter) return 0;
  library::Condition c = library::Where(*filter);
  // Every value travels as a bound parameter: one placeholder per value, none spliced in.
  size_t placeholders = 0;
  for (char ch : c.sql) placeholders += ch == '?';
  if (placeholders != c.values.size()) __builtin_trap();
  return 0;
}
