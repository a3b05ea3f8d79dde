/*
 * Judges a growing prefix of a connection's first bytes and, once the header is whole, gives its
 * length and the client it names. The first bytes choose between the binary and the text parser.
 * Nothing is kept between calls, so after an incomplete result the caller passes all the bytes
 * again from the start, with more behind them.
 */
#include "proxy_protocol.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/server_sockets.h"

namespace zul::service {

namespace {

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The brackets keep an IPv6 address's own colons apart from the one before the port.
std::string join_peer(const std::string& address, uint16_t port, bool v6) {
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The whole word must be decimal digits: "0" and "65535" pass, while "080", "65536", "80x" and an
// empty word do not.
bool parse_port(std::string_view text, uint16_t& port) {
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty() || v > 65535) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  port = uint16_t(v);
  return true;
}

ProxyHeader parse_v1(std::span<const uint8_t> bytes) {
  ProxyHeader h;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kProxyV1Limit));
  const size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    // The limit includes the line end, so 107 bytes without one can no longer become a valid line,
    // and waiting for more would be pointless.
    h.result = bytes.size() >= kProxyV1Limit ? ProxyHeader::Result::bad : ProxyHeader::Result::incomplete;
    return h;
  }
  h.length = end + 2;
  h.result = ProxyHeader::Result::bad;
  std::vector<std::string_view> words;
  std::string_view line = text.substr(0, end);
  // Running up to and including line.size() makes a trailing space yield an empty last word.
  // Doubled spaces yield empty words too, so either one breaks the count of six below.
  for (size_t at = 0; at <= line.size();) {
    size_t sp = line.find(' ', at);
    if (sp == std::string_view::npos) sp = line.size();
    words.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  if (words.size() >= 2 && words[0] == "PROXY" && words[1] == "UNKNOWN") {
    h.result = ProxyHeader::Result::ok;
    return h;
  }
  if (words.size() != 6 || words[0] != "PROXY" || (words[1] != "TCP4" && words[1] != "TCP6")) return h;
  const bool v6 = words[1] == "TCP6";
  uint8_t addr[16];
  const std::string src(words[2]);
  const std::string dst(words[3]);
  // Both calls only check the text against the family; the second overwrites addr, and the address
  // is kept as written.
  if (!platform::address_bytes(src, v6, addr) || !platform::address_bytes(dst, v6, addr)) return h;
  uint16_t sport = 0, dport = 0;
  if (!parse_port(words[4], sport) || !parse_port(words[5], dport)) return h;
  h.address = src;
  h.peer = join_peer(src, sport, v6);
  h.result = ProxyHeader::Result::ok;
  return h;
}

ProxyHeader parse_v2(std::span<const uint8_t> bytes) {
  ProxyHeader h;
  if (bytes.size() < 16) return h;
  // Big-endian length of what follows the 16 fixed bytes: 0x00 0x0C gives 12, a header of 28 bytes
  // in all.
  const size_t len = size_t(bytes[14]) << 8 | bytes[15];
  h.result = ProxyHeader::Result::bad;
  // Checked before waiting for the rest, so a wrong version or an overlong header is refused from
  // its first 16 bytes.
  if ((bytes[12] & 0xF0) != 0x20 || 16 + len > kProxyV2Limit) return h;
  if (bytes.size() < 16 + len) {
    h.result = ProxyHeader::Result::incomplete;
    return h;
  }
  h.length = 16 + len;
  const uint8_t command = bytes[12] & 0x0F;
  if (command == 0x0) {  // LOCAL: the balancer's own connection (a health check)
    h.result = ProxyHeader::Result::ok;
    return h;
  }
  if (command != 0x1) return h;
  const uint8_t family = bytes[13] >> 4;
  const uint8_t* p = bytes.data() + 16;
  // Source and destination addresses come first, then the two ports: the source port is at 4 + 4 =
  // 8 here, and at 16 + 16 = 32 for IPv6. Port bytes 0x1F 0x90 read as 8080.
  if (family == 0x1 && len >= 12) {
    const std::string text = platform::address_text(p, false);
    h.address = text;
    h.peer = join_peer(text, uint16_t(p[8] << 8 | p[9]), false);
  } else if (family == 0x2 && len >= 36) {
    const std::string text = platform::address_text(p, true);
    h.address = text;
    h.peer = join_peer(text, uint16_t(p[32] << 8 | p[33]), true);
  }
  // Other families (UNSPEC, UNIX) name no client address: the socket's stays.
  h.result = ProxyHeader::Result::ok;
  return h;
}

}  // namespace

ProxyHeader parse_proxy_header(std::span<const uint8_t> bytes) {
  // Comparing only what has arrived lets a partial signature count as incomplete, while the first
  // byte that fits neither form makes the header bad at once.
  const size_t n = std::min(bytes.size(), sizeof kV2Signature);
  if (std::memcmp(bytes.data(), kV2Signature, n) == 0) {
    if (bytes.size() < sizeof kV2Signature) return {};
    return parse_v2(bytes);
  }
  static constexpr char kV1[] = "PROXY ";
  const size_t m = std::min(bytes.size(), sizeof kV1 - 1);
  if (std::memcmp(bytes.data(), kV1, m) != 0) {
    ProxyHeader h;
    h.result = ProxyHeader::Result::bad;
    return h;
  }
  if (bytes.size() < sizeof kV1 - 1) return {};
  return parse_v1(bytes);
}

}  // namespace zul::service
