// KT_connect's three roads and discover_proxy, against loopback peers: a
// script server, a listener playing the proxy and one playing the target.
#include <gtest/gtest.h>
#include <zul.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pac_server.h"
#include "transport/http_head.h"
#include "transport/proxy_discovery.h"

namespace zul::test {
namespace {

// Discovery loads the module once per process: name the built one before
// anything can ask for it.
const bool module_named = (setenv("ZUL_AUTOPROXY_MODULE", ZUL_TEST_PROXY_MODULE, 1), true);

// What one KT_connect call left behind: its return code (1 when connected, -1 on failure), the
// record it filled and the text it wrote to standard error.
struct Outcome {
  int rc = 0;
  KT_conn conn;
  std::string out;
};

// Makes one call with the capture around it, so that OUT holds the text of that call alone.
// Standard error belongs to the whole process, so tests that connect from several threads use a
// capture of their own instead.
Outcome connect_to(const std::u16string& host, int32_t port, int use_proxy) {
  Outcome o;
  std::memset(&o.conn, 0x5a, sizeof o.conn);  // whatever the caller left there
  StderrCapture capture;
  o.rc = KT_connect(host.c_str(), port, &o.conn, 5, use_proxy, 0);
  o.out = capture.text();
  return o;
}

// The state a failed KT_connect must leave. Callers fill the record with 0x5a bytes first, so a
// field the call did not touch shows up here as neither null nor -1.
void expect_empty(const KT_conn& conn) {
  EXPECT_EQ(conn.tls_context, nullptr);
  EXPECT_EQ(conn.tls_connection, nullptr);
  EXPECT_EQ(conn.sock, -1);
  EXPECT_EQ(conn.road, ZUL_ROAD_NONE);
}

// True when LISTENER gets a connection (at once: the connect has completed).
bool reached(const Listener& listener, int timeout_ms = 2000) {
  // The connection is taken off the listener's queue, so a second call succeeds only if a further
  // connection was made.
  int fd = listener.accept_one(timeout_ms);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The text a discovery leaves on standard error, in full: 12167 with an empty result gives
// "\nWinHTTP LastError = 12167\nproxy result=\n". Its absence is how a test sees that no discovery
// ran.
std::string diagnostic(int error, const std::string& result) {
  return "\nWinHTTP LastError = " + std::to_string(error) + "\nproxy result=" + result + "\n";
}

// The loopback proxy and target share an address; the tests that take a
// discovered proxy name the target "localhost", since a proxy named by the
// target's own host name is the target and is reached directly.
class ConnectTest : public ::testing::Test {
 protected:
  // emplace() destroys the setting in force before it makes the next one, so a loop may call this
  // once per case without two of them overlapping.
  void use_conf(const std::string& lines) { conf_.emplace("ZUL_PROXY_CONFIG", write_proxy_conf(lines)); }
  // HOST decides the road: a plain address is a fixed proxy, an http or https URL is a script to
  // ask. With a script, PORT is used only when the answer has no usable port.
  std::string conf_for(const std::string& host, int port) {
    return "enabled = 1\nhost = " + host + "\nport = " + std::to_string(port) + "\n";
  }
  void TearDown() override {
    conf_.reset();
  }

  TempDir dir_;
  Listener target_;
  Listener proxy_;
  std::optional<ScopedEnv> conf_;
};

// The settings name a proxy that is listening, so the direct road can only come from the zero
// argument.
TEST_F(ConnectTest, UseProxyZeroIgnoresTheSettings) {
  use_conf(conf_for("127.0.0.1", proxy_.port));
  Outcome o = connect_to(u"127.0.0.1", target_.port, 0);
  ASSERT_EQ(o.rc, 1);
  EXPECT_EQ(o.conn.road, ZUL_ROAD_DIRECT);
  EXPECT_EQ(o.conn.port, target_.port);
  EXPECT_EQ(std::u16string(o.conn.host), u"127.0.0.1");
  EXPECT_EQ(o.conn.tls_context, nullptr);
  EXPECT_EQ(o.conn.tls_connection, nullptr);
  EXPECT_TRUE(reached(target_));
  // A short wait is enough to show that nothing came, since KT_connect has already returned.
  EXPECT_FALSE(reached(proxy_, 100));
  EXPECT_EQ(o.out, "");
  KT_close(&o.conn);
}

// The reverse of the case above: the caller allows a proxy, and the settings switch it off
// although host and port are good.
TEST_F(ConnectTest, DisabledSettingsGoDirect) {
  use_conf("enabled = 0\nhost = 127.0.0.1\nport = " + std::to_string(proxy_.port) + "\n");
  Outcome o = connect_to(u"127.0.0.1", target_.port, 1);
  ASSERT_EQ(o.rc, 1);
  EXPECT_EQ(o.conn.road, ZUL_ROAD_DIRECT);
  EXPECT_TRUE(reached(target_));
  EXPECT_FALSE(reached(proxy_, 100));
  KT_close(&o.conn);
}

// The target's name is in the reserved .test domain and need not resolve: only the proxy is
// connected to. The record still carries the target's host and port, not the proxy's.
TEST_F(ConnectTest, ConfiguredProxyIsTaken) {
  use_conf(conf_for("127.0.0.1", proxy_.port));
  Outcome o = connect_to(u"update.example.test", 80, 1);
  ASSERT_EQ(o.rc, 1);
  EXPECT_EQ(o.conn.road, ZUL_ROAD_PROXY);
  EXPECT_EQ(std::u16string(o.conn.host), u"update.example.test");
  EXPECT_EQ(o.conn.port, 80);
  EXPECT_TRUE(reached(proxy_));
  EXPECT_EQ(o.out, "") << "no discovery, no diagnostic";
  KT_close(&o.conn);
}

// Runs one connection per script answer and checks the road, the diagnostic and which listener was
// reached. A failed or unusable discovery is not an error for the caller: rc stays 1 and the road
// is direct.
TEST_F(ConnectTest, DiscoveryChoosesTheRoad) {
  PacServer server;
  const std::string p = std::to_string(proxy_.port);
  // No listener has this port, so fetching the script from it fails, with 12167 in the diagnostic.
  const std::string free = std::to_string(free_port());
  // 602 characters, too long for the result. The lookup then counts as answered without a proxy:
  // error 0, an empty result and the direct road.
  const std::string long_proxy = std::string(600, 'q') + ":1";
  server.set_script("/one.pac", pac_answering("PROXY 127.0.0.1:" + p));
  // Only the first entry is used, and its scheme is dropped from the result.
  server.set_script("/several.pac", pac_answering("PROXY http://127.0.0.1:" + p + "; PROXY b:2; DIRECT"));
  server.set_script("/noport.pac", pac_answering("PROXY 127.0.0.1"));
  server.set_script("/colons.pac", pac_answering("PROXY :127.0.0.1:::" + p + ":9"));
  server.set_script("/bigport.pac", pac_answering("PROXY 127.0.0.1:70000"));
  server.set_script("/badport.pac", pac_answering("PROXY 127.0.0.1:http"));
  server.set_script("/direct.pac", pac_answering("DIRECT"));
  server.set_script("/broken.pac", "function FindProxyForURL(url, host) {\n");
  server.set_script("/long.pac", pac_answering("PROXY " + long_proxy));
  server.set("/login.pac", {401, "", "WWW-Authenticate: Basic realm=\"x\"\r\n", false});
  // The scheme is in capitals to show that it is recognised in either case. Because the URL is
  // used in lower case, /ONE.PAC finds the script stored as /one.pac.
  const std::string base = "HTTP://127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string script_url;  // as configured; used in lower case
    // Port 1 where the script's own port must win: falling back to the configured one would miss
    // proxy_. The answers without a usable port have the real proxy port here, which they need to
    // get through.
    int configured_port;
    int road;
    int error;
    std::string result;
  };
  const Case cases[] = {
      {base + "/ONE.PAC", 1, ZUL_ROAD_DISCOVERED, 0, "127.0.0.1:" + p},
      {base + "/Several.pac", 1, ZUL_ROAD_DISCOVERED, 0, "127.0.0.1:" + p},
      {base + "/noport.pac", proxy_.port, ZUL_ROAD_DISCOVERED, 0, "127.0.0.1"},
      {base + "/colons.pac", 1, ZUL_ROAD_DISCOVERED, 0, ":127.0.0.1:::" + p + ":9"},
      // A number that is no port keeps the configured one.
      {base + "/bigport.pac", proxy_.port, ZUL_ROAD_DISCOVERED, 0, "127.0.0.1:70000"},
      {base + "/badport.pac", proxy_.port, ZUL_ROAD_DISCOVERED, 0, "127.0.0.1:http"},
      {base + "/direct.pac", 1, ZUL_ROAD_DIRECT, 0, ""},
      {base + "/long.pac", 1, ZUL_ROAD_DIRECT, 0, ""},
      {base + "/broken.pac", 1, ZUL_ROAD_DIRECT, 12166, ""},
      {base + "/login.pac", 1, ZUL_ROAD_DIRECT, 12015, ""},
      {"http://127.0.0.1:" + free + "/none.pac", 1, ZUL_ROAD_DIRECT, 12167, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script_url);
    use_conf(conf_for(c.script_url, c.configured_port));
    Outcome o = connect_to(u"localhost", target_.port, 1);
    ASSERT_EQ(o.rc, 1);
    EXPECT_EQ(o.conn.road, c.road);
    // The script engine may write its own complaint on standard error
    // before the library's line.
    const std::string line = diagnostic(c.error, c.result);
    // Only the end of the output is compared. The size is tested first because the subtraction is
    // unsigned and would wrap on an output shorter than the line.
    EXPECT_TRUE(o.out.size() >= line.size() &&
                o.out.compare(o.out.size() - line.size(), line.size(), line) == 0)
        << o.out;
    // Both listeners are checked, so a connection that went down the wrong road, or down both,
    // fails the case.
    const Listener& expected = c.road == ZUL_ROAD_DISCOVERED ? proxy_ : target_;
    const Listener& other = c.road == ZUL_ROAD_DISCOVERED ? target_ : proxy_;
    EXPECT_TRUE(reached(expected));
    EXPECT_FALSE(reached(other, 50));
    // The target's port, even when the connection went to the proxy.
    EXPECT_EQ(o.conn.port, target_.port);
    KT_close(&o.conn);
  }
  EXPECT_EQ(server.hits("/login.pac"), 2) << "asked again with automatic logon";
}

TEST_F(ConnectTest, HttpsScriptUrlInCapitalsIsDiscovery) {
  // Plain HTTP on the other end: the TLS fetch fails and the road is direct,
  // but the diagnostic shows that discovery ran.
  PacServer server;
  server.set_script("/x.pac", pac_answering("PROXY 127.0.0.1:1"));
  use_conf(conf_for("HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/x.pac", 1));
  Outcome o = connect_to(u"127.0.0.1", target_.port, 1);
  ASSERT_EQ(o.rc, 1);
  EXPECT_EQ(o.conn.road, ZUL_ROAD_DIRECT);
  // Compared in full, unlike in the table test: no script is evaluated, so the engine has nothing
  // to add.
  EXPECT_EQ(o.out, diagnostic(12167, ""));
  EXPECT_TRUE(reached(target_));
  KT_close(&o.conn);
}

TEST_F(ConnectTest, UnreachableDiscoveredProxyFails) {
  PacServer server;
  // The script is good, but the port it names has no listener. Discovery succeeds and the
  // connection after it fails.
  server.set_script("/x.pac", pac_answering("PROXY 127.0.0.1:" + std::to_string(free_port())));
  use_conf(conf_for(server.url("/x.pac"), 1));
  Outcome o = connect_to(u"localhost", target_.port, 1);
  EXPECT_EQ(o.rc, -1);
  expect_empty(o.conn);
  // The error is 0 because it describes the lookup, not the connection. The text is matched up to
  // the colon, as the port was not kept.
  EXPECT_NE(o.out.find("\nWinHTTP LastError = 0\nproxy result=127.0.0.1:"), std::string::npos);
  EXPECT_FALSE(reached(target_, 50)) << "a chosen proxy is not traded for the direct road";
}

// The name is cut at two lengths: of its 300 characters the record keeps 255 and the script is
// shown 251. The script names the proxy only for a host of exactly 251, so ZUL_ROAD_DISCOVERED
// proves the second cut.
TEST_F(ConnectTest, LongHostNameIsCutInRecordAndTargetUrl) {
  const std::string name(300, 'h');
  PacServer server;
  // The script sees the target URL with 251 bytes of the host name.
  server.set_script("/len.pac",
                    "function FindProxyForURL(url, host) {\n"
                    "  if (host.length == 251 && url == 'http://' + host) return 'PROXY 127.0.0.1:" +
                        std::to_string(proxy_.port) +
                        "';\n"
                        "  return 'DIRECT';\n"
                        "}\n");
  // The plain address takes the configured proxy and checks the record's cut alone; the script URL
  // adds the cut in the target URL. Both roads end at proxy_, so the overlong name need not
  // resolve.
  for (const std::string& script : {std::string("127.0.0.1"), server.url("/len.pac")}) {
    SCOPED_TRACE(script);
    use_conf(conf_for(script, proxy_.port));
    Outcome o = connect_to(u16(name), 8080, 1);
    ASSERT_EQ(o.rc, 1);
    EXPECT_EQ(std::u16string(o.conn.host), u16(name.substr(0, 255)));
    EXPECT_EQ(o.conn.road, script == "127.0.0.1" ? ZUL_ROAD_PROXY : ZUL_ROAD_DISCOVERED);
    EXPECT_TRUE(reached(proxy_));
    KT_close(&o.conn);
  }
}

TEST_F(ConnectTest, FailuresLeaveTheRecordEmpty) {
  // With the settings off, the calls below that pass use_proxy 1 fail on their arguments and not
  // on a proxy.
  use_conf("enabled = 0\n");
  KT_conn conn;
  std::memset(&conn, 0x5a, sizeof conn);
  // A null host is refused, but the record is still emptied, so a caller may look at it after the
  // failure.
  EXPECT_EQ(KT_connect(nullptr, target_.port, &conn, 5, 1, 0), -1);
  expect_empty(conn);
  // Without a record there is nothing to empty; the call has to return -1 and not write through
  // the pointer.
  EXPECT_EQ(KT_connect(u"127.0.0.1", target_.port, nullptr, 5, 1, 0), -1);

  // Valid arguments this time: the failure comes from connecting to a port without a listener, and
  // must leave the same empty record.
  Outcome refused = connect_to(u"127.0.0.1", free_port(), 0);
  EXPECT_EQ(refused.rc, -1);
  expect_empty(refused.conn);
}

TEST_F(ConnectTest, ThreadsDiscoverAtOnce) {
  // Run alone (as ctest runs each test), this is also the first discovery of
  // the process: every thread must wait for the one module start-up.
  PacServer server;
  server.set_script("/x.pac", pac_answering("PROXY 127.0.0.1:" + std::to_string(proxy_.port)));
  use_conf(conf_for(server.url("/x.pac"), 1));
  constexpr int kThreads = 4;
  std::vector<KT_conn> conns(kThreads);
  // Zero is neither success (1) nor failure (-1), so a slot that was never written is noticed.
  std::vector<int> results(kThreads, 0);
  std::string out;
  {
    // One capture spans all threads and is read only after the joins, when every diagnostic has
    // been written.
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { results[size_t(t)] = KT_connect(u"localhost", target_.port, &conns[size_t(t)], 5, 1, 0); });
    for (auto& th : threads) th.join();
    out = capture.text();
  }
  const std::string line = diagnostic(0, "127.0.0.1:" + std::to_string(proxy_.port));
  size_t lines = 0;
  // Counts whole diagnostics only. If two threads' output were mixed, the text would not be found
  // and the count would fall below four.
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) ++lines;
  EXPECT_EQ(lines, size_t(kThreads)) << out;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[size_t(t)], 1);
    EXPECT_EQ(conns[size_t(t)].road, ZUL_ROAD_DISCOVERED);
    // Each pass takes one connection off the queue, so the four passes together need four separate
    // connections to the proxy.
    EXPECT_TRUE(reached(proxy_));
    KT_close(&conns[size_t(t)]);
  }
}

