/*
 * Downloads a script into the caller's string with one libcurl handle per call and turns the way
 * the transfer ended into 0 or a module error number. While curl_easy_perform runs, libcurl passes
 * the body piece by piece to take_bytes, which appends it and records in a Sink why it refused a
 * piece. fetch_script reads that record before libcurl's own code. It does not check that
 * start_http_client succeeded, so that is left to the caller.
 */
#include "autoproxy/script_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "autoproxy/autoproxy.h"
#include "boundary/c_boundary.h"

namespace zul::autoproxy {

namespace {

struct Sink {
  std::string* body;
  bool too_large = false;
  bool out_of_memory = false;
};

size_t take_bytes(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  size_t n = size * count;
  // The first test keeps the subtraction from wrapping below zero. The running total is checked
  // here because a server need not announce a length for libcurl to compare; a body of exactly the
  // maximum still passes.
  if (n > ZULPROXY_MAX_SCRIPT_SIZE || sink.body->size() > ZULPROXY_MAX_SCRIPT_SIZE - n) {
    sink.too_large = true;
    return 0;  // aborts the transfer
  }
  // An exception from append must not unwind through libcurl's C frames, so it becomes a flag and
  // a short count, which stops the transfer.
  return zul::boundary::guarded_with(
      [&] {
        sink.body->append(data, n);
        return n;
      },
      [&](zul::boundary::Thrown) {
        sink.out_of_memory = true;
        return size_t{0};
      });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Failures of the transfer itself, in the numbers of the Windows HTTP
// stack (see autoproxy.h).
int error_for(CURLcode code) {
  switch (code) {
    case CURLE_OUT_OF_MEMORY:
      return ZULPROXY_ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_URL_MALFORMAT:
      return ZULPROXY_ERROR_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ZULPROXY_ERROR_UNRECOGNIZED_SCHEME;
    case CURLE_OPERATION_TIMEDOUT:
      return ZULPROXY_ERROR_TIMEOUT;
    default:
      return ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT;
  }
}

}  // namespace

bool start_http_client() {
  static std::once_flag once;
  static bool started = false;
  // Concurrent first callers wait here until the one attempt has finished; its result is kept, so
  // a failure is not retried.
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return started;
}

int fetch_script(const std::string& url, const Timeouts& timeouts, std::string& body) {
  body.clear();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return ZULPROXY_ERROR_NOT_ENOUGH_MEMORY;
  CURL* h = easy.get();
  Sink sink{&body};
  // libcurl's connect time-out covers name resolution and connecting; the
  // whole-transfer time-out adds the send and receive allowances.
  // The caller's budget, when shorter, bounds both.
  long setup_ms = std::min(long(timeouts.resolve_ms) + timeouts.connect_ms, long(timeouts.budget_ms));
  // Time-outs of 10000, 10000, 5000 and 5000 ms give 20000 for setup and 30000 in total; a budget
  // of 8000 makes both 8000.
  long total_ms = std::min(long(timeouts.resolve_ms) + timeouts.connect_ms + timeouts.send_ms +
                               timeouts.receive_ms,
                           long(timeouts.budget_ms));
  // The chain stops at the first refused option, so no transfer starts without its protocol, time
  // and size limits.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
            // The script itself is fetched directly, whatever the environment says.
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, setup_ms) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(ZULPROXY_MAX_SCRIPT_SIZE)) ==
                CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_bytes) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!ok) return ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT;
  CURLcode code = curl_easy_perform(h);
  // A refusal by take_bytes comes back from libcurl as a plain write error, which error_for would
  // report as a failed download, hiding the lack of memory.
  if (sink.out_of_memory) return ZULPROXY_ERROR_NOT_ENOUGH_MEMORY;
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT;
  if (code != CURLE_OK) return error_for(code);
  long status = 0;
  // An HTTP error page also ends in CURLE_OK, so the status decides. BODY then holds that page,
  // and is a script only when 0 is returned.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 407) return ZULPROXY_ERROR_LOGIN_FAILURE;
  if (status < 200 || status > 299) return ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT;
  return 0;
}

}  // namespace zul::autoproxy
