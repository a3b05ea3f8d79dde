// The POST request head, byte for byte, in both forms and through both
// interfaces (bare socket and connection record).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zul.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "head_fixture.h"
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// Brings its own line end, so the head builders can put the next field straight after it.
const std::string kAgent = "User-Agent: Mozilla/4.0 (compatible; WRB 5.6.4; Windows NT 5.1)\r\n";

// Expected head when the request goes straight to the service: the target is only a path, and the
// host appears once, in its own field. The empty line at the end closes the head; no body follows,
// whatever LENGTH says.
std::string origin_head(const std::string& host, int length) {
  return "POST /muvupdate HTTP/1.1\r\n" + kAgent + "Host: " + host +
         "\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Expected head when the request goes through a proxy: the target is a full URL, so the host
// appears twice. CREDENTIALS is the joined "user:password" text; when it is empty the
// authorization field is left out altogether.
std::string proxy_head(const std::string& host, int length, const std::string& credentials = "") {
  std::string auth;
  if (!credentials.empty()) {
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // adds a zero byte. For 287 bytes that is 96 groups, 384 characters and the zero, 385 in all;
    // the formula gives 386.
    std::vector<unsigned char> b64(4 * (credentials.size() + 2) / 3 + 1);
    EVP_EncodeBlock(b64.data(), reinterpret_cast<const unsigned char*>(credentials.data()),
                    int(credentials.size()));
    auth = "Proxy-Authorization: Basic " + std::string(reinterpret_cast<char*>(b64.data())) + "\r\n";
  }
  return "POST http://" + host + ":80/muvupdate HTTP/1.1\r\n" + kAgent + "Host: " + host +
         "\r\nCache-Control: no-cache\r\n" + auth + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One configuration and host with the complete head they must produce. An absent SETTINGS differs
// from a disabled proxy: no settings file is written and ZUL_PROXY_CONFIG stays unset.
struct RequestCase {
  const char* name;
  std::optional<std::string> settings;  // none: nothing configured anywhere
  std::u16string host;
  int length;
  std::string expected;
};
// GoogleTest finds this by argument type and prints the case's name in place of the bytes of the
// struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Ends in a newline so that cases can append user and password lines.
const std::string kProxyAt = "enabled = 1\nhost = proxy.test\nport = 3128\n";

std::vector<RequestCase> request_cases() {
  const std::u16string euro255(255, u'\u20AC');
  // The same host in two encodings: 765 bytes in UTF-8, at three per character, or 255 in a
  // one-byte code page. The proxy form carries it twice, so its head needs room for 1530 bytes of
  // host alone.
  const std::string euro255_text8 = host_text8(repeat("\xE2\x82\xAC", 255), std::string(255, '\x80'));
  // Two proxy cases spell out the Base64 text instead of calling proxy_head, which checks the
  // encoding independently of the helper. The password with a two-byte UTF-8 letter makes ten
  // bytes of credentials, hence the padding at the end. The 287-byte case is 1 for the user, 1 for
  // the colon and 285 for the password, the longest that is accepted.
  return {
      {"NothingConfigured", std::nullopt, u"update.example.com", 1234,
       origin_head("update.example.com", 1234)},
      {"ProxyDisabled", "enabled = 0\nhost = proxy.test\nport = 3128\nuser = u\npassword = p\n",
       u"update.example.com", 64, origin_head("update.example.com", 64)},
      {"ProxyWithoutUser", kProxyAt, u"update.example.com", 64,
       proxy_head("update.example.com", 64)},
      {"ProxyWithUser", kProxyAt + "user = user\npassword = pass\n", u"10.1.2.3", 0,
       "POST http://10.1.2.3:80/muvupdate HTTP/1.1\r\n" + kAgent +
           "Host: 10.1.2.3\r\nCache-Control: no-cache\r\n"
           "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nContent-Length: 0\r\n\r\n"},
      {"PasswordInUtf8", kProxyAt + "user = user\npassword = p\xC3\xA4ss\n", u"h", 7,
       "POST http://h:80/muvupdate HTTP/1.1\r\n" + kAgent +
           "Host: h\r\nCache-Control: no-cache\r\n"
           "Proxy-Authorization: Basic dXNlcjpww6Rzcw==\r\nContent-Length: 7\r\n\r\n"},
      {"CredentialsOf287Bytes",
       kProxyAt + "user = u\npassword = " + std::string(285, 'p') + "\n", u"h", 1,
       proxy_head("h", 1, "u:" + std::string(285, 'p'))},
      {"HostOutsideAscii", std::nullopt, u"b\u00FCcher.example", 5,
       origin_head(host_text8("b\xC3\xBC" "cher.example", "b\xFC" "cher.example"), 5)},
      {"LongMultibyteHostOrigin", std::nullopt, euro255, 9, origin_head(euro255_text8, 9)},
      {"LongMultibyteHostProxy", kProxyAt + "user = u\npassword = p\n", euro255, 9,
       proxy_head(euro255_text8, 9, "u:p")},
  };
}

class RequestHead : public ::testing::TestWithParam<RequestCase> {
 protected:
  void SetUp() override {
    // Without settings the environment stays as its constructor left it, with the proxy variables
    // unset and the home directories pointing at an empty place.
    if (GetParam().settings) env_.configure(*GetParam().settings);
  }
  ProxyEnvironment env_;
};

TEST_P(RequestHead, BeginHttpRequestSendsTheExactHeadInOneSend) {
  if (!text8_is_known()) GTEST_SKIP() << kText8Unknown;
  SocketPair pair;
  // A bare socket carries no record of how it was connected, so the settings alone choose the form
  // here.
  const int sent = BeginHttpRequest(pair.a, GetParam().host.c_str(), GetParam().length);
  EXPECT_EQ(int(GetParam().expected.size()), sent);
  EXPECT_EQ(GetParam().expected, drain_available(pair.b));
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Forms, RequestHead, ::testing::ValuesIn(request_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class RequestHeadRefusal : public ::testing::Test {
 protected:
  ProxyEnvironment env_;
};

TEST_F(RequestHeadRefusal, HostsThatWouldBreakTheHeadSendNothing) {
  // Spaces, line ends and other control characters could end the request target or start a field
  // of their own. The list has to be refused as a whole, not cut at the bad character.
  const std::u16string bad[] = {u"a b", u"a\r\nX-Injected: 1", u"a\nb", u"a\tb", u"a\x7F",
                                u"\x01", u"host\r\n\r\nGET / HTTP/1.1"};
  for (const auto& host : bad) {
    for (const char* settings : {"enabled = 0\n", "enabled = 1\nhost = p\nport = 1\nuser = u\npassword = p\n"}) {
      env_.configure(settings);
      SocketPair pair;
      EXPECT_EQ(-1, BeginHttpRequest(pair.a, host.c_str(), 1));
      // The proxy road makes the record form use the absolute target in both rounds, even with the
      // proxy disabled in the settings.
      KT_conn c = plain_conn(pair.a, ZUL_ROAD_PROXY, host, 80);
      EXPECT_EQ(-1, zul::transport::write_request_head(&c, 1));
      // Checked after both calls, so a partial head from either one would show.
      EXPECT_EQ("", drain_available(pair.b));
    }
  }
}

TEST_F(RequestHeadRefusal, MissingHostOrSocket) {
  SocketPair pair;
  EXPECT_EQ(-1, BeginHttpRequest(pair.a, nullptr, 1));
  EXPECT_EQ(-1, BeginHttpRequest(-1, u"h", 1));
  EXPECT_EQ(-1, zul::transport::write_request_head(nullptr, 1));
  EXPECT_EQ("", drain_available(pair.b));
}

TEST_F(RequestHeadRefusal, CredentialsLongerThan287BytesFailLikeTheEncoder) {
  // 1 + 1 + 286 bytes joined: one more than fits.
  env_.configure(kProxyAt + "user = u\npassword = " + std::string(286, 'p') + "\n");
  SocketPair pair;
  CaptureFd out(2);
  EXPECT_EQ(-1, BeginHttpRequest(pair.a, u"h", 1));
  KT_conn c = plain_conn(pair.a, ZUL_ROAD_PROXY, u"h", 80);
  EXPECT_EQ(-1, zul::transport::write_request_head(&c, 1));
  out.restore();
  // One line from each call: the record form reports the failure under the name BeginHttpRequest
  // as well.
  EXPECT_EQ("BeginHttpRequest: Base64Encode error!\nBeginHttpRequest: Base64Encode error!\n",
            out.text());
  EXPECT_EQ("", drain_available(pair.b));
}

// Both heads go through one socket and the settings file keeps its path, so settings remembered
// from the first call would show up as a second origin head. Draining in between keeps the two
// heads apart.
TEST_F(RequestHeadRefusal, SettingsAreReadAfreshForEveryHead) {
  SocketPair pair;
  env_.configure("enabled = 0\n");
  EXPECT_GT(BeginHttpRequest(pair.a, u"h", 1), 0);
  EXPECT_EQ(origin_head("h", 1), drain_available(pair.b));
  env_.configure(kProxyAt);
  EXPECT_GT(BeginHttpRequest(pair.a, u"h", 1), 0);
  EXPECT_EQ(proxy_head("h", 1), drain_available(pair.b));
}

// The connection-record form takes the absolute form, and the proxy
// credentials, only on a connection that reached a proxy.
struct RoadCase {
  const char* name;
  int road;
  std::string settings;
  std::string expected;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

// Runs each road with its own settings, to tell apart what the connection decides and what the
// settings decide.
class RequestHeadByRoad : public ::testing::TestWithParam<RoadCase> {
 protected:
  ProxyEnvironment env_;
};

const std::string kProxyWithUser = kProxyAt + "user = user\npassword = pass\n";

TEST_P(RequestHeadByRoad, WriteRequestHeadFollowsTheRoad) {
  env_.configure(GetParam().settings);
  SocketPair pair;
  // The port the connection was opened to never shows: the absolute form names 80.
  KT_conn c = plain_conn(pair.a, GetParam().road, u"update.example.com", 8080);
  EXPECT_EQ(int(GetParam().expected.size()), zul::transport::write_request_head(&c, 100));
  EXPECT_EQ(GetParam().expected, drain_available(pair.b));
}

// The road picks the form and the settings supply the credentials. A direct connection gets the
// origin form without credentials although a proxy with a user is configured; a proxy connection
// keeps the absolute form after the proxy is disabled, but loses the credentials.
INSTANTIATE_TEST_SUITE_P(
    Roads, RequestHeadByRoad,
    ::testing::Values(
        RoadCase{"DirectWhileProxyEnabled", ZUL_ROAD_DIRECT, kProxyWithUser,
                 origin_head("update.example.com", 100)},
        RoadCase{"NoRoad", ZUL_ROAD_NONE, kProxyWithUser,
                 origin_head("update.example.com", 100)},
        RoadCase{"Proxy", ZUL_ROAD_PROXY, kProxyWithUser,
                 proxy_head("update.example.com", 100, "user:pass")},
        RoadCase{"Discovered", ZUL_ROAD_DISCOVERED, kProxyWithUser,
                 proxy_head("update.example.com", 100, "user:pass")},
        RoadCase{"ProxyWithoutUser", ZUL_ROAD_PROXY, kProxyAt,
                 proxy_head("update.example.com", 100)},
        RoadCase{"ProxyNoLongerEnabled", ZUL_ROAD_PROXY,
                 "enabled = 0\nhost = p\nport = 1\nuser = user\npassword = pass\n",
                 proxy_head("update.example.com", 100)}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection whose writes take a few bytes at a time still gets its whole head.
TEST(RequestHeadWrite, ShortWritesAreContinued) {
  ProxyEnvironment env;
  env.configure("enabled = 0\n");
  SocketPair pair;
  // A small send buffer and a host of 255 characters make it likely that one send cannot take the
  // whole head.
  set_send_buffer(pair.a, 64);
  KT_conn c = plain_conn(pair.a, ZUL_ROAD_DIRECT, std::u16string(255, u'x'), 80);
  const std::string expected = origin_head(std::string(255, 'x'), 3);
  std::string got;
  // The reader has to run alongside the write: with the buffer full and nobody reading, the writer
  // could not get on.
  std::thread reader([&] {
    char buf[16];
    while (got.size() < expected.size()) {
      long n = recv_some(pair.b, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  });
  EXPECT_EQ(int(expected.size()), zul::transport::write_request_head(&c, 3));
  // The join comes before GOT is compared, since the reader thread appends to it without a lock.
  reader.join();
  EXPECT_EQ(expected, got);
}

}  // namespace
