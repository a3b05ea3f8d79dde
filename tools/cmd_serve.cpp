// zul serve --root DIR: a reference update service answering every request
// with the objects in DIR.  The service itself lives in service/; this file
// holds its options and what it prints.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "commands.h"
#include "common.h"
#include "feedback.h"
#include "platform/platform.h"
#include "progress.h"
#include "service.h"

namespace zul::tool {

namespace {

using service::Service;
using service::ServiceOptions;

// Options given in seconds and kibibytes on the command line.
struct ServeArgs {
  // Options that need no conversion are written straight into this member. It is not ready for the
  // service until resolve() has added the deadlines, sizes and log format from the fields below.
  ServiceOptions o;
  // 0 means not given: the option accepts 1 to 3600, so a user cannot enter it.
  int timeout = 0;  // seconds: the default of every phase deadline
  // Seconds, where 0 again means not given, because the accepted ranges start at 0.01. resolve()
  // then puts in the default.
  double handshake = 0, head = 0, body = 0, response = 0, linger = 0, stop = 0;
  double keepalive = 15;  // seconds idle between requests; 0: one request per connection
  uint32_t body_rate = 64, response_rate = 64;  // KiB per second
  uint64_t max_body_kib = 16 * 1024, max_memory_kib = 1024;
  std::string log_format = "text";
};

// Fractions of a millisecond are cut off: 2.5 gives 2500 and 0.01 gives 10. A value of 0 selects
// the fallback, which is already in milliseconds.
int to_ms(double seconds, int fallback) { return seconds > 0 ? int(seconds * 1000) : fallback; }

// Turns the command-line units into those of the service: seconds into milliseconds, KiB into
// bytes. It works on a copy, so the parsed arguments stay as they were.
ServiceOptions resolve(const ServeArgs& a) {
  ServiceOptions o = a.o;
  // The common default of the next four deadlines. With --timeout 30 and --head-timeout 5, the
  // head gets 5000 ms and the handshake, body and response get 30000 each; with neither option,
  // all four get 10000.
  const int base = a.timeout > 0 ? a.timeout * 1000 : 10000;
  o.deadlines.handshake_ms = to_ms(a.handshake, base);
  o.deadlines.head_ms = to_ms(a.head, base);
  o.deadlines.body_ms = to_ms(a.body, base);
  o.deadlines.response_ms = to_ms(a.response, base);
  // Linger and stop have defaults of their own, 2000 and 10000 ms, which --timeout does not
  // change.
  o.deadlines.linger_ms = to_ms(a.linger, 2000);
  o.deadlines.stop_ms = to_ms(a.stop, 10000);
  // Does not go through to_ms(), because 0 is a real setting here, one request per connection, and
  // must not be replaced by a default.
  o.deadlines.keepalive_ms = int(a.keepalive * 1000);
  o.deadlines.body_min_rate = a.body_rate * 1024;
  o.deadlines.response_min_rate = a.response_rate * 1024;
  // The default of 16384 KiB becomes 16777216 bytes. The product is made in 64 bits and the
  // largest accepted value, 2^31 KiB, gives 2^41, so it cannot overflow.
  o.limits.body_bytes = a.max_body_kib * 1024;
  o.limits.memory_bytes = a.max_memory_kib * 1024;
  // Any text but "json" would select the text format; the option's own check admits just the two
  // names.
  o.log_format = a.log_format == "json" ? service::LogFormat::json : service::LogFormat::text;
  return o;
}

// Checks the options, builds the service with a progress display for packing, announces what it
// serves and then stays in run() until the service stops.
int run_serve(const ServeArgs& args) {
  ServiceOptions o = resolve(args);
  // The three files and --tls belong together. Half a configuration is refused here, before the
  // service is built, rather than serving without TLS while credentials were given.
  if (o.tls && (o.cert.empty() || o.key.empty() || o.ca.empty()))
    throw UsageError("--tls needs --cert, --key and --ca");
  if (!o.tls && (!o.cert.empty() || !o.key.empty() || !o.ca.empty()))
    throw UsageError("--cert, --key and --ca belong with --tls");
  // One bar per plain file packed at start; one left unfinished (a file
  // that failed) is wiped before the warning, the next file or the end of
  // the start.
  std::optional<ProgressBar> bar;
  // Declared after bar so that it is destroyed before it: the callbacks handed to the service keep
  // references to bar.
  std::unique_ptr<Service> made;
  service::PackingHook packing;
  // Called at the start of a file with done false, which opens a bar, and at its end with done
  // true, which completes it.
  packing.step = [&bar](const service::PackingStep& step) {
    if (step.index == 0) return;  // packed later, while the service runs: its log says so
    if (!step.done) {
      bar.reset();
      // The name comes from a file on disk, so it is escaped before it is shown on the terminal.
      bar.emplace("packing", service::escaped_name(step.name), step.type, step.bytes);
    } else if (bar) {
      // Reached only if the bar is still there; a warning in the middle of the file has already
      // removed it.
      bar->finish();
      bar.reset();
    }
  };
  packing.progress = &ProgressBar::callback;
  // Construction fails in three ways that end differently: an invalid option value becomes a usage
  // error, credentials that do not load print their reason and return the usage exit code, and
  // other runtime errors become a Failure.
  try {
    made = std::make_unique<Service>(
        o,
        [&bar](const std::string& line) {
          bar.reset();
          warn(line);
        },
        packing);
    bar.reset();
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  } catch (const service::CredentialError& e) {
    // The credentials are part of the configuration: exit 2 with the reason.
    std::fprintf(stderr, "%s: %s\n", program_prefix().c_str(), e.what());
    return kExitUsage;
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  Service& service = *made;
  ZUL_initialize();
  // Runs ZUL_cleanup() on every way out from here, including an exception from run(). The early
  // exits above come before ZUL_initialize() and need no cleanup. Being declared last, it acts
  // before the service is destroyed.
  struct Cleanup {
    ~Cleanup() { ZUL_cleanup(); }
  } cleanup;

  if (!feedback().quiet) {
    // Kept in a local so that the count and the list below come from the same catalogue.
    auto catalogue = service.catalogue();
    const size_t n = catalogue->entries.size();
    // The address is asked from the running service, not taken from the options, because with
    // --port 0 the port is known only now. All these notices go to standard error.
    std::fprintf(stderr, "%s: serving %zu object%s from %s on %s%s\n", program_prefix().c_str(), n, n == 1 ? "" : "s",
                 service::escaped_path(o.root).c_str(), service.address().c_str(),
                 o.tls ? " (TLS, client certificate required)" : "");
    for (const auto& e : catalogue->entries)
      std::fprintf(stderr, "  %-4s %-26s %10u  %s%s\n", e.type.c_str(), ZUL_get_object_desc(e.type.c_str()), e.payload_len,
                   service::escaped_name(e.name).c_str(), e.packed_here ? " (packed from the plain file)" : "");
    std::fflush(stderr);
  }
  // Blocks until the service has stopped, and returns the number of connections for the closing
  // message.
  long answered = service.run();
  if (!feedback().quiet)
    std::fprintf(stderr, "%s: stopped after %ld connection%s\n", program_prefix().c_str(), answered,
                 answered == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace

// Binds the options to one shared ServeArgs. Its callback keeps the arguments alive and stores the
// command in run, which has to outlive parsing; the service starts later, when run is called.
void add_serve(CLI::App& app, Runner& run) {
  auto a = std::make_shared<ServeArgs>();
  // A shortcut into the shared arguments: options bound through o need no conversion, those bound
  // through a-> are converted by resolve(). It stays valid because the callback holds the same
  // object.
  ServiceOptions& o = a->o;
  auto* sub = app.add_subcommand("serve", "Run a reference update service for the objects in a directory");
  sub->footer(
      "Every request is answered with the objects in --root: object files go out as they stand, plain files "
      "listed in DIR/manifest.json ({\"file name\": \"TYPE\"}) are packed with that type at start-up; other "
      "files are skipped, and so is every symbolic link. Files are validated again when their size or time "
      "changes. One access-log line per request goes to standard error. GET /healthz answers 200, or 503 "
      "while the service stops. SIGINT or SIGTERM stops accepting, lets requests in progress end (within "
      "--stop-timeout) and exits 0. With --tls the credentials are checked at start (exit 2 with the reason "
      "when they do not load) and loaded again on SIGHUP; a set that does not load is logged and the running "
      "one stays. Every phase of a connection has a deadline of its own that a trickling "
      "peer cannot stretch.");
  sub->add_option("--root,-r", o.root, "Directory of the objects to serve")->required()->type_name("DIR");
  // The range leaves 0 in, which asks the system for a free port.
  sub->add_option("--port", o.port, "TCP port (0: any free port, shown at start)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  sub->add_option("--bind", o.bind, "Numeric address to listen on")->capture_default_str()->type_name("ADDR");
  sub->add_flag("--tls", o.tls, "Speak TLS and require a client certificate signed by --ca");
  sub->add_option("--cert", o.cert, "Server certificate (PEM), with --tls")->type_name("FILE");
  sub->add_option("--key", o.key,
                  "Server private key (PEM), with --tls; an enciphered key's pass phrase comes from the "
                  "environment variable ZUL_SERVER_KEY_PASSPHRASE")
      ->type_name("FILE");
  sub->add_option("--ca", o.ca, "CA certificates that client certificates must chain to (PEM), with --tls")
      ->type_name("FILE");
  sub->add_option("--max-requests", o.max_requests, "Stop after taking on this many connections (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  sub->add_option("--max-connections", o.limits.connections,
                  "Open connections at most; past it a new connection is closed at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  sub->add_option("--max-connections-per-client", o.limits.connections_per_client,
                  "Open connections of one client address at most (0: no limit)")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  // No default is captured here or for the other limits that use 0 as "not given": the help would
  // show that 0, so the texts name the effective default instead.
  sub->add_option("--timeout", a->timeout,
                  "Seconds every phase may take at most, unless set on its own below (default 10)")
      ->check(CLI::Range(1, 3600));
  // The lower bound of 0.01 is 10 ms after conversion, so a value that was given cannot be cut
  // down to the 0 that means not given.
  sub->add_option("--handshake-timeout", a->handshake, "Seconds for the whole TLS handshake")->check(CLI::Range(0.01, 3600.0));
  sub->add_option("--head-timeout", a->head, "Seconds for the whole request head")->check(CLI::Range(0.01, 3600.0));
  sub->add_option("--body-timeout", a->body,
                  "Seconds for the request body, on top of its length at --body-min-rate")
      ->check(CLI::Range(0.01, 3600.0));
  sub->add_option("--body-min-rate", a->body_rate, "KiB per second a request body must keep up")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 22));
  sub->add_option("--response-timeout", a->response,
                  "Seconds for the response, on top of its length at --response-min-rate")
      ->check(CLI::Range(0.01, 3600.0));
  sub->add_option("--response-min-rate", a->response_rate, "KiB per second a client must take the response at")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 22));
  sub->add_option("--linger", a->linger, "Seconds to read and drop what a client still sends after its answer (default 2)")
      ->check(CLI::Range(0.01, 60.0));
  // Unlike the deadlines above, this range starts at 0, since 0 switches connection reuse off.
  sub->add_option("--keepalive-timeout", a->keepalive,
                  "Seconds a connection may wait, idle, for its next request (0: one request per connection)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  sub->add_option("--keepalive-requests", o.limits.requests_per_connection,
                  "Requests one connection may carry; the last answer closes it")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  sub->add_option("--stop-timeout", a->stop, "Seconds requests in progress get to end on a stop (default 10)")
      ->check(CLI::Range(0.01, 3600.0));
  // Both bounds are written as uint64_t to match the option's type; the default shown is 16384, in
  // KiB.
  sub->add_option("--max-body", a->max_body_kib, "KiB a request body may have; more gets 413")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 31));
  sub->add_option("--max-objects", o.limits.objects, "Objects a request package may announce; more gets 413")
      ->capture_default_str()
      ->check(CLI::Range(1, 65536));
  sub->add_option("--max-request-memory", a->max_memory_kib, "KiB one request may hold in memory; more gets 413")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 22));
  sub->add_option("--loops", o.loops, "Event loops (0: one per core)")->capture_default_str()->check(CLI::Range(0, 1024));
  sub->add_option("--workers", o.workers, "Threads that make the pieces of resume answers (0: two per loop)")
      ->capture_default_str()
      ->check(CLI::Range(0, 4096));
  sub->add_option("--backlog", o.backlog, "Listen backlog of each loop")->capture_default_str()->check(CLI::Range(1, 65535));
  sub->add_flag("--proxy-protocol", o.proxy_protocol,
                "Every connection begins with a PROXY header (version 1 or 2) naming the real client");
  // The match is exact, so "JSON" is refused here instead of quietly becoming the text format.
  sub->add_option("--log-format", a->log_format, "Access log as text or json")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json"}));
  sub->callback([a, &run] { run = [a] { return run_serve(*a); }; });
}

}  // namespace zul::tool
