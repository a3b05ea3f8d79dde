// The discovery module on its own: loaded as the transport loads it, fed
// scripts by a loopback server.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autoproxy/answer_cache.h"
#include "autoproxy/autoproxy.h"
#include "autoproxy/helper_protocol.h"
#include "autoproxy/proxy_answer.h"
#include "autoproxy/target_url.h"
#include "pac_server.h"

namespace zul::test {
namespace {

// Every case here but the cache's own asks afresh: several of them serve
// new scripts under one URL.
const bool cache_off = (setenv("ZUL_PAC_CACHE_SECONDS", "0", 1), true);

// Holds what dlopen and dlsym give. Any pointer stays null when its step fails, so the fixture
// checks them before a test uses them. There is no destructor that closes the handle: the function
// pointers and the session stay usable until the process ends.
struct LoadedModule {
  void* handle = nullptr;
  zulproxy_open_fn open = nullptr;
  zulproxy_set_timeouts_fn set_timeouts = nullptr;
  zulproxy_get_proxy_for_url_fn get_proxy = nullptr;
  zulproxy_session* session = nullptr;

  LoadedModule() {
    // RTLD_NOW makes a missing dependency or symbol fail here instead of in the middle of a
    // lookup. RTLD_LOCAL keeps the module's symbols out of the global scope, so they are reached
    // only through the handle.
    handle = dlopen(ZUL_TEST_PROXY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    open = reinterpret_cast<zulproxy_open_fn>(dlsym(handle, ZULPROXY_OPEN_SYMBOL));
    set_timeouts = reinterpret_cast<zulproxy_set_timeouts_fn>(dlsym(handle, ZULPROXY_SET_TIMEOUTS_SYMBOL));
    get_proxy = reinterpret_cast<zulproxy_get_proxy_for_url_fn>(dlsym(handle, ZULPROXY_GET_PROXY_SYMBOL));
    // A null session therefore means either that the open symbol was not found or that the call
    // itself failed.
    if (open) session = open();
  }
};

// One module and one session for the whole process, as in the library.
LoadedModule& module() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together.
  static LoadedModule loaded;
  return loaded;
}

struct Answer {
  int ok;
  int error;
  std::string list;
};

// Runs one lookup on the shared session. SIZE is the room the module is told it has, the ending
// zero included.
Answer ask(const std::string& script_url, const std::string& target = "http://update.example.test",
           size_t size = 4096) {
  // The buffer starts full of 'x' and the error at -7, so a value the module failed to write shows
  // up in the checks. The list is read back as a C string and so relies on the module ending it
  // with a zero; with SIZE 0 there is no byte to read.
  std::vector<char> list(size, 'x');
  int error = -7;
  int ok = module().get_proxy(module().session, script_url.c_str(), target.c_str(), 0, list.data(),
                              list.size(), &error);
  return {ok, error, size > 0 ? std::string(list.data()) : std::string()};
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test calls through a null
    // pointer.
    ASSERT_NE(module().handle, nullptr) << dlerror();
    ASSERT_NE(module().get_proxy, nullptr);
    ASSERT_NE(module().set_timeouts, nullptr);
    ASSERT_NE(module().session, nullptr);
  }
  TempDir dir_;
  PacServer server_;
};

TEST(ProxyAnswer, BecomesTheProxyList) {
  struct Case {
    const char* answer;
    const char* list;
  };
  // DIRECT ends the list: "PROXY a:1; DIRECT; PROXY b:2" gives only a:1, and a leading DIRECT
  // gives nothing. Other kinds, entries without an address and addresses with control bytes are
  // dropped one by one, so the PROXY entries after them still count. The keyword matches in any
  // case, and words after the address are ignored.
  const Case cases[] = {
      {"PROXY a:1; PROXY b:2; DIRECT", "a:1;b:2"},
      {"DIRECT", ""},
      {"", ""},
      {"PROXY a:1", "a:1"},
      {"PROXY http://127.0.0.1:9; PROXY b:2", "http://127.0.0.1:9;b:2"},
      {"  proxy\ta:1  ;; Proxy  b:2 ;", "a:1;b:2"},
      {"DIRECT; PROXY a:1", ""},
      {"PROXY a:1; DIRECT; PROXY b:2", "a:1"},
      {"SOCKS s:1; PROXY a:1; SOCKS5 t:2", "a:1"},
      {"PROXY; PROXY   ; PROXY c:3", "c:3"},
      {"PROXY a:1 extra", "a:1"},
      {"PROXY e\x1b[2J:1; PROXY f:2", "f:2"},
      {"HTTPS h:1; WHATEVER w:1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(autoproxy::proxy_list_from_answer(c.answer), c.list) << c.answer;
}

TEST(TargetUrl, GivesTheHostOrRefusesTheUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
  };
  // The host keeps its case but loses user, port, path and the brackets of an IPv6 address. Ports
  // run from 1 to 65535, so 0 and 65536 are both refused. Quotes, backslashes, blanks and control
  // bytes are refused in a host, while UTF-8 bytes above 0x7f pass.
  const Case cases[] = {
      {"http://update.example.test", true, "update.example.test"},
      {"HTTP://Update.Example.Test", true, "Update.Example.Test"},
      {"https://h:8443/path?q#f", true, "h"},
      {"http://user@h/", true, "h"},
      {"http://[::1]:80/", true, "::1"},
      {"http://h:65535/", true, "h"},
      {"http://h:0/", false, ""},
      {"http://h:65536/", false, ""},
      {"http://h:8x/", false, ""},
      {"http://[::1", false, ""},
      {"http://", false, ""},
      {"http://:80", false, ""},
      {"ftp://h", false, ""},
      {"h", false, ""},
      {"http://h'+alert(1)+'", false, ""},
      {"http://h\"", false, ""},
      {"http://h\\x", false, ""},
      {"http://h x", false, ""},
      {"http://h\nx", false, ""},
      {"http://h\x7f", false, ""},
      {"http://b\xc3\xa4r.test", true, "b\xc3\xa4r.test"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty value shows that a refused URL also clears the host.
    std::string host = "junk";
    EXPECT_EQ(autoproxy::target_host(c.url, host), c.ok) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
  }
}

// Feeds BYTES in pieces of PIECE bytes; the bytes taken in all.
size_t feed_in_pieces(autoproxy::FrameReader& reader, const std::string& bytes, size_t piece) {
  size_t taken = 0;
  // substr cuts the last piece to what is left: 10 bytes in pieces of 4 go in as 4, 4 and 2.
  for (size_t at = 0; at < bytes.size(); at += piece)
    taken += reader.feed(std::string_view(bytes).substr(at, piece));
  return taken;
}

TEST(HelperProtocol, MessagesSurviveAnyFragmentationAndLengthsAreBounded) {
  using namespace autoproxy;
  const HelperRequest request{"function FindProxyForURL(u, h) { return 'DIRECT'; }", "http://h", "h"};
  const std::string framed_request = *encode_request(request);
  const std::string framed_reply =
      encode_reply({ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT, "a:1;b:2", "JSERROR: PAC script:1:\n"});
  // Each field is a four-byte length followed by its bytes. Pieces of 1 and 3 split a length, 4
  // ends exactly on the first one, 5 runs into the field's content, and 64 KiB brings the whole
  // frame in one call.
  for (size_t piece : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(64 * 1024)}) {
    SCOPED_TRACE(piece);
    FrameReader requests(kRequestLimits);
    EXPECT_EQ(feed_in_pieces(requests, framed_request, piece), framed_request.size());
    ASSERT_TRUE(requests.done());
    HelperRequest got = request_from(requests);
    EXPECT_EQ(got.script, request.script);
    EXPECT_EQ(got.url, request.url);
    EXPECT_EQ(got.host, request.host);

    FrameReader replies(kReplyLimits);
    // With the largest piece the extra bytes arrive in the same call as the reply, so the reader
    // has to stop in the middle of a piece and report only what it used.
    EXPECT_EQ(feed_in_pieces(replies, framed_reply + "extra", piece), framed_reply.size())
        << "nothing after the reply is taken";
    ASSERT_TRUE(replies.done());
    std::optional<HelperReply> reply = reply_from(replies);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error, uint32_t(ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT));
    EXPECT_EQ(reply->list, "a:1;b:2");
    EXPECT_EQ(reply->messages, "JSERROR: PAC script:1:\n");
  }

  // A length above its field's bound fails before anything is kept.
  FrameReader huge(kReplyLimits);
  // The fields are an error of 4 bytes, then a list that claims 0x7fffffff bytes, lowest byte
  // first. The explicit count of 12 is needed because the string would otherwise end at its first
  // zero byte.
  huge.feed(std::string("\x04\0\0\0" "\0\0\0\0" "\xff\xff\xff\x7f", 12));
  EXPECT_TRUE(huge.failed());
  EXPECT_FALSE(huge.done());
  // An error field of the wrong size is no reply.
  FrameReader wrong(kReplyLimits);
  // The lengths are 2, 0 and 0, so the frame is complete at 4 + 2 + 4 + 4 = 14 bytes and the
  // reader is done. Only reply_from can notice that two bytes are no error value.
  wrong.feed(std::string("\x02\0\0\0" "\0\0" "\0\0\0\0" "\0\0\0\0", 14));
  ASSERT_TRUE(wrong.done());
  EXPECT_FALSE(reply_from(wrong).has_value());
  // Too large to send; a list too long to carry is reported as not fitting.
  EXPECT_FALSE(encode_request({std::string(kMaxHelperScript + 1, 'x'), "http://h", "h"}).has_value());
  FrameReader long_list(kReplyLimits);
  // Both texts are one byte over their bounds and are treated differently: the list is dropped
  // whole, since part of it would mislead, while the messages are shortened. The error goes in as
  // 0, so the value read back was put there by encode_reply.
  long_list.feed(encode_reply({0, std::string(kMaxHelperList + 1, 'p'), std::string(kMaxHelperMessages + 1, 'm')}));
  ASSERT_TRUE(long_list.done());
  std::optional<HelperReply> cut = reply_from(long_list);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->error, uint32_t(ZULPROXY_ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(cut->list, "");
  EXPECT_EQ(cut->messages.size(), kMaxHelperMessages) << "the engine's messages are cut to their bound";
}

TEST(AnswerCache, KeepsABoundedNumberOfSmallEntriesForALimitedTime) {
  using std::chrono::seconds;
  // With room for two, "one" and "two" fill the cache and "three" pushes out "one". The age limit
  // is given to find and not to store, so the same entry can be fresh for one call and too old for
  // the next.
  autoproxy::AnswerCache cache(2);
  cache.store("http://s/a.pac", "http://one", "a:1");
  cache.store("http://s/a.pac", "http://two", "b:1");
  EXPECT_EQ(cache.find("http://s/a.pac", "http://one", seconds(60)), "a:1");
  EXPECT_EQ(cache.find("http://s/b.pac", "http://one", seconds(60)), std::nullopt) << "per script";
  cache.store("http://s/a.pac", "http://three", "c:1");
  EXPECT_EQ(cache.find("http://s/a.pac", "http://one", seconds(60)), std::nullopt) << "the oldest made room";
  EXPECT_EQ(cache.find("http://s/a.pac", "http://three", seconds(60)), "c:1");
  cache.store("http://s/a.pac", "http://three", "d:1");
  EXPECT_EQ(cache.find("http://s/a.pac", "http://three", seconds(60)), "d:1") << "replaced";
  // An age limit of 0 s makes any entry too old, and this find also removes it. That is why the
  // next one misses although it would accept 60 s.
  EXPECT_EQ(cache.find("http://s/a.pac", "http://three", seconds(0)), std::nullopt) << "too old";
  EXPECT_EQ(cache.find("http://s/a.pac", "http://three", seconds(60)), std::nullopt) << "and gone";
  // The answer alone is as long as the bound for an entry. The second store puts the same length
  // into the script URL, which shows that the key counts as well as the answer.
  const std::string big(autoproxy::AnswerCache::kMaxEntryBytes, 'p');
  cache.store("http://s/a.pac", "http://big", big);
  EXPECT_EQ(cache.find("http://s/a.pac", "http://big", seconds(60)), std::nullopt) << "too large to keep";
  cache.store(big, "http://big", "a:1");
  EXPECT_EQ(cache.find(big, "http://big", seconds(60)), std::nullopt);
}

TEST_F(ModuleTest, RunsTheScriptItFetches) {
  struct Case {
    const char* answer;
    const char* list;
  };
  const Case cases[] = {
      {"PROXY 127.0.0.1:3128", "127.0.0.1:3128"},
      {"PROXY a:1; PROXY b:2; DIRECT", "a:1;b:2"},
      {"PROXY http://127.0.0.1:8080; PROXY b:2", "http://127.0.0.1:8080;b:2"},
      {"DIRECT", ""},
  };
  for (const Case& c : cases) {
    server_.set_script("/x.pac", pac_answering(c.answer));
    Answer a = ask(server_.url("/x.pac"));
    // DIRECT is a success with an empty list, so only the return value tells it from a failure,
    // which leaves the list empty too.
    EXPECT_EQ(a.ok, 1) << c.answer;
    EXPECT_EQ(a.error, 0) << c.answer;
    EXPECT_EQ(a.list, c.list) << c.answer;
  }
}

// The script compares both arguments itself: the URL must keep its port and path, and the host
// must come without the port. A mismatch still gives a valid answer, so it shows as wrong:1 and
// not as a script error.
TEST_F(ModuleTest, HandsTheScriptTheUrlAndItsHost) {
  server_.set_script("/echo.pac",
                     "function FindProxyForURL(url, host) {\n"
                     "  if (url == 'http://update.example.test:81/p' && host == 'update.example.test')\n"
                     "    return 'PROXY ok:1';\n"
                     "  return 'PROXY wrong:1';\n"
                     "}\n");
  Answer a = ask(server_.url("/echo.pac"), "http://update.example.test:81/p");
  EXPECT_EQ(a.ok, 1);
  EXPECT_EQ(a.list, "ok:1");
}

TEST_F(ModuleTest, FollowsRedirectsWithinHttp) {
  server_.set_script("/real.pac", pac_answering("PROXY moved:1"));
  // The server copies extra head lines as they are, so the Location line has to bring its own line
  // end.
  server_.set("/old.pac", {302, "", "Location: " + server_.url("/real.pac") + "\r\n", false});
  Answer a = ask(server_.url("/old.pac"));
  EXPECT_EQ(a.ok, 1);
  EXPECT_EQ(a.list, "moved:1");
}

TEST_F(ModuleTest, GivesTheErrorValueOfEachFailure) {
  server_.set_script("/broken.pac", "function FindProxyForURL(url, host) { return 'PROXY a:1'; \n");
  server_.set_script("/nofunction.pac", "var x = 1;\n");
  server_.set_script("/throws.pac", "function FindProxyForURL(url, host) { throw 'no'; }\n");
  // The zero byte is added as a one-character string because appending the literal "\0" would add
  // nothing. The text before it is a complete script, so an engine that stopped at the zero would
  // wrongly succeed.
  server_.set_script("/zero.pac", pac_answering("DIRECT") + std::string(1, '\0') + "junk");
  // The filler is a script comment, so the script is valid and only its size can be the reason for
  // the failure. The function and the two slashes put it over the limit.
  server_.set_script("/huge.pac", pac_answering("DIRECT") + "//" + std::string(ZULPROXY_MAX_SCRIPT_SIZE, 'x'));
  server_.set("/gone.pac", {404, "no", "", false});
  server_.set("/login.pac", {401, "", "WWW-Authenticate: Basic realm=\"x\"\r\n", false});
  server_.set("/proxy-login.pac", {407, "", "Proxy-Authenticate: Basic realm=\"x\"\r\n", false});
  // A redirect must not lead out of HTTP: it ends in the same error as asking for a file URL
  // directly.
  server_.set("/to-file.pac", {302, "", "Location: file:///etc/hostname\r\n", false});
  std::string no_server = "http://127.0.0.1:" + std::to_string(free_port()) + "/x.pac";

  struct Case {
    std::string url;
    int error;
  };
  const Case cases[] = {
      {server_.url("/broken.pac"), ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
      {server_.url("/nofunction.pac"), ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
      {server_.url("/throws.pac"), ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
      {server_.url("/zero.pac"), ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
      {server_.url("/huge.pac"), ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT},
      {server_.url("/gone.pac"), ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT},
      {server_.url("/login.pac"), ZULPROXY_ERROR_LOGIN_FAILURE},
      {server_.url("/proxy-login.pac"), ZULPROXY_ERROR_LOGIN_FAILURE},
      {server_.url("/to-file.pac"), ZULPROXY_ERROR_UNRECOGNIZED_SCHEME},
      {"file:///etc/hostname", ZULPROXY_ERROR_UNRECOGNIZED_SCHEME},
      {no_server, ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT},
  };
  for (const Case& c : cases) {
    Answer a = ask(c.url);
    EXPECT_EQ(a.ok, 0) << c.url;
    EXPECT_EQ(a.error, c.error) << c.url;
    EXPECT_EQ(a.list, "") << c.url;
  }
}

TEST_F(ModuleTest, RefusesATargetThatCouldBendTheScriptCall) {
  server_.set_script("/x.pac", pac_answering("PROXY a:1"));
  // Pasted between single quotes, this host would close the argument and the call, then start a
  // statement of its own.
  Answer a = ask(server_.url("/x.pac"), "http://h'); x = ('");
  EXPECT_EQ(a.ok, 0);
  EXPECT_EQ(a.error, ZULPROXY_ERROR_INVALID_URL);
  EXPECT_EQ(server_.hits("/x.pac"), 0) << "nothing is fetched for a refused target";
}

TEST_F(ModuleTest, ListThatDoesNotFitIsAnError) {
  server_.set_script("/x.pac", pac_answering("PROXY abcdef:1"));
  // "abcdef:1" has 8 characters and needs 9 bytes with its ending zero. One byte less is an error
  // with an empty list, never a shortened address.
  Answer fits = ask(server_.url("/x.pac"), "http://h", 9);
  EXPECT_EQ(fits.ok, 1);
  EXPECT_EQ(fits.list, "abcdef:1");
  Answer tight = ask(server_.url("/x.pac"), "http://h", 8);
  EXPECT_EQ(tight.ok, 0);
  EXPECT_EQ(tight.error, ZULPROXY_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(tight.list, "");
}

TEST_F(ModuleTest, MissingArgumentsAreRefused) {
  // The buffer starts non-empty so that the check of list[0] shows the refused call emptied it.
  char list[16] = "x";
  int error = 0;
  EXPECT_EQ(module().get_proxy(nullptr, "http://a/", "http://b", 0, list, sizeof list, &error), 0);
  EXPECT_EQ(error, ZULPROXY_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(list[0], '\0');
  EXPECT_EQ(module().get_proxy(module().session, nullptr, "http://b", 0, list, sizeof list, &error), 0);
  EXPECT_EQ(module().get_proxy(module().session, "http://a/", nullptr, 0, list, sizeof list, &error), 0);
  EXPECT_EQ(module().get_proxy(module().session, "http://a/", "http://b", 0, nullptr, 16, &error), 0);
  EXPECT_EQ(module().get_proxy(module().session, "http://a/", "http://b", 0, list, 0, &error), 0);
  // Without a place for the error the call must still be refused, and nothing may be written
  // through the null pointer.
  EXPECT_EQ(module().get_proxy(module().session, "http://a/", "http://b", 0, list, sizeof list, nullptr), 0);
  EXPECT_EQ(module().set_timeouts(nullptr, 1, 1, 1, 1), 0);
}

TEST_F(ModuleTest, SilentServerRunsIntoTheTimeOut) {
  // Sessions live as long as the process, as the library's own does.
  static zulproxy_session* const quick = module().open();
  ASSERT_NE(quick, nullptr);
  // Time-outs belong to a session, so this test opens its own. Setting 100 ms on the shared one
  // would carry over into the tests that run after it.
  ASSERT_EQ(module().set_timeouts(quick, 100, 100, 100, 100), 1);
  server_.set("/silent.pac", {200, "", "", true});
  std::vector<char> list(64);
  int error = 0;
  // The module is called directly because ask() uses the shared session.
  EXPECT_EQ(module().get_proxy(quick, server_.url("/silent.pac").c_str(), "http://h", 0, list.data(),
                               list.size(), &error),
            0);
  EXPECT_EQ(error, ZULPROXY_ERROR_TIMEOUT);
}

TEST_F(ModuleTest, SeveralThreadsAskAtOnce) {
  server_.set_script("/a.pac", pac_answering("PROXY a:1"));
  // This script gives the host back, so each even thread expects an answer no other lookup has. A
  // result that reached the wrong caller would show at once.
  server_.set_script("/b.pac", "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':2'; }\n");
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // The vector gets its full size before the threads start and must not grow while they run. Each
  // lookup writes a slot of its own, thread 2 in round 3 slot 2 * 5 + 3 = 13, so no lock is
  // needed.
  std::vector<std::string> seen(kThreads * kRounds);
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it while earlier threads are
  // still running.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(r);
        seen[size_t(t * kRounds + r)] =
            ask(server_.url(t % 2 ? "/a.pac" : "/b.pac"), "http://" + host).list;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_EQ(seen[size_t(t * kRounds + r)],
                t % 2 ? std::string("a:1") : "h" + std::to_string(t) + "-" + std::to_string(r) + ":2");
}

// ---- the script helper ------------------------------------------------------

using Clock = std::chrono::steady_clock;

long max_rss_kb() {
  // On Linux ru_maxrss is in kilobytes. It is a peak that never falls, and RUSAGE_SELF leaves out
  // the children, so growth between two calls is this process's own.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// True when this process has no child left, running or unreaped.
bool no_children() {
  int status = 0;
  // waitpid gives 0 while a child still runs and its pid when one had ended unreaped; both count
  // as a child left. In the second case this call reaps it, so a repeated call could give a
  // different result.
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST_F(ModuleTest, HostileScriptsEndAtTheirLimits) {
  ScopedEnv deadline("ZUL_PAC_DEADLINE_MS", "1000");
  ScopedEnv memory("ZUL_PAC_MEMORY_MB", "128");
  // A loop runs into the deadline and the helper is killed; memory and
  // recursion end in the engine's own failure once the limit is reached, or,
  // on a machine too busy to reach the limit in time, at the deadline.
  constexpr int kKilled = ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR;
  struct Case {
    const char* name;
    const char* script;
    int error;
    // Cases that name the bad-script error also pass when the deadline came first; for the loops
    // both values are the same.
    int or_error = kKilled;
  };
  const Case cases[] = {
      {"endless loop", "function FindProxyForURL(url, host) { while (true) {} }\n",
       ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR},
      {"endless loop at load", "for (;;) {}\nfunction FindProxyForURL(url, host) { return 'DIRECT'; }\n",
       ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR},
      {"memory bomb", "function FindProxyForURL(url, host) { var s = 'x'; for (;;) s = s + s; }\n",
       ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
      {"memory bomb that keeps every step",
       "function FindProxyForURL(url, host) {\n"
       "  var s = 'xxxxxxxxxxxxxxxx'; var keep = [];\n"
       "  for (;;) { s = s + s; keep.push(s); }\n"
       "}\n",
       ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
      {"deep recursion",
       "function down(n) { return down(n + 1) + 1; }\n"
       "function FindProxyForURL(url, host) { return 'PROXY a:' + down(0); }\n",
       ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT},
  };
  const long rss_before = max_rss_kb();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script("/hostile.pac", c.script);
    auto start = Clock::now();
    Answer a = ask(server_.url("/hostile.pac"));
    auto took = Clock::now() - start;
    EXPECT_EQ(a.ok, 0);
    EXPECT_TRUE(a.error == c.error || a.error == c.or_error) << a.error;
    EXPECT_EQ(a.list, "");
    // The deadline is 1000 ms, which leaves another second for the download and for starting and
    // reaping the helper.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_TRUE(no_children()) << "the helper is killed and reaped";
  }
  // The script's memory was the helper's, never this process's.
  EXPECT_LT(max_rss_kb() - rss_before, 64 * 1024);
}

TEST_F(ModuleTest, LoopingScriptIsKilledAtTheDeadline) {
  ScopedEnv deadline("ZUL_PAC_DEADLINE_MS", "300");
  server_.set_script("/loop.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n");
  auto start = Clock::now();
  Answer a = ask(server_.url("/loop.pac"));
  auto took = Clock::now() - start;
  EXPECT_EQ(a.ok, 0);
  EXPECT_EQ(a.error, ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR);
  // The clock starts before the download, so even a prompt kill cannot take less than the 300 ms
  // deadline. A shorter time would mean the script was stopped for another reason.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1300));
  EXPECT_TRUE(no_children());
}

TEST_F(ModuleTest, HelperThatDiesOrIsMissingFailsTheLookup) {
  server_.set_script("/x.pac", pac_answering("PROXY a:1"));
  {
    // The inner blocks end each setting before the next lookup, and the last lookup depends on
    // that. A helper that started and died gives the script execution error, while one that could
    // not be started gives the service error.
    ScopedEnv helper("ZUL_PAC_HELPER", ZUL_TEST_CRASHING_HELPER);
    Answer a = ask(server_.url("/x.pac"));
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.error, ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR);
    EXPECT_EQ(a.list, "");
    EXPECT_TRUE(no_children());
  }
  {
    ScopedEnv helper("ZUL_PAC_HELPER", dir_.path() + "/no-such-helper");
    Answer a = ask(server_.url("/x.pac"));
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.error, ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR);
  }
  Answer a = ask(server_.url("/x.pac"));
  EXPECT_EQ(a.ok, 1) << "the helper beside the module is found again";
  EXPECT_EQ(a.list, "a:1");
}

TEST_F(ModuleTest, HelperInheritsNothingButItsSocket) {
  // The script cannot look at descriptors, so the helper's view is checked
  // from outside: while it runs, /proc shows what it holds.
  ScopedEnv deadline("ZUL_PAC_DEADLINE_MS", "3000");
  // Without close-on-exec this descriptor would survive into the helper unless the module closes
  // it, and would then appear in the list below.
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  server_.set_script("/slow.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n");
  // The lookup blocks until the deadline, so it runs in a thread of its own. No ASSERT may stand
  // between here and the join: it would return with the thread still joinable, and the thread's
  // destructor would end the process.
  std::thread asker([&] { ask(server_.url("/slow.pac")); });
  // Right after its start the loader still opens the helper's libraries
  // one by one; by a second later it is running the script.
  std::vector<std::string> fds;
  std::optional<Clock::time_point> seen;
  // At most 300 rounds of 10 ms, about 3 s, ending early once the helper has been visible for over
  // a second. Each non-empty look replaces the one before, and empty ones are skipped so that a
  // helper that has ended does not wipe the last result.
  for (int i = 0; i < 300 && !(seen && Clock::now() - *seen > std::chrono::milliseconds(1000)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> now = helper_descriptors(getpid());
    if (now.empty()) continue;
    if (!seen) seen = Clock::now();
    fds = std::move(now);
  }
  asker.join();
  close(leaked);
  // 0 to 2 are the standard streams and 3 is the socket on which the helper gets its request.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(ModuleTest, AnswersAreKeptPerScriptAndTarget) {
  // Turns the cache on for this test alone; the destructor brings back the 0 that holds for the
  // others.
  ScopedEnv cache("ZUL_PAC_CACHE_SECONDS", "60");
  server_.set_script("/kept.pac", "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }\n");
  const std::string url = server_.url("/kept.pac");
  EXPECT_EQ(ask(url, "http://one.test").list, "one.test:1");
  // The new script answers differently under the same URL, so the text of an answer tells whether
  // it was kept or computed again, and the hit count confirms it.
  server_.set_script("/kept.pac", pac_answering("PROXY changed:1"));
  EXPECT_EQ(ask(url, "http://one.test").list, "one.test:1") << "kept";
  EXPECT_EQ(server_.hits("/kept.pac"), 1);
  EXPECT_EQ(ask(url, "http://two.test").list, "changed:1") << "another target asks afresh";
  EXPECT_EQ(server_.hits("/kept.pac"), 2);
  {
    ScopedEnv off("ZUL_PAC_CACHE_SECONDS", "0");
    EXPECT_EQ(ask(url, "http://one.test").list, "changed:1") << "a cache of 0 s is none";
  }
  // Failures are not kept: the next call asks again.
  server_.set("/kept.pac", {404, "", "", false});
  // This target has not been asked before, so no kept answer can hide the failure.
  EXPECT_EQ(ask(url, "http://three.test").ok, 0);
  server_.set_script("/kept.pac", pac_answering("PROXY back:1"));
  EXPECT_EQ(ask(url, "http://three.test").list, "back:1");
}

}  // namespace
}  // namespace zul::test
