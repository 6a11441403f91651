// Riders of an event: a name typed on a rider's group, and the organisers' entry list.

#include "serve/routes.h"

namespace serve {

// The group is named by event and grouping key. The name is read with name_field, and
// set_rider_name decides what it stores.
Result<Response> rider_name(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "event_id", "grouping_key");
  if (!fields) return fail(fields.error());
  const auto& [event_id, grouping_key] = *fields;
  if (auto named = call.state.library.set_rider_name(event_id, grouping_key, name_field(*body, "name")); !named)
    return fail(named.error());
  return ok_response();
}

// The CSV text is read with name_field, not text_field, and import_entry_list parses it.
Result<Response> entry_list_import(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  auto csv = name_field(*body, "csv");
  auto report = call.state.library.import_entry_list(*event_id, csv);
  if (!report) return fail(report.error());
  // The report's four counts are passed back unchanged.
  return ok_json({
      {"added", report->added},
      {"problems", report->problems},
      {"skipped", report->skipped},
      {"updated", report->updated},
  });
}

}  // namespace serve
