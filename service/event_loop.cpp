#include "event_loop.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture.h"
#include "platform/platform.h"
#include "common.h"
#include "proxy_protocol.h"
#include "request_intake.h"
#include "sockets.h"
#include "tls_front.h"

namespace zul::service {

namespace {

using Clock = EventLoop::Clock;

// Send and receive time-outs of a blocking socket, as a backstop behind the
// deadlines the loops enforce: never less than 1 ms, since none at all
// would let a silent peer hold a worker for ever.
void set_backstop(int fd, int64_t milliseconds) {
  platform::sock_set_timeouts(fd, std::chrono::milliseconds(std::clamp<int64_t>(milliseconds, 1, INT32_MAX)));
}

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
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// One non-blocking receive of at most WANT bytes on FD into the loop's
// buffer; a result of KT_read_nowait.
int plain_read_into(int fd, std::vector<uint8_t>& buffer, size_t want, int32_t& n) {
  const ssize_t got = ::recv(fd, buffer.data(), want, 0);
  n = got > 0 ? int32_t(got) : 0;
  if (got > 0) return KT_IO_DONE;
  if (got == 0) return KT_IO_CLOSED;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? KT_IO_WANT_READ : -1;
}

constexpr size_t kScratch = 64 * 1024;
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
  bool finished = false;         // a worker ended it: the loop only closes
  uint64_t response_size = 0;    // what a worker's send announces
  int served = 0;                // requests answered on this connection
  uint32_t watching = 0;         // the events the loop's set holds C with (0: not in it)
  bool keep_open = false;        // the answer being sent is not the last
  std::string pipelined;         // the next request's first bytes, read with this one's

  std::vector<uint8_t> proxy_bytes;  // a PROXY header taken so far
  std::unique_ptr<RequestIntake> intake;
  std::optional<ResumeAsk> resume;  // the request asks for the rest of an object

  std::shared_ptr<const std::vector<uint8_t>> shared_out;
  std::string own_out;
  size_t out_at = 0;
  uint64_t lingered = 0;

  std::shared_ptr<const CatalogueSnapshot> snapshot;
  AccessRecord record;
  bool logged = false;

