// zul fetch URL: one request to an update service and the objects of its
// response.
#include <cmath>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>

#include <zulutil.h>

#include "capture.h"
#include "commands.h"
#include "fetch_resume.h"
#include "common.h"
#include "object_file.h"
#include "interrupt.h"
#include "progress.h"
#include "receive_watch.h"
#include "util/authority.h"

using nlohmann::ordered_json;

namespace zul::tool {

namespace {

// An empty string or a 0 here means that the option was not given. The fields are checked against
// each other in fetch, since some combinations depend on the scheme of the URL.
struct FetchOptions {
  std::string url;
  std::string command = "Update";
  std::string protocol = "2.0";
  std::vector<std::string> params;
  std::vector<std::string> attach;
  std::string out = ".";
  bool unpack = false;
  bool no_proxy = false;
  double timeout = 0;   // connect and stall, seconds; 0: the library's defaults
  double max_time = 0;  // the whole fetch, seconds; 0: none
  bool json = false;
  std::string save_request;
  // https:// only
  std::string cacert, cert, key;
  bool insecure = false;
  bool resume = false;
};

struct Target {
  std::string host;
  uint16_t port = 80;
  bool tls = false;
  std::string text() const {
    // A host with a colon is an IPv6 address and gets its brackets back, so that the port stays
    // distinct: "::1" with port 8080 reads "[::1]:8080".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// Cuts the URL from left to right: scheme, path, then host and port. Every fault is a UsageError
// raised before any connection is made.
Target parse_url(const std::string& url) {
  Target t;
  t.tls = url.rfind("https://", 0) == 0;
  if (t.tls) t.port = 443;
  const std::string scheme = t.tls ? "https://" : "http://";
  if (url.rfind(scheme, 0) != 0) throw UsageError("'" + url + "' is not of the form http[s]://host[:port]");
  std::string rest = url.substr(scheme.size());
  std::string path;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash);
    rest.resize(slash);
  }
  if (!path.empty() && path != "/" && path != "/muvupdate")
    throw UsageError("'" + url + "': requests always go to /muvupdate; give no other path");
  util::Authority authority;
  switch (util::split_authority(rest, authority)) {
    case util::AuthorityFault::none: break;
    case util::AuthorityFault::unclosed_bracket: throw UsageError("'" + url + "': unclosed '[' in the host");
    case util::AuthorityFault::junk_after_host: throw UsageError("'" + url + "': junk after the host");
    case util::AuthorityFault::no_host: throw UsageError("'" + url + "': no host");
    case util::AuthorityFault::bad_port:
      throw UsageError("'" + url + "': the port must be a number from 1 to 65535");
  }
  t.host = authority.host;
  // The bytes are taken as unsigned char, so UTF-8 bytes from 0x80 up are not negative and do not
  // fall under the test for control characters and space.
  const bool unsendable = std::any_of(t.host.begin(), t.host.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '?' || c == '#';
  });
  if (unsendable || authority.has_userinfo)
    throw UsageError("'" + url + "': the host holds a character that cannot be sent");
  // Without an explicit port the default set from the scheme stays, 80 or 443.
  if (authority.has_port) t.port = authority.port;
  return t;
}

const char* road_name(int road) {
  switch (road) {
    case ZUL_ROAD_DIRECT: return "direct";
    case ZUL_ROAD_PROXY: return "proxy";
    case ZUL_ROAD_DISCOVERED: return "discovered proxy";
    default: return "none";
  }
}

// Owns everything one fetch hands to the library and releases it in order.
struct Session {
  KT_conn conn;
  ZUL_request request;
  ZUL_response response;
  // A deque keeps its elements in place when more are appended at the end; in a vector, growth
  // could move the strings and leave the stored pointers dangling.
  std::deque<std::string> texts;  // parameter texts: the list stores pointers
  // Set once ZUL_initialize has been called, so that leaving early, as --save-request does, does
  // not run ZUL_cleanup without its counterpart.
  bool initialised = false;
  // Connection, request and response are put into a defined state at once, because the destructor
  // hands all three to the library even when fetch throws before using them.
  Session() {
    conn = plain_connection(-1);
    ZUL_init_request(&request);
    ZUL_init_response(&response);
  }
  // The members are destroyed after this body, so the strings in texts still exist while
  // ZUL_clear_request goes through the parameters that point to them.
  ~Session() {
    KT_close(&conn);
    ZUL_clear_request(&request);
    ZUL_clear_response(&response);
    if (initialised) ZUL_cleanup();
  }
};

void build_request(const FetchOptions& o, Session& s) {
  ZUL_init_request_for_sending(&s.request, o.command.c_str(), o.protocol.c_str());
  for (const auto& kv : o.params) {
    // The first '=' divides key from value, so "a=b=c" sets a to "b=c", and "a=" sets an empty
    // value. "=b" is refused for having no key.
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("--param '" + kv + "' is not KEY=VALUE");
    const std::string& key = s.texts.emplace_back(kv.substr(0, eq));
    const std::string& value = s.texts.emplace_back(kv.substr(eq + 1));
    // The check runs on the stored copies before they are passed to ZUL_set_param, so a refused
    // text never enters the parameter list.
    for (const std::string* t : {&key, &value})
      if (t->find_first_of("|\r\n") != std::string::npos)
        throw UsageError("--param '" + printable(kv) + "': '|', CR and LF cannot travel in a parameter");
    if (ZUL_set_param(&s.request.params, key.c_str(), value.c_str()) != 0) throw Failure("out of memory");
  }
  if (o.attach.empty()) return;
  // The array is zeroed and attached to the request before any file is looked at. When a check in
  // the loop throws, the request in the Session already refers to it, and the slots not reached
  // yet hold zeros.
  auto* slots = static_cast<ZUL_object_storage*>(std::calloc(o.attach.size(), sizeof(ZUL_object_storage)));
  if (slots == nullptr) throw Failure("out of memory");
  s.request.objects = slots;
  s.request.object_count = int32_t(o.attach.size());
  for (size_t i = 0; i < o.attach.size(); ++i) {
    const std::string& path = o.attach[i];
    ObjectFileHead head = read_object_file_head(path);
    // The checksum comes first because whole() and the type both rest on header fields. After it
    // come the length, the type table and the ban on command objects.
    if (!head.checksum_ok) throw Failure(path + ": object header checksum does not hold");
    if (!head.whole())
      throw Failure(path + ": not a whole object file (" + std::to_string(head.file_size) + " bytes, the header asks for " +
                    std::to_string(head.expected_size()) + ")");
    std::string type(head.header.type, 4);
    if (!is_known_type(type)) throw Failure(path + ": type '" + printable(type) + "' is not in the type table");
    if (type == "ZULC" || type == "ZULR") throw Failure(path + ": a command object cannot be attached");
    ZUL_init_object_storage(&slots[i]);
    // Absolute, since the receive runs in the output directory.
    set_file_name(slots[i].file_name, absolute_path(path));
  }
}

// A fetch that failed for a reason of the library, with its kind and the
// exit code of that kind (docs/cli.md).
struct FetchFailure {
  int exit_code;
  const char* kind;
  std::string detail;
};

struct Kind {
  int exit_code;
  const char* name;
};

constexpr Kind kResolve{6, "resolve"}, kConnect{7, "connect"}, kTimeout{28, "timeout"},
    kHttpStatus{22, "http-status"}, kTls{35, "tls"}, kProxy{5, "proxy"}, kProtocol{8, "protocol"},
    kOther{1, "failure"};

// Folds the library's many reasons into the few kinds that have an exit code of their own; for
// example a stall and a passed deadline both end with 28. A reason not listed becomes a plain
// failure with code 1.
Kind kind_of(int reason) {
  switch (reason) {
    case ZUL_E_RESOLVE: return kResolve;
    case ZUL_E_REFUSED:
    case ZUL_E_CONNECT: return kConnect;
    case ZUL_E_CONNECT_TIMEOUT:
    case ZUL_E_STALLED:
    case ZUL_E_DEADLINE: return kTimeout;
    case ZUL_E_HTTP_STATUS: return kHttpStatus;
    case ZUL_E_TLS_HANDSHAKE:
    case ZUL_E_TLS_VERIFY:
    case ZUL_E_TLS_HOSTNAME: return kTls;
    case ZUL_E_PROXY_AUTH:
    case ZUL_E_PROXY_CONFIG:
    case ZUL_E_DISCOVERY_HELPER: return kProxy;
    case ZUL_E_HTTP_HEAD:
    case ZUL_E_PACKAGE:
    case ZUL_E_TYPES:
    case ZUL_E_CLOSED:
    case ZUL_E_LOAD: return kProtocol;
    default: return kOther;
  }
}

// The calling thread's failure reason, or RESULT's own text when the
// library recorded none.
FetchFailure failure_from_library(const std::string& where, int result) {
  char text[256];
  // Zero means that no reason was recorded. Then result serves both as the text and as the input
  // to kind_of, so the message and the exit code agree.
  int reason = ZUL_last_error(text, sizeof text);
  if (reason == 0) {
    reason = result;
    std::snprintf(text, sizeof text, "%s", ZUL_strerror(result));
  }
  const Kind k = kind_of(reason);
  // With an empty where the text stands alone, which connect_to uses; otherwise it reads
  // "host:port: reason".
  return {k.exit_code, k.name, where.empty() ? std::string(text) : where + ": " + text};
}

// Runs the ordinary sending function against a capture in place of a connected server, so the
// saved bytes come from the same code as a real request. The HTTP head is then cut off and just
// the body is written.
int save_request_only(const FetchOptions& o, const Target& target, Session& s) {
  Captured c = capture_send([&](KT_conn* conn) { return ZUL_send_request(conn, &s.request); }, target.host);
  if (c.result != 0) throw Failure(o.save_request + ": the request could not be made");
  size_t head = http_head_length(c.bytes);
  // SIZE_MAX says that no end of the head was found; it has to be caught before the subtraction
  // below, which would otherwise wrap.
  if (head == SIZE_MAX) throw Failure(o.save_request + ": the request came out without an ending HTTP head");
  std::span<const uint8_t> body(c.bytes.data() + head, c.bytes.size() - head);
  write_file_replacing(o.save_request, body);
  if (o.json)
    std::printf("%s\n", ordered_json({{"request", o.save_request}, {"length", body.size()}}).dump(2).c_str());
  else
    std::printf("request package of %zu bytes written to %s\n", body.size(), o.save_request.c_str());
  return kExitOk;
}

int32_t milliseconds_of(double seconds) {
  // Adding 0.5 before the cast rounds to the nearest millisecond: 1.2346 s gives 1235. The cap is
  // the largest int32_t, so the cast cannot overflow, and zero or less gives 0, meaning no value
  // was set.
  return seconds <= 0 ? 0 : int32_t(std::min(seconds * 1000.0 + 0.5, 2147483647.0));
}

// Opens the connection under the fetch's limits.  A proxy configuration
// that the library refused (and so went direct) fails the fetch too,
// unless the proxy is not wanted.
void connect_to(const FetchOptions& o, const Target& target, Session& s) {
  if (!o.no_proxy) {
    // The library would go direct on settings it refuses; a command the
    // user runs says so instead.
    proxy_settings settings;
    std::memset(&settings, 0, sizeof settings);
    // The settings are loaded so that the origin call can report on them; what is in them is not
    // used here. A negative state means that they are malformed, and origin then holds the text
    // for the message.
    cfg_get_proxy_info(&settings);
    char origin[512];
    const int state = cfg_get_proxy_origin(origin, sizeof origin);
    // The copy may hold the proxy password.
    volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(&settings);
    // Writes through a volatile pointer have to be carried out, whereas a plain memset of a
    // variable that is not read again may be optimised away. The loop stands before the throw so
    // that both ways out pass through it.
    for (size_t i = 0; i < sizeof settings; ++i) bytes[i] = 0;
    if (state < 0)
      throw FetchFailure{kProxy.exit_code, kProxy.name,
                         std::string("proxy settings malformed: ") + origin + " (give --no-proxy to go direct)"};
  }
  std::u16string host16 = to_utf16(target.host);
  // --timeout fills the first two limits, connect and stall, and --max-time the third. The struct
  // is a local that has to live through the connect, as tls.limits points to it.
  const KT_limits limits{milliseconds_of(o.timeout), milliseconds_of(o.timeout), milliseconds_of(o.max_time)};
  // A reason left from an earlier call on this thread would otherwise be reported by
  // failure_from_library as the cause of this failure.
  ZUL_clear_last_error();
  int connected;
  if (target.tls) {
    // The value-initialised struct leaves unset options null, and empty strings are passed as null
    // too, so that an option not given differs from a file with an empty name.
    KT_tls_options tls{};
    tls.ca_file = o.cacert.empty() ? nullptr : o.cacert.c_str();
    tls.cert_file = o.cert.empty() ? nullptr : o.cert.c_str();
    tls.key_file = o.key.empty() ? nullptr : o.key.c_str();
    tls.limits = &limits;
    tls.flags = (o.insecure ? KT_TLS_INSECURE : 0u) | (o.no_proxy ? KT_TLS_NO_PROXY : 0u);
    connected = KT_connect_tls(library_text(host16), target.port, &s.conn, &tls);
  } else {
    // The proxy choice is expressed the other way round on the two paths: here 1 allows the proxy,
    // while the TLS flags carry a bit that forbids it.
    connected = KT_connect_with_limits(library_text(host16), target.port, &s.conn, o.no_proxy ? 0 : 1, &limits);
  }
  if (connected != 1) throw failure_from_library("", ZUL_E_FAIL);  // the reason names the target
}

// What a cut receive left in its object files, one clause per file:
// resumable ones are kept for --resume; on an interrupt, the others are
// deleted, being of no use.
std::string kept_files_text(const FetchOptions& o, const ReceiveWatch& watch, bool interrupted) {
  std::string text;
  for (const auto& path : watch.new_files()) {
    // A file whose header cannot be read leaves head empty. It is still listed, with type "?" and
    // 0 bytes, so that no leftover goes unmentioned.
    std::optional<ObjectFileHead> head;
    try {
      head = read_object_file_head(path);
    } catch (const Failure&) {
    }
    // Objects that arrived completely before the cut are left alone and not listed, even on an
    // interrupt.
    if (head && head->whole()) continue;
    const std::string type = head ? field_text(head->header.type, 4) : std::string("?");
    const uint64_t size = head ? head->file_size : 0;
    text += "; " + path + ": " + std::to_string(size) + " bytes" +
            (head ? " of " + std::to_string(head->expected_size()) : std::string()) + " (" + printable(type) + "), ";
    if (is_resumable_type(type)) {
      // The hint repeats --out when it differs from the default, since --resume looks for the
      // partial files in that directory.
      text += "resumable: zul fetch --resume " + o.url + (o.out == "." ? "" : " --out " + o.out);
    } else if (interrupted) {
      std::error_code ec;
      text += std::filesystem::remove(fs_path(path), ec) ? "not resumable: deleted" : "not resumable, not deleted: " + ec.message();
    } else {
      text += "not resumable: fetch it again";
    }
  }
  return text;
}

// Sends the request and receives the response into the output directory.
void exchange(const FetchOptions& o, const Target& target, Session& s) {
  // Made before anything is received, so that new_files can tell this fetch's files from those
  // already in the directory. It is asked again after the inner block, when o.out is once more
  // read from the starting directory.
  const ReceiveWatch watch(o.out);
  int rc;
  bool interrupted;
  {
    InterruptGuard guard(s.conn.sock);
    DirectoryGuard back;
    back.enter(o.out);
    // Inside the block the working directory is the output directory, so a relative o.out would no
    // longer lead there. The progress probe therefore watches ".".
    const ReceiveWatch here(".");
    rc = ZUL_send_request(&s.conn, &s.request);
    if (rc == 0) {
      ProgressBar bar("receiving");
      bar.set_probe([&here](ProgressBar& b) { here.report(b); });
      rc = ZUL_recv_response(&s.conn, &s.response, &ProgressBar::callback);
      // A send that failed because of an interrupt does not throw here; it falls through to the
      // code below, which reports it as interrupted and not as a connection fault.
      if (rc == 0) bar.finish();
    } else if (!InterruptGuard::requested()) {
      throw failure_from_library(target.text() + ": sending the request failed", ZUL_E_FAIL);
    }
    // Read while the guard is still in place, and kept in a local for use after the block.
    interrupted = InterruptGuard::requested();
  }
  KT_close(&s.conn);
  // An interrupt takes precedence over rc, so even a receive that returned 0 counts as
  // interrupted. 130 is the shell's usual code for a program ended by SIGINT, 128 + 2.
  if (interrupted) throw FetchFailure{130, "interrupted", "interrupted" + kept_files_text(o, watch, true)};
  if (rc == 0) return;
  FetchFailure f = failure_from_library(target.text(), rc);
  f.detail += kept_files_text(o, watch, false);
  throw f;
}

// The received objects, unpacked when asked; false in UNPACKED_ALL when
// one did not unpack.
ordered_json received_objects(const FetchOptions& o, Session& s, bool& unpacked_all) {
  ordered_json objects = ordered_json::array();
  unpacked_all = true;
  for (int i = 0; i < s.response.object_count; ++i) {
    ZUL_object_storage& slot = s.response.objects[i];
    std::string type(slot.header.type, 4);
    // The command object is left out, but index keeps the position in the response. With ZULR at
    // 0, the first object listed has index 1.
    if (type == "ZULR") continue;
    ordered_json j;
    j["index"] = i;
    j["type"] = field_text(slot.header.type, 4);
    j["description"] = ZUL_get_object_desc(type.c_str());
    j["payload_len"] = slot.header.payload_len;
    // A file name marks an object stored on disk; an empty one means that its content is in
    // slot.data. The name is relative to the output directory, where the receive ran, so o.out is
    // put in front.
    if (slot.file_name[0] != 0) {
      std::string file = join_path(o.out, to_utf8(platform::u16(slot.file_name)));
      j["file"] = file;
      if (o.unpack) {
        try {
          // Entered before the attempt and erased in the handler, so an entry has either
          // "unpacked" or "error", never both.
          j["unpacked"] = file + ".bin";
          // The ull suffix makes the sum 64-bit, so a payload_len close to 4 GiB does not wrap the
          // total of the bar.
          ProgressBar bar("unpacking", to_utf8(slot.file_name), type, 128ull + slot.header.payload_len);
          j["content_len"] = unpack_object_file(file, file + ".bin", &ProgressBar::callback);
          bar.finish();
        } catch (const Failure& e) {
          // One object that does not unpack is reported and the loop goes on, so the others are
          // still unpacked; unpacked_all then turns the exit code of the whole fetch into a
          // failure.
          std::fprintf(stderr, "%s: %s\n", program_prefix().c_str(), e.what());
          j.erase("unpacked");
          j["error"] = e.what();
          unpacked_all = false;
        }
      }
    } else {
      uint32_t n = content_length(slot);
      j["memory"] = true;
      j["content_len"] = n;
      if (o.unpack) {
        // The index keeps objects of one type apart: the object at 2 of type DFSA goes to
        // "mem_2_DFSA.bin". This write is outside the try block, so its failure ends the fetch.
        std::string file = join_path(o.out, "mem_" + std::to_string(i) + "_" + printable(field_text(slot.header.type, 4)) + ".bin");
        write_file_replacing(file, std::span<const uint8_t>(slot.data, n));
        j["unpacked"] = file;
      }
    }
    objects.push_back(j);
  }
  return objects;
}

void print_response(const FetchOptions& o, const Target& target, int road, Session& s,
                    const ordered_json& objects) {
  ordered_json params = ordered_json::array();
  // Null keys or values are shown as empty text, because building a string from a null pointer is
  // undefined.
  for (int i = 0; i < s.response.params.count; ++i)
    params.push_back({{"key", s.response.params.keys[i] ? s.response.params.keys[i] : ""},
                      {"value", s.response.params.values[i] ? s.response.params.values[i] : ""}});
  if (o.json) {
    ordered_json j = {{"ok", true},     {"server", target.text()}, {"road", road_name(road)},
                      {"tls", target.tls}, {"params", params},        {"objects", objects}};
    std::printf("%s\n", j.dump(2).c_str());
    return;
  }
  std::printf("response from %s (%s%s)\n", target.text().c_str(), road_name(road), target.tls ? ", TLS" : "");
  for (const auto& p : params)
    std::printf("  %s=%s\n", printable(p["key"].get<std::string>()).c_str(),
                printable(p["value"].get<std::string>()).c_str());
  std::printf("%zu object%s\n", objects.size(), objects.size() == 1 ? "" : "s");
  if (objects.empty()) return;
  std::printf("  %3s  %-4s  %-26s %10s  %s\n", "#", "type", "description", "payload", "where");
  for (const auto& j : objects) {
    // An object without "file" has "content_len" set by received_objects, so the lookup in the
    // second branch finds it.
    std::string where = j.contains("file") ? j["file"].get<std::string>()
                                           : "memory (" + std::to_string(j["content_len"].get<uint32_t>()) + " content bytes)";
    if (j.contains("unpacked")) where += " -> " + j["unpacked"].get<std::string>();
    if (j.contains("error")) where += " (not unpacked)";
    std::printf("  %3d  %-4s  %-26s %10u  %s\n", j["index"].get<int>(), printable(j["type"].get<std::string>()).c_str(),
                j["description"].get<std::string>().c_str(), j["payload_len"].get<uint32_t>(), where.c_str());
  }
}

// The order matters: option checks first, then the branches that need no open connection here,
// then connect, exchange and report. The Session releases the library's state on every way out,
// exceptions included.
int fetch(const FetchOptions& o) {
  Target target = parse_url(o.url);
  if (!target.tls && (!o.cacert.empty() || !o.cert.empty() || !o.key.empty() || o.insecure))
    throw UsageError("--cacert, --cert, --key and --insecure belong with https://");
  if (!o.key.empty() && o.cert.empty()) throw UsageError("--key belongs with --cert");
  if (o.insecure) warn("--insecure: the server's certificate and name are not checked");
  if (o.resume)
    return run_fetch_resume({target.host, target.port, o.out, o.command, o.protocol, int(std::ceil(o.timeout)), o.no_proxy, o.unpack, o.json});
  Session s;
  build_request(o, s);
  // Comes before the directory is made and the library is initialised, so saving a request neither
  // creates --out nor connects.
  if (!o.save_request.empty()) return save_request_only(o, target, s);
  ensure_directory(o.out);
  ZUL_initialize();
  s.initialised = true;
  connect_to(o, target, s);
  // Copied now because exchange closes the connection, and print_response needs the value
  // afterwards.
  const int road = s.conn.road;
  exchange(o, target, s);
  bool unpacked_all = true;
  const ordered_json objects = received_objects(o, s, unpacked_all);
  print_response(o, target, road, s, objects);
  std::fflush(stdout);
  return unpacked_all ? kExitOk : kExitFailure;
}

// One line on standard error names the reason; with --json, standard output
// holds one document whatever happens.
void print_failure(const FetchOptions& o, const char* kind, const std::string& detail) {
  // The message goes to standard error with --json as well, so a script can parse standard output
  // while a person still sees the reason.
  std::fprintf(stderr, "%s: %s\n", program_prefix().c_str(), detail.c_str());
  if (o.json)
    std::printf("%s\n", ordered_json({{"ok", false}, {"reason", kind}, {"detail", detail}}).dump(2).c_str());
  std::fflush(stdout);
}

// Turns what fetch throws into an exit code. Library failures bring their own code, other failures
// give kExitFailure, and usage errors go on to the caller once the JSON document is printed.
int run_fetch(const FetchOptions& o) {
  if (o.json) ProgressBar::disable();
  try {
    return fetch(o);
  } catch (const FetchFailure& f) {
    print_failure(o, f.kind, f.detail);
    return f.exit_code;
  } catch (const UsageError& e) {
    if (o.json) std::printf("%s\n", ordered_json({{"ok", false}, {"reason", "usage"}, {"detail", e.what()}}).dump(2).c_str());
    throw;
  } catch (const Failure& e) {
    print_failure(o, kOther.name, e.what());
    return kExitFailure;
  }
}

}  // namespace