// A proxy that is the target itself must not be spoken to as a proxy. The result is then empty
// with error 0, just as if the script had answered DIRECT.
TEST_F(ConnectTest, DiscoveredProxyThatIsTheTargetGoesDirect) {
  PacServer server;
  const std::string t = std::to_string(target_.port);
  server.set_script("/same.pac", pac_answering("PROXY 127.0.0.1:" + t));
  // The first entry still counts as the target although it has a scheme, a trailing dot and
  // another port: the host alone decides. The second entry, a different address, is not tried in
  // its place.
  server.set_script("/scheme.pac", pac_answering("PROXY http://127.0.0.1.:1; PROXY 127.0.0.2:1"));
  for (const char* path : {"/same.pac", "/scheme.pac"}) {
    SCOPED_TRACE(path);
    // The configured port is that of proxy_, so a fallback to it would be seen there. The user and
    // password are set so that the head below has something it could wrongly carry.
    use_conf("enabled = 1\nhost = " + server.url(path) + "\nport = " + std::to_string(proxy_.port) +
             "\nuser = alice\npassword = secret-for-the-proxy\n");
    Outcome o = connect_to(u"127.0.0.1", target_.port, 1);
    ASSERT_EQ(o.rc, 1);
    EXPECT_EQ(o.conn.road, ZUL_ROAD_DIRECT);
    EXPECT_EQ(o.out, diagnostic(0, ""));
    // The head the target gets is the origin form, without the proxy's
    // credentials.
    int fd = target_.accept_one(2000);
    ASSERT_GE(fd, 0);
    // Writes to the connection just made, using the road in its record; that is what decides the
    // form of the request line.
    ASSERT_GT(transport::write_request_head(&o.conn, 0), 0);
    char head[2048] = {};
    // One byte is held back, so the zeroed buffer stays terminated even when it is filled.
    ssize_t n = recv(fd, head, sizeof head - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    // rfind with position 0 is a prefix test: the head must begin with a bare path, not with the
    // full URL a proxy would be sent.
    EXPECT_EQ(std::string(head).rfind("POST /muvupdate HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(std::string(head).find("Proxy-Authorization"), std::string::npos) << head;
    EXPECT_FALSE(reached(proxy_, 50));
    KT_close(&o.conn);
  }
}

TEST_F(ConnectTest, HangingScriptHoldsUpNoOtherThread) {
  // One target's evaluation never ends; fifteen others connect at the same
  // time and are each answered well before that one's deadline.
  ScopedEnv deadline("ZUL_PAC_DEADLINE_MS", "2000");
  ScopedEnv cache("ZUL_PAC_CACHE_SECONDS", "0");
  PacServer server;
  server.set_script("/hang.pac",
                    "function FindProxyForURL(url, host) {\n"
                    "  if (host == '127.0.0.1') for (;;) {}\n"
                    "  return 'PROXY 127.0.0.1:" + std::to_string(proxy_.port) + "';\n"
                    "}\n");
  use_conf(conf_for(server.url("/hang.pac"), 1));
  constexpr int kThreads = 16;
  using Clock = std::chrono::steady_clock;
  std::vector<KT_conn> conns(kThreads);
  std::vector<int> results(kThreads, 0);
  std::vector<Clock::duration> took(kThreads);
  std::vector<int> reasons(kThreads, 0);
  std::vector<std::string> reason_texts(kThreads);
  {
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // The last error is kept per thread, so each thread clears its own before connecting and
        // reads it before ending; the main thread could not fetch it after the join.
        ZUL_clear_last_error();
        auto start = Clock::now();
        results[size_t(t)] =
            KT_connect(t == 0 ? u"127.0.0.1" : u"localhost", target_.port, &conns[size_t(t)], 5, 1, 0);
        // Taken right after the call, so that reading the error does not count.
        took[size_t(t)] = Clock::now() - start;
        char text[256];
        reasons[size_t(t)] = ZUL_last_error(text, sizeof text);
        reason_texts[size_t(t)] = text;
      });
    for (auto& th : threads) th.join();
  }
  using std::chrono::milliseconds;
  // The lower bound shows that the script ran until its deadline; the upper one leaves a second
  // for ending it and connecting directly.
  EXPECT_GE(took[0], milliseconds(2000));
  EXPECT_LT(took[0], milliseconds(3000));
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(conns[0].road, ZUL_ROAD_DIRECT) << "a failed discovery goes direct";
  // The call succeeded, yet the reason for the failed discovery stays readable, which is how a
  // caller can learn why the road is direct.
  EXPECT_EQ(reasons[0], ZUL_E_DISCOVERY_HELPER);
  EXPECT_NE(reason_texts[0].find("12177"), std::string::npos) << reason_texts[0];
  KT_close(&conns[0]);
  for (int t = 1; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    // A thread that had to wait behind the hanging evaluation would need at least the 2000 ms
    // deadline.
    EXPECT_LT(took[size_t(t)], milliseconds(2000));
    EXPECT_EQ(results[size_t(t)], 1);
    EXPECT_EQ(conns[size_t(t)].road, ZUL_ROAD_DISCOVERED);
    // No failure may spill over from thread 0: these threads see neither its error nor its direct
    // road.
    EXPECT_EQ(reasons[size_t(t)], 0);
    KT_close(&conns[size_t(t)]);
  }
}

// ---- discover_proxy on its own ----------------------------------------------

struct Lookup {
  int rc;
  int error;
  std::string result;
};

// Calls discover_proxy with a fixed target URL. RESULT_SIZE is what the function is told; the
// default of 511 leaves room for 510 characters and the terminator.
Lookup discover(const std::string& script_url, int result_size = 511) {
  std::vector<char> result(size_t(result_size) + 1, 'x');
  // No test expects -7, so a call that does not set the error is noticed.
  int error = -7;
  int rc = transport::discover_proxy(u16(script_url).c_str(), "http://update.example.test", result.data(),
                                     result_size, &error);
  return {rc, error, std::string(result.data())};
}

// Leaves out one argument at a time. The error is put back to 5 before each call that can report
// one, so the -1 must come from that very call.
TEST(DiscoverProxy, RefusesBadArguments) {
  char result[32];
  int error = 5;
  EXPECT_EQ(transport::discover_proxy(nullptr, "http://a", result, 32, &error), ZUL_E_DISCOVERY_ARGS);
  EXPECT_EQ(error, -1);
  error = 5;
  EXPECT_EQ(transport::discover_proxy(u"http://a/", nullptr, result, 32, &error), ZUL_E_DISCOVERY_ARGS);
  EXPECT_EQ(error, -1);
  error = 5;
  EXPECT_EQ(transport::discover_proxy(u"http://a/", "http://a", nullptr, 32, &error), ZUL_E_DISCOVERY_ARGS);
  EXPECT_EQ(error, -1);
  error = 5;
  // All pointers are good here and only the size is refused: 20 is too small, while the next test
  // uses 21 successfully.
  EXPECT_EQ(transport::discover_proxy(u"http://a/", "http://a", result, 20, &error), ZUL_E_DISCOVERY_ARGS);
  EXPECT_EQ(error, -1);
  // With no place for the error, the refusal still comes back as the return code.
  EXPECT_EQ(transport::discover_proxy(u"http://a/", "http://a", result, 20, nullptr), ZUL_E_DISCOVERY_ARGS);
}

TEST(DiscoverProxy, TakesTheFirstProxyOfTheAnswer) {
  TempDir dir;
  PacServer server;
  struct Case {
    std::string answer;
    int result_size;
    std::string result;
  };
  const Case cases[] = {
      {"PROXY a:1; PROXY b:2; DIRECT", 511, "a:1"},
      {"PROXY https://a:1; PROXY b:2", 511, "a:1"},
      // Only the first entry's scheme counts, not one further on.
      {"PROXY a:1; PROXY http://b:2", 511, "a:1"},
      {"DIRECT", 511, ""},
      {"PROXY abcdefghij:123456789", 21, "abcdefghij:123456789"},
      {"PROXY abcdefghij:1234567890", 21, ""},
      {"PROXY http://abcdefghij:123456789", 21, "abcdefghij:123456789"},
      {"PROXY " + std::string(510, 'p'), 511, std::string(510, 'p')},
      {"PROXY " + std::string(511, 'p'), 511, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case has a path of its own, so a script kept from an earlier case cannot answer for
    // it.
    std::string path = "/" + std::to_string(n++) + ".pac";
    server.set_script(path, pac_answering(c.answer));
    Lookup l = discover(server.url(path), c.result_size);
    // DIRECT and a proxy that is too long also return 0: the lookup worked, and only the empty
    // result says there is no proxy to use.
    EXPECT_EQ(l.rc, 0) << c.answer;
    EXPECT_EQ(l.error, 0) << c.answer;
    EXPECT_EQ(l.result, c.result) << c.answer;
  }
}

TEST(DiscoverProxy, ReportsFailedLookups) {
  TempDir dir;
  PacServer server;
  // Refused with 407 here, where the table test uses 401; both end in 12015 after a second
  // request.
  server.set("/login.pac", {407, "", "Proxy-Authenticate: Basic realm=\"x\"\r\n", false});
  server.set_script("/broken.pac", "}{");
  Lookup login = discover(server.url("/login.pac"));
  EXPECT_EQ(login.rc, ZUL_E_DISCOVERY_LOGIN);
  EXPECT_EQ(login.error, 12015);
  EXPECT_EQ(login.result, "");
  EXPECT_EQ(server.hits("/login.pac"), 2);

  Lookup broken = discover(server.url("/broken.pac"));
  EXPECT_EQ(broken.rc, ZUL_E_DISCOVERY_LOOKUP);
  EXPECT_EQ(broken.error, 12166);
  EXPECT_EQ(broken.result, "");
  // A script that was fetched but does not parse is not requested again, unlike one refused for
  // its logon.
  EXPECT_EQ(server.hits("/broken.pac"), 1);

  // The server was given no script under this path. The error is the one a port without a listener
  // gives, so it does not tell the two apart.
  Lookup gone = discover(server.url("/gone.pac"));
  EXPECT_EQ(gone.rc, ZUL_E_DISCOVERY_LOOKUP);
  EXPECT_EQ(gone.error, 12167);

  char result[32];
  // The error pointer may be null in a lookup that fails, too; the return code is the same as with
  // it.
  EXPECT_EQ(transport::discover_proxy(u16(server.url("/gone.pac")).c_str(), "http://a", result, 32, nullptr),
            ZUL_E_DISCOVERY_LOOKUP);
}

}  // namespace
}  // namespace zul::test
