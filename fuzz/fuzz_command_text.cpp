// Command text parse.  The text is parsed from an exact-size heap copy, so
// any read or write past its length is caught; the oracle is that the
// command text of the parsed list parses back to the same list.
#include <zul.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries_of(const ZUL_params& list) {
  Entries out;
  for (int i = 0; i < list.count; ++i) out.emplace_back(list.keys[i], list.values[i]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A heap block of exactly SIZE bytes (at least one, so the pointer is real).
  auto* text = static_cast<char*>(std::malloc(size ? size : 1));
  if (text == nullptr) return 0;
  if (size) std::memcpy(text, data, size);

  ZUL_params first{};
  if (ZUL_parse_params(&first, text, int32_t(size)) != 0) std::abort();
  Entries parsed = entries_of(first);

  char* combined = nullptr;
  int32_t combined_len = 0;
  if (ZUL_combine_params(&first, &combined, &combined_len) != 0) std::abort();
  if (combined_len < 4 || std::memcmp(combined + combined_len - 4, "\r\n\r\n", 4) != 0) std::abort();

  ZUL_params second{};
  if (ZUL_parse_params(&second, combined, combined_len) != 0) std::abort();
  if (entries_of(second) != parsed) std::abort();

  ZUL_clear_params(&first);
  ZUL_clear_params(&second);
  std::free(combined);
  std::free(text);
  return 0;
}
