// zul-pac-helper: runs FindProxyForURL of one configuration script and
// exits.  The module starts it for every evaluation, so a script that
// loops, eats memory or kills its engine takes only this process down.
//
//   zul-pac-helper --memory-mb=N --cpu-seconds=N
//
// The request comes on descriptor 3 (the module's socket; 0, 1 and 2 are
// /dev/null), the reply goes back on it; see helper_protocol.h.  The limits
// are in force before the first byte of the script is read.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "autoproxy/autoproxy.h"
#include "autoproxy/helper_protocol.h"
#include "autoproxy/pac_eval.h"
#include "autoproxy/proxy_answer.h"

namespace {

using namespace zul::autoproxy;

constexpr int kChannel = 3;
// Name lookups of the script's dnsResolve and friends open a few files.
constexpr rlim_t kMaxDescriptors = 32;

bool option(std::string_view arg, std::string_view name, rlim_t& value) {
  if (arg.substr(0, name.size()) != name) return false;
  arg.remove_prefix(name.size());
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (ec != std::errc() || end != arg.data() + arg.size() || n == 0) return false;
  value = rlim_t(n);
  return true;
}

// Lowers one limit to VALUE (never above the hard limit already in force).
bool limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit now{};
  if (getrlimit(resource, &now) != 0) return false;
  if (now.rlim_max != RLIM_INFINITY) {
    if (hard > now.rlim_max) hard = now.rlim_max;
    if (soft > hard) soft = hard;
  }
  rlimit wanted{soft, hard};
  return setrlimit(resource, &wanted) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool read_request(HelperRequest& request) {
  FrameReader reader(kRequestLimits);
  char buffer[64 * 1024];
  while (!reader.done()) {
    ssize_t n = ::read(kChannel, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (reader.feed(std::string_view(buffer, size_t(n))) != size_t(n) || reader.failed()) return false;
  }
  request = request_from(reader);
  return true;
}

HelperReply evaluate(const HelperRequest& request) {
  HelperReply reply;
  try {
    std::string answer;
    reply.error = uint32_t(
        run_find_proxy(request.script, request.url, request.host, answer, reply.messages, kMaxHelperMessages));
    if (reply.error == 0) reply.list = proxy_list_from_answer(answer);
  } catch (const std::bad_alloc&) {
    reply = HelperReply{ZULPROXY_ERROR_NOT_ENOUGH_MEMORY, {}, {}};
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  rlim_t memory_mb = 0;
  rlim_t cpu_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!option(arg, "--memory-mb=", memory_mb) && !option(arg, "--cpu-seconds=", cpu_seconds)) return 2;
  }
  if (memory_mb == 0 || cpu_seconds == 0 || memory_mb > (rlim_t(1) << 20)) return 2;
  // Where rlim_t is narrow, a limit above its range is the whole address
  // space anyway.
  const rlim_t memory = memory_mb > (std::numeric_limits<rlim_t>::max() >> 20)
                            ? std::numeric_limits<rlim_t>::max() - 1
                            : memory_mb << 20;
  // Without every limit the script is not run at all.
  bool limited = limit(RLIMIT_AS, memory, memory) &&
                 limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1) && limit(RLIMIT_CORE, 0, 0) &&
                 limit(RLIMIT_FSIZE, 0, 0) && limit(RLIMIT_NOFILE, kMaxDescriptors, kMaxDescriptors);
  // No processes of its own; not enforced for a privileged user, so only
  // tried.
  limit(RLIMIT_NPROC, 0, 0);
  HelperRequest request;
  if (!read_request(request)) return 3;
  HelperReply reply = limited ? evaluate(request)
                              : HelperReply{ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR, {}, {}};
  return write_all(kChannel, encode_reply(reply)) ? 0 : 4;
}
