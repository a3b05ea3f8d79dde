// Discovery whose module is missing, or lacks entry points: unavailable
// from the first try for the rest of the process, and every connection goes
// direct.  The module state is process-wide, so this runs in executables of
// its own (one per kind of unavailable module); each test holds whatever
// order the tests run in.
#include <gtest/gtest.h>
#include <zul.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "pac_server.h"
#include "transport/proxy_discovery.h"

namespace zul::test {
namespace {

// Where discovery looks for the module: a directory that holds none (or
// an incomplete one) until a test puts the real one there.
std::string& module_dir() {
  static std::string dir;
  return dir;
}

class ModulePlace : public ::testing::Environment {
 public:
  void SetUp() override {
    char name[] = "/tmp/zul-missing-module-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    module_dir() = name;
    std::string path = module_dir() + "/libzulproxy.so";
    if (*ZUL_TEST_INITIAL_MODULE != '\0') std::filesystem::copy_file(ZUL_TEST_INITIAL_MODULE, path);
    setenv("ZUL_AUTOPROXY_MODULE", path.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(module_dir(), ec);
  }
};

::testing::Environment* const place = ::testing::AddGlobalTestEnvironment(new ModulePlace);

int discover(int* error) {
  char result[64] = "x";
  int rc = transport::discover_proxy(u"http://127.0.0.1:1/x.pac", "http://update.example.test", result,
                                     sizeof result, error);
  EXPECT_STREQ(result, "");
  return rc;
}

TEST(ZUL_TEST_SUITE, DiscoveryIsUnavailableAndNotTriedAgain) {
  int error = 5;
  EXPECT_EQ(discover(&error), ZUL_E_DISCOVERY_UNAVAILABLE);
  EXPECT_EQ(error, 0);
  // Even once a working module sits where it was looked for, it is not
  // loaded: the first failure stands.
  // (A new file, not rewritten in place: the old one may be mapped.)
  std::string path = module_dir() + "/libzulproxy.so";
  std::filesystem::remove(path);
  std::filesystem::copy_file(ZUL_TEST_PROXY_MODULE, path);
  for (int i = 0; i < 3; ++i) {
    error = 5;
    EXPECT_EQ(discover(&error), ZUL_E_DISCOVERY_UNAVAILABLE);
    EXPECT_EQ(error, 0);
  }
}

TEST(ZUL_TEST_SUITE, EveryConnectionGoesDirectWithTheDiagnostic) {
  TempDir dir;
  Listener target;
  Listener proxy;
  PacServer server;
  server.set_script("/x.pac", pac_answering("PROXY 127.0.0.1:" + std::to_string(proxy.port)));
  ScopedEnv conf("ZUL_PROXY_CONFIG", write_proxy_conf("enabled = 1\nhost = " + server.url("/x.pac") +
                                                     "\nport = " + std::to_string(proxy.port) + "\n"));
  for (int i = 0; i < 3; ++i) {
    KT_conn conn;
    std::memset(&conn, 0x5a, sizeof conn);
    StderrCapture capture;
    int rc = KT_connect(u"127.0.0.1", target.port, &conn, 5, 1, 0);
    std::string out = capture.text();
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(conn.road, ZUL_ROAD_DIRECT);
    EXPECT_EQ(out, "\nWinHTTP LastError = 0\nproxy result=\n");
    int fd = target.accept_one(2000);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_LT(proxy.accept_one(50), 0);
    KT_close(&conn);
  }
  EXPECT_EQ(server.hits("/x.pac"), 0);
}

}  // namespace
}  // namespace zul::test
