// zul serve and zul fetch end to end on loopback: the round trip, real HTTP
// clients (curl, with and without TLS client certificates), tinyproxy with
// Basic authentication in between, bad requests and refused connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "cli_harness.h"
#include "container/fields.h"
#include "relay.h"
#include "support/test_support.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

using nlohmann::json;

class ServeFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory("root");
    big_ = pattern_bytes(20000, 3);
    write_file("big.plain", big_);
    ASSERT_EQ(run_zul({"pack", "-t", "DFSA", "big.plain", "root/a.obj"}).exit_code, 0);
    write_text("root/notes.txt", "maintenance on sunday\n");
    write_text("root/q.plain", "entitlement");
    ASSERT_EQ(run_zul({"pack", "-t", "QAPS", "root/q.plain", "root/q.obj"}).exit_code, 0);
    write_text("root/manifest.json", R"({"notes.txt": "SRVI"})");
    fs::create_directory("tmp");
    tmp_ = fs::absolute("tmp").string();
  }

  // "zul serve" on a free port; waits until it listens.
  std::unique_ptr<Background> serve(std::vector<std::string> extra = {}) {
    port_ = free_port();
    std::vector<std::string> args = {"serve", "--root", "root", "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<Background>(zul_path(), args, Env{{"TMPDIR", tmp_}});
    EXPECT_TRUE(s->wait_for_output(" on 127.0.0.1:")) << s->err();
    return s;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  std::vector<uint8_t> big_;
  std::string tmp_;
  uint16_t port_ = 0;
};

TEST_F(ServeFetch, RoundTripDeliversEveryObjectAndLogsOneLinePerRequest) {
  auto s = serve({"--max-requests", "1"});
  CliResult r = run_zul({"fetch", url(), "--no-proxy", "--out", "got", "--unpack", "--json", "--param",
                         "Password=hunter2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse_json(r.out);
  EXPECT_EQ(j["road"], "direct");
  bool ok = false;
  for (const auto& p : j["params"]) ok |= p["key"] == "Response" && p["value"] == "OK";
  EXPECT_TRUE(ok) << j["params"].dump();
  ASSERT_EQ(j["objects"].size(), 3u) << r.out;
  std::map<std::string, json> by_type;
  for (const auto& o : j["objects"]) by_type[o["type"]] = o;
  ASSERT_TRUE(by_type.count("DFSA") && by_type.count("SRVI") && by_type.count("QAPS")) << r.out;
  EXPECT_EQ(read_file(by_type["DFSA"]["unpacked"]), big_);
  EXPECT_TRUE(by_type["DFSA"]["file"].get<std::string>().rfind("got/obj_", 0) == 0);
  std::vector<uint8_t> notes = read_file(by_type["SRVI"]["unpacked"]);
  EXPECT_EQ(std::string(notes.begin(), notes.end()), "maintenance on sunday\n");
  EXPECT_TRUE(by_type["QAPS"]["memory"].get<bool>());
  std::vector<uint8_t> q = read_file(by_type["QAPS"]["unpacked"]);
  EXPECT_EQ(std::string(q.begin(), q.end()), "entitlement");

  EXPECT_EQ(s->wait(20), 0);  // --max-requests reached
  std::string log = s->err();
  EXPECT_NE(log.find("Command=\"Update\" objects=3 -> 200 OK"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("HTQ0011234567890"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(tmp_));  // the service's working directory went with it
}

// An object received in memory is written with its exact content: zero
// bytes at its end and bytes that look like padding stay, even where the
// content's CRC-32 cannot tell the length (a CRC-32 of 0xFFFFFFFF is
// unchanged by zero bytes).
TEST_F(ServeFetch, MemoryObjectsKeepTheirExactContent) {
  fs::remove_all("root");
  fs::create_directory("root");
  std::vector<uint8_t> fixed = crc_fixed_point(pattern_bytes(30, 4));
  fixed.insert(fixed.end(), 6, 0);
  std::vector<uint8_t> padding_like = pattern_bytes(13, 5);
  padding_like.insert(padding_like.end(), 3, 3);
  write_file("root/fixed.plain", fixed);
  write_file("root/padding.plain", padding_like);
  write_text("root/manifest.json", R"({"fixed.plain": "QAPS", "padding.plain": "JOBQ"})");
  auto s = serve({"--max-requests", "1"});
  CliResult r = run_zul({"fetch", url(), "--no-proxy", "--out", "got", "--unpack", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse_json(r.out);
  ASSERT_EQ(j["objects"].size(), 2u) << r.out;
  for (const auto& o : j["objects"]) {
    SCOPED_TRACE(o.dump());
    const std::vector<uint8_t>& want = o["type"] == "QAPS" ? fixed : padding_like;
    EXPECT_TRUE(o["memory"].get<bool>());
    EXPECT_EQ(o["content_len"], want.size());
    EXPECT_EQ(read_file(o["unpacked"]), want);
  }
}

TEST_F(ServeFetch, AttachedObjectsReachTheServiceAndAreNotKept) {
  auto s = serve({"--max-requests", "1"});
  CliResult r = run_zul({"fetch", url(), "--no-proxy", "--out", "got", "--attach", "root/a.obj"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The service stops after its one request and removes its work
  // directory meanwhile: a directory already gone keeps nothing.
  std::error_code gone;
  for (const auto& work : fs::directory_iterator(tmp_, gone))
    for (const auto& f : fs::directory_iterator(work.path(), gone))
      EXPECT_NE(f.path().filename().string().rfind("obj_", 0), 0u) << f.path();
  EXPECT_EQ(s->wait(20), 0);

  CliResult bad = run_zul({"fetch", url(), "--no-proxy", "--attach", "root/notes.txt"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("root/notes.txt"), std::string::npos) << bad.err;
}

TEST_F(ServeFetch, CurlPostsARequestAndInspectAcceptsTheResponse) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(run_zul({"fetch", "http://127.0.0.1", "--save-request", "request.pkg"}).exit_code, 0);
  auto s = serve({"--max-requests", "1"});
  std::string code = run_output("curl -s --max-time 20 --data-binary @request.pkg -o response.pkg -w '%{http_code}' " +
                                url() + "/muvupdate");
  EXPECT_EQ(code, "200");
  CliResult r = run_zul({"inspect", "--json", "response.pkg"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  json j = parse_json(r.out)[0];
  EXPECT_EQ(j["kind"], "package");
  EXPECT_TRUE(j["complete"]);
  ASSERT_EQ(j["objects"].size(), 4u);
  EXPECT_EQ(j["objects"][0]["header"]["type"], "ZULR");
  EXPECT_EQ(s->wait(20), 0);
}

TEST_F(ServeFetch, BadRequestsGetAnHttpErrorAndTheServiceGoesOn) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  // A stalled peer is given up after --timeout seconds.
  auto s = serve({"--max-requests", "4", "--timeout", "1"});
  auto post = [&](const std::string& file) {
    return run_output("curl -s --max-time 20 --data-binary @" + file + " -o /dev/null -w '%{http_code}' " + url() +
                      "/muvupdate");
  };
  EXPECT_EQ(run_output("curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + url() + "/muvupdate"), "400");
  write_text("junk", "RZMQ" + std::string(200, 'j'));  // a package header whose checksum fails
  EXPECT_EQ(post("junk"), "400");
  write_text("short", "RZMQ but shorter than a package header");  // the body ends before the package does
  EXPECT_EQ(post("short"), "400");
  CliResult r = run_zul({"fetch", url(), "--no-proxy", "--out", "got"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(s->wait(20), 0);
  std::string log = s->err();
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = log.find("400 Bad Request", at + 1);
    ASSERT_NE(at, std::string::npos) << log;
  }
  EXPECT_NE(log.find("-> 200 OK"), std::string::npos) << log;
}

TEST_F(ServeFetch, ConcurrentFetchesAreAllServed) {
  auto s = serve({"--max-requests", "6"});
  std::vector<std::thread> clients;
  std::vector<CliResult> results(6);
  for (size_t i = 0; i < results.size(); ++i)
    clients.emplace_back([&, i] {
      results[i] = run_zul({"fetch", url(), "--no-proxy", "--out", "got" + std::to_string(i), "--unpack"});
    });
  for (auto& c : clients) c.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(s->wait(20), 0);
  std::string log = s->err();
  size_t served = 0;
  for (size_t at = log.find("-> 200 OK"); at != std::string::npos; at = log.find("-> 200 OK", at + 1)) ++served;
  EXPECT_EQ(served, 6u) << log;
}

TEST_F(ServeFetch, ConnectionsBeyondTheCapAreClosedAtOnce) {
  // One connection allowed, held by a peer that sends nothing: a fetch
  // meanwhile is closed at once (it fails rather than waits for a slot);
  // once the silent peer has been given up (--timeout 3), the next fetch
  // is served.
  auto s = serve({"--max-connections", "1", "--timeout", "3"});
  int stalled = connect_loopback(port_);
  ASSERT_GE(stalled, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  CliResult refused = run_zul({"fetch", url(), "--no-proxy", "--out", "got", "--timeout", "20"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Closed before the answer: the send fails (1) or the head never comes
  // (8, a protocol failure), whichever the close meets first.
  EXPECT_TRUE(refused.exit_code == 1 || refused.exit_code == 8) << refused.exit_code << refused.err;
  EXPECT_LT(took, 5.0) << "the refused fetch waited";
  char byte;
  EXPECT_EQ(recv(stalled, &byte, 1, 0), 0);  // the silent peer is dropped at its deadline
  close(stalled);
  CliResult r = run_zul({"fetch", url(), "--no-proxy", "--out", "got"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(s->stop(20), 0);
  std::string log = s->err();
  EXPECT_NE(log.find("refused at once: the cap of 1 open connections is reached"), std::string::npos) << log;
  EXPECT_NE(log.find("-> 200 OK"), std::string::npos) << log;
}

// A service URL that names no usable host and port is a usage error, said
// before anything is sent.
TEST(FetchUrl, UnusableUrlsAreUsageErrors) {
  TempDir dir;
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"ftp://h", "is not of the form http[s]://host[:port]"},
      {"http://h/other", "requests always go to /muvupdate"},
      {"http://[::1:80", "unclosed '[' in the host"},
      {"http://[::1]x", "junk after the host"},
      {"http://:80", "no host"},
      {"http://h:", "the port must be a number from 1 to 65535"},
      {"http://h:0", "the port must be a number from 1 to 65535"},
      {"http://h:65536", "the port must be a number from 1 to 65535"},
      {"http://h:8x", "the port must be a number from 1 to 65535"},
      {"http://h:80:81", "the port must be a number from 1 to 65535"},
      {"http://u@h", "the host holds a character that cannot be sent"},
      {"http://h?x", "the host holds a character that cannot be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const CliResult r = run_zul({"fetch", c.url, "--timeout", "1"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

TEST_F(ServeFetch, RefusedConnectionNamesHostAndPort) {
  uint16_t port = free_port();  // nothing listens there any more
  CliResult r = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(port), "--no-proxy", "--timeout", "5"});
  EXPECT_EQ(r.exit_code, 7);  // connect
  EXPECT_NE(r.err.find("zul fetch: 127.0.0.1:" + std::to_string(port) + " refused the connection"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
  // With --json, standard output holds one document for the failure too.
  CliResult j = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(port), "--no-proxy", "--json"});
  EXPECT_EQ(j.exit_code, 7);
  json doc = parse_json(j.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["reason"], "connect");
  EXPECT_NE(doc["detail"].get<std::string>().find("refused"), std::string::npos);
  // -v shows the road and each address tried; -q keeps only the error.
  const std::string target = "127.0.0.1:" + std::to_string(port);
  CliResult verbose = run_zul({"fetch", "http://" + target, "--no-proxy", "-v"});
  EXPECT_NE(verbose.err.find("zul: road: direct to " + target + "\n"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("zul: connect " + target + ": 127.0.0.1 port " + std::to_string(port) +
                             ": refused\n"),
            std::string::npos)
      << verbose.err;
  CliResult quiet = run_zul({"fetch", "http://" + target, "--no-proxy", "-q"});
  EXPECT_EQ(quiet.err, "zul fetch: " + target + " refused the connection\n");
}

// A server that accepts and never answers: --timeout bounds each wait,
// --max-time the whole fetch; both are time-outs (exit 28).
TEST_F(ServeFetch, SilentServerEndsWithinTheTimeOut) {
  Listener l;
  std::thread peer([&] {
    int c = l.accept_one(10000);
    if (c < 0) return;
    char buf[4096];
    // Takes the request, answers nothing, and waits for the client to go.
    for (int i = 0; i < 200 && read(c, buf, sizeof buf) > 0; ++i) {
    }
    close(c);
  });
  const auto start = std::chrono::steady_clock::now();
  CliResult r = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(l.port), "--no-proxy", "--max-time",
                         "1.5", "--json"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peer.join();
  EXPECT_EQ(r.exit_code, 28) << r.err;
  EXPECT_LT(seconds, 2.5);
  json doc = parse_json(r.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["reason"], "timeout");
}

// Malformed proxy settings fail the fetch with the file and line, unless
// the proxy is not wanted.
TEST_F(ServeFetch, MalformedProxySettingsFailTheFetch) {
  const std::string conf = fs::absolute("bad-proxy.conf").string();
  write_text(conf, "enabled = 1\nhost = 127.0.0.1\nport = 99999\n");
  chmod(conf.c_str(), 0600);
  const uint16_t port = free_port();
  CliResult r = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(port), "--json"},
                        Env{{"ZUL_PROXY_CONFIG", conf}});
  EXPECT_EQ(r.exit_code, 5) << r.err;  // proxy
  json doc = parse_json(r.out);
  EXPECT_EQ(doc["reason"], "proxy");
  EXPECT_NE(doc["detail"].get<std::string>().find(conf + ":3"), std::string::npos) << doc.dump();
  CliResult direct = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(port), "--no-proxy"},
                             Env{{"ZUL_PROXY_CONFIG", conf}});
  EXPECT_EQ(direct.exit_code, 7) << direct.err;  // direct, and nobody listens
}

TEST_F(ServeFetch, ServiceAnswerOtherThanSuccessIsAFetchFailure) {
  // A peer that answers with an HTTP error: the library refuses the head.
  Listener l;
  std::thread peer([&] {
    int c = l.accept_one(10000);
    if (c < 0) return;
    // Take the whole request first, so the answer cannot cut the send short.
    std::string request;
    char buf[4096];
    size_t wanted = std::string::npos;
    for (int reads = 0; reads < 1000 && request.size() < wanted; ++reads) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, size_t(n));
      const size_t end = request.find("\r\n\r\n");
      const size_t length = request.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end)
        wanted = end + 4 + std::stoul(request.substr(length + 16));
    }
    const char answer[] = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, answer, sizeof answer - 1);
    close(c);
  });
  CliResult r = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(l.port), "--no-proxy"});
  peer.join();
  EXPECT_EQ(r.exit_code, 22);  // HTTP status
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(l.port) + ": HTTP status 503"), std::string::npos)
      << r.err;
}

TEST_F(ServeFetch, SigtermStopsTheServiceCleanly) {
  auto s = serve();
  EXPECT_EQ(s->stop(10), 0);
  EXPECT_NE(s->err().find("stopped after 0 connections"), std::string::npos) << s->err();
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ServeFetch, RootThatIsNotADirectoryOrAPortInUse) {
  CliResult r = run_zul({"serve", "--root", "absent-dir"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("absent-dir"), std::string::npos) << r.err;

  Listener busy;
  CliResult b = run_zul({"serve", "--root", "root", "--port", std::to_string(busy.port)});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_NE(b.err.find("cannot listen on 127.0.0.1:" + std::to_string(busy.port)), std::string::npos) << b.err;

  write_text("root/manifest.json", R"({"notes.txt": "ZULR"})");
  CliResult m = run_zul({"serve", "--root", "root"});
  EXPECT_EQ(m.exit_code, 1);
  EXPECT_NE(m.err.find("root/manifest.json"), std::string::npos) << m.err;
}

// Certificates for the TLS tests: a CA, a server and a client signed by it,
// and a client signed by a CA the service does not trust.
void make_certificates() {
  const std::string q = " >/dev/null 2>&1";
  auto ok = [&](const std::string& cmd) { ASSERT_EQ(run(cmd + q), 0) << cmd; };
  ok("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zul-test-ca");
  ok("openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=other-ca");
  write_text("san.ext", "subjectAltName=IP:127.0.0.1\n");
  ok("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1");
  ok("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
     "-extfile san.ext");
  ok("openssl pkey -in server.key -aes256 -passout pass:open-sesame -out server-enc.key");
  for (const auto& [name, ca] : {std::pair{"client", "ca"}, std::pair{"stranger", "other-ca"}}) {
    std::string n = name, c = ca;
    ok("openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n);
    ok("openssl x509 -req -in " + n + ".csr -CA " + c + ".pem -CAkey " + c + ".key -CAcreateserial -out " + n +
       ".crt -days 2");
  }
}

std::string curl_tls(uint16_t port, const std::string& client, const std::string& out) {
  std::string cert = client.empty() ? "" : " --cert " + client + ".crt --key " + client + ".key";
  return run_output("curl -s --max-time 20 --cacert ca.pem" + cert + " --data-binary @request.pkg -o " + out +
                    " -w '%{http_code}' https://127.0.0.1:" + std::to_string(port) + "/muvupdate");
}

TEST_F(ServeFetch, TlsServiceRequiresAClientCertificate) {
  if (!have_program("curl") || !have_program("openssl")) GTEST_SKIP() << "curl or openssl is not installed";
  make_certificates();
  ASSERT_EQ(run_zul({"fetch", "http://127.0.0.1", "--save-request", "request.pkg"}).exit_code, 0);
  auto s = serve({"--tls", "--cert", "server.crt", "--key", "server.key", "--ca", "ca.pem", "--max-requests", "4"});

  EXPECT_EQ(curl_tls(port_, "client", "with-cert.pkg"), "200");
  CliResult r = run_zul({"inspect", "with-cert.pkg"});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;

  EXPECT_NE(curl_tls(port_, "", "without-cert.pkg"), "200");
  EXPECT_NE(curl_tls(port_, "stranger", "stranger.pkg"), "200");
  EXPECT_FALSE(run_zul({"inspect", "without-cert.pkg"}).exit_code == 0);

  // Refusals do not stop the service.
  EXPECT_EQ(curl_tls(port_, "client", "again.pkg"), "200");
  EXPECT_EQ(s->wait(20), 0);
  std::string log = s->err();
  EXPECT_NE(log.find("TLS handshake refused"), std::string::npos) << log;
}

TEST_F(ServeFetch, TlsKeyPassPhraseComesFromTheEnvironment) {
  if (!have_program("curl") || !have_program("openssl")) GTEST_SKIP() << "curl or openssl is not installed";
  make_certificates();
  ASSERT_EQ(run_zul({"fetch", "http://127.0.0.1", "--save-request", "request.pkg"}).exit_code, 0);
  port_ = free_port();
  Background s(zul_path(),
               {"serve", "--root", "root", "--port", std::to_string(port_), "--tls", "--cert", "server.crt", "--key",
                "server-enc.key", "--ca", "ca.pem", "--max-requests", "1"},
               Env{{"TMPDIR", tmp_}, {"ZUL_SERVER_KEY_PASSPHRASE", "open-sesame"}});
  ASSERT_TRUE(s.wait_for_output(" on 127.0.0.1:")) << s.err();
  EXPECT_EQ(curl_tls(port_, "client", "response.pkg"), "200");
  EXPECT_EQ(s.wait(20), 0);
  EXPECT_EQ(s.err().find("open-sesame"), std::string::npos);
}

TEST_F(ServeFetch, FetchSpeaksTlsWithAClientCertificate) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  make_certificates();
  auto s = serve({"--tls", "--cert", "server.crt", "--key", "server.key", "--ca", "ca.pem", "--max-requests", "4"});
  const std::string https = "https://127.0.0.1:" + std::to_string(port_);

  CliResult r = run_zul({"fetch", https, "--no-proxy", "--cacert", "ca.pem", "--cert", "client.crt", "--key",
                         "client.key", "--out", "got", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse_json(r.out);
  EXPECT_EQ(j["tls"], true);
  EXPECT_EQ(j["road"], "direct");
  EXPECT_EQ(j["objects"].size(), 3u);

  // The service refuses a client without a certificate; the fetch names
  // the TLS reason.
  r = run_zul({"fetch", https, "--no-proxy", "--cacert", "ca.pem", "--out", "got"});
  EXPECT_EQ(r.exit_code, 35);  // the kind "tls", as curl numbers it
  EXPECT_NE(r.err.find("certificate required"), std::string::npos) << r.err;

  // Without --cacert the system's trust store does not know the test CA.
  r = run_zul({"fetch", https, "--no-proxy", "--cert", "client.crt", "--key", "client.key", "--out", "got"});
  EXPECT_EQ(r.exit_code, 35);
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;

  // --insecure takes the server as it is, and says so.
  r = run_zul({"fetch", https, "--no-proxy", "--insecure", "--cert", "client.crt", "--key", "client.key", "--out",
               "got"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(direct, TLS)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: --insecure"), std::string::npos) << r.err;
  EXPECT_EQ(s->wait(20), 0);
}

// The manual's recipe for TLS credentials (docs/cli.md, "TLS example"),
// run as it stands, makes a CA, server and client certificate that a TLS
// service, zul fetch and curl all accept.
TEST_F(ServeFetch, TheManualsTlsRecipeMakesWorkingCredentials) {
  std::vector<uint8_t> manual = read_file(std::string(ZUL_SOURCE_DIR) + "/docs/cli.md");
  const std::string text(manual.begin(), manual.end());
  const size_t section = text.find("### TLS example");
  ASSERT_NE(section, std::string::npos);
  const size_t open = text.find("```\n", section);
  ASSERT_NE(open, std::string::npos);
  const size_t close = text.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  write_text("recipe.sh", "set -e\n" + text.substr(open + 4, close - open - 4));
  ASSERT_EQ(run("bash recipe.sh >recipe.log 2>&1"), 0) << text.substr(open, close - open);
  ASSERT_EQ(run_zul({"fetch", "http://127.0.0.1", "--save-request", "request.pkg"}).exit_code, 0);

  auto s = serve({"--tls", "--cert", "server.crt", "--key", "server.key", "--ca", "ca.pem", "--max-requests", "2"});
  CliResult r = run_zul({"fetch", "https://127.0.0.1:" + std::to_string(port_), "--no-proxy", "--cacert", "ca.pem",
                         "--cert", "client.crt", "--key", "client.key", "--out", "got", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["tls"], true);
  EXPECT_EQ(curl_tls(port_, "client", "response.pkg"), "200");
  EXPECT_EQ(s->wait(20), 0);
}

// -v tells the network decisions of a TLS fetch end to end: the road, each
// address tried, the TLS version, suite and peer, and the HTTP status.  A
// second connection of one process to the service resumes the first one's
// session.
TEST_F(ServeFetch, TlsFetchTellsItsDecisionsAndSessionsAreResumed) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  make_certificates();
  auto s = serve({"--tls", "--cert", "server.crt", "--key", "server.key", "--ca", "ca.pem", "--max-requests", "3"});
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  CliResult r = run_zul({"fetch", "https://" + authority, "--no-proxy", "--cacert", "ca.pem", "--cert",
                         "client.crt", "--key", "client.key", "--out", "got", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& line :
       {"zul: road: direct to " + authority + "\n",
        "zul: connect " + authority + ": 127.0.0.1 port " + std::to_string(port_) + ": connected\n",
        std::string("TLS: TLSv1.3, TLS_"), std::string(", server /CN=127.0.0.1"),
        std::string("zul: HTTP status 200\n")})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in:\n" << r.err;
  EXPECT_EQ(r.out.find("TLS: "), std::string::npos) << r.out;

  KT_initialize();
  const std::string ca = fs::absolute("ca.pem").string(), cert = fs::absolute("client.crt").string(),
                    key = fs::absolute("client.key").string();
  KT_tls_options o{};
  o.ca_file = ca.c_str();
  o.cert_file = cert.c_str();
  o.key_file = key.c_str();
  o.flags = KT_TLS_NO_PROXY;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    KT_conn conn;
    ASSERT_EQ(KT_connect_tls(u"127.0.0.1", port_, &conn, &o), 1);
    ZUL_request request;
    ZUL_init_request_for_sending(&request, "get", "2.0");
    ZUL_response response;
    ZUL_init_response(&response);
    // The whole exchange, so that the session ticket of TLS 1.3 arrives.
    EXPECT_EQ(ZUL_send_n_recv(&conn, &request, &response), 0);
    EXPECT_EQ(KT_session_reused(&conn), round);
    ZUL_clear_response(&response);
    ZUL_clear_request(&request);
    KT_close(&conn);
  }
  KT_thread_cleanup();
  EXPECT_EQ(s->wait(20), 0);
}

// The credentials are checked before the service says it serves: a set
// that cannot serve a handshake stops the start with exit 2 and its reason.
TEST_F(ServeFetch, TlsCredentialsThatDoNotLoadStopTheStart) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  make_certificates();
  struct Case {
    const char* key;
    const char* phrase;
    const char* reason;
  };
  const Case cases[] = {
      {"server-enc.key", "not the phrase", "the pass phrase does not decipher the key"},
      {"server-enc.key", "", "the key is enciphered and no pass phrase was given"},
      {"client.key", "", "the key does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CliResult r = run_zul({"serve", "--root", "root", "--port", "0", "--tls", "--cert", "server.crt", "--key", c.key,
                           "--ca", "ca.pem"},
                          Env{{"TMPDIR", tmp_}, {"ZUL_SERVER_KEY_PASSPHRASE", c.phrase}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("serving"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not the phrase"), std::string::npos) << r.err;
  }
}

// SIGHUP loads the credentials again: a bad set is logged and the running
// one goes on serving; a good set serves every later handshake.
TEST_F(ServeFetch, SighupReloadsTheTlsCredentials) {
  if (!have_program("curl") || !have_program("openssl")) GTEST_SKIP() << "curl or openssl is not installed";
  make_certificates();
  ASSERT_EQ(run_zul({"fetch", "http://127.0.0.1", "--save-request", "request.pkg"}).exit_code, 0);
  fs::copy_file("server.crt", "live.crt");
  fs::copy_file("server.key", "live.key");
  auto s = serve({"--tls", "--cert", "live.crt", "--key", "live.key", "--ca", "ca.pem"});
  EXPECT_EQ(curl_tls(port_, "client", "first.pkg"), "200");

  // A key that does not belong to the certificate: refused, the old set stays.
  fs::copy_file("client.key", "live.key", fs::copy_options::overwrite_existing);
  s->send_signal(SIGHUP);
  ASSERT_TRUE(s->wait_for_output("TLS credentials not reloaded")) << s->err();
  EXPECT_NE(s->err().find("the key does not belong to the certificate"), std::string::npos) << s->err();
  EXPECT_EQ(curl_tls(port_, "client", "second.pkg"), "200");

  // A sound set from another CA: later handshakes use it, so a client
  // that trusts only the first CA no longer accepts the service.
  fs::copy_file("stranger.crt", "live.crt", fs::copy_options::overwrite_existing);
  fs::copy_file("stranger.key", "live.key", fs::copy_options::overwrite_existing);
  s->send_signal(SIGHUP);
  ASSERT_TRUE(s->wait_for_output("TLS credentials reloaded")) << s->err();
  EXPECT_NE(curl_tls(port_, "client", "third.pkg"), "200");
  EXPECT_EQ(s->stop(10), 0);
  const std::string log = s->err();
  // A refused handshake is one line with the time, the peer and the reason.
  const size_t refused = log.find("TLS handshake refused: ");
  ASSERT_NE(refused, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', refused) + 1, log.find('\n', refused) - log.rfind('\n', refused) - 1);
  EXPECT_NE(line.find("127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("20"), std::string::npos) << line;  // the year of the time stamp
}

TEST_F(ServeFetch, FetchGoesThroughTinyproxyWithBasicAuth) {
  if (!have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto s = serve({"--max-requests", "3"});
  uint16_t proxy_port = free_port();
  // The proxy form of the request always names port 80, so the proxy hands
  // every request on to the service as its upstream.
  write_text("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nLogLevel Info\n"
                                   "BasicAuth alice s3cret\nUpstream http 127.0.0.1:" +
                                   std::to_string(port_) + "\n");
  Background proxy("tinyproxy", {"-d", "-c", "tinyproxy.conf"});
  ASSERT_TRUE(wait_for_port(proxy_port)) << proxy.err();
  auto proxy_file = [&](const std::string& name, const std::string& password) {
    write_text(name, "enabled = 1\nhost = 127.0.0.1\nport = " + std::to_string(proxy_port) +
                         "\nuser = alice\npassword = " + password + "\n");
    chmod(name.c_str(), 0600);
    return fs::absolute(name).string();
  };
  std::string good = proxy_file("proxy.conf", "s3cret");
  std::string wrong = proxy_file("wrong-proxy.conf", "guess");

  CliResult r = run_zul({"fetch", url(), "--out", "got", "--json"}, Env{{"ZUL_PROXY_CONFIG", good}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse_json(r.out);
  EXPECT_EQ(j["road"], "proxy");
  EXPECT_EQ(j["objects"].size(), 3u);
  EXPECT_NE(proxy.err().find("upstream"), std::string::npos) << proxy.err();
  // -v names the proxy taken and the status.
  CliResult verbose = run_zul({"fetch", url(), "--out", "got4", "-v"}, Env{{"ZUL_PROXY_CONFIG", good}});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("zul: road: configured proxy 127.0.0.1:" + std::to_string(proxy_port) + " to 127.0.0.1:" +
                             std::to_string(port_)),
            std::string::npos)
      << verbose.err;
  EXPECT_NE(verbose.err.find("HTTP status 200"), std::string::npos) << verbose.err;

  CliResult refused = run_zul({"fetch", url(), "--out", "got2"}, Env{{"ZUL_PROXY_CONFIG", wrong}});
  EXPECT_EQ(refused.exit_code, 22);  // the proxy's refusal is an HTTP status
  EXPECT_NE(refused.err.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << refused.err;

  // --no-proxy goes straight to the service despite the settings.
  CliResult direct = run_zul({"fetch", url(), "--no-proxy", "--out", "got3", "--json"}, Env{{"ZUL_PROXY_CONFIG", wrong}});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(parse_json(direct.out)["road"], "direct");
  EXPECT_EQ(s->wait(20), 0);
}

// Flips the byte at BODY_OFFSET of the answer's HTTP body as it passes:
// a path that damages what it carries.
RelayEdit flip_body_byte(size_t body_offset) {
  auto head = std::make_shared<std::string>();
  auto body = std::make_shared<size_t>(SIZE_MAX);
  return [=](char* bytes, size_t n, size_t at) {
    for (size_t i = 0; i < n; ++i) {
      if (*body == SIZE_MAX) {
        head->push_back(bytes[i]);
        if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) *body = at + i + 1;
      } else if (at + i == *body + body_offset) {
        bytes[i] ^= 0x01;
      }
    }
  };
}

// A package damaged on the way is refused, and the fetch names the check
// that refused it (a protocol failure), in its line and in its JSON.
TEST_F(ServeFetch, RefusedPackageNamesTheCheck) {
  struct Case {
    size_t offset;
    const char* check;
  };
  const Case cases[] = {
      {pkg::kHeaderCrc, "package refused: the package header check failed"},
      {pkg::kSize + obj::kHeaderCrc, "package refused: an object header check failed"},
  };
  auto s = serve({"--max-requests", "2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    Listener relay;
    std::thread path([&] { relay_once(relay, port_, SIZE_MAX, false, flip_body_byte(c.offset)); });
    CliResult r = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(relay.port), "--no-proxy", "--json"});
    path.join();
    EXPECT_EQ(r.exit_code, 8) << r.err;
    EXPECT_NE(r.err.find(std::string(": ") + c.check), std::string::npos) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["reason"], "protocol");
    EXPECT_NE(doc["detail"].get<std::string>().find(c.check), std::string::npos) << r.out;
  }
  EXPECT_EQ(s->wait(20), 0);
}

// Object files that find no room: the fetch fails as "disk full" with the
// cause, naming what it kept.  Two ways without privilege: a file size
// limit on the fetch (SIGXFSZ ignored, so the write fails instead), and a
// small tmpfs of its own mounted in a user namespace where the system
// allows those.
TEST_F(ServeFetch, ObjectFilesWithoutRoomFailTheFetchAsDiskFull) {
  const std::string fetch = "exec \"$1\" fetch \"$2\" --no-proxy --out \"$0\" --json";
  const std::string mount = "mount -t tmpfs -o size=16k tmpfs \"$0\"";
  const std::vector<std::string> in_namespace = {"--user", "--map-root-user", "--mount", "sh", "-c"};
  struct Way {
    std::string program;
    std::vector<std::string> args;
    const char* cause;
  };
  // 16 blocks of 512 or 1024 bytes, as the shell counts: room for the
  // small object file, not for the 20136 bytes of the large one.
  std::vector<Way> ways = {{"sh", {"-c", "ulimit -f 16 && trap '' XFSZ && " + fetch}, "larger than a file may be here"}};
  std::vector<std::string> probe = in_namespace;
  probe.insert(probe.end(), {mount, "."});
  if (have_program("unshare") && run_program("unshare", probe).exit_code == 0) {
    std::vector<std::string> args = in_namespace;
    args.push_back(mount + " && " + fetch);
    ways.push_back({"unshare", args, "no space left"});
  } else {
    RecordProperty("tmpfs", "no tmpfs in a user namespace here: the file size limit alone");
  }
  for (Way& way : ways) {
    SCOPED_TRACE(way.cause);
    const std::string out = "out_" + way.program;
    fs::create_directory(out);
    auto s = serve({"--max-requests", "1"});
    way.args.insert(way.args.end(), {out, zul_path(), url()});
    const CliResult r = run_program(way.program, way.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("an object file could not be made or written: ") + way.cause), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" bytes of 20136 (DFSA), not resumable: fetch it again"), std::string::npos) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["reason"], "failure");
    EXPECT_NE(doc["detail"].get<std::string>().find(way.cause), std::string::npos) << r.out;
    EXPECT_EQ(s->wait(20), 0);
  }
}

}  // namespace
}  // namespace zul::test
