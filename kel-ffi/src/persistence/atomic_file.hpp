// Replacing a file so that a crash or a concurrent writer never leaves it
// truncated or mixed, and a crash leaves no temporary file behind: the new
// content goes to an unnamed file in the same directory, is flushed to disk,
// gets a unique temporary name and is renamed over the target at once.
// Where the file system has no unnamed files, it is written under the
// temporary name from the start; temporary files of processes that no
// longer exist are removed by the next replacement of the same target.
// The new file takes the old one's permissions and, where the process may,
// its owner; a name that is a symbolic link is replaced where it points.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "persistence/file_output.hpp"

namespace kel {

class FileReplacement {
public:
    explicit FileReplacement(std::string name) : name_(std::move(name)) {}
    // Without a commit the target stays as it was and nothing is left behind.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Creates the new file; returns the system's error text on failure.
    std::optional<std::string> open();
    // Where the new content goes, between open() and commit().
    OutputBuffer& out() { return *out_; }
    // Flushes the new content to disk and puts it in place of the target;
    // returns the system's error text on failure, the target then unchanged.
    std::optional<std::string> commit();

private:
    std::optional<std::string> name_unnamed_file();

    std::string name_;
    std::string path_;  // the file the name points to, once open
    int fd_ = -1;
    bool unnamed_ = false;
    std::string temporary_;  // the temporary name, once the file has one
    std::unique_ptr<FileOutput> out_;
};

}  // namespace kel
