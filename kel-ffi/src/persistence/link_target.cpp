#include "persistence/link_target.hpp"

#include <climits>

#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxHops = 40;

}  // namespace

// Followed link by link rather than by realpath(), which fails on a dangling
// link: its target is the file a save creates.
std::optional<std::string> link_target(std::string name) {
    for (int hop = 0; hop <= kMaxHops; ++hop) {
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        char text[PATH_MAX];
        const ssize_t n = ::readlink(name.c_str(), text, sizeof text);
        // Replaced or removed since lstat: look again. (A link's text is
        // shorter than PATH_MAX, so it is never cut off here.)
        if (n < 0) continue;
        const std::string_view target(text, static_cast<size_t>(n));
        // A relative link starts from the link's own directory. The joined
        // path is not normalised, so the kernel resolves any ".." in it as
        // it would when following the link.
        name = target.starts_with('/') ? std::string(target)
                                       : name.substr(0, name.rfind('/') + 1) + std::string(target);
    }
    return std::nullopt;
}

}  // namespace kel
