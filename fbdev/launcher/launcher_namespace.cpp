#include "launcher/launcher_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/major.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

// A directory of the view: the published entries in it, by name. Its own entry is
// null for a directory that is there only as the parent of published ones.
struct view_node {
    const udev_entry* entry = nullptr;
    std::map<std::string, view_node> children;
};

static bool complain(const std::string& what) {
    fprintf(stderr, "vyx-fbdev: %s: %s\n", what.c_str(), strerror(errno));
    return false;
}

static bool write_whole(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A mount namespace of our own: as root just that; otherwise inside a user namespace
// where only our uid and gid are mapped: to themselves, so every same-user check the
// devices' sockets make holds and execve leaves the command no capability; or, with
// as_root, to 0, so that programs that insist on root run. Either way the kernel
// checks what the command does outside against the user's own uid, and a socket's
// peer outside sees it.
static launcher_namespace_result enter_namespace(bool as_root) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0 && unshare(CLONE_NEWNS) == 0) {
        return launcher_namespace_result::entered;
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        fprintf(stderr,
                "vyx-fbdev: no namespace to publish the devices in (%s): programs that ask udev find none; "
                "/dev/fb0 and /dev/input/event0..2 still open by path\n",
                strerror(errno));
        return launcher_namespace_result::unavailable;
    }
    const std::string inside_uid = as_root ? "0" : std::to_string(uid);
    const std::string inside_gid = as_root ? "0" : std::to_string(gid);
    // The kernel asks that setgroups be denied before an unprivileged gid map.
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", inside_uid + " " + std::to_string(uid) + " 1") ||
        !write_whole("/proc/self/gid_map", inside_gid + " " + std::to_string(gid) + " 1")) {
        complain("mapping the user namespace");
        return launcher_namespace_result::failed;
    }
    return launcher_namespace_result::entered;
}

