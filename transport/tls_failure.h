// Why a server-side TLS call failed, kept for the calling thread.
#pragma once

#include <string>

namespace zul::transport {

// Records CODE and TEXT as the calling thread's last TLS failure.  TEXT
// never holds a pass phrase or bytes of a credential file.
void note_tls_failure(int code, const std::string& text);

// The text of the first entry of the thread's TLS error queue, the queue
// emptied; FALLBACK when it is empty.
std::string take_tls_error_text(const char* fallback);

}  // namespace zul::transport
