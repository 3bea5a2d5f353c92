// The process listings of the "-s"/"--scan" and "-p" commands: how the
// installed rules classify the host's processes.
#pragma once

#include <ostream>

#include "util/tagutil/scanner.h"

namespace morvia::tagutil {

// One line of "tag&type&app&pid" entries joined by "|".
void ProcessAllScan(const Scanner& scanner, std::ostream& out);
// One line of "pid&name" entries joined by "|", for the user processes whose
// (Java or Python) name is at least 10 bytes long.
void ProcessSimpleAllScan(const Scanner& scanner, std::ostream& out);

// Both on standard output, with the process-wide scanner.
void ProcessAllScan();
void ProcessSimpleAllScan();

}  // namespace morvia::tagutil
