/*
 * Leaves and clears a test's scratch directory, moves whole files in and out of memory, and builds
 * shell words and repeatable byte sequences.
 */
#include "support/test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace zul::test {

TempDir::~TempDir() {
  std::error_code ec;
  // Going back comes first, since Windows will not remove a working directory; passing ec keeps a
  // failed step from throwing out of the destructor.
  fs::current_path(previous_, ec);
  // Read-only files inside must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and reopens
  // it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<uint8_t> read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool file_exists(const std::string& path) { return fs::exists(path); }

bool socket_pair(int fds[2]) {
  int socks[2];
  if (!platform::sock_pair(socks)) return false;
  fds[0] = socks[0], fds[1] = socks[1];
  return true;
}

std::vector<std::string> list_files(const std::string& prefix, const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // The + 1 keeps seed 0 from giving state 0, which the xorshift steps below would never leave.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

std::vector<uint8_t> crc_fixed_point(std::vector<uint8_t> prefix) {
  // A byte equal to the register's low byte shifts the register right by
  // eight (table entry 0 is 0): four of them empty it.
  uint32_t reg = ~uint32_t(crc32(0, prefix.data(), uInt(prefix.size())));
  // reg follows the CRC register as each byte goes in. For an empty prefix crc32() gives 0, so reg
  // starts at 0xFFFFFFFF and four 0xFF bytes are added.
  for (int k = 0; k < 4; ++k, reg >>= 8) prefix.push_back(uint8_t(reg));
  return prefix;
}

}  // namespace zul::test
