#include "service.h"

#include <zul.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "access_log.h"
#include "common.h"
#include "event_loop.h"
#include "front.h"
#include "platform/platform.h"
#include "platform/server_sockets.h"
#include "sockets.h"
#include "worker_pool.h"

namespace fs = std::filesystem;

namespace zul::service {

namespace {

// The running service, for the stop and reload requests of the user.
std::atomic<Service*> g_running{nullptr};

std::string errno_text(int err) { return platform::error_text(err); }

}  // namespace

Service::Service(ServiceOptions options, Warn warn, PackingHook packing)
    : options_(std::move(options)), warn_(std::move(warn)) {
  std::error_code ec;
  // Names are UTF-8 here; std::filesystem reads narrow texts by the ANSI
  // code page on Windows, so they pass through fs_path and path_text.
  if (!fs::is_directory(tool::fs_path(options_.root), ec))
    throw std::runtime_error(options_.root + ": not a directory");
  options_.root = tool::path_text(fs::absolute(tool::fs_path(options_.root)).lexically_normal());
  if (options_.tls) {
    for (std::string* f : {&options_.cert, &options_.key, &options_.ca}) {
      if (f->empty()) throw std::invalid_argument("--tls needs --cert, --key and --ca");
      const int probe = platform::open_config(f->c_str());  // readable, and never blocking on a FIFO
      if (probe < 0) throw std::runtime_error(*f + ": " + errno_text(errno));
      platform::close_fd(probe);
      *f = tool::path_text(fs::absolute(tool::fs_path(*f)));
    }
  }
  // Checked before anything listens, so that bad credentials stop the
  // start instead of refusing every handshake.
  if (options_.tls) tls_ = std::make_unique<TlsCredentials>(options_.cert, options_.key, options_.ca);
  if (options_.loops <= 0) options_.loops = int(std::max(1u, std::thread::hardware_concurrency()));
  if (options_.workers <= 0) options_.workers = 2 * options_.loops;
  platform::raise_descriptor_limit();
  if (options_.private_workdir || options_.tls) make_workdir();
  try {
    // Plain files are packed into the working directory, or for a service
    // without one into the temporary directory.
    const std::string pack_dir = !workdir_.empty() ? workdir_ : platform::temporary_directory();
    // Files dropped while the service runs are events of its log; what is
    // said at start goes to the operator as a warning.
    auto note = [this](const std::string& line) {
      if (running_) log_->event("", line);
      else warn_(line);
    };
    catalogue_ = std::make_unique<Catalogue>(options_.root, options_.limits.memory_object_bytes, note, pack_dir,
                                             std::move(packing));
  } catch (...) {
    leave_workdir();
    throw;
  }
  try {
    requests_ = std::make_unique<platform::Poller>();
  } catch (...) {
    leave_workdir();
    throw;
  }
  // Stop and reload requests are taken from before the port opens: a stop
  // that comes as soon as a client can connect ends the service cleanly,
  // it does not kill it with its working directory left behind.
  g_running = this;
  platform::on_stop_request(&Service::stop_from_signal);
  platform::on_reload_request(&Service::reload_from_signal);
  try {
    ListenAddress where{options_.bind, options_.port};
    listen_fds_.push_back(listen_on(where, options_.backlog));
    port_ = platform::sock_bound_port(listen_fds_[0]);
    where.port = port_;
    // Where sockets cannot share a port, every loop waits on the one
    // listening socket through a number of its own.
    for (int i = 1; i < options_.loops; ++i) {
      if (platform::sock_can_share_port()) {
        listen_fds_.push_back(listen_on(where, options_.backlog));
        continue;
      }
      const int again = platform::sock_duplicate(listen_fds_[0]);
      if (again < 0) throw std::runtime_error("cannot listen on " + address() + ": " + errno_text(errno));
      listen_fds_.push_back(again);
    }
    log_ = std::make_unique<AccessLog>(options_.log, options_.log_format);
    workers_ = std::make_unique<WorkerPool>(options_.workers);
    front_ = std::make_unique<Front>(options_, *catalogue_, *log_, *workers_, [this] { stop(); });
    front_->tls = tls_.get();
    for (int fd : listen_fds_) loops_.push_back(std::make_unique<EventLoop>(*front_, fd));
    listen_fds_.clear();
  } catch (...) {
    forget_requests();
    loops_.clear();
    for (int fd : listen_fds_) platform::sock_close(fd);
    leave_workdir();
    throw;
  }
}

Service::~Service() {
  forget_requests();
  loops_.clear();
  // The files the catalogue holds open go before the directory they may
  // be in (Windows deletes neither an open file nor its directory).
  front_.reset();
  workers_.reset();
  catalogue_.reset();
  for (int fd : listen_fds_) platform::sock_close(fd);
  leave_workdir();
}

void Service::forget_requests() {
  Service* expected = this;
  if (g_running.compare_exchange_strong(expected, nullptr)) {
    platform::on_stop_request(nullptr);
    platform::on_reload_request(nullptr);
  }
}

void Service::leave_workdir() {
  if (previous_dir_) {
    if (!previous_dir_->restore()) warn_("cannot return to the starting directory: " + errno_text(errno));
    previous_dir_.reset();
  }
  if (!workdir_.empty()) {
    std::error_code ec;
    fs::remove_all(tool::fs_path(workdir_), ec);
    workdir_.clear();
  }
}

std::string Service::address() const {
  return (options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind) + ":" +
         std::to_string(port_);
}

void Service::make_workdir() {
  std::string made = platform::temporary_directory() + platform::kPathSeparator + "zul-serve-XXXXXX";
  const std::string tmpl = made;
  if (!platform::make_unique_directory(made)) throw std::runtime_error(tmpl + ": " + errno_text(errno));
  workdir_ = made;
  auto fail = [&](const std::string& what) {
    std::error_code ec;
    fs::remove_all(tool::fs_path(workdir_), ec);
    workdir_.clear();
    throw std::runtime_error(what);
  };
  if (options_.tls) {
    const std::pair<const std::string*, const char*> links[] = {
        {&options_.cert, "server.crt"}, {&options_.key, "server.key"}, {&options_.ca, "cacert.pem"}};
    // A copy where links cannot be made (Windows without the right to
    // make them): the credentials are read once at start there.
    for (const auto& [target, name] : links) {
      const fs::path place = tool::fs_path(workdir_) / name;
      std::error_code ec;
      fs::create_symlink(tool::fs_path(*target), place, ec);
      if (ec) fs::copy_file(tool::fs_path(*target), place, ec);
      if (ec) fail(tool::path_text(place) + ": " + ec.message());
    }
  }
  previous_dir_ = std::make_unique<platform::SavedDirectory>();
  if (!previous_dir_->valid()) {
    previous_dir_.reset();
    fail("current directory: " + errno_text(errno));
  }
  if (!platform::change_directory(platform::to_utf16(workdir_).c_str())) {
    previous_dir_.reset();
    fail(workdir_ + ": " + errno_text(errno));
  }
}

void Service::stop() {
  stop_asked_ = true;
  requests_->wake();
}

void Service::stop_from_signal() {
  if (Service* s = g_running.load()) s->stop();
}

void Service::reload_from_signal() {
  if (Service* s = g_running.load()) {
    s->reload_asked_ = true;
    s->requests_->wake();
  }
}

void ZUL_CALL Service::library_line(int, const char* line, void* context) {
  std::string text = line != nullptr ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) static_cast<Service*>(context)->log_->event("", text);
}

long Service::run() {
  // While it serves, the library's own lines (TLS errors, its greeting)
  // join the service's: one stream, one format, each line with its time.
  ZUL_set_log_handler(&Service::library_line, this);
  running_ = true;
  std::vector<std::thread> threads;
  for (auto& l : loops_) threads.emplace_back([&l] { l->run(); });
  // Stop requests and, from SIGHUP, reload requests wake this thread.
  while (!stop_asked_) {
    platform::PollEvent woken[1];
    requests_->wait(woken, 1, -1);
    requests_->consume_wake();
    if (reload_asked_.exchange(false) && tls_ && !stop_asked_) log_->event("", tls_->reload().text);
  }
  front_->draining = true;
  const auto force_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.deadlines.stop_ms);
  for (auto& l : loops_) l->stop(force_at);
  for (auto& t : threads) t.join();
  running_ = false;
  ZUL_set_log_handler(nullptr, nullptr);
  long accepted = front_->accepted.load();
  if (options_.max_requests > 0) accepted = std::min(accepted, options_.max_requests);
  return accepted;
}

}  // namespace zul::service
