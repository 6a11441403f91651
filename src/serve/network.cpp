// The routes that talk to the product web site, each answered on a thread of its own so the
// server thread never waits on the Internet.

#include "desktop.h"
#include "serve/routes.h"

namespace serve {
namespace {

bool rider_lock_active(Guard& guard) {
  std::lock_guard lock(guard.rider_mutex);
  return guard.rider.has_value();
}

Response support(const NetworkCall& call) {
  if (call.guard && rider_lock_active(*call.guard)) return rider_refusal();
  auto answer = send_support(call.body, call.ui_log, desktop::site_base(), call.limits.support);
  return answer ? ok_json(*answer) : error_response(answer.error());
}

}  // namespace

Response answer_network(const NetworkCall& call) {
  switch (call.route) {
    case NetworkRoute::Support: return support(call);
    case NetworkRoute::Online:
      return ok_json({{"online", site_reachable(desktop::site_base(), call.limits.probe_connect)}});
    case NetworkRoute::Update:
      return ok_json(update_status(*call.update_cache, desktop::site_base(), call.limits.update));
  }
  return not_found();
}

}  // namespace serve
