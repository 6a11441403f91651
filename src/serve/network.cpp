// The routes that talk to the product web site, each answered on a thread of its own.

#include "serve/server.h"

namespace serve {

Response answer_network(const NetworkCall&) { return json_response(404, R"({"error":"non trovato"})"); }

}  // namespace serve
