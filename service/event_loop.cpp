#include "event_loop.h"

#include <zul.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture.h"
#include "platform/platform.h"
#include "platform/server_sockets.h"
#include "common.h"
#include "proxy_protocol.h"
#include "request_intake.h"
#include "sockets.h"
#include "tls_front.h"

namespace zul::service {

namespace {

using Clock = EventLoop::Clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The time LENGTH bytes take at RATE bytes per second, in milliseconds.
int64_t transfer_ms(uint64_t length, uint32_t rate) {
  if (rate == 0) return 0;
  return int64_t(std::min<uint64_t>(length / rate, uint64_t(1) << 40) * 1000 + (length % rate) * 1000 / rate);
}

// True when bytes from the peer wait in FD's receive queue.
bool request_waiting(int fd) {
  uint8_t byte;
  return platform::sock_peek(fd, &byte, 1) > 0;
}

// One non-blocking receive of at most WANT bytes on FD into the loop's
// buffer; a result of KT_read_nowait.
int plain_read_into(int fd, std::vector<uint8_t>& buffer, size_t want, int32_t& n) {
  const ssize_t got = platform::sock_recv(fd, buffer.data(), want);
  n = got > 0 ? int32_t(got) : 0;
  if (got > 0) return KT_IO_DONE;
  if (got == 0) return KT_IO_CLOSED;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? KT_IO_WANT_READ : -1;
}

constexpr size_t kScratch = 64 * 1024;
// File bytes handed to the kernel per call and per turn of the loop at
// most, so that one large answer does not hold up the loop's others.
constexpr size_t kFilePiece = size_t(2) << 20;
// Bytes that one TLS write takes at most.
constexpr size_t kTlsPiece = size_t(1) << 20;
constexpr uint64_t kLingerBytes = 1u << 20;  // read and dropped after an answer at most
constexpr int kCheckMs = 100;                // how often deadlines are looked at

// TLS connections pass through closing (the close notification on its
// way) before they linger.
enum class Phase { proxy, handshake, request, answer, worker, closing, linger };

}  // namespace

struct Connection {
  int fd = -1;
  EventLoop* loop = nullptr;
  Phase phase = Phase::request;
  bool tls = false;
  KT_conn tls_conn = tool::plain_connection(-1);  // with TLS: on a descriptor of its own
  Peer peer;
  bool client_counted = false;
  Clock::time_point started;
  // Whole-phase deadline in steady milliseconds; a worker moves it on.
  std::atomic<int64_t> deadline_ms{0};
  std::atomic<bool> cut{false};  // the socket was shut down at its deadline
  bool finished = false;         // a worker could not make the answer
  int served = 0;                // requests answered on this connection
  uint32_t watching = 0;         // the events the loop's set holds C with (0: not in it)
  bool keep_open = false;        // the answer being sent is not the last
  std::string pipelined;         // the next request's first bytes, read with this one's

  std::vector<uint8_t> proxy_bytes;  // a PROXY header taken so far
  std::unique_ptr<RequestIntake> intake;
  std::optional<ResumeAsk> resume;  // the request asks for the rest of an object

  // The answer in parts, each from memory or from its open file: the whole
  // of it, or its head and the objects that follow.
  std::vector<AnswerPart> parts;
  size_t part = 0;       // the part being sent
  uint64_t part_at = 0;  // bytes of it sent
  uint64_t sent = 0;     // bytes of the answer sent
  bool closing = false;  // the head says "Connection: close"
  std::optional<ResumeReply> reply;  // made by a worker for a resume request
  uint64_t lingered = 0;

