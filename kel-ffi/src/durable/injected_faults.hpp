// Faults the failure tests inject into the journal's files, the way the
// crash tests stop at crash points: KEL_JOURNAL_FAULT, read as a journal is
// opened, set to "<write|sync>:<ENOSPC|EIO|EFBIG>:<n>" lets n such
// operations through and fails every later one with that error, as a full
// or failing disk does. Without it (or with any other text) the files are
// used as they are, at no cost.
#pragma once

#include <memory>

#include "journal/journal_file.hpp"

namespace kel {

// Reads KEL_JOURNAL_FAULT afresh, counting from zero again.
void arm_injected_faults();
// `file`, or a stand-in for it that fails as armed.
std::unique_ptr<JournalFile> with_injected_faults(std::unique_ptr<JournalFile> file);

}  // namespace kel
