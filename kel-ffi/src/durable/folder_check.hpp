// Checks a memory folder from outside, as a recovery would read it, without
// its lock and without changing a byte: the newest checkpoint (its checksum
// and header), the snapshot it rests on (size and checksum), every journal
// record up to the end the journal had when the check began (framing,
// checksums, order, the header's generation and salt, the loads it names),
// and the snapshot files a load reads. Each fault names its file, the byte
// where it lies (the damaged byte itself when a checksum can tell it) and
// what a recovery would do about it.
#pragma once

#include <string>

#include "surface/outcome.hpp"

namespace kel {

// {"checkpoint", "faults": [{"fault", "file", "offset", "recovery"}...],
// "journal_bytes", "records", "status"}; an error when the folder cannot be
// read at all.
Outcome<std::string> check_memory_folder(const std::string& folder);

}  // namespace kel
