// A faulty implementation of the platform's I/O table.  Once installed it
// serves every thread; on the thread that armed it, it keeps a log of the
// operations and breaks the one the plan names: short and 1-byte transfers,
// EINTR, a connection reset after byte k, errors on file writes, reads and
// seeks, and on making a file under a unique name.  Other threads (loopback peers) get the system calls unchanged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zul::test::faulty_io {

enum class Op : uint8_t { open, create, read, write, seek, close, recv, send };

struct Record {
  Op op;
  int fd;
  size_t asked;
  ssize_t result;
};

enum class Fault : uint8_t {
  none,
  one_byte,        // every read, write, recv and send moves at most 1 byte
  short_at,        // data operation AT moves about half of what it was asked
  eintr_at,        // data operation AT fails with EINTR, moving nothing
  write_error_at,  // file write AT and every later one fail with ERROR
  read_error_at,   // file read AT fails with ERROR
  seek_error_at,   // seek AT fails with ERROR
  recv_reset_at,   // receiving stops after byte AT: then ECONNRESET
  send_reset_at,   // sending stops after byte AT: then ECONNRESET
  create_error_at, // making a file under a unique name AT fails with ERROR
};

struct Plan {
  Fault fault = Fault::none;
  uint64_t at = 0;  // 1-based operation index, or a byte offset
  int error = 0;
  std::string describe() const;
};

// Puts the table in force for the whole process; uninstall() restores the
// system table.  Call both with no I/O running on other threads.
void install();
void uninstall();

// Starts PLAN on the calling thread with an empty log.
void arm(const Plan& plan);
void disarm();
// The operations of the calling thread since arm().
const std::vector<Record>& log();
// How often the plan struck since arm().
uint64_t strikes();

// Counts in a log.  Data operations are reads, writes, receives and sends.
size_t count(const std::vector<Record>& log, Op op);
size_t data_operations(const std::vector<Record>& log);
uint64_t bytes(const std::vector<Record>& log, Op op);

}  // namespace zul::test::faulty_io
