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

constexpr size_t kScratch = 64 * 1024;
constexpr uint64_t kLingerBytes = 1u << 20;  // read and dropped after an answer at most
constexpr int kCheckMs = 100;                // how often deadlines are looked at

enum class Phase { proxy, handshake, request, answer, worker, linger };

}  // namespace

struct Connection {
  int fd = -1;
  EventLoop* loop = nullptr;
  Phase phase = Phase::request;
  bool tls = false;
  KT_conn tls_conn = tool::plain_connection(-1);  // during the handshake; then the worker's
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
      if (events & (platform::kPollOut | platform::kPollError | platform::kPollHangUp)) write_answer(c);
      break;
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

void EventLoop::read_request(Connection& c) {
  const size_t want = std::min(c.intake->want(), scratch_.size());
  ssize_t n = want == 0 ? 0 : ::recv(c.fd, scratch_.data(), want, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The peer went away before its request was whole: nobody to answer.
    c.record.outcome = "closed by the client";
    c.record.reason = c.intake->received() == 0 ? "" : "the request was not complete";
    c.record.request_bytes = c.intake->received();
    if (c.intake->received() > 0) log_request(c);
    close_connection(c);
    return;
  }
  take_request_bytes(c, {scratch_.data(), size_t(n)});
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
  if (!surplus.empty()) take_request_bytes(c, {reinterpret_cast<const uint8_t*>(surplus.data()), surplus.size()});
}

void EventLoop::write_answer(Connection& c) {
  auto out = c.out();
  while (c.out_at < out.size()) {
    ssize_t n = ::send(c.fd, out.data() + c.out_at, out.size() - c.out_at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch(c, platform::kPollOut | platform::kPollPeerClosed);
      return;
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
    set_blocking(p->fd, true);
    set_backstop(p->fd, budget);
    KT_conn conn = tool::plain_connection(p->fd);
    const int rc = send_answer(&conn, *p);
    p->record.status = rc == 0 ? 200 : 0;
    p->record.outcome = rc == 0 ? "200 OK" : "sending the response failed";
    if (rc != 0) p->record.reason = p->cut ? "response deadline passed" : "";
    p->finished = rc != 0;
    set_blocking(p->fd, false);
    p->loop->hand_back(p);
  });
}

// TLS: the loop drives the handshake on the non-blocking socket with the
// shared context, so a silent or slow handshake holds no worker; its
// deadline is the loop's.  The library's connection gets a descriptor of
// its own (a duplicate), the loop keeps C.fd.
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
      unwatch(c);
      tls_exchange_in_worker(c);
      return;
    case KT_HANDSHAKE_WANT_READ: watch(c, platform::kPollIn | platform::kPollPeerClosed); return;
    case KT_HANDSHAKE_WANT_WRITE: watch(c, platform::kPollOut | platform::kPollPeerClosed); return;
    default:
      log_.event(c.peer.text, "TLS handshake refused: " + last_library_reason());
      close_connection(c);
      return;
  }
}

