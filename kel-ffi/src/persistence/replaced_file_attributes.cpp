#include "persistence/replaced_file_attributes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace kel {

// The process's file creation mask. umask() reads it only by setting it, and
// a file another thread creates between setting and restoring it would get
// the wrong mask, so the kernel's report of it is read where there is one.
mode_t process_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        bool found = false;
        mode_t mask = 0;
        while (!found && std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                found = true;
            }
        }
        std::fclose(status);
        if (found) return mask;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Only root hands a file to another owner, and only root gives it a group the
// process is not in; a process that may not keep the old owner still keeps
// the old group where it can.
void take_owner_of(int fd, const struct stat& model) {
    if (::fchown(fd, model.st_uid, model.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0) {
        // Refused both: the file stays the process's own, as a plain create makes it.
    }
}

int take_attributes_of(int fd, const std::string& target) {
    struct stat old;
    mode_t mode;
    if (::stat(target.c_str(), &old) == 0) {
        // Before the mode: a change of owner clears the set-id bits.
        take_owner_of(fd, old);
        mode = old.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = 0666 & ~process_umask();
    } else {
        return errno;
    }
    // A file system with fixed modes refuses; the file then keeps its
    // creation mode, readable by its owner alone.
    ::fchmod(fd, mode);
    return 0;
}

}  // namespace kel