  std::shared_ptr<const CatalogueSnapshot> snapshot;
  AccessRecord record;
  bool logged = false;
};

bool ClientCounts::enter(const std::string& address, int limit) {
  std::lock_guard lock(mutex_);
  int& n = counts_[address];
  if (limit > 0 && n >= limit) {
    if (n == 0) counts_.erase(address);
    return false;
  }
  ++n;
  return true;
}

void ClientCounts::leave(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(address);
  if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
}

EventLoop::EventLoop(Front& front, int listen_fd)
    : front_(front), listen_fd_(listen_fd), scratch_(kScratch), log_(front.log), last_check_(Clock::now()) {
  poller_.add(listen_fd_, platform::kPollIn);
}

EventLoop::~EventLoop() {
  while (!connections_.empty()) close_connection(*connections_.begin()->second);
  if (listen_fd_ >= 0) platform::sock_close(listen_fd_);
}

void EventLoop::stop(Clock::time_point force_at) {
  force_at_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(force_at.time_since_epoch()).count();
  stopping_ = true;
  poller_.wake();
}

void EventLoop::hand_back(Connection* c) {
  {
    std::lock_guard lock(handed_mutex_);
    handed_back_.push_back(c);
  }
  poller_.wake();
}

void EventLoop::run() {
  // Handshakes on every loop at once would otherwise meet on the TLS
  // library's shared locks; the loop's connections all end before it does.
  const bool own_tls = front_.tls != nullptr && KT_thread_own_tls_state() == 0;
  platform::PollEvent events[256];
  for (;;) {
    if (stopping_ && listening_) {
      // What already waits in the backlog was promised an answer.
      accept_all();
      poller_.remove(listen_fd_);
      platform::sock_close(listen_fd_);
      listen_fd_ = -1;
      listening_ = false;
    }
    if (!listening_ && connections_.empty()) {
      if (own_tls) KT_thread_cleanup();
      break;
    }
    const int n = poller_.wait(events, 256, kCheckMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].sock;
      if (fd == poller_.wake_sock()) {
        poller_.consume_wake();
        take_back_from_workers();
      } else if (fd == listen_fd_) {
        accept_all();
      } else {
        on_event(fd, events[i].events);
      }
    }
    if (Clock::now() - last_check_ >= std::chrono::milliseconds(kCheckMs)) {
      check_deadlines();
      log_.flush();
    }
  }
  log_.flush();
}

void EventLoop::accept_all() {
  // A bounded batch, so one loop does not starve its connections in a burst.
  for (int i = 0; i < 256 && listen_fd_ >= 0; ++i) {
    int fd = platform::sock_accept(listen_fd_);
    if (fd < 0) return;  // EAGAIN, or EMFILE: the backlog keeps them
    take_on(fd);
  }
}

bool EventLoop::enter_client(Connection& c, const std::string& address) {
  if (!front_.clients.enter(address, front_.options.limits.connections_per_client)) {
    log_.event(c.peer.text, "refused at once: the cap of " +
                                      std::to_string(front_.options.limits.connections_per_client) +
                                      " open connections of one client is reached");
    return false;
  }
  c.client_counted = true;
  return true;
}

void EventLoop::take_on(int fd) {
  const ServiceOptions& o = front_.options;
  const long max = o.max_requests;
  const long number = front_.accepted.fetch_add(1) + 1;
  if (max > 0 && number > max) {
    platform::sock_close(fd);
    return;
  }
  if (max > 0 && number == max) front_.stop();

  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->loop = this;
  c->tls = o.tls;
  c->peer = peer_of(fd);
  c->started = Clock::now();
  c->record.peer = c->peer.text;
  // Past the cap a connection is closed at once: waiting would only hold
  // a descriptor for nobody.
  if (front_.open.fetch_add(1) >= o.limits.connections) {
    front_.open.fetch_sub(1);
    log_.event(c->peer.text,
                     "refused at once: the cap of " + std::to_string(o.limits.connections) + " open connections is reached");
    platform::sock_close(fd);
    return;
  }
  if (!o.proxy_protocol && !enter_client(*c, c->peer.address)) {
    front_.open.fetch_sub(1);
    platform::sock_close(fd);
    return;
  }
  c->deadline_ms = now_ms() + o.deadlines.head_ms;
  Connection& ref = *c;
  connections_[fd] = std::move(c);
  if (o.proxy_protocol) {
    ref.phase = Phase::proxy;
    watch(ref, platform::kPollIn | platform::kPollPeerClosed);
  } else if (ref.tls) {
    start_handshake(ref);
  } else {
    ref.phase = Phase::request;
    ref.intake = std::make_unique<RequestIntake>(o.limits);
    watch(ref, platform::kPollIn | platform::kPollPeerClosed);
  }
}

