// Where a write to a file name lands. A name that is a symbolic link stands
// for the file it finally points to, so that replacing the file keeps the
// link and puts the data where the link points; a dangling link's target is
// where a new file is made.
#pragma once

#include <optional>
#include <string>

namespace kel {

// The path of the file `name` points to through any chain of links (`name`
// itself when it is no link); nullopt when the links loop or the chain is
// longer than the system follows.
std::optional<std::string> link_target(std::string name);

}  // namespace kel
