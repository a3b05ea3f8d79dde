// Unique file names: random letters in place of "XXXXXX", tried until the
// system creates the file exclusively.
#include "platform/unique_name.h"

#include <errno.h>

#include <random>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace zul::platform {

int create_from_template(std::u16string_view name_template, std::string_view alphabet, int flags,
                         std::u16string& name) {
  constexpr std::u16string_view kX = u"XXXXXX";
  if (alphabet.empty() || name_template.size() < kX.size() ||
      name_template.substr(name_template.size() - kX.size()) != kX)
    return -1;
  // Each thread draws from its own generator, so loads on several threads
  // do not walk the same sequence of names.
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   std::hash<std::thread::id>{}(std::this_thread::get_id()));
  std::u16string candidate(name_template);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r = rng();
    for (size_t k = 0; k < kX.size(); ++k) {
      candidate[candidate.size() - kX.size() + k] = char16_t(alphabet[r % alphabet.size()]);
      r /= alphabet.size();
    }
    int fd = io().open(to_utf8(candidate).c_str(), flags, 0600);
    if (fd >= 0) {
      name = std::move(candidate);  // cannot throw once the file exists
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace zul::platform