void EventLoop::on_event(int fd, uint32_t events) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  switch (c.phase) {
    case Phase::proxy: read_proxy_header(c); break;
    case Phase::handshake: step_handshake(c); break;
    case Phase::request: read_request(c); break;
    case Phase::answer:
      // TLS may have asked to read before it can write on.
      if (events & (platform::kPollOut | platform::kPollError | platform::kPollHangUp |
                    (c.tls ? uint32_t(platform::kPollIn) : 0u)))
        write_answer(c);
      break;
    case Phase::closing: send_close_notify(c); break;
    case Phase::linger: linger(c); break;
    case Phase::worker: break;  // not in the set while a worker has it
  }
}

// The PROXY header is peeked at and only its own bytes are taken, so that
// what follows (a request head or a TLS hello) stays in the socket.
void EventLoop::read_proxy_header(Connection& c) {
  uint8_t buf[kProxyV2Limit];
  const size_t have = c.proxy_bytes.size();
  ssize_t n = platform::sock_peek(c.fd, buf, sizeof buf - have);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    close_connection(c);
    return;
  }
  std::vector<uint8_t> seen = c.proxy_bytes;
  seen.insert(seen.end(), buf, buf + n);
  ProxyHeader h = parse_proxy_header(seen);
  if (h.result == ProxyHeader::Result::bad) {
    log_.event(c.peer.text, "refused: no PROXY header");
    close_connection(c);
    return;
  }
  // Every byte peeked belongs to the header while it is incomplete.
  const size_t take = h.result == ProxyHeader::Result::ok ? h.length - have : size_t(n);
  ssize_t got = platform::sock_recv(c.fd, buf, take);
  if (got != ssize_t(take)) {
    close_connection(c);
    return;
  }
  c.proxy_bytes.insert(c.proxy_bytes.end(), buf, buf + got);
  if (h.result != ProxyHeader::Result::ok) return;
  std::vector<uint8_t>().swap(c.proxy_bytes);
  if (!h.address.empty()) {
    c.peer.address = h.address;
    c.peer.text = h.peer;
    c.record.peer = h.peer;
  }
  if (!enter_client(c, c.peer.address)) {
    close_connection(c);
    return;
  }
  if (c.tls) {
    start_handshake(c);
    return;
  }
  c.phase = Phase::request;
  c.intake = std::make_unique<RequestIntake>(front_.options.limits);
}

// One read of the request: plain bytes from the socket, or through TLS
// on the socket's own descriptor.  Bytes that TLS has decrypted beyond the
// read never make the socket readable, so they are taken at once.
void EventLoop::read_request(Connection& c) {
  const int fd = c.fd;
  for (int round = 0; round < 64; ++round) {
    const size_t want = std::min(c.intake->want(), scratch_.size());
    int32_t n = 0;
    const int r = want == 0 ? KT_IO_CLOSED
                  : c.tls   ? KT_read_nowait(&c.tls_conn, scratch_.data(), int32_t(want), &n)
                            : plain_read_into(c.fd, scratch_, want, n);
    if (r == KT_IO_WANT_READ || r == KT_IO_WANT_WRITE) {
      if (c.tls) watch(c, (r == KT_IO_WANT_READ ? platform::kPollIn : platform::kPollOut) | platform::kPollPeerClosed);
      return;
    }
    if (r != KT_IO_DONE) {
      // The peer went away before its request was whole: nobody to answer.
      c.record.outcome = "closed by the client";
      c.record.reason = c.intake->received() == 0 ? "" : "the request was not complete";
      c.record.request_bytes = c.intake->received();
      if (c.intake->received() > 0) log_request(c);
      close_connection(c);
      return;
    }
    take_request_bytes(c, {scratch_.data(), size_t(n)});
    // C may have been answered, or closed and gone, by now.
    auto it = connections_.find(fd);
    if (it == connections_.end() || it->second.get() != &c || c.phase != Phase::request || !c.tls ||
        KT_pending(&c.tls_conn) == 0)
      return;
  }
}

