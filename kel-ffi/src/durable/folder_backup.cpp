#include "durable/folder_backup.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durable/folder_reader.hpp"
#include "durable/journal_directory.hpp"
#include "journal/change_log.hpp"
#include "journal/journal_writer.hpp"
#include "json/json_text.hpp"
#include "store/little_endian.hpp"

namespace kel {
namespace {

constexpr const char* kSnapshotFiles[] = {".kel_arena.bin", ".kel_arena.json"};

struct Counts {
    uint64_t linked = 0;
    uint64_t copied_bytes = 0;
};

// Hands a file being written to the disk a few megabytes at a time, the
// previous stretch waited for while the next is written, so that a copy
// never piles up dirty pages whose write-back would keep a host's own
// flushes waiting behind it; the copy's final flush has little left to do.
class WriteBehind {
public:
    explicit WriteBehind(int fd) : fd_(fd) {}
    static constexpr uint64_t kStretch = uint64_t{8} << 20;
    // The file now holds `end` bytes. (Errors show at the final flush.)
    void wrote(uint64_t end) {
        while (end - started_ >= kStretch) {
            ::sync_file_range(fd_, static_cast<off_t>(started_), kStretch, SYNC_FILE_RANGE_WRITE);
            if (started_ >= kStretch)
                ::sync_file_range(fd_, static_cast<off_t>(started_ - kStretch), kStretch,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            started_ += kStretch;
        }
    }

private:
    int fd_;
    uint64_t started_ = 0;
};

std::optional<std::string> write_all(int fd, std::string_view bytes) {
    WriteBehind behind(fd);
    uint64_t written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), WriteBehind::kStretch));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_text(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
        behind.wrote(written += static_cast<uint64_t>(n));
    }
    return std::nullopt;
}

// Creates `name` in `dir_fd` with the permission bits `mode` (whatever the
// umask), fills it through `fill` and flushes it.
template <class Fill>
std::optional<std::string> create_file(int dir_fd, const std::string& name, mode_t mode, Fill&& fill) {
    FileHandle out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return name + ": " + system_text(errno);
    if (::fchmod(out.fd(), mode) != 0) return name + ": " + system_text(errno);
    if (auto err = fill(out.fd())) return name + ": " + *err;
    if (::fsync(out.fd()) != 0) return name + ": " + system_text(errno);
    return std::nullopt;
}

// Copies the whole file `from` into `to`, in the kernel where it can.
std::optional<std::string> copy_contents(int from, int to, uint64_t& copied) {
    WriteBehind behind(to);
    off_t offset = 0;
    while (true) {
        const ssize_t n = ::sendfile(to, from, &offset, WriteBehind::kStretch);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // not by the kernel: read and write below
        if (n == 0) return std::nullopt;
        copied += static_cast<uint64_t>(n);
        behind.wrote(static_cast<uint64_t>(offset));
    }
    std::string buffer;
    while (true) {
        if (auto err = read_range(from, static_cast<uint64_t>(offset), 1 << 20, buffer)) return err;
        if (buffer.empty()) return std::nullopt;
        if (auto err = write_all(to, buffer)) return err;
        offset += static_cast<off_t>(buffer.size());
        copied += buffer.size();
    }
}

// Puts the open file `source`, named `source_name` in the folder
// `source_dir`, into `dir_fd` as `name`: a link to the very file that is
// open (through /proc, or by its name when that still names it), or where
// it cannot be linked (another file system, or its name gone or reused
// since it was opened) a copy of it.
std::optional<std::string> link_or_copy(int source, const std::string& source_dir, const std::string& source_name,
                                        int dir_fd, const std::string& name, Counts& counts) {
    const std::string self = "/proc/self/fd/" + std::to_string(source);
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        ++counts.linked;
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(source, &st) != 0) return name + ": " + system_text(errno);
    const std::string by_name = source_dir + "/" + source_name;
    if (::linkat(AT_FDCWD, by_name.c_str(), dir_fd, name.c_str(), 0) == 0) {
        struct stat linked;
        if (::fstatat(dir_fd, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_dev == st.st_dev &&
            linked.st_ino == st.st_ino) {
            ++counts.linked;
            return std::nullopt;
        }
        ::unlinkat(dir_fd, name.c_str(), 0);  // the name was given to another file meanwhile
    }
    return create_file(dir_fd, name, st.st_mode & 07777,
                       [&](int to) { return copy_contents(source, to, counts.copied_bytes); });
}

