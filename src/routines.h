#pragma once
// Burst routines: numbers carried between neighbouring photos of a burst.

#include <string>

#include "error.h"

namespace library {
class Library;
}

namespace routines {

// Rebuilds the burst numbers of the event; EventNotFound for an unknown event.
Status apply(library::Library& lib, const std::string& event_id);

}  // namespace routines