static bool is_directory(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

static bool hides(const std::vector<udev_hidden>& hidden, const std::string& directory, const char* name) {
    for (const udev_hidden& rule : hidden) {
        if (fnmatch(rule.directory.c_str(), directory.c_str(), FNM_PATHNAME) == 0 &&
            fnmatch(rule.name.c_str(), name, 0) == 0) {
            return true;
        }
    }
    return false;
}

// True if some rule hides entries in directory itself.
static bool filtered(const std::vector<udev_hidden>& hidden, const std::string& directory) {
    for (const udev_hidden& rule : hidden) {
        if (fnmatch(rule.directory.c_str(), directory.c_str(), FNM_PATHNAME) == 0) {
            return true;
        }
    }
    return false;
}

// True if some rule's directory lies below directory (its leading components match).
static bool reaches_below(const std::vector<udev_hidden>& hidden, const std::string& directory) {
    if (directory == "/") {
        return !hidden.empty();
    }
    // As many components of the rule's directory as directory has, and one more after them.
    const size_t depth = static_cast<size_t>(std::count(directory.begin(), directory.end(), '/'));
    for (const udev_hidden& rule : hidden) {
        size_t at = 0;
        for (size_t component = 0; component < depth && at != std::string::npos; component++) {
            at = rule.directory.find('/', at + 1);
        }
        if (at != std::string::npos &&
            fnmatch(rule.directory.substr(0, at).c_str(), directory.c_str(), FNM_PATHNAME) == 0) {
            return true;
        }
    }
    return false;
}

static std::string child_path(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Where tmpfs must go: the real directories whose entries change. A directory
// holding a published file, link or directory, or one with no real counterpart, or
// one whose entries are filtered, is covered whole; above them the real tree stays.
static void find_covers(const view_node& node, const std::string& path, const std::vector<udev_hidden>& hidden,
                        std::vector<std::pair<std::string, const view_node*>>* covers) {
    bool cover = filtered(hidden, path);
    for (const auto& child : node.children) {
        cover = cover || child.second.entry != nullptr || !is_directory(child_path(path, child.first));
    }
    if (cover) {
        covers->push_back({path, &node});
        return;
    }
    for (const auto& child : node.children) {
        find_covers(child.second, child_path(path, child.first), hidden, covers);
    }
    if (!reaches_below(hidden, path)) {
        return;
    }
    static const view_node empty;
    DIR* directory = opendir(path.c_str());
    while (dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        const std::string below = child_path(path, entry->d_name);
        if (entry->d_name[0] != '.' && node.children.count(entry->d_name) == 0 && is_directory(below) &&
            (filtered(hidden, below) || reaches_below(hidden, below))) {
            find_covers(empty, below, hidden, covers);
        }
    }
    if (directory != nullptr) {
        closedir(directory);
    }
}

// Where a covered directory's ptys come from, if it holds the multiplexer.
enum class cover_ptys {
    none,  // no multiplexer here
    host,  // the machine's, its "pts" bound back
    own,   // a devpts of the view's own in "pts": the machine's multiplexer there is closed to us
};

// What one covered directory is built from: the real directory under it, reached
// through a descriptor opened before the tmpfs hid it.
struct cover_source {
    int real;
    const std::vector<udev_hidden>* hidden;
    cover_ptys ptys;
};

static bool build(const cover_source& source, const view_node& node, const std::string& path, const std::string& real);

// The pseudo-terminal multiplexer (5:2) finds its ptys in the "pts" beside it on
// the file system it is opened through; a bind of the node alone has none, and a
// bind of its whole directory would bring every node of the real one. So it
// becomes a link to the multiplexer of the "pts" beside it, which opens ptys there.
static bool link_multiplexer(const cover_source& source, const std::string& path, const std::string& real) {
    if (source.ptys == cover_ptys::none || real != "./ptmx") {
        errno = ENOTSUP;
        return complain(path);
    }
    return symlink("pts/ptmx", path.c_str()) == 0 || complain(path);
}

// A devpts of our own at path, open to us (newinstance only says what is the
// default now); its ptys as private as the machine's usually are.
static bool mount_own_ptys(const std::string& path) {
    return (mkdir(path.c_str(), 0755) == 0 || complain(path)) &&
           (mount("devpts", path.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0600") ==
                0 ||
            complain("mounting ptys on " + path));
}

// Puts the real entry real (relative to the covered directory) back at path: a link
// as the same link, anything else bound from the real file system, where what the
// program writes lands.
static bool bind_back(const cover_source& source, const std::string& path, const std::string& real) {
    struct stat status;
    if (fstatat(source.real, real.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT || complain(path);  // gone since it was listed
    }
    if (S_ISLNK(status.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(source.real, real.c_str(), target, sizeof target - 1);
        if (length < 0) {
            return complain(path);
        }
        target[length] = '\0';
        return symlink(target, path.c_str()) == 0 || complain(path);
    }
    if (S_ISCHR(status.st_mode) && major(status.st_rdev) == TTYAUX_MAJOR && minor(status.st_rdev) == 2) {
        return link_multiplexer(source, path, real);
    }
    if (S_ISDIR(status.st_mode) && source.ptys == cover_ptys::own && real == "./pts") {
        return mount_own_ptys(path);
    }
    if (S_ISDIR(status.st_mode)) {
        if (mkdir(path.c_str(), 0755) != 0) {
            return complain(path);
        }
        static const view_node empty;
        if (filtered(*source.hidden, path) || reaches_below(*source.hidden, path)) {
            return build(source, empty, path, real);
        }
    } else {
        const int placeholder = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (placeholder < 0) {
            return complain(path);
        }
        close(placeholder);
    }
    const std::string from = "/proc/self/fd/" + std::to_string(source.real) + "/" + real;
    return mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 || complain("binding " + path);
}

static bool publish(const udev_entry& entry, const std::string& path) {
    if (entry.kind == udev_entry_kind::link) {
        return symlink(entry.content.c_str(), path.c_str()) == 0 || complain(path);
    }
    // Device nodes as the input core's permissions; attributes read-only.
    const mode_t mode = path.compare(0, 5, "/dev/") == 0 ? 0660 : 0444;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return complain(path);
    }
    const bool written =
        write(fd, entry.content.data(), entry.content.size()) == static_cast<ssize_t>(entry.content.size());
    close(fd);
    return written || complain(path);
}

// Fills the directory at path (already made, in a tmpfs) with the real entries of
// real that are neither hidden nor published over, and with node's published ones.
static bool build(const cover_source& source, const view_node& node, const std::string& path, const std::string& real) {
    const int fd = openat(source.real, real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = fd >= 0 ? fdopendir(fd) : nullptr;
    if (fd >= 0 && directory == nullptr) {
        close(fd);
    }
    bool built = true;
    while (dirent* entry = directory != nullptr && built ? readdir(directory) : nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
            node.children.count(entry->d_name) != 0 || hides(*source.hidden, path, entry->d_name)) {
            continue;
        }
        built = bind_back(source, child_path(path, entry->d_name), real + "/" + entry->d_name);
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    for (const auto& child : node.children) {
        const std::string below = child_path(path, child.first);
        if (!built) {
            break;
        }
        if (child.second.entry != nullptr && child.second.entry->kind != udev_entry_kind::directory) {
            built = publish(*child.second.entry, below);
            continue;
        }
        built = (mkdir(below.c_str(), 0755) == 0 || complain(below)) &&
                build(source, child.second, below, real + "/" + child.first);
    }
    return built;
}

// Binds each published directory right below path onto itself read-only: a layer is
// writable, the trees published in it are not.
static bool seal_published(const view_node& node, const std::string& path) {
    for (const auto& child : node.children) {
        const std::string below = child_path(path, child.first);
        if (child.second.entry != nullptr && child.second.entry->kind != udev_entry_kind::directory) {
            continue;
        }
        if (mount(below.c_str(), below.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount(nullptr, below.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0) {
            return complain("making " + below + " read-only");
        }
    }
    return true;
}

// What a directory of the view is covered as.
struct cover_kind {
    bool layer;           // writable: what the command makes there lives in the view alone
    unsigned long flags;  // the tmpfs's mount flags
};

// The covers of published trees: read-only, nothing to run or open as a device there.
static const cover_kind published_cover = {false, MS_NOSUID | MS_NODEV | MS_NOEXEC};

// A layer's flags as its usual mount's: /dev holds nodes (root's own, made there, open),
// /run sockets, locks and state.
static cover_kind layer_cover(const std::string& path) {
    const unsigned long flags = path == "/dev" ? MS_NOSUID | MS_NOEXEC : MS_NOSUID | MS_NODEV;
    return {true, flags};
}

// Covers path with a tmpfs built from node and what is really there, then makes it
// read-only, or for a layer its published directories.
static bool cover(const std::string& path, const view_node& node, const std::vector<udev_hidden>& hidden,
                  cover_kind kind) {
    const int real = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (real < 0) {
        return complain(path);
    }
    // A multiplexer here is reached through the "pts" beside it: the machine's where
    // its multiplexer there opens for us, else one of our own (a normal user's where
    // the machine mounts it closed, ptmxmode=000).
    struct stat status;
    const bool multiplexer = fstatat(real, "ptmx", &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(status.st_mode) &&
                             major(status.st_rdev) == TTYAUX_MAJOR && minor(status.st_rdev) == 2;
    const cover_ptys ptys = !multiplexer                                                ? cover_ptys::none
                            : faccessat(real, "pts/ptmx", R_OK | W_OK, AT_EACCESS) == 0 ? cover_ptys::host
                                                                                        : cover_ptys::own;
    // The covered directory's own mode, so that who may list it stays the same.
    char options[32];
    const bool mounted =
        fstat(real, &status) == 0 &&
        snprintf(options, sizeof options, "mode=%o", static_cast<unsigned int>(status.st_mode & 07777)) > 0 &&
        mount("vyx-fbdev", path.c_str(), "tmpfs", kind.flags, options) == 0;
    bool built = mounted || complain("mounting a tmpfs on " + path);
    built = built && build({real, &hidden, ptys}, node, path, ".");
    close(real);
    if (kind.layer) {
        return built && seal_published(node, path);
    }
    return built &&
           (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kind.flags, nullptr) == 0 ||
            complain("making " + path + " read-only"));
}

launcher_namespace_result launcher_namespace_enter(const std::vector<udev_entry>& entries,
                                                   const std::vector<udev_hidden>& hidden,
                                                   const std::vector<std::string>& layers, bool as_root) {
    const launcher_namespace_result entered = enter_namespace(as_root);
    if (entered != launcher_namespace_result::entered) {
        return entered;
    }
    // Ours stay ours; the machine's later mounts still reach us.
    if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        complain("making the mounts our own");
        return launcher_namespace_result::failed;
    }
    view_node root;
    for (const udev_entry& entry : entries) {
        view_node* node = &root;
        for (size_t at = 1; at < entry.path.size();) {
            const size_t end = entry.path.find('/', at);
            node = &node->children[entry.path.substr(at, end == std::string::npos ? std::string::npos : end - at)];
            at = end == std::string::npos ? entry.path.size() : end + 1;
        }
        node->entry = &entry;
    }
    std::vector<std::pair<std::string, const view_node*>> covers;
    find_covers(root, "/", hidden, &covers);
    // A layer that is itself a published tree's cover is that cover made writable;
    // else it goes first, its real entries bound back, and the covers below go over it.
    static const view_node empty;
    for (const std::string& layer : layers) {
        const bool covered = std::any_of(covers.begin(), covers.end(), [&](const auto& c) { return c.first == layer; });
        if (!covered && is_directory(layer) && !cover(layer, empty, hidden, layer_cover(layer))) {
            return launcher_namespace_result::failed;
        }
    }
    for (const auto& covered : covers) {
        const bool layer = std::find(layers.begin(), layers.end(), covered.first) != layers.end();
        if (!cover(covered.first, *covered.second, hidden, layer ? layer_cover(covered.first) : published_cover)) {
            return launcher_namespace_result::failed;
        }
    }
    return launcher_namespace_result::entered;
}
