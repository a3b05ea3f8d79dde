/*
 * Serves a directory of objects over plain or TLS connections, answering each readable request
 * with the entire catalogue. The constructor checks the options, builds the catalogue, listens and
 * may move the process into a private work directory; run() then accepts connections and gives
 * each its own thread in handle(). The catalogue does not change after construction, so those
 * threads read it without a lock. mutex_ guards active_ and active_fds_, and changed_ tells run()
 * when a connection ends. A byte in stop_pipe_ wakes the accept loop for a stop.
 */
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zul.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture.h"
#include "common.h"
#include "object_file.h"

namespace fs = std::filesystem;

namespace zul::tool {

namespace {

// The pipe of the running service, for the signal handler.
std::atomic<int> g_signal_fd{-1};

// The packed bytes of catalogue entries are shared by every response; the
// slot gives them back instead of freeing them.
void keep_shared_packed(ZUL_object_storage* slot) {
  slot->packed = nullptr;
  slot->packed_len = 0;
}

std::string peer_text(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown peer";
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    // The brackets keep the colons of the address apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "local peer";
}

void set_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  // The limits hold for a single receive or send, not for the whole exchange; 0 seconds means no
  // limit.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(KT_conn* conn, const std::string& text) {
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what was accepted.
  while (done < text.size()) {
    int n = KT_write(conn, text.data() + done, int32_t(text.size() - done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads what the peer still sends for a moment, so that closing right after
// an error answer does not reset the connection before the answer arrives.
void drain(KT_conn* conn) {
  set_timeouts(conn->sock, 1);
  char buf[16384];
  size_t total = 0;
  // Ends when the peer closes, after a second of silence, or once 1 MiB has been read.
  while (total < (1u << 20)) {
    int n = KT_read(conn, buf, sizeof buf);
    if (n <= 0) break;
    total += size_t(n);
  }
}

const char* load_result_text(int rc) {
  switch (rc) {
    case ZUL_E_LOAD: return "the request could not be loaded";
    case ZUL_E_TYPES: return "unknown object types or not exactly one request command";
    case ZUL_E_FAIL: return "connection lost";
    default: return "receive failed";
  }
}

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  // With a limit of 0, run() would find every place taken and never accept.
  if (options_.max_connections < 1) options_.max_connections = 1;
  std::error_code ec;
  if (!fs::is_directory(options_.root, ec)) throw Failure(options_.root + ": not a directory");
  // Made absolute before make_workdir() changes the directory; the catalogue paths built from it
  // would otherwise point elsewhere.
  options_.root = absolute_path(options_.root);
  if (options_.tls) {
    // These become targets of symbolic links in the work directory, where a relative path would be
    // resolved from the link's own place. Hence the absolute paths.
    for (std::string* f : {&options_.cert, &options_.key, &options_.ca}) {
      if (f->empty()) throw UsageError("--tls needs --cert, --key and --ca");
      if (::access(f->c_str(), R_OK) != 0) throw Failure(*f + ": " + errno_text(errno));
      *f = absolute_path(*f);
    }
  }
  // Comes before any descriptor is opened, so a failure here leaves nothing to close.
  load_catalogue();
  // Non-blocking, so that a signal handler cannot hang on a full pipe; a byte already waiting
  // there says the same as another one.
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure("pipe: " + errno_text(errno));
  // A constructor that throws gets no destructor call, so the descriptors opened so far are closed
  // by hand.
  try {
    listen_socket();
    if (options_.private_workdir || options_.tls) make_workdir();
    // Published last: a signal that comes earlier finds -1 and does not write to a pipe that may
    // yet be closed by a failed start.
    g_signal_fd = stop_pipe_[1];
  } catch (...) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    throw;
  }
}

Service::~Service() {
  // Withdraws the descriptor only if it is still this service's, and before the pipe is closed, so
  // that the handler does not write to a reused number.
  int expected = stop_pipe_[1];
  g_signal_fd.compare_exchange_strong(expected, -1);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  // The process leaves the work directory before it is removed.
  if (previous_dir_ >= 0) {
    if (fchdir(previous_dir_) != 0) warn("cannot return to the starting directory: " + errno_text(errno));
    ::close(previous_dir_);
  }
  if (!workdir_.empty()) {
    std::error_code ec;
    fs::remove_all(workdir_, ec);
  }
}

std::string Service::address() const {
  return (options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind) + ":" +
         std::to_string(port_);
}

// Two kinds of file enter the catalogue: sound object files, by path, and files to which the
// manifest gives a type, packed once and held in memory. Others are passed over in silence. A
// faulty manifest stops the start, while an object file that cannot be served only gets a warning.
void Service::load_catalogue() {
  const std::string manifest_path = options_.root + "/manifest.json";
  std::map<std::string, std::string> manifest;
  std::error_code ec;
  if (fs::exists(manifest_path, ec)) {
    std::vector<uint8_t> bytes = read_whole_file(manifest_path);
    nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
      throw Failure(manifest_path + ": not a JSON object of \"file name\": \"TYPE\" entries");
    for (const auto& [name, type] : j.items()) {
      if (!type.is_string()) throw Failure(manifest_path + ": the type of '" + name + "' is not a text");
      std::string t = type.get<std::string>();
      if (!is_known_type(t) || t == "ZULC" || t == "ZULR")
        throw Failure(manifest_path + ": '" + t + "' (for '" + name + "') is not an object type that can be served");
      // Entries are matched against bare names from the directory scan, so a name with a path
      // could never match.
      if (name.find('/') != std::string::npos || name == "." || name == "..")
        throw Failure(manifest_path + ": '" + name + "' is not a plain file name in the root directory");
      manifest[name] = t;
    }
  }

  std::vector<fs::path> files;
  for (auto it = fs::directory_iterator(options_.root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name == "manifest.json") continue;
    if (!it->is_regular_file(ec)) continue;
    files.push_back(it->path());
  }
  if (ec) throw Failure(options_.root + ": " + ec.message());
  // A directory listing has no promised order; sorting gives the same order of objects in
  // responses at each start.
  std::sort(files.begin(), files.end());

  std::set<std::string> seen;
  for (const auto& file : files) {
    std::string name = file.filename().string();
    std::string path = file.string();
    // Noted before any skip, so the warning at the end does not also name a file that was found
    // but left out.
    seen.insert(name);
    ObjectFileHead head;
    bool object = false;
    // A file too short for a header, or with a checksum that does not hold, is no error here: it
    // counts as raw content and is looked up in the manifest.
    try {
      head = read_object_file_head(path);
      object = head.checksum_ok;
    } catch (const Failure&) {
      object = false;
    }
    // A sound object header wins over the manifest: such a file is served under its own type and
    // not packed again.
    if (object) {
      std::string type(head.header.type, 4);
      if (!head.whole()) {
        warn(path + ": object file of " + std::to_string(head.file_size) + " bytes, its header asks for " +
             std::to_string(head.expected_size()) + "; skipped");
        continue;
      }
      if (!is_known_type(type) || type == "ZULC" || type == "ZULR") {
        warn(path + ": object type '" + printable(type) + "' cannot be served; skipped");
        continue;
      }
      // Counted in UTF-16 units, not in bytes of UTF-8: a path of 255 units passes, one of 256
      // does not.
      if (to_utf16(path).size() >= 256) {
        warn(path + ": path longer than an object slot takes (255 units); skipped");
        continue;
      }
      CatalogueEntry e;
      e.name = name;
      e.path = path;
      e.type = type;
      e.payload_len = head.header.payload_len;
      catalogue_.push_back(std::move(e));
      continue;
    }
    auto m = manifest.find(name);
    if (m == manifest.end()) continue;
    std::vector<uint8_t> content = read_whole_file(path);
    // Keeps the length passed to ZUL_pack_obj within int32_t, with 256 bytes to spare for what
    // packing puts in front.
    if (content.size() > size_t(INT32_MAX) - 256) throw Failure(path + ": too large for one object");
    unsigned char* packed = nullptr;
    uint32_t packed_len = 0;
    std::string version = object_version_text();
    if (ZUL_pack_obj(content.data(), int32_t(content.size()), m->second.c_str(), ZUL_get_object_desc(m->second.c_str()),
                     version.c_str(), &packed, &packed_len) != 0)
      throw Failure(path + ": packing failed");
    CatalogueEntry e;
    e.name = name;
    e.path = path;
    e.type = m->second;
    e.packed_here = true;
    // The entry holds its own copy, so the library's buffer can be freed right away.
    e.packed.assign(packed, packed + packed_len);
    std::free(packed);
    // The packed length includes the header: 1128 bytes packed are 1000 bytes of payload.
    e.payload_len = packed_len - ZUL_OBJ_HEADER_SIZE;
    catalogue_.push_back(std::move(e));
  }
  for (const auto& [name, type] : manifest)
    if (!seen.count(name)) warn(manifest_path + ": '" + name + "' is not a file in " + options_.root);
}

void Service::make_workdir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zul-serve-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a buffer that can be changed
  // and ends in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw Failure(tmpl + ": " + errno_text(errno));
  workdir_ = buf.data();
  // Called while the constructor runs, whose failure skips the destructor, so the directory is
  // removed here. remove_all deletes the links in it, not the files they point to.
  auto fail = [&](const std::string& what) {
    std::error_code ec;
    fs::remove_all(workdir_, ec);
    workdir_.clear();
    throw Failure(what);
  };
  if (options_.tls) {
    // handle() gives KT_accept no paths, so the three files are put under fixed names in what
    // becomes the current directory.
    const std::pair<const std::string*, const char*> links[] = {
        {&options_.cert, "server.crt"}, {&options_.key, "server.key"}, {&options_.ca, "cacert.pem"}};
    for (const auto& [target, name] : links)
      if (symlink(target->c_str(), (workdir_ + "/" + name).c_str()) != 0)
        fail(workdir_ + "/" + name + ": " + errno_text(errno));
  }
  // The current directory belongs to the whole process, so all threads work in the new one from
  // here on. The open descriptor lets the destructor return even if the old directory has been
  // renamed.
  previous_dir_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_dir_ < 0) fail("current directory: " + errno_text(errno));
  if (chdir(workdir_.c_str()) != 0) {
    ::close(previous_dir_);
    previous_dir_ = -1;
    fail(workdir_ + ": " + errno_text(errno));
  }
}

void Service::listen_socket() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out a name lookup, so a host name ends in the usage error below.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string where = (options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind) +
                      ":" + std::to_string(options_.port);
  if (getaddrinfo(options_.bind.c_str(), std::to_string(options_.port).c_str(), &hints, &found) != 0 || !found)
    throw UsageError("--bind '" + options_.bind + "' is not a numeric IPv4 or IPv6 address");
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure("cannot listen on " + where + ": " + errno_text(errno));
  int one = 1;
  // Lets a restarted service bind again while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    throw Failure("cannot listen on " + where + ": " + errno_text(err));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Read back from the socket, since for port 0 the system picks one and address() must give the
  // real number.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listen_fd_ = fd;
}

