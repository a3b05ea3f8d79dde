/*
 * Runs a scenario over and over, refusing a different allocation each time, and checks that it
 * neither lets an exception out nor leaks memory or descriptors. exercise() first runs it once
 * untouched, then once counting its allocations, and uses the call numbers from that run to choose
 * which to refuse. This works only if the scenario repeats its allocations in the same order.
 * Driver::run() makes a single pass, and the findings become test failures and the returned
 * Figures.
 */
#include "injection_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "support/failing_alloc.h"
#include "fixtures.h"
#include "support/process_stats.h"

namespace zul::test {

std::string Injection::where() const {
  if (at == 0) return "clean run";
  return "allocation " + std::to_string(at) + (persistent ? " and every later one" : " alone");
}

struct Driver {
  Scenario& scenario;

  // prepare() runs before the window opens and judge() after it closes, so only allocations made
  // in act() are counted or refused. The escape mark is cleared first, or one left by an earlier
  // run would be blamed on this one.
  Injection run(uint64_t at, bool persistent, bool armed, uint64_t* calls = nullptr) {
    scenario.escaped_ = nullptr;
    scenario.prepare();
    Injection in;
    in.at = at;
    in.persistent = persistent;
    if (armed) alloc::arm(at, persistent, true);
    scenario.act();
    const uint64_t counted = armed ? alloc::disarm() : 0;
    if (calls != nullptr) *calls = counted;
    // Without arming, the allocator still holds the figures of the previous window, so they are
    // ignored here.
    in.refused = armed && alloc::failures() > 0;
    in.refused_ours = armed && alloc::failures_outside_openssl() > 0;
    in.escaped = scenario.escaped_;
    scenario.judge(in);
    return in;
  }
};

namespace {

int failure_parts() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Reports and forgets the blocks left from the last window.
bool report_leaks(const Injection& in) {
  const size_t live = alloc::live_blocks();
  if (live == 0) return false;
  alloc::Block blocks[16];
  // The details are copied into a fixed array before the allocator forgets the blocks. At most 16
  // are listed, while the message gives the full number.
  const size_t n = alloc::live_block_list(blocks, 16);
  alloc::forget_live_blocks();
  const std::vector<std::string> sites = alloc::call_sites();
  std::string list;
  // Call numbers start at 1 and the list of sites at 0, hence the subtraction. A call beyond the
  // list shows as "?".
  for (size_t i = 0; i < n; ++i)
    list += "\n  " + std::to_string(blocks[i].size) + " bytes from call " +
            std::to_string(blocks[i].call) + " at " +
            (blocks[i].call <= sites.size() ? sites[blocks[i].call - 1] : "?");
  ADD_FAILURE() << live << " block(s) leaked after " << in.where() << ":" << list;
  return true;
}

}  // namespace

Figures exercise(const std::string& name, Scenario& scenario, size_t openssl_samples) {
  Figures figures;
  Driver driver{scenario};

  // Lazily made state (thread-local generators, function statics) comes
  // into being outside any window.
  driver.run(0, false, false);
  // Taken after the first run, so descriptors opened once and kept are part of the baseline.
  int baseline_fds = open_fd_count();

  uint64_t k = 0;
  std::vector<std::string> counted_sites;
  {
    // Position 0 refuses nothing, so this run goes the normal way and k receives the number of
    // calls.
    const Injection counting = driver.run(0, false, true, &k);
    figures.in_openssl = alloc::openssl_calls();
    counted_sites = alloc::call_sites();
    figures.sites = std::set<std::string>(counted_sites.begin(), counted_sites.end()).size();
    // ZUL_FAULTS_SITES=1 lists where each counted call comes from.
    if (const char* list = std::getenv("ZUL_FAULTS_SITES"); list != nullptr && *list == '1')
      for (size_t i = 0; i < counted_sites.size(); ++i)
        std::printf("  call %zu: %s\n", i + 1, counted_sites[i].c_str());
    if (counting.escaped != nullptr) ADD_FAILURE() << "exception escaped " << counting.escaped;
    if (report_leaks(counting)) ++figures.leaks;
    EXPECT_EQ(open_fd_count(), baseline_fds) << "descriptors after the counting run";
  }
  figures.allocations = k;
  EXPECT_GT(k, 0u) << name << " allocates nothing: the scenario does not reach the library";

  // Which calls to refuse: all of ours, a spread of OpenSSL's.
  std::vector<uint64_t> plan;
  std::vector<uint64_t> openssl;
  for (uint64_t i = 1; i <= k; ++i) (alloc::from_openssl(i) ? openssl : plan).push_back(i);
  if (openssl_samples != 0 && !openssl.empty()) {
    // With 100 calls and 30 samples the step is 3, which picks 34 calls, somewhat more than asked.
    // The maximum with 1 keeps the loop moving when there are fewer calls than samples; then each
    // is taken. The count below is the same division rounded up.
    const size_t step = std::max<size_t>(1, openssl.size() / openssl_samples);
    for (size_t j = 0; j < openssl.size(); j += step) plan.push_back(openssl[j]);
    figures.injected_openssl = (openssl.size() + step - 1) / step;
  }
  // Puts the samples back among the other calls, so that refusals go through the scenario in call
  // order.
  std::sort(plan.begin(), plan.end());

  // Earlier results of the same test are subtracted, so only what these loops add counts towards
  // the limit.
  const int parts_before = failure_parts();
  for (bool persistent : {false, true}) {
    for (uint64_t i : plan) {
      // Checked before each run, so the run that passes 40 still reports in full and the next one
      // is not started.
      if (failure_parts() - parts_before > 40) {
        const Injection planned{i, persistent};
        ADD_FAILURE() << "too many failures; stopping at " << planned.where();
        goto done;
      }
      const Injection planned{i, persistent};
      SCOPED_TRACE(name + ": " + planned.where() + " of " + std::to_string(k));
      const Injection in = driver.run(i, persistent, true);
      // A run counts as a crash or as a leak, not both. After an escape the remaining blocks are
      // dropped without a report, so they do not show up in the next run's leak check.
      if (in.escaped != nullptr) {
        ++figures.crashes;
        ADD_FAILURE() << "std::bad_alloc escaped " << in.escaped << " (refused call " << i << " at "
                      << (i <= counted_sites.size() ? counted_sites[i - 1] : "?") << ")";
        alloc::forget_live_blocks();
      } else if (report_leaks(in)) {
        ++figures.leaks;
      }
      if (const int fds = open_fd_count(); fds != baseline_fds) {
        // What the system makes once, the first time a failure path runs
        // (Windows makes some handles lazily), is no leak: a leak comes back
        // when the same run is made again.
        driver.run(i, persistent, true);
        alloc::forget_live_blocks();  // reported after the first run
        const int again = open_fd_count();
        // With a baseline of 5 and 6 after the first run, another 6 means something made once and
        // kept, while 7 means one descriptor is lost each time.
        if (again != fds) {
          ++figures.descriptor_leaks;
          ADD_FAILURE() << again - fds << " descriptor(s) left open by each run of " << in.where()
                        << " (refused call " << i << " at "
                        << (i <= counted_sites.size() ? counted_sites[i - 1] : "?") << ")";
        }
        baseline_fds = again;  // each run's leak is reported once
      }
      // With injection off the scenario works as before.
      driver.run(0, false, false);
    }
  }
done:
  const uint64_t ours = figures.allocations - figures.in_openssl;
  std::string inside;
  if (figures.in_openssl != 0)
    inside = ", and at " + std::to_string(figures.injected_openssl) + " spread over the " +
             std::to_string(figures.in_openssl) + " made inside OpenSSL";
  std::printf(
      "[ faults   ] %s: allocation failures injected at every one of %llu allocations (%zu "
      "sites)%s, "
      "once and persistently: %d crashes, %d leaks, %d descriptor leaks\n",
      name.c_str(), static_cast<unsigned long long>(ours),
      figures.sites - (figures.in_openssl != 0), inside.c_str(), figures.crashes, figures.leaks,
      figures.descriptor_leaks);
  std::fflush(stdout);
  testing::Test::RecordProperty("allocations", int(figures.allocations));
  testing::Test::RecordProperty("sites", int(figures.sites));
  return figures;
}

}  // namespace zul::test
