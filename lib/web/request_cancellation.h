// The cancellation of one request: it ends when the client's connection closes while the
// pipeline runs, and when the pipeline has returned, so a handler can stop waiting on a peer
// (an SMTP server) for a client that gave up, and nothing uses it after the reply.
//
// Nothing is allocated and nothing is polled until a handler asks for it: then each err() of
// the context polls the client's socket once (zero timeout) under a small lock. The owner ends
// it before the socket can be closed, so a copy kept too long never polls a descriptor that
// meanwhile belongs to another connection.
//
// What counts as the client gone: the peer closed (FIN) or reset the connection, or the socket
// reports an error. A client that only shuts down its sending half (shutdown SHUT_WR) looks the
// same on the wire as one that closed, so it counts as gone too. Bytes the client pipelined
// behind the request do not end it.
#pragma once

#include <memory>

#include "lib/core/cancellation.h"

namespace halvora::web {

class ClientProbe;

class RequestCancellation {
 public:
  // `client_fd`: the client's connected socket, or -1 when there is none to watch (the context
  // then ends only when the pipeline returns).
  explicit RequestCancellation(int client_fd) : client_fd_(client_fd) {}
  // Ends the context and every copy of it.
  ~RequestCancellation();
  RequestCancellation(const RequestCancellation&) = delete;
  RequestCancellation& operator=(const RequestCancellation&) = delete;

  // The context; every call gives a copy of the same one.
  core::Cancellation get();

 private:
  int client_fd_;
  std::shared_ptr<ClientProbe> probe_;  // made on the first get()
  core::Cancellation ctx_;
};

}  // namespace halvora::web
