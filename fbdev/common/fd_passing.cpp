/*
 * Sends and receives one message at a time on a Unix socket, with descriptors in its control data,
 * and makes interrupted calls again. Sending passes duplicates, so the caller's own descriptors
 * stay open and stay its to close. Receiving goes through fd_passing_receive_from, which sorts the
 * control data into descriptors and credentials; fd_passing_receive only boils the credentials
 * down to a yes or no. What *fd_count reports belongs to the receiver, and any other descriptor
 * that arrived has been closed by then.
 */
#include "common/fd_passing.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Room for the most descriptors and the credentials, which come first when the socket asks for them.
static const size_t control_room = CMSG_SPACE(fd_passing_most * sizeof(int)) + CMSG_SPACE(sizeof(ucred));

static void close_fd(int fd) {
    syscall(SYS_close, fd);
}

ssize_t fd_passing_send(int fd, const iovec* parts, size_t part_count, const int* fds, int fd_count, int flags) {
    int passed[fd_passing_most];
    int count = 0;
    for (int i = 0; i < fd_count; i++) {
        if (fds[i] < 0) {
            continue;
        }
        // Counted after the negative entries are skipped, so five entries of which two are -1 pass
        // as three. The check comes before the call, so nothing is sent on this error.
        if (count == fd_passing_most) {
            errno = EINVAL;
            return -1;
        }
        passed[count++] = fds[i];
    }
    alignas(cmsghdr) char control[CMSG_SPACE(fd_passing_most * sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = part_count;
    if (count > 0) {
        message.msg_control = control;
        // The space includes the padding after the data, cmsg_len below does not: for three
        // descriptors on a 64-bit build, 32 and 28 bytes. Without descriptors msg_control stays
        // null and a plain message goes out.
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(header), passed, count * sizeof(int));
    }
    long sent;
    do {
        sent = syscall(SYS_sendmsg, fd, &message, flags);
    } while (sent < 0 && errno == EINTR);
    return static_cast<ssize_t>(sent);
}

ssize_t fd_passing_receive_from(int fd, const iovec* parts, size_t part_count, int flags, int* fds, int max_fds,
                                int* fd_count, ucred* sender) {
    *fd_count = 0;
    *sender = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    alignas(cmsghdr) char control[control_room];
    msghdr message = {};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = part_count;
    message.msg_control = control;
    // When no credentials come, their room takes descriptors too: on a 64-bit build the 64 bytes
    // less a 16-byte header hold 12, so more than fd_passing_most can arrive without MSG_CTRUNC.
    message.msg_controllen = sizeof control;
    long got;
    do {
        // MSG_TRUNC: the whole length of a message cut short, so the caller can tell it from one that fit.
        got = syscall(SYS_recvmsg, fd, &message, flags | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return -1;
    }
    int taken = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int passed;
                memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                // The kernel has already opened each of these in our process, so one that is not
                // handed on must be closed or it leaks.
                if (taken < max_fds && taken < fd_passing_most) {
                    fds[taken++] = passed;
                } else {
                    close_fd(passed);
                }
            }
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
            memcpy(sender, CMSG_DATA(header), sizeof *sender);
        }
    }
    // Descriptors cut off (MSG_CTRUNC): a message missing some of its own is no message. None is kept at the end
    // either.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || got == 0) {
        // The closed numbers remain in fds; *fd_count is still 0 and is what the caller must go
        // by.
        for (int i = 0; i < taken; i++) {
            close_fd(fds[i]);
        }
        *sender = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        if (got == 0) {
            return 0;
        }
        // Set after the closes, which may change errno themselves.
        errno = EMSGSIZE;
        return -1;
    }
    *fd_count = taken;
    return static_cast<ssize_t>(got);
}

ssize_t fd_passing_receive(int fd, const iovec* parts, size_t part_count, int flags, int* fds, int max_fds,
                           int* fd_count, bool* own_user) {
    ucred sender;
    const ssize_t got = fd_passing_receive_from(fd, parts, part_count, flags, fds, max_fds, fd_count, &sender);
    // The pid tells whether credentials came at all, since it stays 0 without them; an error or
    // the end gives false.
    if (own_user != nullptr) {
        *own_user = got > 0 && sender.pid != 0 && sender.uid == getuid();
    }
    return got;
}
