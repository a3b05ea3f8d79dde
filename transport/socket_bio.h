// The I/O object under every TLS connection of the library, server and
// client side alike.
#pragma once

#include <openssl/bio.h>

namespace zul::transport {

// Like OpenSSL's socket BIO made with BIO_NOCLOSE, but its traffic goes
// through the platform's socket calls: sends carry MSG_NOSIGNAL, so a peer
// that went away gives an error instead of SIGPIPE, and the I/O table of
// the platform layer sees every byte.  It never closes SOCKET.  nullptr
// when no memory is left.
BIO* new_socket_bio(int socket);

}  // namespace zul::transport
