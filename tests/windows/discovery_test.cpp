// Proxy discovery through WinHTTP itself: a configuration script served
// from loopback, and what KT_connect makes of each answer.
#include <gtest/gtest.h>
#include <zul.h>

#include <string>
#include <vector>

#include "support/script_server.h"
#include "support/test_support.h"

using namespace zul::test;

namespace {

using Lines = std::vector<std::string>;
void ZUL_CALL collect(int, const char* line, void* context) { static_cast<Lines*>(context)->push_back(line); }

struct DiscoveryCase {
  const char* what;
  std::string body;  // of FindProxyForURL; PROXY_PORT stands for the proxy's port
  int road;
  std::vector<std::string> errors;  // error values the diagnostic line may give
};

TEST(WinHttpDiscovery, EachAnswerTakesItsRoad) {
  Listener proxy, target;
  const std::string p = std::to_string(proxy.port);
  const DiscoveryCase cases[] = {
      {"one proxy", "return \"PROXY 127.0.0.1:" + p + "\";", ZUL_ROAD_DISCOVERED, {"0"}},
      {"the first of two", "return \"PROXY 127.0.0.1:" + p + "; PROXY 127.0.0.1:1\";", ZUL_ROAD_DISCOVERED, {"0"}},
      {"direct", "return \"DIRECT\";", ZUL_ROAD_DIRECT, {"0"}},
      // A script that does not parse: 12166 (a bad script) on Windows, 14007 under wine.
      {"a broken script", "return (;", ZUL_ROAD_DIRECT, {"12166", "14007"}},
  };
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScriptServer script("function FindProxyForURL(url, host) { " + c.body + " }\n");
    const std::string conf = dir.path() + "\\proxy.conf";
    const std::string text = "host = " + script.url() + "\nport = 1\n";
    write_file(conf, std::vector<uint8_t>(text.begin(), text.end()));
    set_env("ZUL_PROXY_CONFIG", conf);
    Lines lines;
    ZUL_set_log_handler(&collect, &lines);
    KT_conn conn;
    // Not the proxy's own name: a script that names the target itself means direct.
    const int r = KT_connect(u"localhost", target.port, &conn, 10, 1, 0);
    ZUL_set_log_handler(nullptr, nullptr);
    unset_env("ZUL_PROXY_CONFIG");
    ASSERT_EQ(r, 1);
    EXPECT_EQ(conn.road, c.road);
    const Listener& reached = c.road == ZUL_ROAD_DISCOVERED ? proxy : target;
    const int accepted = reached.accept_one(5000);
    EXPECT_GE(accepted, 0);
    close_socket(accepted);
    KT_close(&conn);
    std::string all;
    for (const std::string& line : lines) all += line;
    bool named = false;
    for (const std::string& error : c.errors)
      named = named || all.find("WinHTTP LastError = " + error + "\n") != std::string::npos;
    EXPECT_TRUE(named) << all;
  }
}

}  // namespace
