// The glue between OpenSSL and a non-blocking socket, for the client's TLS
// and for the test server's.
#pragma once

#include <openssl/bio.h>

namespace yvo::wsclient {

// A BIO over `fd`, which the caller keeps owning. It writes with
// MSG_NOSIGNAL, so a peer that went away gives EPIPE instead of a SIGPIPE
// that would end the process, and it reports EAGAIN and EINTR as retries.
BIO* NewSocketBio(int fd);

}  // namespace yvo::wsclient
