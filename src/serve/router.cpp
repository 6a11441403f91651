// The router: every request that passed the gate and is not a network route.

#include "serve/server.h"

namespace serve {

Result<Response> dispatch(ServerState&, std::string_view, std::string_view, std::string_view, std::string_view) {
  return json_response(404, R"({"error":"non trovato"})");
}

}  // namespace serve
