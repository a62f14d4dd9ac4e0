// A consistent copy of a memory folder, taken from outside while a host may
// hold it and keep writing: the newest checkpoint with the snapshot it rests
// on and the loads its journal names, and the journal up to its last whole
// record when the copy began, so the copy opens as it is and holds every
// call that had returned by then, and nothing torn. Files that are never
// written again once in place are hard links where the copy's folder is on
// the same file system, copies elsewhere; every file and folder keeps the
// permission bits of the one it copies. The copy is assembled under a
// temporary name beside `dest` and renamed into place when whole.
#pragma once

#include <string>

#include "surface/outcome.hpp"

namespace kel {

// {"checkpoint", "copied_bytes", "dest", "journal_bytes", "linked", "records", "status"}.
Outcome<std::string> backup_memory_folder(const std::string& folder, const std::string& dest);

}  // namespace kel