void EventLoop::take_request_bytes(Connection& c, std::span<const uint8_t> bytes) {
  if (c.served > 0 && c.intake->received() == 0) {
    // The idle wait is over: the next request's head has its own deadline.
    c.started = Clock::now();
    c.deadline_ms = now_ms() + front_.options.deadlines.head_ms;
  }
  const bool was_in_body = c.intake->in_body();
  auto step = c.intake->feed(bytes);
  if (!was_in_body && c.intake->in_body()) {
    const Deadlines& d = front_.options.deadlines;
    c.deadline_ms = now_ms() + d.body_ms + transfer_ms(c.intake->content_length(), d.body_min_rate);
  }
  on_intake_step(c, int(step));
}

void EventLoop::on_intake_step(Connection& c, int step_value) {
  auto step = RequestIntake::Step(step_value);
  c.record.request_bytes = c.intake->received();
  switch (step) {
    case RequestIntake::Step::more: return;
    case RequestIntake::Step::health: answer_health(c); return;
    case RequestIntake::Step::refuse: {
      const PlainAnswer& a = c.intake->refusal();
      c.record.status = a.status;
      c.record.outcome = a.text;
      c.record.reason = a.reason;
      start_answer(c, nullptr, a.bytes);
      return;
    }
    case RequestIntake::Step::request:
      c.pipelined = c.intake->take_surplus();
      answer_request(c);
      return;
  }
}

void EventLoop::answer_health(Connection& c) {
  const bool draining = front_.draining || stopping_;
  PlainAnswer a = draining ? plain_answer(503, "draining", "draining\n") : plain_answer(200, "", "ok\n");
  c.record.command = "GET /healthz";
  c.record.status = a.status;
  c.record.outcome = a.text;
  start_answer(c, nullptr, a.bytes);
}

void EventLoop::answer_request(Connection& c) {
  CommandRead command = commands_.read(c.intake->command_key(), [&c] { return c.intake->command_package(); });
  if (!command.ok) {
    PlainAnswer a = plain_answer(400, command.reason);
    c.record.status = a.status;
    c.record.outcome = a.text;
    c.record.reason = a.reason;
    start_answer(c, nullptr, a.bytes);
    return;
  }
  c.record.command = command.command;
  c.resume = command.resume;
  c.snapshot = snapshot();
  c.record.objects = int(c.snapshot->entries.size());
  c.keep_open = may_keep_open(c);
  // Every answer after which the connection ends says so: one that asked
  // to close it, too, as HTTP/1.1 servers do (a client may not know that
  // the message is its last otherwise, and meets the end as an error).
  c.closing = !c.keep_open;
  if (c.resume) {
    prepare_in_worker(c);
    return;
  }
  if (auto bytes = responses_.get(c.snapshot, c.closing)) {
    c.record.status = 200;
    c.record.outcome = "200 OK";
    std::vector<AnswerPart> parts;
    if (!c.snapshot->all_in_memory()) parts = catalogue_parts(*c.snapshot);
    start_answer(c, std::move(bytes), {}, std::move(parts));
    return;
  }
  // The library refused to send this catalogue (a file gone since it was
  // looked at): there is no answer to give.
  c.record.outcome = "sending the response failed";
  c.record.reason = "the response could not be made";
  log_request(c);
  close_connection(c);
}

