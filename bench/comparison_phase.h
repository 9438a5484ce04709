// The comparison phases: exchanges, block updates, the HTTP form, idle connections and the live
// page, each against its yardstick in alternating rounds.
#pragma once

#include "run.h"

namespace bench {

// Measures the comparisons the options ask for and prints their rounds and medians; returns the
// failed units of work. The page comparison's morva is left running in run.httpMorva.
long comparisonPhase(Run &run);

}  // namespace bench
