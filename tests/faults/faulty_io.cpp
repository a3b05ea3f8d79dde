/*
 * The functions in kFaultyIo stand between the caller and the system's I/O table. On an unarmed
 * thread they pass the call straight through; on an armed one they let the plan shrink or fail the
 * operations it can touch, make the real call with what is left, and log the outcome. Plan,
 * counters and log are thread-local, while install() acts on the whole process. A test installs
 * the table, arms a plan, runs its transfer, disarms, and then reads log() and strikes().
 */
#include "faulty_io.h"

#include <errno.h>

#include <algorithm>

#include "platform/platform.h"

namespace zul::test::faulty_io {
namespace {

namespace pf = zul::platform;

struct State {
  bool armed = false;
  Plan plan;
  std::vector<Record> log;
  uint64_t strikes = 0;
  // Shared by reads, writes, receives and sends, unlike the per-kind counters below. After two
  // reads and a send, the next write is data operation 4 but write 1.
  uint64_t data_ops = 0;
  uint64_t creates = 0, reads = 0, writes = 0, seeks = 0;
  uint64_t received = 0, sent = 0;
  bool write_broken = false;
  bool recv_broken = false, send_broken = false;
};

thread_local State t;

const pf::Io& real() { return pf::system_io(); }

// The record keeps the size the caller asked for, not the size the plan allowed, so a shortened
// transfer shows as a result below asked. The result is handed back so callers can log and return
// in one step.
ssize_t note(Op op, int fd, size_t asked, ssize_t result) {
  t.log.push_back(Record{op, fd, asked, result});
  return result;
}

ssize_t fail(int error) {
  ++t.strikes;
  errno = error;
  return -1;
}

// How much of N a data operation may move under the plan, or -1 (errno
// set) when it must fail before moving anything.
ssize_t allowance(size_t n) {
  const uint64_t index = ++t.data_ops;
  // A request for one byte is already as small as the fault makes it, so it passes without
  // counting as a strike.
  if (t.plan.fault == Fault::one_byte && n > 1) {
    ++t.strikes;
    return 1;
  }
  // Halving rounds down, so 5 bytes become 2. Requiring n above 1 keeps the result at 1 or more; a
  // read cut to 0 would look like end of file.
  if (t.plan.fault == Fault::short_at && index == t.plan.at && n > 1) {
    ++t.strikes;
    return ssize_t(n / 2);
  }
  if (t.plan.fault == Fault::eintr_at && index == t.plan.at) return fail(EINTR);
  return ssize_t(n);
}

int f_open(const char* path, int flags, int mode) {
  if (!t.armed) return real().open(path, flags, mode);
  return int(note(Op::open, -1, 0, real().open(path, flags, mode)));
}

int f_create_unique(char* path_template) {
  if (!t.armed) return real().create_unique(path_template);
  const uint64_t index = ++t.creates;
  if (t.plan.fault == Fault::create_error_at && index == t.plan.at)
    return int(note(Op::create, -1, 0, fail(t.plan.error)));
  return int(note(Op::create, -1, 0, real().create_unique(path_template)));
}

ssize_t f_read(int fd, void* buf, size_t n) {
  if (!t.armed) return real().read(fd, buf, n);
  const uint64_t index = ++t.reads;
  // Only this one read fails, so a retry gets through. A refused read returns before allowance()
  // and takes no data operation number.
  if (t.plan.fault == Fault::read_error_at && index == t.plan.at)
    return note(Op::read, fd, n, fail(t.plan.error));
  const ssize_t allowed = allowance(n);
  if (allowed < 0) return note(Op::read, fd, n, -1);
  return note(Op::read, fd, n, real().read(fd, buf, size_t(allowed)));
}

ssize_t f_write(int fd, const void* buf, size_t n) {
  if (!t.armed) return real().write(fd, buf, n);
  const uint64_t index = ++t.writes;
  // Unlike a read error, a write error lasts: once the index reaches the plan's, this and later
  // writes on any descriptor fail until the thread is armed again.
  if (t.plan.fault == Fault::write_error_at && index >= t.plan.at) t.write_broken = true;
  if (t.write_broken) return note(Op::write, fd, n, fail(t.plan.error));
  const ssize_t allowed = allowance(n);
  if (allowed < 0) return note(Op::write, fd, n, -1);
  return note(Op::write, fd, n, real().write(fd, buf, size_t(allowed)));
}

off_t f_seek(int fd, off_t offset, int whence) {
  if (!t.armed) return real().seek(fd, offset, whence);
  const uint64_t index = ++t.seeks;
  if (t.plan.fault == Fault::seek_error_at && index == t.plan.at)
    return off_t(note(Op::seek, fd, 0, fail(t.plan.error)));
  return off_t(note(Op::seek, fd, 0, real().seek(fd, offset, whence)));
}

int f_close(int fd) {
  if (!t.armed) return real().close(fd);
  return int(note(Op::close, fd, 0, real().close(fd)));
}

// A reset at byte AT: everything before it moves, the operation that
// would cross it is cut there, every one after fails.
ssize_t cut_for_reset(uint64_t done, size_t n, bool& broken) {
  // With a reset at 10 and 8 bytes done, a request for 5 is cut to 2, and the next one fails with
  // ECONNRESET. The cut itself is no strike; only the failures are counted. With a reset at 0 the
  // first operation fails.
  if (broken || done >= t.plan.at) {
    broken = true;
    return fail(ECONNRESET);
  }
  return ssize_t(std::min<uint64_t>(n, t.plan.at - done));
}

ssize_t f_recv(int sock, void* buf, size_t n) {
  if (!t.armed) return real().recv(sock, buf, n);
  ssize_t allowed = allowance(n);
  // The cut applies to what allowance() left. When it returns -1, the minimum is -1 as well, and
  // the check below returns without touching the socket.
  if (allowed >= 0 && t.plan.fault == Fault::recv_reset_at)
    allowed = std::min(allowed, cut_for_reset(t.received, size_t(allowed), t.recv_broken));
  if (allowed < 0) return note(Op::recv, sock, n, -1);
  const ssize_t r = real().recv(sock, buf, size_t(allowed));
  // Counts what really moved, since the system may take less than allowed. This keeps the reset at
  // the exact byte.
  if (r > 0) t.received += uint64_t(r);
  return note(Op::recv, sock, n, r);
}

ssize_t f_send(int sock, const void* buf, size_t n) {
  if (!t.armed) return real().send(sock, buf, n);
  ssize_t allowed = allowance(n);
  if (allowed >= 0 && t.plan.fault == Fault::send_reset_at)
    allowed = std::min(allowed, cut_for_reset(t.sent, size_t(allowed), t.send_broken));
  if (allowed < 0) return note(Op::send, sock, n, -1);
  const ssize_t r = real().send(sock, buf, size_t(allowed));
  if (r > 0) t.sent += uint64_t(r);
  return note(Op::send, sock, n, r);
}

// Closing a socket is neither logged nor made to fail, even on an armed thread.
int f_sock_close(int sock) { return real().sock_close(sock); }

// No send_file: files go out through the faulty read and send.
constexpr pf::Io kFaultyIo{f_open, f_read, f_write,        f_seek,          f_close,
                           f_recv, f_send, f_sock_close, f_create_unique, nullptr};

}  // namespace

std::string Plan::describe() const {
  const char* names[] = {
      "no fault",           "1-byte transfers",          "short transfer at operation",
      "EINTR at operation", "write error from write",    "read error at read",
      "seek error at seek", "reset after received byte", "reset after sent byte",
      "create error at creation"};
  // Indexed by the enum's value, so the names must stay in the order of Fault.
  std::string text = names[int(fault)];
  if (fault != Fault::none && fault != Fault::one_byte) text += " " + std::to_string(at);
  if (error != 0)
    text += std::string(" (") + (error == ENOSPC   ? "ENOSPC"
                                : error == EIO    ? "EIO"
                                : error == EACCES ? "EACCES"
                                                  : "errno") + ")";
  return text;
}

void install() { pf::set_io(&kFaultyIo); }
void uninstall() { pf::set_io(nullptr); }

void arm(const Plan& plan) {
  t = State{};
  t.plan = plan;
  // Room for 4096 records lets note() append without allocating, which could otherwise disturb the
  // errno a caller is about to read.
  t.log.reserve(4096);
  t.armed = true;
}

// Only the flag is cleared, so the log and strikes can still be read. The reference from log()
// shows the new, empty log after the next arm().
void disarm() { t.armed = false; }
const std::vector<Record>& log() { return t.log; }
uint64_t strikes() { return t.strikes; }

size_t count(const std::vector<Record>& log, Op op) {
  return size_t(
      std::count_if(log.begin(), log.end(), [op](const Record& r) { return r.op == op; }));
}

size_t data_operations(const std::vector<Record>& log) {
  return count(log, Op::read) + count(log, Op::write) + count(log, Op::recv) + count(log, Op::send);
}

uint64_t bytes(const std::vector<Record>& log, Op op) {
  uint64_t n = 0;
  // A failed operation has result -1, which would become a huge number when cast to unsigned, so
  // only positive results are added.
  for (const Record& r : log)
    if (r.op == op && r.result > 0) n += uint64_t(r.result);
  return n;
}

}  // namespace zul::test::faulty_io
