// The permissions and owner of a new version of a file: those of the file it
// replaces, so that a save neither opens a file an operator closed nor takes
// it from its owner; a file made where none was gets the mode a plain create
// would give it.
#pragma once

#include <string>

#include <sys/stat.h>

namespace kel {

// The process's file creation mask, read without changing it.
mode_t process_umask();

// Gives the open file `fd` the owner and group of `model` where the process
// may hand them over; refused, it stays the process's own.
void take_owner_of(int fd, const struct stat& model);

// Gives the open file `fd` the permission bits of the file at `target`, and
// its owner and group where the process may hand them over; 0666 less the
// umask when there is no file at `target`. Returns the errno of a failure to
// look at `target`, 0 otherwise.
int take_attributes_of(int fd, const std::string& target);

}  // namespace kel