void Service::stop() {
  // The accept loop can be waiting in two places: the byte ends its poll, and the notification
  // ends its wait for a free place.
  stopping_ = true;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &b, 1);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void Service::stop_from_signal() {
  // Only an atomic load and a write, both allowed in a signal handler; a lock or a notification is
  // not. A loop waiting for a free place notices the byte after 200 ms at the latest.
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

bool Service::stop_requested() {
  if (stopping_) return true;
  // A poll with no waiting time. The byte is never read, so the pipe stays readable and a request
  // cannot get lost.
  pollfd p{stop_pipe_[0], POLLIN, 0};
  if (poll(&p, 1, 0) == 1) stopping_ = true;
  return stopping_;
}

void Service::log_line(const std::string& text) {
  if (!options_.log) return;
  std::lock_guard lock(log_mutex_);
  std::string line = utc_timestamp() + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void Service::sweep_workdir() {
  // Called with no connection open: every object file here is left over.
  std::error_code ec;
  // Works on the current directory, so handle() calls it only with a private work directory;
  // anywhere else it would delete object files that are not the service's.
  for (auto it = fs::directory_iterator(".", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("obj_", 0) == 0) fs::remove(it->path(), ec);
  }
}

long Service::run() {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  // Joins only threads that have set DONE as their last step, so the accept loop is hardly held
  // up.
  auto reap = [&workers] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };

  long accepted = 0;
  while (!stop_requested()) {
    reap();
    // Counts accepted connections, including those that end in an error answer.
    if (options_.max_requests > 0 && accepted >= options_.max_requests) break;
    {
      std::unique_lock lock(mutex_);
      // At the limit nothing is accepted, and new peers wait in the listen queue.
      if (active_ >= options_.max_connections) {
        changed_.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
    }
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The time-out lets finished threads be reaped when no new connection comes.
    int ready = poll(p, 2, 500);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Looked at before the listening socket, so a stop wins over a connection that is also
    // waiting.
    if (p[1].revents) {
      stopping_ = true;
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Without a free descriptor the connection stays pending and poll returns at once; the pause
      // keeps the loop from spinning until one is closed.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++accepted;
    std::string peer = peer_text(fd);
    {
      std::lock_guard lock(mutex_);
      // Counted and entered before the thread starts, so that handle() finds its own entry to
      // remove and the next limit check includes this connection.
      ++active_;
      active_fds_.insert(fd);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers.push_back({std::thread([this, fd, peer, done] {
                           handle(fd, peer);
                           KT_thread_cleanup();
                           done->store(true);
                         }),
                         done});
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard lock(mutex_);
      --active_;
      active_fds_.erase(active_fds_.find(fd));
      log_line(peer + " refused: no thread for the connection");
    }
  }
  ::close(listen_fd_);
  // Tells the destructor that the socket is closed already.
  listen_fd_ = -1;

  // Connections in progress finish; on a stop they get a few seconds.
  {
    std::unique_lock lock(mutex_);
    // Only a stop sets a deadline; after max_requests the connections may take as long as they
    // need.
    if (stopping_) {
      changed_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == 0; });
      // Ends blocked reads and writes but leaves the descriptor open, so closing it stays with the
      // handler that owns it.
      for (int fd : active_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.wait(lock, [this] { return active_ == 0; });
  }
  // active_ falls to 0 shortly before a thread really ends, so the join is still needed.
  for (auto& w : workers) w.thread.join();
  return accepted;
}

// Runs on the connection's own thread: takes one request, answers it, closes, logs one line and
// gives its place back.
void Service::handle(int fd, std::string peer) {
  // Set before the TLS handshake, so a silent peer cannot hold the thread there without limit.
  set_timeouts(fd, options_.io_timeout);
  KT_conn conn = plain_connection(-1);
  std::string outcome;
  if (options_.tls) {
    if (KT_accept(fd, &conn) != 1) {
      // The library has written the TLS error queue without a line end.
      if (options_.log) std::fputs("\n", stderr);
      outcome = peer + " TLS handshake refused";
    }
  } else {
    conn = plain_connection(fd);
  }

  if (KT_connected(&conn)) try {
    ZUL_request request;
    ZUL_init_request(&request);
    int rc = ZUL_recv_request(&conn, &request, nullptr);
    // The objects of the request are not used; their files go at once.
    for (int i = 0; i < request.object_count; ++i)
      if (request.objects[i].file_name[0] != 0) ZUL_delete_file(request.objects[i].file_name);
    // The command goes only into the log line; its value does not choose the answer.
    const char* command = ZUL_get_param(&request.params, "Command");
    std::string command_text = command ? "Command=\"" + printable(command, 64) + "\"" : "no Command";
    if (rc != 0 || request.params.count == 0) {
      std::string why = rc != 0 ? load_result_text(rc) : "no readable command object";
      write_all(&conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      drain(&conn);
      outcome = peer + " " + (rc == 0 ? command_text + " " : "") + "-> 400 Bad Request (" + why + ")";
    } else {
      ZUL_response response;
      ZUL_init_response_for_sending(&response, "OK");
      size_t n = catalogue_.size();
      bool made = true;
      if (n > 0) {
        auto* slots = static_cast<ZUL_object_storage*>(std::calloc(n, sizeof(ZUL_object_storage)));
        if (slots == nullptr) {
          made = false;
        } else {
          response.objects = slots;
          response.object_count = int32_t(n);
          for (size_t i = 0; i < n; ++i) {
            const CatalogueEntry& e = catalogue_[i];
            ZUL_init_object_storage(&slots[i]);
            if (e.packed_here) {
              // Slots of all connections point at the same catalogue bytes, so nothing may write
              // through this pointer.
              slots[i].packed = const_cast<unsigned char*>(e.packed.data());
              slots[i].packed_len = uint32_t(e.packed.size());
              slots[i].on_clear = &keep_shared_packed;
            } else {
              // Only the path is handed over, so the file has to stay in place while the service
              // runs.
              set_file_name(slots[i].file_name, e.path);
            }
          }
        }
      }
      if (!made) {
        write_all(&conn, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        outcome = peer + " " + command_text + " -> 503 Service Unavailable (out of memory)";
      } else if (ZUL_send_response(&conn, &response) != 0) {
        outcome = peer + " " + command_text + " objects=" + std::to_string(n) + " -> sending the response failed";
      } else {
        outcome = peer + " " + command_text + " objects=" + std::to_string(n) + " -> 200 OK";
      }
      ZUL_clear_response(&response);
    }
    ZUL_clear_request(&request);
  } catch (const std::exception& e) {
    // An exception that left the thread's function would end the process; here it becomes the log
    // line.
    outcome = peer + " -> failed: " + e.what();
  }
  KT_close(&conn);
  log_line(outcome);

  std::lock_guard lock(mutex_);
  // Once closed, the descriptor number can be accepted again and entered by run(), so one entry is
  // erased through its iterator and not every equal one.
  active_fds_.erase(active_fds_.find(fd));
  --active_;
  // Done under the mutex that run() needs to count a new connection, so no handler can start
  // receiving files during the sweep.
  if (active_ == 0 && !workdir_.empty()) sweep_workdir();
  changed_.notify_all();
}

}  // namespace zul::tool