std::shared_ptr<const CatalogueSnapshot> EventLoop::snapshot() {
  const auto now = Clock::now();
  if (!snapshot_ || now - snapshot_at_ >= std::chrono::seconds(1)) {
    snapshot_ = front_.catalogue.current();
    snapshot_at_ = now;
  }
  return snapshot_;
}

void EventLoop::start_answer(Connection& c, std::shared_ptr<const std::vector<uint8_t>> bytes, std::string own,
                             std::vector<AnswerPart> parts) {
  if (!bytes && !own.empty()) bytes = std::make_shared<const std::vector<uint8_t>>(own.begin(), own.end());
  c.parts.clear();
  if (bytes) c.parts.push_back({bytes, nullptr, bytes->size()});
  c.parts.insert(c.parts.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  c.part = 0;
  c.part_at = 0;
  c.sent = 0;
  c.intake.reset();
  c.phase = Phase::answer;
  uint64_t size = 0;
  for (const AnswerPart& p : c.parts) size += p.length;
  const Deadlines& d = front_.options.deadlines;
  c.deadline_ms = now_ms() + d.response_ms + transfer_ms(size, d.response_min_rate);
  write_answer(c);
}

// Another request may follow on C when its client asked for it, the
// service is not stopping and C has not had its share of requests.
bool EventLoop::may_keep_open(const Connection& c) const {
  const ServiceOptions& o = front_.options;
  return c.intake && c.intake->keep_alive() && o.deadlines.keepalive_ms > 0 && !stopping_ && !front_.draining &&
         c.served + 1 < o.limits.requests_per_connection;
}

// The answer went out whole and the connection stays: it waits, idle,
// for the next request, which starts afresh.
void EventLoop::await_next_request(Connection& c) {
  log_request(c);
  c.served += 1;
  c.keep_open = false;
  c.logged = false;
  c.record = AccessRecord{};
  c.record.peer = c.peer.text;
  c.resume.reset();
  c.snapshot.reset();
  std::vector<AnswerPart>().swap(c.parts);
  c.closing = false;
  std::string surplus = std::move(c.pipelined);
  c.phase = Phase::request;
  c.intake = std::make_unique<RequestIntake>(front_.options.limits);
  c.deadline_ms = now_ms() + front_.options.deadlines.keepalive_ms;
  watch(c, platform::kPollIn | platform::kPollPeerClosed);
  // A pipelined request already here goes on at once.
  if (!surplus.empty()) {
    const int fd = c.fd;
    take_request_bytes(c, {reinterpret_cast<const uint8_t*>(surplus.data()), surplus.size()});
    auto it = connections_.find(fd);
    if (it == connections_.end() || it->second.get() != &c || c.phase != Phase::request) return;
  }
  if (c.tls && KT_pending(&c.tls_conn) > 0) read_request(c);
}

// One write of what comes next of part P of C's answer, never waiting:
// the count taken (> 0), 0 for a file that ended early, -1 (errno) for a
// failure; EAGAIN means the socket's readiness brings the loop back, with
// WANTS the events to wait for.  Plain file parts go by the kernel straight
// from the file (sendfile, or a read and a send where there is none);
// through TLS a piece is read into SCRATCH first, the same piece for a
// retry, since TLS must be offered the same bytes again.
ssize_t write_part(Connection& c, const AnswerPart& p, std::vector<uint8_t>& scratch, uint32_t& wants) {
  const uint64_t left = p.length - c.part_at;
  wants = platform::kPollOut;
  if (!c.tls) {
    if (p.bytes) return platform::sock_send(c.fd, p.bytes->data() + c.part_at, size_t(left));
    return platform::sock_send_file(c.fd, p.file->fd(), int64_t(c.part_at),
                                    size_t(std::min<uint64_t>(left, kFilePiece)));
  }
  const uint8_t* bytes;
  size_t piece;
  if (p.bytes) {
    bytes = p.bytes->data() + c.part_at;
    piece = size_t(std::min<uint64_t>(left, kTlsPiece));
  } else {
    piece = size_t(std::min<uint64_t>(left, scratch.size()));
    // At its own offset: the file is shared by every connection sending it.
    const ssize_t got = platform::read_at(p.file->fd(), scratch.data(), piece, int64_t(c.part_at));
    if (got <= 0) return got;
    piece = size_t(got);
    bytes = scratch.data();
  }
  int32_t taken = 0;
  const int r = KT_write_nowait(&c.tls_conn, bytes, int32_t(piece), &taken);
  if (r == KT_IO_WANT_READ || r == KT_IO_WANT_WRITE) {
    wants = r == KT_IO_WANT_READ ? platform::kPollIn : platform::kPollOut;
    errno = EAGAIN;
    return -1;
  }
  if (r != KT_IO_DONE) errno = EPIPE;
  return r == KT_IO_DONE ? taken : -1;
}

// Sends what the socket takes of C's answer, part after part.  Not
// kPollPeerClosed meanwhile: a client that has closed its sending side
// would wake the loop for nothing until the answer is out.
void EventLoop::write_answer(Connection& c) {
  const char* failed = nullptr;
  uint64_t file_bytes = 0;  // this turn's
  while (c.part < c.parts.size()) {
    const AnswerPart& p = c.parts[c.part];
    if (c.part_at == p.length) {
      ++c.part;
      c.part_at = 0;
      continue;
    }
    if (file_bytes >= kFilePiece) {
      watch(c, platform::kPollOut);
      return;
    }
    // The head announced the file's length as it was checked: a file
    // changed since would break the stream's framing.
    if (p.file && c.part_at == 0 && platform::size_of(p.file->fd()) != int64_t(p.length)) {
      failed = "an object file changed while it was sent";
      break;
    }
    uint32_t wants = 0;
    const ssize_t n = write_part(c, p, scratch_, wants);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, wants);
      return;
    }
    if (n == 0 && p.file) {
      failed = "an object file ended early";
      break;
    }
    if (n <= 0) {
      failed = "the client went away";
      break;
    }
    if (p.file) file_bytes += uint64_t(n);
    c.part_at += uint64_t(n);
    c.sent += uint64_t(n);
  }
  c.record.response_bytes = c.sent;
  if (failed != nullptr) {
    c.record.reason = c.record.status == 200 ? failed : c.record.reason;
    c.record.outcome = "sending failed after " + c.record.outcome;
    log_request(c);
    close_connection(c);
    return;
  }
  if (c.keep_open)
    await_next_request(c);
  else
    start_linger(c);
}

