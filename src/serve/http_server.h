#pragma once
// The API's HTTP listener: httplib's server, except that an answer given without reading its
// request's body ends the connection. httplib would otherwise read the unread body as the next
// request, and the request that really follows would get no answer.

#include <httplib.h>

namespace serve {

class HttpServer : public httplib::Server {
 public:
  // From a handler: the connection ends once this request's answer is written.
  static void close_after_answer();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace serve
