// A response stream of known layout, and the object files that loading it
// must leave when the stream ends early.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "container/fields.h"
#include "fixtures.h"
#include "support/test_support.h"

namespace zul::test {

struct ResponseLayout {
  std::vector<std::pair<std::string, std::string>> entries{
      {"Protocol", "2.0"}, {"Response", "take"}, {"Note", "a=b"}};
  Bytes qaps = pattern_bytes(600, 41);
  std::vector<Bytes> objects;
  std::vector<bool> file_backed;
  Bytes stream;
  std::vector<size_t> starts;  // offset of each object header in the stream

  // The command and a small "QAPS" object, both held in memory, then the
  // file-backed objects OTHERS (type, content).
  ResponseLayout(const std::vector<std::pair<std::string, Bytes>>& others) {
    objects = {command_object("ZULR", entries), enciphered_object("QAPS", qaps)};
    file_backed = {false, false};
    for (const auto& [type, content] : others) {
      objects.push_back(enciphered_object(type, content));
      file_backed.push_back(true);
    }
    stream = response_stream(objects);
    size_t at = head_length(stream) + pkg::kSize;
    for (const Bytes& o : objects) {
      starts.push_back(at);
      at += o.size();
    }
  }

  // A "DFSA" object whose payload spans two 16384-byte blocks of the
  // loader's file buffer and a small "MOTA" object.
  static ResponseLayout standard() {
    return ResponseLayout({{"DFSA", pattern_bytes(20000, 42)}, {"MOTA", pattern_bytes(100, 43)}});
  }

  // The object files a load leaves when the stream ends after K bytes:
  // each file-backed object whose header had come holds its header and the
  // whole 16384-byte blocks of payload that had come, or all of itself.
  std::map<int, Bytes> files_after_cut(size_t k) const {
    std::map<int, Bytes> out;
    for (size_t j = 0; j < objects.size(); ++j) {
      if (!file_backed[j]) continue;
      const size_t payload_at = starts[j] + obj::kSize;
      if (k < payload_at) continue;
      const size_t payload = objects[j].size() - obj::kSize;
      const size_t arrived = k - payload_at;
      const size_t written = arrived >= payload ? payload : arrived / 16384 * 16384;
      out[int(j)] = Bytes(objects[j].begin(), objects[j].begin() + obj::kSize + written);
    }
    return out;
  }
};

// Files of the working directory whose names start with "obj_", by the
// object index in their names.
inline std::map<int, Bytes> object_files() {
  std::map<int, Bytes> out;
  for (const std::string& name : list_files("obj_"))
    out[std::atoi(name.c_str() + 4)] = read_file(name);
  return out;
}

}  // namespace zul::test
