/* Runs a command as a normal user where no namespace can be made, as on a machine
 * that disables user namespaces: inside a user namespace of its own whose limits
 * of nested user and mount namespaces are 0. Run as root: without_namespaces UID COMMAND... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int write_text(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const int written = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    if (fd >= 0) {
        close(fd);
    }
    if (!written) {
        perror(path);
    }
    return written;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: without_namespaces UID COMMAND...\n");
        return 2;
    }
    const unsigned int uid = (unsigned int)strtoul(argv[1], NULL, 10);
    /* Only a process outside the new namespace may map another uid than its own:
     * a child of ours writes the maps once we have unshared. */
    int ready[2], mapped[2];
    if (pipe(ready) != 0 || pipe(mapped) != 0) {
        perror("pipe");
        return 1;
    }
    const pid_t parent = getpid();
    const pid_t mapper = fork();
    if (mapper < 0) {
        perror("fork");
        return 1;
    }
    if (mapper == 0) {
        char map[64], path[64], byte;
        snprintf(map, sizeof map, "%u %u 1", uid, uid);
        int ok = read(ready[0], &byte, 1) == 1;
        snprintf(path, sizeof path, "/proc/%d/uid_map", (int)parent);
        ok = ok && write_text(path, map);
        snprintf(path, sizeof path, "/proc/%d/gid_map", (int)parent);
        ok = ok && write_text(path, map);
        _exit(ok && write(mapped[1], "m", 1) == 1 ? 0 : 1);
    }
    char byte;
    const int unshared = unshare(CLONE_NEWUSER) == 0;
    if (!unshared) {
        perror("unshare");
    }
    if (write(ready[1], "u", 1) != 1 || !unshared || read(mapped[0], &byte, 1) != 1) {
        kill(mapper, SIGKILL);
        waitpid(mapper, NULL, 0);
        return 1;
    }
    waitpid(mapper, NULL, 0);
    close(ready[0]);
    close(ready[1]);
    close(mapped[0]);
    close(mapped[1]);
    if (!write_text("/proc/sys/user/max_user_namespaces", "0") ||
        !write_text("/proc/sys/user/max_mnt_namespaces", "0")) {
        return 1;
    }
    if (setgroups(0, NULL) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        perror("setuid");
        return 1;
    }
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
