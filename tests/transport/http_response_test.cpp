// Reading heads one byte per receive: the response verdict (bare socket
// and connection record) and the server's request head, each case run with
// the head arriving whole and a byte per send.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "head_fixture.h"
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// Runs the HTTP head readers and the response head writer over connected socket pairs. Each table
// row is sent with a fixed body behind it by a writer thread while the test thread reads. The test
// then drains the socket and compares what is left with the unread tail of head plus body, which
// catches a reader that takes too much as well as one that stops too early. Separate tests cover
// peers that close early, null records, bad descriptors and the exact bytes of the written head.
struct HeadCase {
  const char* name;
  std::string head;  // what the peer sends before the body
  // The tables expect either 1 (head accepted) or -1 (head refused).
  int verdict;
  size_t consumed;  // bytes of HEAD + BODY that the reader takes
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which would
// otherwise show the raw bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// Five bytes, the length that the Content-Length lines in the tables announce. The escape \x02
// ends at 'P' because that is no hex digit; a letter from A to F there would be swallowed by it.
const std::string kBody = "\x01\x02PKG";

// Puts the blank line beyond the 2047 bytes a reader takes. With the 17 bytes of "HTTP/1.1 200
// OK\r\n", 107 filler lines of 28 bytes give 3013, and the blank line makes 3015.
std::string long_head(const char* status_line) {
  std::string h = status_line;
  while (h.size() < 3000) h += "X-Filler: 0123456789abcdef\r\n";
  return h + "\r\n";
}

std::vector<HeadCase> response_cases() {
  auto whole = [](const char* name, std::string head, int verdict) {
    // The size has to be read before the move, which leaves HEAD with unspecified content.
    size_t n = head.size();
    return HeadCase{name, std::move(head), verdict, n};
  };
  // Refused heads are read to their blank line just like accepted ones, so a refusal does not
  // change what stays unread. One or two spaces or a tab before the status pass, three spaces do
  // not. The zero byte is joined as a char because a plain literal would be cut off at it when
  // turned into a std::string.
  return {
      whole("Ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1),
      whole("Status299", "HTTP/1.1 299 Whatever\r\n\r\n", 1),
      whole("Status204", "HTTP/1.0 204 No Content\r\n\r\n", 1),
      whole("NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", -1),
      whole("Redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", -1),
      whole("ProxyAuthenticationRequired", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1),
      whole("TwoSpacesBeforeStatus", "HTTP/1.1  200 OK\r\n\r\n", 1),
      whole("ThreeSpacesBeforeStatus", "HTTP/1.1   200 OK\r\n\r\n", -1),
      whole("TabSeparator", "HTTP/1.1\t200 OK\r\n\r\n", 1),
      whole("LfLfEnd", "HTTP/1.1 200 OK\nServer: x\n\n", 1),
      whole("CrLfLfEnd", "HTTP/1.1 200 OK\r\n\n", 1),
      whole("NoStatus", "HTTP/1.1\r\n\r\n", -1),
      whole("StatusLineFirst", "200 OK\r\n\r\n", -1),
      whole("ZeroInToken", std::string("HT") + '\0' + "TP/1.1 200 OK\r\n\r\n", -1),
      // Over 2047 bytes: reading stops there and the rest stays unread.
      {"LongOkHead", long_head("HTTP/1.1 200 OK\r\n"), 1, 2047},
      {"LongErrorHead", long_head("HTTP/1.1 500 Oops\r\n"), -1, 2047},
  };
}

// The bool goes to write_then_close as its byte_by_byte flag, so each head gives two tests.
class ResponseHead : public ::testing::TestWithParam<std::tuple<HeadCase, bool>> {};

// Gives READER's verdict and what is left in the socket afterwards.
template <class Reader>
std::pair<int, std::string> run_reader(const HeadCase& c, bool byte_by_byte, Reader reader) {
  SocketPair pair;
  std::thread writer = write_then_close(pair.b, c.head + kBody, byte_by_byte);
  // The writer owns this end from here on, so the pair gives it up.
  pair.b = -1;
  int verdict = reader(pair.a);
  // The writer may still be sending: take the rest before joining it.
  std::string rest;
  char buf[4096];
  // The loop reads to the end of the stream, so it relies on the writer closing its end after the
  // body.
  long n;
  while ((n = recv_some(pair.a, buf, sizeof buf)) > 0) rest.append(buf, size_t(n));
  writer.join();
  return {verdict, rest};
}

TEST_P(ResponseHead, BeginHttpResponse) {
  const auto& [c, byte_by_byte] = GetParam();
  auto [verdict, rest] = run_reader(c, byte_by_byte, [](int s) { return BeginHttpResponse(s); });
  EXPECT_EQ(c.verdict, verdict);
  // For a head within the limit exactly kBody remains. For LongOkHead, 3015 - 2047 = 968 bytes of
  // the head remain as well, 973 in all.
  EXPECT_EQ((c.head + kBody).substr(c.consumed), rest);
}

// Uses the same rows and expectations as the bare socket, so both entry points must agree on the
// verdict and on the number of bytes taken.
TEST_P(ResponseHead, ReadResponseHeadOnARecord) {
  const auto& [c, byte_by_byte] = GetParam();
  auto [verdict, rest] = run_reader(c, byte_by_byte, [](int s) {
    KT_conn conn = plain_conn(s);
    return zul::transport::read_response_head(&conn);
  });
  EXPECT_EQ(c.verdict, verdict);
  EXPECT_EQ((c.head + kBody).substr(c.consumed), rest);
}

INSTANTIATE_TEST_SUITE_P(Heads, ResponseHead,
                         ::testing::Combine(::testing::ValuesIn(response_cases()), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names must be unique within the suite and hold only letters,
                           // digits and underscores, so the names in the tables may not contain
                           // spaces or hyphens. The suffix keeps the two runs of one head apart.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_ByteByByte" : "_Whole");
                         });

TEST(ResponseHeadEnds, ClosedOrFailingBeforeAnyByte) {
  SocketPair pair;
  pair.close_b();
  EXPECT_EQ(-1, BeginHttpResponse(pair.a));
  // The same socket serves again: the end of the stream is still there for the second reader to
  // meet.
  KT_conn conn = plain_conn(pair.a);
  EXPECT_EQ(-1, zul::transport::read_response_head(&conn));
  EXPECT_EQ(-1, zul::transport::read_response_head(nullptr));
  EXPECT_EQ(-1, BeginHttpResponse(-1));
  EXPECT_EQ(-1, BeginHttpResponse(1 << 20));  // not a socket
}

// A response cut off by the close is judged by the status that did arrive: a lone "2" is enough
// for 1, while a missing or empty status gives -1. Request heads are held to a stricter rule in
// CutOffHeadsAreRefused.
TEST(ResponseHeadEnds, ClosedAfterTheStatusJudgesWhatCame) {
  for (auto [text, verdict] : {std::pair{"HTTP/1.1 200", 1}, std::pair{"HTTP/1.1 2", 1},
                               std::pair{"HTTP/1.1", -1}, std::pair{"HTTP/1.1 ", -1}}) {
    SocketPair pair;
    // The text is far smaller than a socket buffer, so it can be sent before anyone reads and no
    // writer thread is needed.
    ASSERT_GT(send_some(pair.b, text, strlen(text)), 0);
    pair.close_b();
    EXPECT_EQ(verdict, BeginHttpResponse(pair.a)) << text;
  }
}

// ---- the server's side ------------------------------------------------------

std::vector<HeadCase> request_cases() {
  auto take = [](const char* name, std::string head, int verdict) {
    size_t n = head.size();
    return HeadCase{name, std::move(head), verdict, n};
  };
  // Ends with the blank line, so a row that appends it is a complete head and its verdict depends
  // on the request line alone.
  const std::string lines = "Host: update.example\r\nContent-Length: 5\r\n\r\n";
  // The port rows bracket the accepted range: 65535 passes, while 0 and 65536 are refused. TooLong
  // is refused although its request line is good, unlike LongOkHead, because a request must be
  // complete within the limit.
  return {
      take("OriginForm", "POST /muvupdate HTTP/1.1\r\n" + lines, 1),
      take("Http10", "POST /muvupdate HTTP/1.0\r\n" + lines, 1),
      take("AbsoluteForm", "POST http://update.example/muvupdate HTTP/1.1\r\n" + lines, 1),
      take("AbsoluteFormWithPort", "POST http://update.example:8080/muvupdate HTTP/1.1\r\n" + lines, 1),
      take("AbsoluteFormSchemeInCapitals", "POST HTTP://update.example:80/muvupdate HTTP/1.1\r\n" + lines, 1),
      take("AbsoluteFormIpv6", "POST http://[::1]:80/muvupdate HTTP/1.1\r\n" + lines, 1),
      take("LfOnly", "POST /muvupdate HTTP/1.1\nHost: a\n\n", 1),
      take("Get", "GET /muvupdate HTTP/1.1\r\n" + lines, -1),
      take("MethodInLowerCase", "post /muvupdate HTTP/1.1\r\n" + lines, -1),
      take("OtherPath", "POST /other HTTP/1.1\r\n" + lines, -1),
      take("LongerPath", "POST /muvupdate2 HTTP/1.1\r\n" + lines, -1),
      take("Query", "POST /muvupdate?a=1 HTTP/1.1\r\n" + lines, -1),
      take("Http20", "POST /muvupdate HTTP/2.0\r\n" + lines, -1),
      take("TwoSpaces", "POST  /muvupdate HTTP/1.1\r\n" + lines, -1),
      take("TrailingSpace", "POST /muvupdate HTTP/1.1 \r\n" + lines, -1),
      take("NoVersion", "POST /muvupdate\r\n" + lines, -1),
      take("EmptyAuthority", "POST http:///muvupdate HTTP/1.1\r\n" + lines, -1),
      take("BadPort", "POST http://a:8x/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("HighestPort", "POST http://a:65535/muvupdate HTTP/1.1\r\n" + lines, 1),
      take("PortZero", "POST http://a:0/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("PortAbove65535", "POST http://a:65536/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("PortOfFiveNines", "POST http://a:99999/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("EmptyPort", "POST http://a:/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("UnclosedIpv6", "POST http://[::1:80/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("JunkAfterIpv6", "POST http://[::1]x/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("UserInfo", "POST http://u:p@a/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("OtherScheme", "POST https://a/muvupdate HTTP/1.1\r\n" + lines, -1),
      take("ZeroByte", std::string("POST /muvupdate HTTP/1.1\r\nX: ") + '\0' + "\r\n\r\n", -1),
      {"TooLong", long_head("POST /muvupdate HTTP/1.1\r\n"), -1, 2047},
  };
}

// Needs a fixture of its own: a TEST_P runs with every table instantiated for its fixture, so
// sharing ResponseHead would feed requests to the response readers.
class RequestHeadRead : public ::testing::TestWithParam<std::tuple<HeadCase, bool>> {};

TEST_P(RequestHeadRead, ReadRequestHeadLeavesTheBody) {
  const auto& [c, byte_by_byte] = GetParam();
  auto [verdict, rest] = run_reader(c, byte_by_byte, [](int s) {
    KT_conn conn = plain_conn(s, ZUL_ROAD_NONE);
    return zul::transport::read_request_head(&conn);
  });
  EXPECT_EQ(c.verdict, verdict);
  EXPECT_EQ((c.head + kBody).substr(c.consumed), rest);
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestHeadRead,
                         ::testing::Combine(::testing::ValuesIn(request_cases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_ByteByByte" : "_Whole");
                         });

TEST(RequestHeadReadEnds, CutOffHeadsAreRefused) {
  // The empty text stands for a peer that closes without sending. The last one lacks only the
  // final "\n" of its blank line.
  for (const char* text : {"", "POST /muvupdate HTTP/1.1\r\n", "POST /muvupdate HTTP/1.1\r\nHost: a\r\n\r"}) {
    SocketPair pair;
    // Sending nothing gives no positive count, so the assertion has to be skipped for the empty
    // text.
    if (*text) {
      ASSERT_GT(send_some(pair.b, text, strlen(text)), 0);
    }
    pair.close_b();
    KT_conn conn = plain_conn(pair.a, ZUL_ROAD_NONE);
    EXPECT_EQ(-1, zul::transport::read_request_head(&conn)) << text;
  }
  EXPECT_EQ(-1, zul::transport::read_request_head(nullptr));
}

TEST(ServerHeads, ResponseHeadIsExact) {
  SocketPair pair;
  KT_conn conn = plain_conn(pair.a, ZUL_ROAD_NONE);
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4660\r\n"
      "Cache-Control: no-cache\r\n\r\n";
  EXPECT_EQ(int(ok.size()), zul::transport::write_response_head(&conn, 4660));
  // drain_available does not wait, so the whole head must have been written by the time
  // write_response_head returns.
  EXPECT_EQ(ok, drain_available(pair.b));
}

TEST(ServerHeads, RefusedArgumentsWriteNothing) {
  SocketPair pair;
  KT_conn conn = plain_conn(pair.a, ZUL_ROAD_NONE);
  EXPECT_EQ(-1, zul::transport::write_response_head(&conn, -1));
  EXPECT_EQ(-1, zul::transport::write_response_head(nullptr, 1));
  // Has to come before cut_b, which ends the side that is drained here.
  EXPECT_EQ("", drain_available(pair.b));

  KT_conn closed = plain_conn(pair.a, ZUL_ROAD_NONE);
  pair.cut_b();
  EXPECT_EQ(-1, zul::transport::write_response_head(&closed, 1));  // EPIPE, no signal
}

}  // namespace
