#include "persistence/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "persistence/link_target.hpp"
#include "persistence/replaced_file_attributes.hpp"

namespace kel {
namespace {

std::string system_error_text(int err) { return std::strerror(err); }

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<target>.tmp.<pid>.<n>": a name no other writer uses, since it holds this
// process's id and a per-process counter. O_EXCL and link() still refuse a
// leftover of an earlier process with the same id.
std::string temporary_name(const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// The process id in a temporary name of `target`, if `name` is one.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view target) {
    const std::string_view infix = ".tmp.";
    if (!name.starts_with(target) || name.substr(target.size(), infix.size()) != infix) return std::nullopt;
    name.remove_prefix(target.size() + infix.size());
    pid_t pid = 0;
    const auto [after_pid, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || pid <= 0 || after_pid == name.data() + name.size() || *after_pid != '.') return std::nullopt;
    const std::string_view counter(after_pid + 1, name.data() + name.size() - (after_pid + 1));
    if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return pid;
}

// Removes the temporary files of `path` left by processes that were killed
// while saving. A file whose process still runs (or whose id now belongs to
// another process) stays.
void remove_stale_temporaries(const std::string& path) {
    DIR* dir = ::opendir(directory_of(path).c_str());
    if (!dir) return;
    const std::string target = base_name(path);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const auto owner = temporary_owner(entry->d_name, target);
        if (!owner || *owner == self) continue;
        if (::kill(*owner, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::optional<std::string> FileReplacement::open() {
    auto target = link_target(name_);
    if (!target) return system_error_text(ELOOP);
    path_ = std::move(*target);
    remove_stale_temporaries(path_);
    // An unnamed file vanishes with the process if it is killed before the
    // rename. Some file systems cannot make one; they get a named file.
    // Readable by the owner alone until commit() gives it its final mode.
    fd_ = ::open(directory_of(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed_ = fd_ >= 0;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = temporary_name(path_);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            const int err = errno;
            temporary_.clear();
            if (err != EEXIST) return system_error_text(err);
        }
    }
    if (fd_ < 0) return system_error_text(EEXIST);
    out_ = std::make_unique<FileOutput>(fd_);
    return std::nullopt;
}

std::optional<std::string> FileReplacement::name_unnamed_file() {
    const std::string self_link = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(path_);
        int rc = ::linkat(AT_FDCWD, self_link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc, linking by descriptor needs a privilege most processes lack.
        if (rc != 0 && errno == ENOENT) rc = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (rc == 0) {
            temporary_ = name;
            return std::nullopt;
        }
        if (errno != EEXIST) return system_error_text(errno);
    }
    return system_error_text(EEXIST);
}

std::optional<std::string> FileReplacement::commit() {
    out_->flush();
    int err = out_->error();
    // Set before the fsync, which then makes the attributes durable too.
    if (err == 0) err = take_attributes_of(fd_, path_);
    if (err == 0 && ::fsync(fd_) != 0) err = errno;
    if (err != 0) return system_error_text(err);
    // All of it is on disk: like the stretches before it, the rest leaves the
    // page cache (see file_output.hpp).
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    if (unnamed_) {
        if (auto link_error = name_unnamed_file()) return link_error;
    }
    err = ::close(fd_) != 0 ? errno : 0;
    fd_ = -1;
    if (err == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) return system_error_text(err);  // the destructor removes the temporary name
    temporary_.clear();
    // Make the rename itself durable. The new content is already in place, so
    // a failure here is not reported as a failed write.
    const int dir = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

}  // namespace kel
