// zul fetch with a proxy found by a configuration script: the discovery
// line goes to standard error, so --json keeps one valid document on
// standard output, and a script that hangs costs the deadline only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_harness.h"
#include "pac_server.h"
#include "tool_files.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FetchDiscovery, ScriptConfiguredProxyKeepsStandardOutputJson) {
  TempDir dir;
  fs::create_directory("root");
  write_text("root/notes.txt", "maintenance on sunday\n");
  write_text("root/manifest.json", R"({"notes.txt": "SRVI"})");
  const uint16_t port = free_port();
  Background service(zul_path(), {"serve", "--root", "root", "--port", std::to_string(port)}, Env{});
  ASSERT_TRUE(service.wait_for_output(" on 127.0.0.1:")) << service.err();

  PacServer scripts;
  scripts.set_script("/direct.pac", pac_answering("DIRECT"));
  scripts.set_script("/hang.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n");
  const std::string service_url = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* path;
    const char* line;
  };
  const Case cases[] = {
      {"/direct.pac", "\nWinHTTP LastError = 0\nproxy result=\n"},
      {"/hang.pac", "\nWinHTTP LastError = 12177\nproxy result=\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string conf = "proxy" + std::to_string(n++) + ".conf";
    write_text(conf, "enabled = 1\nhost = " + scripts.url(c.path) + "\nport = 1\n");
    chmod(conf.c_str(), 0600);
    auto start = std::chrono::steady_clock::now();
    CliResult r = run_zul({"fetch", service_url, "--out", "got" + std::to_string(n), "--json"},
                          Env{{"ZUL_PROXY_CONFIG", fs::absolute(conf).string()},
                              {"ZUL_PAC_DEADLINE_MS", "1000"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json doc = json::parse(r.out);  // throws on anything but one document
    EXPECT_EQ(doc["road"], "direct");
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

// The whole-fetch deadline starts with the fetch: a script that runs past
// it (the helper's own deadline is longer) ends the fetch at the deadline,
// as a time-out.
TEST(FetchDiscovery, MaxTimeCountsTheDiscovery) {
  TempDir dir;
  PacServer scripts;
  scripts.set_script("/hang.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n");
  write_text("proxy.conf", "enabled = 1\nhost = " + scripts.url("/hang.pac") + "\nport = 1\n");
  chmod("proxy.conf", 0600);
  const uint16_t port = free_port();  // nothing listens: the fetch must not get that far
  auto start = std::chrono::steady_clock::now();
  CliResult r = run_zul({"fetch", "http://127.0.0.1:" + std::to_string(port), "--out", "got",
                         "--max-time", "2", "--json"},
                        Env{{"ZUL_PROXY_CONFIG", fs::absolute("proxy.conf").string()},
                            {"ZUL_PAC_DEADLINE_MS", "10000"}});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 3.0) << r.err;
  EXPECT_GT(took, 1.8);
  EXPECT_EQ(r.exit_code, 28) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["reason"], "timeout") << r.out;
  EXPECT_NE(doc["detail"].get<std::string>().find("deadline"), std::string::npos) << r.out;
}

// What the script engine prints (its error texts)
// comes out as debug lines, never on standard output.
TEST(FetchDiscovery, EngineMessagesAreDebugLines) {
  TempDir dir;
  PacServer scripts;
  scripts.set_script("/talks.pac",
                     "function FindProxyForURL(url, host) { "
                     "return no_such_function(host); }\n");
  write_text("proxy.conf", "enabled = 1\nhost = " + scripts.url("/talks.pac") + "\nport = 1\n");
  chmod("proxy.conf", 0600);
  const uint16_t port = free_port();
  const Env env{{"ZUL_PROXY_CONFIG", fs::absolute("proxy.conf").string()}};
  const std::string target = "http://127.0.0.1:" + std::to_string(port);
  CliResult loud = run_zul({"fetch", target, "--out", "got", "-v", "--timeout", "2"}, env);
  EXPECT_NE(loud.err.find("zul: proxy script engine: "), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("no_such_function"), std::string::npos) << loud.err;
  EXPECT_EQ(loud.out.find("proxy script engine"), std::string::npos) << loud.out;
  CliResult quiet = run_zul({"fetch", target, "--out", "got2", "--timeout", "2"}, env);
  EXPECT_EQ(quiet.err.find("proxy script engine"), std::string::npos) << quiet.err;
}

}  // namespace
}  // namespace zul::test
