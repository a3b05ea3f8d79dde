#include "peers.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zul::test {

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& err_path) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  setpgid(pid, pid);
  pid_ = pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  close_input();
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::write_input(const std::string& text) {
  size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return done == text.size();
}

void ChildProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::string ChildProcess::read_until(const std::string& token, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_ >= 0 && output_.find(token) == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) != 1) break;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, size_t(n));
  }
  return output_;
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// ---- TLS material -----------------------------------------------------------

namespace {

constexpr const char* kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[elsewhere_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.example
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

void must_run(const std::string& command) {
  if (run(command + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + command);
}

void make_ca(const std::string& name) {
  must_run("openssl req -config tls.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
           " -keyout " + name + ".key -out " + name + ".crt -days 3 -subj /CN=" + name +
           " -extensions ca_ext");
}

void make_leaf(const std::string& name, const std::string& ca, const std::string& ext,
               const std::string& cn, int serial,
               const std::string& key_kind = "ec -pkeyopt ec_paramgen_curve:P-256", int days = 3) {
  must_run("openssl req -config tls.cnf -new -newkey " + key_kind + " -nodes"
           " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn);
  must_run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
           ".key -set_serial " + std::to_string(serial) + " -days " + std::to_string(days) +
           " -extfile tls.cnf -extensions " +
           ext + " -out " + name + ".crt");
}

struct MaterialHolder {
  std::unique_ptr<TempDir> dir;
  TlsMaterial material;
  MaterialHolder() {
    // A test program started by another one uses its parent's material.
    if (const char* given = std::getenv("ZUL_TEST_MATERIAL_DIR")) {
      material.dir = given;
      return;
    }
    const fs::path previous = fs::current_path();
    dir = std::make_unique<TempDir>();  // makes its directory the working one
    material.dir = dir->path();
    write_file("tls.cnf", std::vector<uint8_t>(kOpensslConfig,
                                               kOpensslConfig + std::char_traits<char>::length(kOpensslConfig)));
    make_ca("ca");
    make_ca("otherca");
    make_leaf("server", "ca", "server_ext", "localhost", 2);
    make_leaf("client", "ca", "client_ext", "zul-client", 3);
    make_leaf("stranger", "otherca", "client_ext", "zul-stranger", 4);
    make_leaf("server_rsa", "ca", "server_ext", "localhost", 5, "rsa:2048");
    must_run(std::string("openssl pkey -in server.key -aes256 -passout 'pass:") +
             TlsMaterial::kPassphrase + "' -out server_protected.key");
    // Server certificates that a client must refuse.
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    make_leaf("elsewhere", "ca", "elsewhere_ext", "elsewhere.example", 6);
    make_leaf("expired", "ca", "server_ext", "localhost", 7, ec, -1);  // ended yesterday
    make_leaf("foreign", "otherca", "server_ext", "localhost", 8);
    must_run("openssl req -config tls.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
             " -keyout selfsigned.key -out selfsigned.crt -days 3 -subj /CN=localhost"
             " -extensions server_ext");
    must_run(std::string("openssl pkey -in client.key -aes256 -passout 'pass:") +
             TlsMaterial::kPassphrase + "' -out client_protected.key");
    fs::current_path(previous);
  }
};

}  // namespace

void TlsMaterial::install_server_files(const std::string& key) const {
  fs::copy_file(path("server.crt"), "server.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(path(key), "server.key", fs::copy_options::overwrite_existing);
  fs::copy_file(path("ca.crt"), "cacert.pem", fs::copy_options::overwrite_existing);
}

const TlsMaterial& tls_material() {
  static MaterialHolder holder;
  return holder.material;
}

// ---- TlsClient --------------------------------------------------------------

TlsClient::TlsClient(uint16_t port, const std::string& cert, const std::string& key,
                     const std::string& ca, bool tls12_only) {
  // OpenSSL's socket BIO writes with write(): a server that hangs up would
  // raise SIGPIPE on this thread.  Blocked here only, so that the library's
  // own threads would still die of one.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return;
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  if (!cert.empty()) {
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  }
  SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  timeval tv{15, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ssl_ = SSL_new(ctx_);
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
  ERR_clear_error();
}

bool TlsClient::handshake() { return ssl_ != nullptr && SSL_connect(ssl_) == 1; }

bool TlsClient::write_all(const std::string& text) {
  size_t done = 0;
  while (ssl_ != nullptr && done < text.size()) {
    int n = SSL_write(ssl_, text.data() + done, int(text.size() - done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return done == text.size();
}

std::string TlsClient::read_exactly(size_t n) {
  std::string out;
  while (ssl_ != nullptr && out.size() < n) {
    char buf[4096];
    int r = SSL_read(ssl_, buf, int(std::min(sizeof buf, n - out.size())));
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

void TlsClient::shutdown() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

// ---- OneConnectionServer ---------------------------------------------------

OneConnectionServer::OneConnectionServer(std::function<void(int fd)> serve) {
  thread_ = std::thread([this, serve = std::move(serve)] {
    int fd = listener_.accept_one(20000);
    if (fd >= 0) serve(fd);
  });
}

void OneConnectionServer::join() {
  if (thread_.joinable()) thread_.join();
}

void read_head_and_body(const std::function<long(void* buf, size_t n)>& read, size_t body_length,
                        std::string& head, std::string& body) {
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && read(&c, 1) == 1) head += c;
  char buf[256];
  long n;
  while (body.size() < body_length && (n = read(buf, std::min(sizeof buf, body_length - body.size()))) > 0)
    body.append(buf, size_t(n));
}

// ---- CaptureFd --------------------------------------------------------------

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  fflush(nullptr);
  file_ = memfd_create("zul-capture", MFD_CLOEXEC);
  if (file_ < 0) throw std::runtime_error("memfd_create failed");
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  restore();
  if (file_ >= 0) close(file_);
}

void CaptureFd::restore() {
  if (saved_ < 0) return;
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

std::string CaptureFd::text() {
  fflush(nullptr);
  std::string out;
  char buf[4096];
  off_t offset = 0;
  ssize_t n;
  while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
    out.append(buf, size_t(n));
    offset += n;
  }
  return out;
}

ino_t socket_identity(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::string drain_available(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
  return out;
}

}  // namespace zul::test
