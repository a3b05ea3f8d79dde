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

}  // namespace
}  // namespace zul::test
