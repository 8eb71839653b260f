/* Input devices' descriptors opened in one process and passed to another over a
 * socket, as a seat manager passes them to a compositor: one line per fact, for
 * the test to compare whole. What arrives is the device, with or without
 * MSG_CMSG_CLOEXEC, behind the sender's credentials, and when the control data
 * had room for only one of two; a pipe and a plain socket passed the same way
 * stay what they are; recvmsg's errors are the kernel's. */
#define _GNU_SOURCE /* struct ucred */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

/* Sends one byte with the descriptors fds on socket; 0 or -1. */
static int send_fds(int socket, const int* fds, int count) {
    char byte = 'x';
    struct iovec part = {&byte, 1};
    union {
        struct cmsghdr header;
        char room[CMSG_SPACE(2 * sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message = {0};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    message.msg_controllen = CMSG_SPACE((size_t)count * sizeof(int));
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN((size_t)count * sizeof(int));
    memcpy(CMSG_DATA(header), fds, (size_t)count * sizeof(int));
    return sendmsg(socket, &message, 0) == 1 ? 0 : -1;
}

/* Receives one byte on socket with room for room descriptors (after the sender's
 * credentials when the socket passes them) and flags as recvmsg's: the first
 * descriptor that came (-1 if none), *truncated whether MSG_CTRUNC was set,
 * *credentials whether they came first; recvmsg's -errno on failure. */
static int receive_fd(int socket, int room, int flags, int* truncated, int* credentials) {
    char byte;
    struct iovec part = {&byte, 1};
    union {
        struct cmsghdr header;
        char room[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(2 * sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    int passing = 0;
    socklen_t length = sizeof passing;
    getsockopt(socket, SOL_SOCKET, SO_PASSCRED, &passing, &length);
    struct msghdr message = {0};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    /* No padding after the descriptors: room for no more. */
    message.msg_controllen = (passing ? CMSG_SPACE(sizeof(struct ucred)) : 0) + CMSG_LEN((size_t)room * sizeof(int));
    if (recvmsg(socket, &message, flags) < 0) {
        return -errno;
    }
    *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    *credentials = 0;
    int fd = -1;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != NULL; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
            *credentials = fd == -1;
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                   header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(&fd, CMSG_DATA(header), sizeof fd);
        }
    }
    return fd;
}

/* The name EVIOCGNAME gives fd, or its -errno as a number. */
static const char* name_of(int fd) {
    static char name[256];
    memset(name, 0, sizeof name);
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0) {
        snprintf(name, sizeof name, "%d", -errno);
    }
    return name;
}

/* How many descriptors this process has open. */
static int open_count(void) {
    DIR* directory = opendir("/proc/self/fd");
    int count = 0;
    if (directory == NULL) {
        return -1;
    }
    while (readdir(directory) != NULL) {
        count++;
    }
    closedir(directory);
    return count;
}

/* The other process: opens the devices by path and passes them, then a pipe's end
 * and a socket's; ends when the receiver has closed its end. */
static int pass_devices(int socket) {
    const int keyboard = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    const int pointer = open("/dev/input/event1", O_RDONLY | O_NONBLOCK);
    int pipe_ends[2], socket_ends[2];
    if (keyboard < 0 || pointer < 0 || pipe(pipe_ends) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, socket_ends) != 0) {
        perror("passer");
        return 1;
    }
    const int both[2] = {keyboard, pointer};
    if (send_fds(socket, &keyboard, 1) != 0 || send_fds(socket, &pointer, 1) != 0 || send_fds(socket, both, 2) != 0 ||
        send_fds(socket, &pipe_ends[0], 1) != 0 || send_fds(socket, &socket_ends[0], 1) != 0) {
        perror("passer: sendmsg");
        return 1;
    }
    char byte;
    while (read(socket, &byte, 1) > 0) {
    }
    return 0;
}

int main(void) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        perror("socketpair");
        return 1;
    }
    const pid_t passer = fork();
    if (passer < 0) {
        perror("fork");
        return 1;
    }
    if (passer == 0) {
        close(ends[0]);
        _exit(pass_devices(ends[1]));
    }
    close(ends[1]);
    const int receiver = ends[0];
    int truncated = 0, credentials = 0;

    /* With MSG_CMSG_CLOEXEC: the keyboard, its node, close-on-exec as asked. */
    const int keyboard = receive_fd(receiver, 1, MSG_CMSG_CLOEXEC, &truncated, &credentials);
    struct stat status;
    const int described = fstat(keyboard, &status) == 0 && S_ISCHR(status.st_mode);
    printf("keyboard %s\n", name_of(keyboard));
    printf("keyboard node %d %u:%u cloexec %d\n", described, major(status.st_rdev), minor(status.st_rdev),
           (fcntl(keyboard, F_GETFD) & FD_CLOEXEC) != 0);

    /* Without it: the pointer, not close-on-exec; behind the sender's credentials. */
    const int on = 1, off = 0;
    setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    const int pointer = receive_fd(receiver, 1, 0, &truncated, &credentials);
    setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
    printf("pointer %s cloexec %d credentials first %d\n", name_of(pointer),
           (fcntl(pointer, F_GETFD) & FD_CLOEXEC) != 0, credentials);

    /* Two passed, room for one: the first arrives, the kernel closed the other. */
    const int before = open_count();
    const int first = receive_fd(receiver, 1, MSG_CMSG_CLOEXEC, &truncated, &credentials);
    printf("truncated %d new descriptors %d first %s\n", truncated, open_count() - before, name_of(first));

    /* A pipe's end and a socket's: no device's. */
    const int pipe_end = receive_fd(receiver, 1, 0, &truncated, &credentials);
    printf("pipe %s\n", name_of(pipe_end));
    const int socket_end = receive_fd(receiver, 1, 0, &truncated, &credentials);
    printf("socket %s\n", name_of(socket_end));

    /* The kernel's errors: a closed descriptor, a descriptor that is no socket. */
    const int closed = dup(receiver);
    close(closed);
    printf("closed %d\n", receive_fd(closed, 1, 0, &truncated, &credentials));
    printf("no socket %d\n", receive_fd(pipe_end, 1, MSG_DONTWAIT, &truncated, &credentials));

    close(receiver);
    int exited = 0;
    if (waitpid(passer, &exited, 0) != passer || !WIFEXITED(exited) || WEXITSTATUS(exited) != 0) {
        fprintf(stderr, "the passer failed\n");
        return 1;
    }
    return 0;
}
