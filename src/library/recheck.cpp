// The online re-check queue: tasks open while "pending_authorization" or "failed", closed by the
// online reading. Only the job thread writes tasks while a job runs, so the test and the write of
// each call need no transaction around them.

#include "ids.h"
#include "library.h"

namespace library {

Status Library::queue_cloud(std::string_view asset_id) {
  auto open = db::first_text(
      conn_, "SELECT 1 FROM cloud_tasks WHERE asset_id = ?1 AND state IN ('pending_authorization', 'failed')",
      asset_id);
  if (!open) return fail(open.error());
  if (*open) return {};
  const std::string now = utc_now();
  auto added = conn_.execute(
      "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) "
      "VALUES (?1, ?2, 'pending_authorization', ?3, ?3)",
      ids::new_id(), asset_id, now);
  if (!added) return fail(added.error());
  return {};
}

Status Library::set_cloud_state(std::string_view asset_id, std::string_view state) {
  const std::string now = utc_now();
  auto changed = conn_.execute(
      "UPDATE cloud_tasks SET state = ?1, updated_at = ?2 WHERE asset_id = ?3 AND state IN ('pending_authorization', "
      "'failed')",
      state, now, asset_id);
  if (!changed) return fail(changed.error());
  if (*changed > 0) return {};
  // A photo read online without ever being queued still gets a record of it.
  auto added =
      conn_.execute("INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                    ids::new_id(), asset_id, state, now);
  if (!added) return fail(added.error());
  return {};
}

}  // namespace library
