// Loads on several threads write their object files into one directory
// without ever sharing a name.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package_bytes.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// Four threads each load the same package 25 times, and each package holds three objects that go
// to files. The threads only collect names and count failures; after the join, the main thread
// checks that no name came twice and that each file holds its own thread's object.
TEST(ConcurrentLoad, ObjectFilesNeverCollide) {
  TempDir dir;
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<Bytes> objects;
  // Each thread gets its own content, seeded with t + 1, so a file overwritten by another thread
  // would show in the comparison.
  for (int t = 0; t < kThreads; ++t)
    objects.push_back(stored_object("DFSA", pattern_bytes(3000, uint32_t(t + 1))));
  // Sized before the threads start, with one element for each. No thread touches another's
  // element, so no lock is needed.
  std::vector<std::vector<std::pair<std::string, Bytes>>> written(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest can be captured by reference,
    // since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      Bytes bytes = package({objects[size_t(t)], objects[size_t(t)], objects[size_t(t)]});
      for (int round = 0; round < kRounds; ++round) {
        MemoryStream stream(bytes, size_t(round % 3 == 0 ? 1 : 0));
        ZUL_package p;
        if (ZUL_load_package(memory_reader, &stream.conn, &p, nullptr, 0) != 0)
          ++failures[size_t(t)];
        for (int32_t i = 0; i < p.object_count; ++i)
          written[size_t(t)].push_back({utf8_name(p.objects[i].file_name), objects[size_t(t)]});
        // The names are collected before this call, and the files are read back after it, so
        // clearing must leave them on disk.
        ZUL_clear_package(&p, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[size_t(t)], 0);
    for (const auto& [name, content] : written[size_t(t)]) {
      // insert reports false in second when the name is already in the set, which is the collision
      // looked for.
      EXPECT_TRUE(names.insert(name).second) << name;
      EXPECT_EQ(read_file(name), content) << name;
    }
  }
  // 4 threads, 25 rounds and 3 objects make 300 names. The directory must then hold just as many
  // object files.
  EXPECT_EQ(names.size(), size_t(kThreads * kRounds * 3));
  EXPECT_EQ(list_files("obj_").size(), names.size());
}

}  // namespace
}  // namespace zul::test
