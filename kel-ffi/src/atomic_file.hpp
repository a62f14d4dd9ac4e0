// Replacing a file so that a crash or a concurrent writer never leaves it
// truncated or mixed: the bytes go to a uniquely named temporary file in the
// same directory, are flushed to disk, and the file is renamed over the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel {

// Returns the system's error text on failure; the target is then unchanged
// and the temporary file removed.
std::optional<std::string> replace_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace kel