// What the answer to C's resume request was, for the access log.
void note_resume(Connection& c, const std::string& answered) {
  c.record.objects = answered == kUnknownObject || answered == kBadOffset || answered == kAmbiguousObject ? 0 : 1;
  c.record.reason = "resume " + tool::printable(c.resume->identity, 17) + ": " + answered;
}

// The answer to a resume request is made by a worker (the piece is written
// to a file first); the loop sends it, under the response deadline from
// the moment the request was whole.
void EventLoop::prepare_in_worker(Connection& c) {
  c.phase = Phase::worker;
  unwatch(c);
  c.intake.reset();
  const Deadlines& d = front_.options.deadlines;
  uint64_t size = 4096;
  for (const auto& e : c.snapshot->entries) size += e.object_size();
  c.deadline_ms = now_ms() + d.response_ms + transfer_ms(size, d.response_min_rate);
  Connection* p = &c;
  front_.workers.post([p] {
    std::string answered;
    p->reply = resume_reply(*p->snapshot, *p->resume, answered);
    note_resume(*p, answered);
    p->finished = !p->reply;
    p->loop->hand_back(p);
  });
}

// TLS: the loop drives the handshake, then reads the requests and writes
// the answers, on the non-blocking socket with the shared context,
// so that a silent or slow client holds no worker; every deadline is the
// loop's, as on plain connections.  The library's connection gets a
// descriptor of its own (a duplicate), the loop keeps C.fd.
void EventLoop::start_handshake(Connection& c) {
  const int own = platform::sock_duplicate(c.fd);
  // Both numbers are used without waiting (one mode for both on POSIX; a
  // duplicate on Windows need not take the mode over).
  if (own >= 0) platform::sock_set_blocking(own, false);
  if (own < 0 || front_.tls == nullptr || front_.tls->start(own, c.tls_conn) != 1) {
    log_.event(c.peer.text, "TLS handshake refused: no TLS connection could be made");
    close_connection(c);
    return;
  }
  c.phase = Phase::handshake;
  c.deadline_ms = now_ms() + front_.options.deadlines.handshake_ms;
  watch(c, platform::kPollIn | platform::kPollPeerClosed);
  step_handshake(c);
}

