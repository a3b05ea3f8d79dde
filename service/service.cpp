#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zul.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "access_log.h"
#include "event_loop.h"
#include "front.h"
#include "sockets.h"
#include "worker_pool.h"

namespace fs = std::filesystem;

namespace zul::service {

namespace {

// The pipe of the running service, for the signal handler.
std::atomic<int> g_signal_fd{-1};

std::string errno_text(int err) { return std::strerror(err); }

// The byte on the stop pipe that asks for a reload rather than a stop.
constexpr char kReload = 'r';

}  // namespace

Service::Service(ServiceOptions options, Warn warn, PackingHook packing)
    : options_(std::move(options)), warn_(std::move(warn)) {
  std::error_code ec;
  if (!fs::is_directory(options_.root, ec)) throw std::runtime_error(options_.root + ": not a directory");
  options_.root = fs::absolute(options_.root).lexically_normal().string();
  if (options_.tls) {
    for (std::string* f : {&options_.cert, &options_.key, &options_.ca}) {
      if (f->empty()) throw std::invalid_argument("--tls needs --cert, --key and --ca");
      if (::access(f->c_str(), R_OK) != 0) throw std::runtime_error(*f + ": " + errno_text(errno));
      *f = fs::absolute(*f).string();
    }
  }
  // Checked before anything listens, so that bad credentials stop the
  // start instead of refusing every handshake.
  if (options_.tls) tls_ = std::make_unique<TlsCredentials>(options_.cert, options_.key, options_.ca);
  if (options_.loops <= 0) options_.loops = int(std::max(1u, std::thread::hardware_concurrency()));
  if (options_.workers <= 0) options_.workers = 2 * options_.loops;
  raise_descriptor_limit();
  if (options_.private_workdir || options_.tls) make_workdir();
  try {
    // Plain files are packed into the working directory, or for a service
    // without one into the temporary directory.
    const char* tmp = std::getenv("TMPDIR");
    const std::string pack_dir = !workdir_.empty() ? workdir_ : tmp && *tmp ? tmp : "/tmp";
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
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    leave_workdir();
    throw std::runtime_error("pipe: " + errno_text(errno));
  }
  try {
    ListenAddress where{options_.bind, options_.port};
    listen_fds_.push_back(listen_on(where, options_.backlog));
    port_ = bound_port(listen_fds_[0]);
    where.port = port_;
    for (int i = 1; i < options_.loops; ++i) listen_fds_.push_back(listen_on(where, options_.backlog));
    log_ = std::make_unique<AccessLog>(options_.log, options_.log_format);
    workers_ = std::make_unique<WorkerPool>(options_.workers);
    front_ = std::make_unique<Front>(options_, *catalogue_, *log_, *workers_, [this] { stop(); });
    front_->tls = tls_.get();
    for (int fd : listen_fds_) loops_.push_back(std::make_unique<EventLoop>(*front_, fd));
    listen_fds_.clear();
    g_signal_fd = stop_pipe_[1];
  } catch (...) {
    loops_.clear();
    for (int fd : listen_fds_) ::close(fd);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    leave_workdir();
    throw;
  }
}

Service::~Service() {
  loops_.clear();
  int expected = stop_pipe_[1];
  g_signal_fd.compare_exchange_strong(expected, -1);
  for (int fd : listen_fds_) ::close(fd);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  leave_workdir();
}

void Service::leave_workdir() {
  if (previous_dir_ >= 0) {
    if (fchdir(previous_dir_) != 0) warn_("cannot return to the starting directory: " + errno_text(errno));
    ::close(previous_dir_);
    previous_dir_ = -1;
  }
  if (!workdir_.empty()) {
    std::error_code ec;
    fs::remove_all(workdir_, ec);
    workdir_.clear();
  }
}

std::string Service::address() const {
  return (options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind) + ":" +
         std::to_string(port_);
}

void Service::make_workdir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zul-serve-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error(tmpl + ": " + errno_text(errno));
  workdir_ = buf.data();
  auto fail = [&](const std::string& what) {
    std::error_code ec;
    fs::remove_all(workdir_, ec);
    workdir_.clear();
    throw std::runtime_error(what);
  };
  if (options_.tls) {
    const std::pair<const std::string*, const char*> links[] = {
        {&options_.cert, "server.crt"}, {&options_.key, "server.key"}, {&options_.ca, "cacert.pem"}};
    for (const auto& [target, name] : links)
      if (symlink(target->c_str(), (workdir_ + "/" + name).c_str()) != 0)
        fail(workdir_ + "/" + name + ": " + errno_text(errno));
  }
  previous_dir_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_dir_ < 0) fail("current directory: " + errno_text(errno));
  if (chdir(workdir_.c_str()) != 0) {
    ::close(previous_dir_);
    previous_dir_ = -1;
    fail(workdir_ + ": " + errno_text(errno));
  }
}

void Service::stop() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &b, 1);
}

void Service::stop_from_signal() {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

void Service::reload_from_signal() {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char b = kReload;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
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
  // The pipe carries stop requests and, from SIGHUP, reload requests.
  for (bool stopping = false; !stopping;) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;  // EINTR
    char b = 0;
    if (::read(stop_pipe_[0], &b, 1) != 1) continue;
    if (b != kReload) {
      stopping = true;
    } else if (tls_) {
      log_->event("", tls_->reload().text);
    }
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
