// zul serve --root DIR: a reference update service answering every request
// with the objects in DIR.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "common.h"
#include "service.h"

namespace zul::tool {

namespace {

void on_stop_signal(int) { Service::stop_from_signal(); }

int run_serve(ServiceOptions o) {
  if (o.tls && (o.cert.empty() || o.key.empty() || o.ca.empty()))
    throw UsageError("--tls needs --cert, --key and --ca");
  if (!o.tls && (!o.cert.empty() || !o.key.empty() || !o.ca.empty()))
    throw UsageError("--cert, --key and --ca belong with --tls");
  Service service(o);
  ZUL_initialize();
  struct Cleanup {
    ~Cleanup() { ZUL_cleanup(); }
  } cleanup;

  struct sigaction sa {};
  sa.sa_handler = &on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::fprintf(stderr, "%s: serving %zu object%s from %s on %s%s\n", program_prefix().c_str(),
               service.catalogue().size(), service.catalogue().size() == 1 ? "" : "s", o.root.c_str(),
               service.address().c_str(), o.tls ? " (TLS, client certificate required)" : "");
  for (const auto& e : service.catalogue())
    std::fprintf(stderr, "  %-4s %-26s %10u  %s%s\n", e.type.c_str(), ZUL_get_object_desc(e.type.c_str()), e.payload_len,
                 e.name.c_str(), e.packed_here ? " (packed from the plain file)" : "");
  std::fflush(stderr);
  long answered = service.run();
  std::fprintf(stderr, "%s: stopped after %ld connection%s\n", program_prefix().c_str(), answered,
               answered == 1 ? "" : "s");
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  return kExitOk;
}

}  // namespace

void add_serve(CLI::App& app, Runner& run) {
  auto o = std::make_shared<ServiceOptions>();
  auto* sub = app.add_subcommand("serve", "Run a reference update service for the objects in a directory");
  sub->footer(
      "Every request is answered with the objects in --root: object files go out as they stand, plain files "
      "listed in DIR/manifest.json ({\"file name\": \"TYPE\"}) are packed with that type at start-up; other "
      "files are skipped. One log line per request goes to standard error. SIGINT or SIGTERM stops the "
      "service cleanly. The service works in a private temporary directory (received request objects land "
      "there and are deleted; with --tls it holds links to the credentials).");
  sub->add_option("--root,-r", o->root, "Directory of the objects to serve")->required()->type_name("DIR");
  sub->add_option("--port", o->port, "TCP port (0: any free port, shown at start)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  sub->add_option("--bind", o->bind, "Numeric address to listen on")->capture_default_str()->type_name("ADDR");
  sub->add_flag("--tls", o->tls, "Speak TLS and require a client certificate signed by --ca");
  sub->add_option("--cert", o->cert, "Server certificate (PEM), with --tls")->type_name("FILE");
  sub->add_option("--key", o->key,
                  "Server private key (PEM), with --tls; an enciphered key's pass phrase comes from the "
                  "environment variable ZUL_SERVER_KEY_PASSPHRASE")
      ->type_name("FILE");
  sub->add_option("--ca", o->ca, "CA certificates that client certificates must chain to (PEM), with --tls")
      ->type_name("FILE");
  sub->add_option("--max-requests", o->max_requests, "Stop after answering this many connections (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  sub->add_option("--max-connections", o->max_connections, "Connections served at the same time")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  sub->add_option("--timeout", o->io_timeout, "Seconds a client may stall a read or write")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  sub->callback([o, &run] { run = [o] { return run_serve(*o); }; });
}

}  // namespace zul::tool