std::optional<std::string> make_folder(int parent_fd, const std::string& name, mode_t mode, FileHandle& out) {
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) return name + ": " + system_text(errno);
    out = FileHandle(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out) return name + ": " + system_text(errno);
    if (::fchmod(out.fd(), mode) != 0) return name + ": " + system_text(errno);
    return std::nullopt;
}

// The loaded-* copies that the journal's records name.
std::set<std::string> loads_named(const JournalRead& read) {
    std::set<std::string> names;
    for (size_t i = 1; i < read.records.size(); ++i) {
        uint64_t lsn;
        std::string_view effect;
        if (!read_effect_record(read.records[i].bytes, lsn, effect)) continue;
        if (effect.size() < 10 || effect[0] != static_cast<char>(ChangeLog::Op::Load)) continue;
        const uint64_t n = load_little_endian<8>(effect.data() + 2);
        if (n <= effect.size() - 10) names.emplace(effect.substr(10, n));
    }
    return names;
}

class Backup {
public:
    Backup(FolderReader& reader, const std::string& staging) : r_(reader), staging_(staging) {}
    std::optional<std::string> run(int parent_fd);

    Counts counts;
    uint64_t records = 0;
    uint64_t journal_bytes = 0;

private:
    std::optional<std::string> copy_generation(int journal_dir_fd);

    FolderReader& r_;
    std::string staging_;
};

std::optional<std::string> Backup::copy_generation(int to) {
    const uint64_t g = r_.generation();
    const std::string& from = r_.journal_folder();
    if (auto err = link_or_copy(r_.checkpoint().fd(), from, checkpoint_name(g), to, checkpoint_name(g), counts))
        return err;
    if (r_.base())
        if (auto err = link_or_copy(r_.base().fd(), from, base_name(g), to, base_name(g), counts)) return err;
    if (!r_.journal()) return std::nullopt;

    JournalRead read;
    if (auto err = read_journal(r_.journal().fd(), r_.journal_size(), read))
        return r_.path_of(journal_name(g)) + ": " + *err;
    if (read.scan.damage)
        return "the journal " + r_.path_of(journal_name(g)) + " is damaged at byte " +
               std::to_string(read.scan.damage_offset) + ": " + *read.scan.damage + " (kel check tells more)";
    for (const std::string& name : loads_named(read)) {
        const FileHandle& loaded = r_.loaded(name);
        if (!loaded) return "the journal names " + r_.path_of(name) + ", which is missing";
        if (auto err = link_or_copy(loaded.fd(), from, name, to, name, counts)) return err;
    }
    struct stat st;
    if (::fstat(r_.journal().fd(), &st) != 0) return system_text(errno);
    journal_bytes = read.scan.end;
    records = read.records.empty() ? 0 : read.records.size() - 1;
    return create_file(to, journal_name(g), st.st_mode & 07777, [&](int fd) {
        counts.copied_bytes += journal_bytes;
        return write_all(fd, std::string_view(read.bytes).substr(0, journal_bytes));
    });
}

