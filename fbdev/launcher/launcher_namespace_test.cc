// The view on a tree of the test's own, in a child process (the view is for the
// rest of a process's life): what is published, what is hidden, what stays real.
#include "launcher/launcher_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

static std::set<std::string> names(const std::string& path) {
    std::set<std::string> out;
    DIR* directory = opendir(path.c_str());
    while (dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            out.insert(entry->d_name);
        }
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return out;
}

static std::string text(const std::string& path) {
    std::string out;
    FILE* file = fopen(path.c_str(), "r");
    for (int c; file != nullptr && (c = fgetc(file)) != EOF;) {
        out += static_cast<char>(c);
    }
    if (file != nullptr) {
        fclose(file);
    }
    return out;
}

static void put(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(content.c_str(), file);
    fclose(file);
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

// What a child reports when the kernel refuses it the namespaces, for the skip.
static const char refused[] = "refused: ";

// A mount namespace of this process's own: as root just that, as a normal user in a
// user namespace where only our uid and gid map, to themselves, as the harness
// makes for a private /tmp. "" once in it; the refusal, or the failure as a check.
static std::string enter_own_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (unshare(flags) != 0) {
        return std::string(refused) + (uid == 0 ? "unshare(CLONE_NEWNS): " : "unshare(CLONE_NEWUSER | CLONE_NEWNS): ") +
               strerror(errno);
    }
    // The kernel asks that setgroups be denied before an unprivileged gid map.
    if (uid != 0 && (!write_whole("/proc/self/setgroups", "deny") ||
                     !write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                     !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))) {
        return std::string("mapping the user namespace: ") + strerror(errno) + "\n";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return std::string("a tmpfs at /tmp: ") + strerror(errno) + "\n";
    }
    return "";
}