void add_fetch(CLI::App& app, Runner& run) {
  auto o = std::make_shared<FetchOptions>();
  auto* sub = app.add_subcommand("fetch", "Send one request to an update service and receive its objects");
  sub->add_option("URL", o->url, "http://host[:port] or https://host[:port] of the service (port 80 or 443 by default)")->required()->type_name("");
  sub->add_option("--command,-c", o->command, "Command parameter of the request")->capture_default_str()->type_name("C");
  sub->add_option("--protocol", o->protocol, "Protocol parameter of the request")->capture_default_str()->type_name("P");
  sub->add_option("--param,-p", o->params, "Set a request parameter KEY=VALUE (repeatable)")
      ->allow_extra_args(false)
      ->type_name("KEY=VALUE");
  sub->add_option("--attach,-a", o->attach, "Attach an object file (repeatable)")->allow_extra_args(false)->type_name("FILE");
  sub->add_option("--out,-o", o->out, "Directory the received object files land in (created if missing)")
      ->capture_default_str()
      ->type_name("DIR");
  sub->add_flag("--unpack,-u", o->unpack, "Unpack every received object next to it (<object file>.bin, mem_<n>_<type>.bin)");
  sub->add_flag("--no-proxy", o->no_proxy, "Connect directly, ignoring the proxy settings");
  // The upper bounds on both time options also keep the later conversions in range: 86400 s is
  // 86400000 ms, well under the limit of int32_t.
  sub->add_option("--timeout", o->timeout,
                  "Connect and stall time-out in seconds: the connect, and each wait for a byte to move "
                  "(0: the library's defaults, 30 s and 60 s)")
      ->check(CLI::Range(0.0, 3600.0))
      ->type_name("SECONDS");
  sub->add_option("--max-time", o->max_time, "Longest time for the whole fetch, connect included (0: none)")
      ->check(CLI::Range(0.0, 86400.0))
      ->type_name("SECONDS");
  sub->add_option("--save-request", o->save_request,
                  "Write the request package (the HTTP body) to FILE instead of sending it")
      ->type_name("FILE");
  sub->add_option("--cacert", o->cacert, "CA certificates (PEM) to check the server by, with https:// (default: the system's)")
      ->type_name("FILE");
  sub->add_option("--cert", o->cert, "Client certificate (PEM), with https://, for services that require one")
      ->type_name("FILE");
  sub->add_option("--key", o->key,
                  "Private key of --cert (PEM; default: in the --cert file); an enciphered key's pass phrase comes "
                  "from the environment variable ZUL_CLIENT_KEY_PASSPHRASE")
      ->type_name("FILE");
  sub->add_flag("--insecure,-k", o->insecure, "With https://: check neither the server's certificate nor its name");
  sub->add_flag("--json", o->json, "Print machine-readable output");
  sub->add_flag("--resume", o->resume,
                "Complete the interrupted downloads in --out: gather them, ask the service for the rest of each, "
                "append it and check the result");
  // The options are shared with the stored function, so they are still there when run is called
  // after parsing; run itself is held by reference and has to exist until then.
  sub->callback([o, &run] { run = [o] { return run_fetch(*o); }; });
}

}  // namespace zul::tool
