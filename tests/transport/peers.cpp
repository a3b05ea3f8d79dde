// The peers that are the same on every system: TLS material made with the
// openssl command, the in-test TLS client, one-connection servers.
#include "peers.h"

#include "platform/platform.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zul::test {

// ---- TLS material -----------------------------------------------------------

namespace {

// Makes the certificates and the peers that transport tests talk to. On first use tls_material()
// fills one directory by running openssl commands with the configuration below, the CAs first
// because they sign the rest. TlsClient holds one blocking OpenSSL connection on loopback; a
// failed context or connection leaves ssl_ null, which its later calls check. OneConnectionServer
// runs a callback on its own thread for one accepted socket, and read_head_and_body splits a
// request into head and body through the read function it is given.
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

// The redirection applies to the last command of a list, so COMMAND should be a single one. As its
// output is dropped, the exception carries the command text instead.
void must_run(const std::string& command) {
  if (run(command + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + command);
}

// NAME is both the stem of the files and the CN, where -subj replaces the "unused" of the
// configuration. The files land in the working directory, which must already hold tls.cnf.
void make_ca(const std::string& name) {
  must_run("openssl req -config tls.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
           " -keyout " + name + ".key -out " + name + ".crt -days 3 -subj /CN=" + name +
           " -extensions ca_ext");
}

// Works in two steps: a new key with its signing request, then a certificate signed by CA. EXT
// names a section of tls.cnf and is applied at signing. SERIAL must differ between certificates of
// one CA, since issuer and serial together identify a certificate. KEY_KIND follows -newkey
// directly and may therefore bring further options along.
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
  // Stays null when the environment names the directory, which then belongs to the parent program
  // and must outlive this holder.
  std::unique_ptr<TempDir> dir;
  TlsMaterial material;
  MaterialHolder() {
    // A test program started by another one uses its parent's material.
    if (const char* given = std::getenv("ZUL_TEST_MATERIAL_DIR")) {
      material.dir = given;
      return;
    }
    // Has to be read before TempDir changes the working directory. The commands below use relative
    // names, so the old directory comes back only after the last of them.
    const fs::path previous = fs::current_path();
    dir = std::make_unique<TempDir>();  // makes its directory the working one
    material.dir = dir->path();
    // The range stops before the terminating zero of the literal, so that no zero byte ends up in
    // the file.
    write_file("tls.cnf", std::vector<uint8_t>(kOpensslConfig,
                                               kOpensslConfig + std::char_traits<char>::length(kOpensslConfig)));
    make_ca("ca");
    make_ca("otherca");
    make_leaf("server", "ca", "server_ext", "localhost", 2);
    make_leaf("client", "ca", "client_ext", "zul-client", 3);
    make_leaf("stranger", "otherca", "client_ext", "zul-stranger", 4);
    make_leaf("server_rsa", "ca", "server_ext", "localhost", 5, "rsa:2048");
    // The passphrase contains spaces and so needs the shell quotes; it may not contain a single
    // quote itself.
    must_run(std::string("openssl pkey -in server.key -aes256 -passout 'pass:") +
             TlsMaterial::kPassphrase + "' -out server_protected.key");
    // Server certificates that a client must refuse.
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    // Each of these three is wrong in one respect: elsewhere in its name, expired in its dates,
    // foreign in its issuer.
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

// The certificate is always server.crt, so KEY must name a form of its key: server.key or
// server_protected.key, not server_rsa.key.
void TlsMaterial::install_server_files(const std::string& key) const {
  fs::copy_file(path("server.crt"), "server.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(path(key), "server.key", fs::copy_options::overwrite_existing);
  fs::copy_file(path("ca.crt"), "cacert.pem", fs::copy_options::overwrite_existing);
}

const TlsMaterial& tls_material() {
  // Built once, on the first call, even if threads race for it. If the constructor throws, the
  // next call tries again.
  static MaterialHolder holder;
  return holder.material;
}

// ---- TlsClient --------------------------------------------------------------

TlsClient::TlsClient(uint16_t port, const std::string& cert, const std::string& key,
                     const std::string& ca, bool tls12_only) {
  block_broken_pipe_signal();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return;
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  if (!cert.empty()) {
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  }
  SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
  // Makes the handshake fail when the server's certificate does not chain to CA; by default a
  // client would carry on.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  // Bounds each blocking send and receive, so that a silent server makes a test fail instead of
  // hang.
  platform::sock_set_timeouts(fd_, std::chrono::seconds(15));
  ssl_ = SSL_new(ctx_);
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the socket with its caller, so SSL_free has not closed it.
  close_socket(fd_);
  // OpenSSL queues errors per thread; leftovers from this client could mislead later OpenSSL calls
  // on the same thread.
  ERR_clear_error();
}

bool TlsClient::handshake() { return ssl_ != nullptr && SSL_connect(ssl_) == 1; }

// Without a connection the loop is skipped, and only an empty text then counts as written.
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
    // Asks for no more than is missing, so later bytes stay for the next call: with N = 5000 and a
    // full first read of 4096, the next asks for 904.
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
  // The thread uses listener_ through this, so the object must stay in place until join. listener_
  // is declared first and thus already exists when the thread starts.
  thread_ = std::thread([this, serve = std::move(serve)] {
    int fd = listener_.accept_one(20000);
    if (fd >= 0) serve(fd);
  });
}

void OneConnectionServer::join() {
  // The check lets a test call join itself before the destructor calls it again.
  if (thread_.joinable()) thread_.join();
}

// HEAD and BODY are appended to and their present content counts towards the limits, so callers
// pass empty strings.
void read_head_and_body(const std::function<long(void* buf, size_t n)>& read, size_t body_length,
                        std::string& head, std::string& body) {
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && read(&c, 1) == 1) head += c;
  char buf[256];
  long n;
  while (body.size() < body_length && (n = read(buf, std::min(sizeof buf, body_length - body.size()))) > 0)
    body.append(buf, size_t(n));
}

}  // namespace zul::test
