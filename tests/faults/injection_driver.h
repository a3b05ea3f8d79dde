// Runs one scenario with every one of its allocation calls refused in turn,
// once and persistently, and checks after each run that the result is the
// expected one, nothing leaked, no descriptor was left open and the
// scenario passes again with injection off.
#pragma once

#include <cstdint>
#include <string>

namespace zul::test {

// What one run of a scenario had done to it.
struct Injection {
  uint64_t at = 0;                // the refused call (0: none)
  bool persistent = false;        // every later call was refused too
  bool refused = false;           // at least one call was actually refused
  bool refused_ours = false;      // ... one made by our own code, not inside OpenSSL
  const char* escaped = nullptr;  // function an exception escaped from
  // "allocation 7 of 31, persistent" or "clean run"; for messages.
  std::string where() const;
};

class Scenario {
 public:
  virtual ~Scenario() = default;
  // Fresh inputs for one run (no allocation is counted here).
  virtual void prepare() {}
  // The library calls under test, and nothing that allocates besides them.
  // Each exported call goes through guarded().
  virtual void act() = 0;
  // Checks what act() gave against what RUN allows and releases everything
  // the library handed out (no allocation is counted here either).
  virtual void judge(const Injection& run) = 0;

 protected:
  // Calls F, noting instead of propagating an exception that escapes the
  // exported function NAME: a C caller would not survive it.
  template <class F>
  void guarded(const char* name, F&& f) {
    try {
      f();
    } catch (...) {
      if (escaped_ == nullptr) escaped_ = name;
    }
  }

 private:
  friend struct Driver;
  const char* escaped_ = nullptr;
};

struct Figures {
  uint64_t allocations = 0;       // K
  uint64_t in_openssl = 0;        // of them, calls made inside OpenSSL
  uint64_t injected_openssl = 0;  // OpenSSL's calls that were refused in turn
  size_t sites = 0;               // S
  int crashes = 0;                // exceptions that escaped the C interface
  int leaks = 0;                  // runs that left blocks behind
  int descriptor_leaks = 0;       // runs that left descriptors open
};

// Exercises SCENARIO (named NAME in the figures line it prints) and gives
// its figures; failures are reported through GoogleTest.  Every call made
// by our own code is refused in turn; of the calls made inside OpenSSL
// (counted only where the test binary asks for them) OPENSSL_SAMPLES,
// spread evenly, are refused, since a TLS handshake makes thousands.
Figures exercise(const std::string& name, Scenario& scenario, size_t openssl_samples = 0);

}  // namespace zul::test
