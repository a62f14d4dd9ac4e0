#include "durable/journal_directory.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/file_output.hpp"

namespace kel {

std::string system_text(int err) { return std::strerror(err); }

std::string checkpoint_name(uint64_t generation) { return "checkpoint-" + std::to_string(generation); }
std::string base_name(uint64_t generation) { return "base-" + std::to_string(generation) + ".bin"; }
std::string journal_name(uint64_t generation) { return "journal-" + std::to_string(generation); }

JournalDirectory::~JournalDirectory() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // lets the lock go
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> JournalDirectory::open(const std::string& parent) {
    char resolved[PATH_MAX];
    if (!::realpath(parent.c_str(), resolved)) return system_text(errno);
    parent_ = resolved;
    path_ = parent_ + "/" + kJournalFolder;
    // Private until its holder gives it its mode, like a file being written.
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) return system_text(errno);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return system_text(errno);
    return std::nullopt;
}

void JournalDirectory::follow_snapshot() {
    SnapshotAttributes now = SnapshotAttributes::of_snapshots_in(parent_);
    if (now == attributes_) return;
    attributes_ = now;
    attributes_.give_to_folder(fd_);
    if (lock_fd_ >= 0) attributes_.give_to_file(lock_fd_);
}

int JournalDirectory::create_private(const std::string& name) const {
    return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

std::optional<std::string> JournalDirectory::lock() {
    lock_fd_ = ::openat(fd_, "LOCK", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return system_text(errno);
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char holder[256] = {0};
        const ssize_t n = ::pread(lock_fd_, holder, sizeof holder - 1, 0);
        ::close(lock_fd_);
        lock_fd_ = -1;
        if (err != EWOULDBLOCK) return system_text(err);
        std::string who = n > 0 ? std::string(holder, static_cast<size_t>(n)) : std::string("another process");
        while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
        return "the journal " + path_ + " is held by " + who;
    }
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    const std::string me = "process " + std::to_string(::getpid()) + " on " + host + "\n";
    if (::ftruncate(lock_fd_, 0) != 0 || ::pwrite(lock_fd_, me.data(), me.size(), 0) < 0) return system_text(errno);
    // Only the holder: a process refused here never changes a folder in use.
    attributes_ = SnapshotAttributes::of_snapshots_in(parent_);
    attributes_.give_to_folder(fd_);
    attributes_.give_to_file(lock_fd_);
    for (const std::string& name : names()) {
        if (name == "LOCK") continue;
        // Never through a link, nor blocking on something that is no file.
        const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A file with another name is a base linked to the snapshot: the
        // operator's file, left as it is.
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) attributes_.give_to_file(fd);
        ::close(fd);
    }
    return std::nullopt;
}

std::vector<std::string> JournalDirectory::names() const {
    std::vector<std::string> out;
    const int dup = ::dup(fd_);
    if (dup < 0) return out;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return out;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

std::vector<uint64_t> JournalDirectory::checkpoints() const {
    std::vector<uint64_t> out;
    constexpr std::string_view prefix = "checkpoint-";
    for (const std::string& name : names()) {
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19) continue;
        out.push_back(std::stoull(digits));
    }
    return out;
}

bool JournalDirectory::has_journal_files() const {
    for (const std::string& name : names())
        if (name.rfind("journal-", 0) == 0 || name.rfind("checkpoint-", 0) == 0) return true;
    return false;
}

bool JournalDirectory::exists(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd_, name.c_str(), &st, 0) == 0;
}

std::optional<uint64_t> JournalDirectory::size_of(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, 0) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> JournalDirectory::write_whole(const std::string& name,
                                                         const std::function<void(OutputBuffer&)>& write) {
    follow_snapshot();
    const std::string temporary = name + ".tmp";
    // A leftover of a killed writer may have any mode: made anew.
    ::unlinkat(fd_, temporary.c_str(), 0);
    const int fd = create_private(temporary);
    if (fd < 0) return system_text(errno);
    int err = 0;
    {
        FileOutput out(fd);
        write(out);
        out.flush();
        err = out.error();
    }
    // Before the flush, which then makes the attributes durable too.
    if (err == 0) attributes_.give_to_file(fd);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        return system_text(err);
    }
    return sync();
}

void MappedFile::reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

std::optional<std::string> JournalDirectory::map_whole(const std::string& name, MappedFile& file) const {
    file.reset();
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_text(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return system_text(err);
    }
    if (st.st_size > 0) {
        void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (data == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            return system_text(err);
        }
        file.data_ = data;
        file.size_ = static_cast<size_t>(st.st_size);
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> JournalDirectory::link_in(const std::string& source, const std::string& name) {
    ::unlinkat(fd_, name.c_str(), 0);
    if (::linkat(AT_FDCWD, source.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return system_text(errno);
    return std::nullopt;
}

std::optional<std::string> JournalDirectory::copy_in(const std::string& source, const std::string& name) {
    follow_snapshot();
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return system_text(errno);
    const int to = create_private(name);
    if (to < 0) {
        const int err = errno;
        ::close(from);
        return system_text(err);
    }
    int err = 0;
    // In the kernel where it can (sendfile takes a file as its source since
    // Linux 2.6.33); by reading and writing where it cannot.
    bool by_kernel = true;
    char buffer[1 << 16];
    while (err == 0) {
        ssize_t n = by_kernel ? ::sendfile(to, from, nullptr, size_t{1} << 30) : -1;
        if (n < 0 && by_kernel && (errno == EINVAL || errno == ENOSYS)) {
            by_kernel = false;
            continue;
        }
        if (!by_kernel) {
            n = ::read(from, buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
                if (w > 0) done += w;
            }
        }
        if (n == 0) break;
        if (n < 0 && errno != EINTR) err = errno;
    }
    if (err == 0) attributes_.give_to_file(to);
    if (err == 0 && ::fsync(to) != 0) err = errno;
    ::close(from);
    ::close(to);
    if (err != 0) {
        ::unlinkat(fd_, name.c_str(), 0);
        return system_text(err);
    }
    return std::nullopt;
}

void JournalDirectory::remove(const std::string& name) { ::unlinkat(fd_, name.c_str(), 0); }

std::optional<std::string> JournalDirectory::sync() {
    if (::fsync(fd_) != 0) return system_text(errno);
    return std::nullopt;
}

}  // namespace kel
