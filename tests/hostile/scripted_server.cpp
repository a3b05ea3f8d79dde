/*
 * Accepts one loopback client on a background thread and runs the script's steps against its
 * socket in order. The small factory functions build the Step values; the constructor stores them
 * and starts the thread, and play() carries them out through the read and send helpers. What
 * read_request saw is left in plain members that the thread writes without a lock, so a test
 * should call join() before it reads them. If the script ends with the socket still open, the
 * server ends its sending direction and drains the client before closing.
 */
#include "scripted_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/platform.h"

namespace zul::test {
namespace {

constexpr int kIoTimeoutMs = 10000;

// A send may take only part of the data, so this loops until all N bytes are handed over; false
// means that the connection failed on the way.
bool send_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    long r = send_some(fd, data + done, n - done);
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// Reads and drops N bytes; the count that came before the client went away
// or stalled.
size_t read_exact(int fd, size_t n) {
  uint8_t buf[16384];
  size_t done = 0;
  while (done < n) {
    if (poll_readable(fd, kIoTimeoutMs) != 1) break;
    // Never asks for more than is still wanted, so read_some(1000) leaves byte 1001 onwards in the
    // socket.
    long r = recv_some(fd, buf, std::min(n - done, sizeof buf));
    if (r <= 0) break;
    done += size_t(r);
  }
  return done;
}

// Reads a request head and drops the Content-Length bytes of its body, so
// that a large request costs the server no memory.
bool read_whole_request(int fd, std::string& head, size_t& body_size) {
  head.clear();
  body_size = 0;
  while (head.size() < 8192) {
    char c;
    // One byte at a time, so that nothing past the blank line is consumed and read_exact can count
    // the body from its first byte.
    if (poll_readable(fd, kIoTimeoutMs) != 1 || recv_some(fd, &c, 1) != 1) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
  const size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  body_size = read_exact(fd, length);
  return body_size == length;
}

// Reads and drops whatever comes until the client closes (bounded in time).
void drain(int fd) {
  uint8_t buf[16384];
  for (;;) {
    if (poll_readable(fd, kIoTimeoutMs) != 1) return;
    if (recv_some(fd, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace

Step read_request() { return {Step::Kind::read_request, {}}; }
Step read_some(size_t n) { return {Step::Kind::read_some, {}, 0, n}; }
Step send(Bytes bytes) { return {Step::Kind::send, std::move(bytes)}; }
Step trickle(Bytes bytes, int gap_ms) { return {Step::Kind::trickle, std::move(bytes), gap_ms}; }
Step pause(int ms) { return {Step::Kind::pause, {}, ms}; }
Step close_now() { return {Step::Kind::close_now, {}}; }
Step reset() { return {Step::Kind::reset, {}}; }
Step shut_write() { return {Step::Kind::shut_write, {}}; }

ScriptedServer::ScriptedServer(Script script, int rcvbuf)
    : script_(std::move(script)), rcvbuf_(rcvbuf) {
  // Set on the listener before the client connects, because an accepted socket inherits its buffer
  // size.
  if (rcvbuf_ > 0) set_receive_buffer(listener_.fd, rcvbuf_);
  thread_ = std::thread([this] { play(); });
}

ScriptedServer::~ScriptedServer() { join(); }

void ScriptedServer::join() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedServer::play() {
  int fd = listener_.accept_one(kIoTimeoutMs);
  if (fd < 0) return;
  set_no_delay(fd);
  if (rcvbuf_ > 0) set_receive_buffer(fd, rcvbuf_);
  // Turns false after a failed send or shut_write; later sends are skipped, while reads and pauses
  // still run.
  bool writing = true;
  for (const Step& step : script_) {
    if (fd < 0) break;
    switch (step.kind) {
      case Step::Kind::read_request:
        got_request_ = read_whole_request(fd, head_, body_size_);
        break;
      case Step::Kind::read_some:
        read_exact(fd, step.count);
        break;
      case Step::Kind::send:
        if (writing) writing = send_all(fd, step.bytes.data(), step.bytes.size());
        break;
      case Step::Kind::trickle:
        for (size_t i = 0; writing && i < step.bytes.size(); ++i) {
          writing = send_all(fd, &step.bytes[i], 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        }
        break;
      case Step::Kind::pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        break;
      case Step::Kind::close_now:
        close_socket(fd);
        // Ends the loop at the next step and skips the closing drain.
        fd = -1;
        break;
      case Step::Kind::reset: {
        set_reset_on_close(fd);
        close_socket(fd);
        fd = -1;
        break;
      }
      case Step::Kind::shut_write:
        platform::sock_shutdown(fd, false);
        writing = false;
        break;
    }
  }
  if (fd >= 0) {
    // The script is over: end our direction and let the client finish.
    platform::sock_shutdown(fd, false);
    // Closing with request bytes unread would reset the connection and could cost the client data
    // it has not read yet.
    drain(fd);
    close_socket(fd);
  }
}

}  // namespace zul::test