  std::span<const uint8_t> out() const {
    if (shared_out) return {shared_out->data(), shared_out->size()};
    return {reinterpret_cast<const uint8_t*>(own_out.data()), own_out.size()};
  }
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
  if (listen_fd_ >= 0) ::close(listen_fd_);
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
      ::close(listen_fd_);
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
    int fd = accept_connection(listen_fd_);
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
    ::close(fd);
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
    ::close(fd);
    return;
  }
  if (!o.proxy_protocol && !enter_client(*c, c->peer.address)) {
    front_.open.fetch_sub(1);
    ::close(fd);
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
  ssize_t n = ::recv(c.fd, buf, sizeof buf - have, MSG_PEEK);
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
  ssize_t got = ::recv(c.fd, buf, take, 0);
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
  const bool asked_to_keep = c.intake->keep_alive();
  c.keep_open = may_keep_open(c);
  if (!c.resume && c.snapshot->all_in_memory()) {
    // A client that would have kept the connection learns that it ends.
    if (auto bytes = responses_.get(c.snapshot, asked_to_keep && !c.keep_open)) {
      c.record.status = 200;
      c.record.outcome = "200 OK";
      start_answer(c, std::move(bytes), {});
      return;
    }
  }
  send_in_worker(c);
}

std::shared_ptr<const CatalogueSnapshot> EventLoop::snapshot() {
  const auto now = Clock::now();
  if (!snapshot_ || now - snapshot_at_ >= std::chrono::seconds(1)) {
    snapshot_ = front_.catalogue.current();
    snapshot_at_ = now;
  }
  return snapshot_;
}

// The catalogue, or for a resume request the rest of the one object asked
// for; the access log tells which.
int send_answer(KT_conn* conn, Connection& c) {
  if (!c.resume) return send_catalogue(conn, *c.snapshot);
  std::string answered;
  const int rc = send_resume_answer(conn, *c.snapshot, *c.resume, answered);
  c.record.objects = answered == kUnknownObject || answered == kBadOffset ? 0 : 1;
  c.record.reason = "resume " + tool::printable(c.resume->identity, 17) + ": " + answered;
  return rc;
}

void EventLoop::start_answer(Connection& c, std::shared_ptr<const std::vector<uint8_t>> bytes, std::string own) {
  c.shared_out = std::move(bytes);
  c.own_out = std::move(own);
  c.out_at = 0;
  c.intake.reset();
  c.phase = Phase::answer;
  const Deadlines& d = front_.options.deadlines;
  c.deadline_ms = now_ms() + d.response_ms + transfer_ms(c.out().size(), d.response_min_rate);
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
  c.shared_out.reset();
  std::string().swap(c.own_out);
  c.out_at = 0;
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

void EventLoop::write_answer(Connection& c) {
  auto out = c.out();
  while (c.out_at < out.size()) {
    ssize_t n = 0;
    if (c.tls) {
      // A retry after a wait must offer the same bytes: the piece is a
      // function of where the answer stands.
      int32_t taken = 0;
      const size_t piece = std::min<size_t>(out.size() - c.out_at, 1u << 20);
      const int r = KT_write_nowait(&c.tls_conn, out.data() + c.out_at, int32_t(piece), &taken);
      if (r == KT_IO_WANT_READ || r == KT_IO_WANT_WRITE) {
        watch(c, (r == KT_IO_WANT_READ ? platform::kPollIn : platform::kPollOut) | platform::kPollPeerClosed);
        return;
      }
      n = r == KT_IO_DONE ? taken : -1;
    } else {
      n = ::send(c.fd, out.data() + c.out_at, out.size() - c.out_at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        watch(c, platform::kPollOut | platform::kPollPeerClosed);
        return;
      }
    }
    if (n <= 0) {
      c.record.response_bytes = c.out_at;
      c.record.reason = c.record.status == 200 ? "the client went away" : c.record.reason;
      c.record.outcome = "sending failed after " + c.record.outcome;
      log_request(c);
      close_connection(c);
      return;
    }
    c.out_at += size_t(n);
  }
  c.record.response_bytes = c.out_at;
  if (c.keep_open)
    await_next_request(c);
  else
    start_linger(c);
}

// A response that reads files, or one whose writes might block, goes to a
// worker with the socket in blocking mode; the loop keeps its deadline.
void EventLoop::send_in_worker(Connection& c) {
  c.phase = Phase::worker;
  unwatch(c);
  c.intake.reset();
  const Deadlines& d = front_.options.deadlines;
  uint64_t size = 4096;
  for (const auto& e : c.snapshot->entries) size += e.object_size();
  const int64_t budget = d.response_ms + transfer_ms(size, d.response_min_rate);
  c.deadline_ms = now_ms() + budget;
  c.response_size = size;
  Connection* p = &c;
  front_.workers.post([p, budget] {
    // The TLS connection's descriptor shares the socket, and so its mode.
    set_blocking(p->fd, true);
    set_backstop(p->fd, budget);
    KT_conn plain = tool::plain_connection(p->fd);
    const int rc = send_answer(p->tls ? &p->tls_conn : &plain, *p);
    p->record.status = rc == 0 ? 200 : 0;
    p->record.outcome = rc == 0 ? "200 OK" : "sending the response failed";
    if (rc != 0) p->record.reason = p->cut ? "response deadline passed" : "";
    p->finished = rc != 0;
    set_blocking(p->fd, false);
    p->loop->hand_back(p);
  });
}

// TLS: the loop drives the handshake, then reads the requests and writes
// answers from memory, on the non-blocking socket with the shared context,
// so that a silent or slow client holds no worker; every deadline is the
// loop's, as on plain connections.  The library's connection gets a
// descriptor of its own (a duplicate), the loop keeps C.fd.
void EventLoop::start_handshake(Connection& c) {
  const int own = ::dup(c.fd);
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
  ::shutdown(c.fd, SHUT_WR);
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
  ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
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
    if (c->finished) {
      // A failed send: nothing more goes out.
      log_request(*c);
      close_connection(*c);
      continue;
    }
    watch(*c, platform::kPollIn | platform::kPollPeerClosed);
    c->record.response_bytes = c->response_size;
    if (c->keep_open && !stopping_)
      await_next_request(*c);
    else
      start_linger(*c);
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
        ::shutdown(c->fd, SHUT_RDWR);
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
      c->record.response_bytes = c->out_at;
      c->record.outcome = "response deadline passed after " + c->record.outcome;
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
  ::close(fd);
  connections_.erase(fd);  // C is gone from here on
}

}  // namespace zul::service
