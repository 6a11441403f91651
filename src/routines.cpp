#include "routines.h"

#include "library.h"

namespace routines {

Status apply(library::Library& lib, const std::string& event_id) {
  auto discipline = lib.discipline(event_id);
  if (!discipline) return fail(discipline.error());
  // Only checks the event for now: no writer makes burst numbers yet, so none need rebuilding.
  return {};
}

}  // namespace routines