void EventLoop::step_handshake(Connection& c) {
  switch (KT_accept_step(&c.tls_conn)) {
    case KT_HANDSHAKE_DONE:
      // The request head has its own deadline from here; the request may
      // have come with the end of the handshake.
      c.phase = Phase::request;
      c.intake = std::make_unique<RequestIntake>(front_.options.limits);
      c.deadline_ms = now_ms() + front_.options.deadlines.head_ms;
      watch(c, platform::kPollIn | platform::kPollPeerClosed);
      read_request(c);
      return;
    case KT_HANDSHAKE_WANT_READ: watch(c, platform::kPollIn | platform::kPollPeerClosed); return;
    case KT_HANDSHAKE_WANT_WRITE: watch(c, platform::kPollOut | platform::kPollPeerClosed); return;
    default:
      log_.event(c.peer.text, "TLS handshake refused: " + last_library_reason());
      close_connection(c);
      return;
  }
}

void EventLoop::start_linger(Connection& c) {
  log_request(c);
  c.deadline_ms = now_ms() + front_.options.deadlines.linger_ms;
  if (c.tls) {
    // A TLS client must see a clean end, not a cut stream (which would
    // also cost it its session): the close notification goes first.
    c.phase = Phase::closing;
    send_close_notify(c);
    return;
  }
  stop_sending(c);
}

void EventLoop::send_close_notify(Connection& c) {
  const int r = KT_send_close_notify(&c.tls_conn);
  if (r == KT_IO_WANT_READ || r == KT_IO_WANT_WRITE) {
    watch(c, (r == KT_IO_WANT_READ ? platform::kPollIn : platform::kPollOut) | platform::kPollPeerClosed);
    return;
  }
  // Sent, or the peer is gone: our side ends either way.
  stop_sending(c);
}

// The client must see the end of its answer, not a reset: close our side,
// then take what it still sends for a moment.
void EventLoop::stop_sending(Connection& c) {
  platform::sock_shutdown(c.fd, false);
  c.phase = Phase::linger;
  c.lingered = 0;
  watch(c, platform::kPollIn | platform::kPollPeerClosed);
}

// A kept connection with no request in flight ends at once, a TLS one
// with its close notification first, so that its client sees a clean end
// and keeps its session.  Nothing waits in its send queue, so the
// notification goes out without waiting; nothing is owed, so no linger.
void EventLoop::end_idle(Connection& c) {
  if (c.tls) KT_send_close_notify(&c.tls_conn);
  close_connection(c);
}

void EventLoop::linger(Connection& c) {
  ssize_t n = platform::sock_recv(c.fd, scratch_.data(), scratch_.size());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) c.lingered += uint64_t(n);
  if (n <= 0 || c.lingered >= kLingerBytes) close_connection(c);
}