// After the handshake a worker reads the request and answers on a
// blocking socket, each phase under the deadline that the loop enforces
// by shutting the socket down.
void EventLoop::tls_exchange_in_worker(Connection& c) {
  c.phase = Phase::worker;
  const ServiceOptions& o = front_.options;
  c.deadline_ms = now_ms() + o.deadlines.head_ms;
  Connection* p = &c;
  Front* front = &front_;
  front_.workers.post([p, front] {
    const ServiceOptions& o = front->options;
    const Deadlines& d = o.deadlines;
    set_blocking(p->fd, true);
    KT_conn conn = p->tls_conn;
    p->tls_conn = tool::plain_connection(-1);
    RequestIntake intake(o.limits);
    p->deadline_ms = now_ms() + d.head_ms;
    set_backstop(p->fd, d.head_ms);
    uint8_t buf[16384];
    auto step = RequestIntake::Step::more;
    while (step == RequestIntake::Step::more) {
      const int want = int(std::min(intake.want(), sizeof buf));
      const int n = want == 0 ? 0 : KT_read(&conn, buf, want);
      if (n <= 0) break;
      const bool was_in_body = intake.in_body();
      step = intake.feed({buf, size_t(n)});
      if (!was_in_body && intake.in_body()) {
        const int64_t budget = d.body_ms + transfer_ms(intake.content_length(), d.body_min_rate);
        p->deadline_ms = now_ms() + budget;
        set_backstop(p->fd, budget);
      }
    }
    p->record.request_bytes = intake.received();
    std::string answer;
    std::shared_ptr<const std::vector<uint8_t>> cached;
    bool catalogue = false;
    if (step == RequestIntake::Step::more) {
      p->record.outcome = "closed by the client";
      if (intake.received() > 0) p->record.reason = p->cut ? "request deadline passed" : "the request was not complete";
    } else if (step == RequestIntake::Step::health) {
      PlainAnswer a = front->draining ? plain_answer(503, "draining", "draining\n") : plain_answer(200, "", "ok\n");
      p->record.command = "GET /healthz";
      p->record.status = a.status;
      p->record.outcome = a.text;
      answer = a.bytes;
    } else if (step == RequestIntake::Step::refuse) {
      const PlainAnswer& a = intake.refusal();
      p->record.status = a.status;
      p->record.outcome = a.text;
      p->record.reason = a.reason;
      answer = a.bytes;
    } else {
      CommandRead command = read_command(intake.command_package());
      if (!command.ok) {
        PlainAnswer a = plain_answer(400, command.reason);
        p->record.status = a.status;
        p->record.outcome = a.text;
        p->record.reason = a.reason;
        answer = a.bytes;
      } else {
        p->record.command = command.command;
        p->resume = command.resume;
        p->snapshot = front->catalogue.current();
        p->record.objects = int(p->snapshot->entries.size());
        if (!p->resume && p->snapshot->all_in_memory()) cached = front->responses.get(p->snapshot);
        catalogue = true;
      }
    }
    if (!answer.empty() || catalogue) {
      uint64_t size = answer.size() + (cached ? cached->size() : 4096);
      if (catalogue && !cached)
        for (const auto& e : p->snapshot->entries) size += e.object_size();
      const int64_t budget = d.response_ms + transfer_ms(size, d.response_min_rate);
      p->deadline_ms = now_ms() + budget;
      set_backstop(p->fd, budget);
      int rc = 0;
      if (catalogue && !cached) {
        rc = send_answer(&conn, *p);
      } else {
        const uint8_t* bytes = cached ? cached->data() : reinterpret_cast<const uint8_t*>(answer.data());
        const size_t length = cached ? cached->size() : answer.size();
        for (size_t done = 0; done < length && rc == 0;) {
          int n = KT_write(&conn, bytes + done, int32_t(std::min<size_t>(length - done, 1u << 20)));
          if (n <= 0) rc = -1;
          else done += size_t(n);
        }
        p->record.response_bytes = rc == 0 ? length : 0;
      }
      if (catalogue) {
        p->record.status = rc == 0 ? 200 : 0;
        p->record.outcome = rc == 0 ? "200 OK" : "sending the response failed";
      } else if (rc != 0) {
        p->record.outcome = "sending failed after " + p->record.outcome;
      }
      if (rc == 0) {
        // The client must see the end of its answer, not a reset or a cut
        // TLS stream (which would also cost it its session): the close
        // notification, our side closed, then what it still sends for a
        // moment.
        KT_send_close_notify(&conn);
        ::shutdown(p->fd, SHUT_WR);
        p->deadline_ms = now_ms() + d.linger_ms;
        set_backstop(p->fd, d.linger_ms);
        uint64_t dropped = 0;
        while (dropped < kLingerBytes) {
          ssize_t n = ::recv(p->fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          dropped += uint64_t(n);
        }
      }
    }
    if (!p->record.outcome.empty()) {
      p->record.duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - p->started).count();
      front->log.request(p->record);
      p->logged = true;
    }
    KT_close(&conn);
    p->finished = true;
    p->loop->hand_back(p);
  });
}

void EventLoop::start_linger(Connection& c) {
  log_request(c);
  // The client must see the end of its answer, not a reset: close our
  // side, then take what it still sends for a moment.
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Phase::linger;
  c.lingered = 0;
  c.deadline_ms = now_ms() + front_.options.deadlines.linger_ms;
  watch(c, platform::kPollIn | platform::kPollPeerClosed);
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
      // A TLS exchange comes back done; so does a failed send.
      if (!c->tls) log_request(*c);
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
