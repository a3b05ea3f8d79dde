// What an operator sets for the reference service: where it listens, what
// it serves, and the deadlines and limits every connection lives within.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zul::service {

enum class LogFormat { text, json };

// Every phase of a connection has a whole-phase deadline that never
// restarts when a byte arrives.  The body and the response get a base
// time plus the time their length takes at the minimum rate.
struct Deadlines {
  int handshake_ms = 10000;        // TLS handshake
  int head_ms = 10000;             // request head (and a PROXY header)
  int body_ms = 10000;             // base time of the request body
  uint32_t body_min_rate = 65536;  // bytes per second the body must keep up
  int response_ms = 10000;         // base time of the response
  uint32_t response_min_rate = 65536;
  int linger_ms = 2000;            // read-and-discard after the response
  int keepalive_ms = 15000;        // idle between requests (0: one per connection)
  int stop_ms = 10000;             // in-flight work on a stop
};

struct Limits {
  uint64_t body_bytes = 16u << 20;     // request body (Content-Length)
  uint32_t objects = 1024;             // objects in one request package
  uint64_t memory_bytes = 1u << 20;    // bytes one request holds in memory
  int connections = 4096;              // open connections overall
  int connections_per_client = 256;    // open connections of one address
  int requests_per_connection = 1000;  // then the connection is closed
  uint64_t memory_object_bytes = 1u << 20;  // catalogue objects kept in memory
};

struct ServiceOptions {
  std::string root;                // directory of the objects to send
  std::string bind = "127.0.0.1";  // numeric IPv4 or IPv6 address
  int port = 8080;                 // 0: any free port
  bool tls = false;                // TLS with a required client certificate
  std::string cert, key, ca;       // PEM files, with tls
  long max_requests = 0;           // stop after this many connections (0: never)
  bool private_workdir = true;     // work in a private directory
  bool log = true;                 // access log on standard error
  LogFormat log_format = LogFormat::text;
  bool proxy_protocol = false;     // connections begin with a PROXY header
  int loops = 0;                   // event loops (0: one per core)
  int workers = 0;                 // threads making resume pieces (0: two per loop)
  int backlog = 4096;              // listen backlog of each loop's socket
  Deadlines deadlines;
  Limits limits;
};

}  // namespace zul::service