void EventLoop::take_back_from_workers() {
  std::vector<Connection*> back;
  {
    std::lock_guard lock(handed_mutex_);
    back.swap(handed_back_);
  }
  for (Connection* c : back) {
    if (c->finished || c->cut) {
      c->record.outcome = "sending the response failed";
      c->record.reason = c->cut ? "response deadline passed" : "the response could not be made";
      log_request(*c);
      close_connection(*c);
      continue;
    }
    // A stop that began meanwhile ends the connection after this answer,
    // and the answer says so.
    if (c->keep_open && (stopping_ || front_.draining)) {
      c->keep_open = false;
      c->closing = true;
    }
    ResumeReply reply = std::move(*c->reply);
    c->reply.reset();
    std::vector<uint8_t> head = c->closing ? with_connection_close(reply.head) : std::move(reply.head);
    c->record.status = 200;
    c->record.outcome = "200 OK";
    start_answer(*c, std::make_shared<const std::vector<uint8_t>>(std::move(head)), {}, std::move(reply.parts));
  }
}

void EventLoop::log_request(Connection& c) {
  if (c.logged) return;
  c.logged = true;
  c.record.duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
  log_.request(c.record);
}

void EventLoop::check_deadlines() {
  last_check_ = Clock::now();
  const int64_t now = now_ms();
  const bool forced = stopping_ && now >= force_at_ms_;
  std::vector<Connection*> expired;
  for (auto& [fd, c] : connections_) {
    // On a stop a connection idle between requests has nothing in flight.
    const bool idle = c->phase == Phase::request && c->served > 0 && c->intake && c->intake->received() == 0 &&
                      !request_waiting(c->fd);
    if (forced || now >= c->deadline_ms || (stopping_ && idle)) expired.push_back(c.get());
  }
  for (Connection* c : expired) {
    if (c->phase == Phase::worker) {
      // The worker's blocking call ends when its socket is shut down; the
      // descriptor stays ours until the worker hands the connection back.
      if (!c->cut) {
        c->cut = true;
        platform::sock_shutdown(c->fd, true);
      }
      continue;
    }
    if (c->phase == Phase::handshake)
      log_.event(c->peer.text, "TLS handshake refused: it did not end within the handshake deadline");
    if (!forced && c->phase == Phase::request && c->served > 0 && c->intake && c->intake->received() == 0) {
      end_idle(*c);
      continue;
    }
    if (c->phase == Phase::request && c->intake) {
      c->record.request_bytes = c->intake->received();
      c->record.outcome = "closed at the deadline";
      c->record.reason = c->intake->in_body() ? "the body did not arrive in time" : "the head did not arrive in time";
      if (c->intake->received() > 0) log_request(*c);
    } else if (c->phase == Phase::answer) {
      c->record.response_bytes = c->sent;
      c->record.outcome = "response deadline passed after " + c->record.outcome;
      if (c->record.reason.empty()) c->record.reason = "response deadline passed";
      log_request(*c);
    }
    close_connection(*c);
  }
}

// The loop's set holds C with EVENTS; nothing is asked of the kernel when
// it already does (an answer sent at once leaves the set as it was).
void EventLoop::watch(Connection& c, uint32_t events) {
  if (c.watching == events) return;
  if (c.watching == 0)
    poller_.add(c.fd, events);
  else
    poller_.modify(c.fd, events);
  c.watching = events;
}

void EventLoop::unwatch(Connection& c) {
  if (c.watching == 0) return;
  poller_.remove(c.fd);
  c.watching = 0;
}

void EventLoop::close_connection(Connection& c) {
  const int fd = c.fd;
  unwatch(c);
  if (c.client_counted) front_.clients.leave(c.peer.address);
  KT_close(&c.tls_conn);
  front_.open.fetch_sub(1);
  platform::sock_close(fd);
  connections_.erase(fd);  // C is gone from here on
}

}  // namespace zul::service