// Runs body in a child with a private tmpfs at /tmp holding the real tree; each
// failed check in the child is one line on the pipe, read back as failures here.
static void in_child(const std::function<void()>& before, const std::function<std::string()>& body) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        std::string report = enter_own_namespace();
        if (report.empty()) {
            before();
            report = body();
        }
        const ssize_t written = write(pipe_ends[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (report.compare(0, strlen(refused), refused) == 0) {
        GTEST_SKIP() << "the kernel gives uid " << geteuid() << " no namespace here (" << report.substr(strlen(refused))
                     << "): the view is built in a mount namespace of the test's own; run it as root, or "
                        "outside a chroot with user namespaces enabled for normal users "
                        "(sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0)";
    }
    EXPECT_EQ(report, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#define CHECK(condition) \
    if (!(condition)) report += std::string(#condition) + "\n"

static void real_tree() {
    for (const char* directory : {"/tmp/t", "/tmp/t/a", "/tmp/t/a/sub", "/tmp/t/b", "/tmp/t/b/one", "/tmp/t/b/two"}) {
        mkdir(directory, 0755);
    }
    put("/tmp/t/a/keep", "kept\n");
    put("/tmp/t/a/hide-me", "hidden\n");
    put("/tmp/t/a/over", "real\n");
    put("/tmp/t/a/sub/file", "sub\n");
    symlink("keep", "/tmp/t/a/link");
    put("/tmp/t/b/one/h1", "");
    put("/tmp/t/b/one/k1", "");
    put("/tmp/t/b/two/h2", "");
}

// Published entries replace the real ones of their name; hidden ones go; the rest
// is the real tree, written through where it really is; ours cannot be written.
TEST(LauncherNamespace, PublishesHidesAndKeepsTheRestReal) {
    in_child(real_tree, [] {
        std::string report;
        const std::vector<udev_entry> entries = {
            {"/tmp/t/a/over", udev_entry_kind::file, "ours\n"},
            {"/tmp/t/a/new", udev_entry_kind::link, "keep"},
            {"/tmp/t/a/missing/deeper/file", udev_entry_kind::file, "made\n"},
            {"/tmp/t/b/one/published", udev_entry_kind::file, "p\n"},
        };
        const std::vector<udev_hidden> hidden = {{"/tmp/t/a", "hide*"}, {"/tmp/t/b/*", "h*"}};
        // The real directories, as they stay under the view.
        const int real_a = open("/tmp/t/a", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int real_t = open("/tmp/t", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (launcher_namespace_enter(entries, hidden, {}, false) != launcher_namespace_result::entered) {
            return std::string("not entered\n");
        }
        CHECK((names("/tmp/t/a") == std::set<std::string>{"keep", "over", "sub", "link", "new", "missing"}));
        CHECK(text("/tmp/t/a/over") == "ours\n");
        CHECK(text("/tmp/t/a/new") == "kept\n");
        CHECK(text("/tmp/t/a/link") == "kept\n");
        CHECK(text("/tmp/t/a/sub/file") == "sub\n");
        CHECK(text("/tmp/t/a/missing/deeper/file") == "made\n");
        // A directory that only a pattern reaches, below one left real, is filtered too.
        CHECK(open("/tmp/t/b/written", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
        CHECK((names("/tmp/t/b/one") == std::set<std::string>{"k1", "published"}));
        CHECK((names("/tmp/t/b/two") == std::set<std::string>{}));
        // Written through: a real file, and a real subdirectory.
        FILE* file = fopen("/tmp/t/a/keep", "a");
        CHECK(file != nullptr);
        if (file != nullptr) {
            fputs("more\n", file);
            fclose(file);
        }
        CHECK(open("/tmp/t/a/sub/created", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
        // Ours cannot be written, nor added to.
        CHECK(open("/tmp/t/a/over", O_WRONLY | O_CLOEXEC) < 0 && errno == EROFS);
        CHECK(open("/tmp/t/a/added", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0 && errno == EROFS);
        CHECK(mkdir("/tmp/t/a/missing/more", 0755) != 0 && errno == EROFS);
        // Under the view, nothing was made and nothing hidden is gone; the writes are there.
        struct stat status;
        CHECK(fstatat(real_a, "missing", &status, 0) != 0 && errno == ENOENT);
        CHECK(fstatat(real_t, "b/written", &status, 0) == 0);
        CHECK(fstatat(real_t, "b/two/h2", &status, 0) == 0);
        CHECK(fstatat(real_a, "new", &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
        CHECK(fstatat(real_a, "hide-me", &status, 0) == 0);
        CHECK(fstatat(real_a, "sub/created", &status, 0) == 0);
        const int kept = openat(real_a, "keep", O_RDONLY | O_CLOEXEC);
        char buffer[32] = {};
        CHECK(kept >= 0 && read(kept, buffer, sizeof buffer - 1) == 10 && strcmp(buffer, "kept\nmore\n") == 0);
        const int over = openat(real_a, "over", O_RDONLY | O_CLOEXEC);
        CHECK(over >= 0 && read(over, buffer, sizeof buffer - 1) == 5 && strncmp(buffer, "real\n", 5) == 0);
        return report;
    });
}

// A layer takes what the program makes there, which the real directory never sees;
// the real entries are bound back and written through, the published trees in it stay
// read-only. A layer that is also a published tree's cover is writable the same way.
TEST(LauncherNamespace, LayersTakeNewEntriesAndLeaveTheRealDirectoriesUnwritten) {
    in_child(real_tree, [] {
        std::string report;
        const std::vector<udev_entry> entries = {
            {"/tmp/t/a/over", udev_entry_kind::file, "ours\n"},
            {"/tmp/t/a/missing/deeper/file", udev_entry_kind::file, "made\n"},
        };
        const std::vector<udev_hidden> hidden = {{"/tmp/t/b/*", "h*"}};
        const int real_a = open("/tmp/t/a", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int real_b = open("/tmp/t/b", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (launcher_namespace_enter(entries, hidden, {"/tmp/t/a", "/tmp/t/b"}, false) !=
            launcher_namespace_result::entered) {
            return std::string("not entered\n");
        }
        CHECK(open("/tmp/t/a/added", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
        CHECK(mkdir("/tmp/t/b/made", 0755) == 0);
        CHECK(
            (names("/tmp/t/a") == std::set<std::string>{"keep", "over", "sub", "link", "missing", "hide-me", "added"}));
        CHECK((names("/tmp/t/b") == std::set<std::string>{"one", "two", "made"}));
        CHECK((names("/tmp/t/b/one") == std::set<std::string>{"k1"}));
        CHECK(text("/tmp/t/a/missing/deeper/file") == "made\n");
        // The published tree in the layer, and the published file, are not the program's to change.
        CHECK(mkdir("/tmp/t/a/missing/more", 0755) != 0 && errno == EROFS);
        CHECK(open("/tmp/t/a/missing/deeper/file", O_WRONLY | O_CLOEXEC) < 0);
        // The real entries are written through.
        CHECK(open("/tmp/t/a/sub/created", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
        struct stat status;
        CHECK(fstatat(real_a, "added", &status, 0) != 0 && errno == ENOENT);
        CHECK(fstatat(real_b, "made", &status, 0) != 0 && errno == ENOENT);
        CHECK(fstatat(real_a, "missing", &status, 0) != 0 && errno == ENOENT);
        CHECK(fstatat(real_a, "sub/created", &status, 0) == 0);
        CHECK(fstatat(real_b, "one/h1", &status, 0) == 0);
        return report;
    });
}