std::optional<std::string> Backup::run(int parent_fd) {
    struct stat st;
    if (::stat(r_.folder().c_str(), &st) != 0) return r_.folder() + ": " + system_text(errno);
    FileHandle top;
    if (auto err = make_folder(parent_fd, staging_, st.st_mode & 07777, top)) return err;
    if (r_.has_journal()) {
        if (::stat(r_.journal_folder().c_str(), &st) != 0) return r_.journal_folder() + ": " + system_text(errno);
        FileHandle journal_dir;
        if (auto err = make_folder(top.fd(), kJournalFolder, st.st_mode & 07777, journal_dir)) return err;
        if (r_.generation() > 0)
            if (auto err = copy_generation(journal_dir.fd())) return err;
        if (::fsync(journal_dir.fd()) != 0) return system_text(errno);
    }
    bool snapshot_files = false;
    for (const char* name : kSnapshotFiles) {
        FileHandle file(open_quietly(AT_FDCWD, (r_.folder() + "/" + name).c_str()));
        if (!file) {
            if (errno == ENOENT) continue;
            return r_.folder() + "/" + name + ": " + system_text(errno);
        }
        if (auto err = link_or_copy(file.fd(), r_.folder(), name, top.fd(), name, counts)) return err;
        snapshot_files = true;
    }
    if (r_.generation() == 0 && !snapshot_files) return r_.folder() + " holds no checkpoint and no snapshot files";
    if (::fsync(top.fd()) != 0) return system_text(errno);
    return std::nullopt;
}

// Removes a partial copy (only what a backup puts there).
void remove_staging(int parent_fd, const std::string& staging) {
    FileHandle top(::openat(parent_fd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top) {
        FileHandle journal(::openat(top.fd(), kJournalFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (journal) {
            if (DIR* d = ::fdopendir(::dup(journal.fd()))) {
                while (const dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    if (name != "." && name != "..") ::unlinkat(journal.fd(), name.c_str(), 0);
                }
                ::closedir(d);
            }
            ::unlinkat(top.fd(), kJournalFolder, AT_REMOVEDIR);
        }
        for (const char* name : kSnapshotFiles) ::unlinkat(top.fd(), name, 0);
    }
    ::unlinkat(parent_fd, staging.c_str(), AT_REMOVEDIR);
}

}  // namespace

Outcome<std::string> backup_memory_folder(const std::string& folder, const std::string& dest) {
    FolderReader reader;
    if (auto err = reader.open(folder)) return journal_error("cannot read " + *err);
    std::string target = dest;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    const size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return journal_error("cannot back up to " + dest + ": not a new folder's name");
    char resolved[PATH_MAX];
    if (!::realpath(parent.c_str(), resolved))
        return journal_error("cannot back up to " + dest + ": " + system_text(errno));
    const std::string dest_path = std::string(resolved) + "/" + base;
    if (dest_path == reader.folder() || dest_path.rfind(reader.folder() + "/", 0) == 0)
        return journal_error("cannot back up " + reader.folder() + " into itself");
    struct stat st;
    if (::lstat(dest_path.c_str(), &st) == 0) return journal_error("cannot back up to " + dest_path + ": it exists");
    FileHandle parent_fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return journal_error("cannot back up to " + dest + ": " + system_text(errno));

    const std::string staging = "." + base + ".partial-" + std::to_string(::getpid());
    Backup backup(reader, staging);
    auto err = backup.run(parent_fd.fd());
    // In place only when whole: never over a folder that appeared meanwhile.
    if (!err && ::renameat2(parent_fd.fd(), staging.c_str(), parent_fd.fd(), base.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // A file system without the flag: the name is checked just
            // before a plain rename (which would replace an empty folder).
            if (::fstatat(parent_fd.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                e = EEXIST;
            } else {
                e = ::renameat(parent_fd.fd(), staging.c_str(), parent_fd.fd(), base.c_str()) == 0 ? 0 : errno;
            }
        }
        if (e != 0) err = dest_path + ": " + system_text(e);
    }
    if (!err && ::fsync(parent_fd.fd()) != 0) err = system_text(errno);
    if (err) {
        remove_staging(parent_fd.fd(), staging);
        return journal_error("cannot back up " + reader.folder() + ": " + *err);
    }

    JsonWriter w;
    w.begin_object().key("checkpoint").unsigned_integer(reader.generation());
    w.key("copied_bytes").unsigned_integer(backup.counts.copied_bytes).key("dest").string(dest_path);
    w.key("journal_bytes").unsigned_integer(backup.journal_bytes).key("linked").unsigned_integer(backup.counts.linked);
    w.key("records").unsigned_integer(backup.records).key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
