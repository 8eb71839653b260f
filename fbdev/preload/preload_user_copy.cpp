#include "preload/preload_user_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

// Set once process_vm_readv or process_vm_writev was refused: the pipe from then on.
static int vm_calls_denied = 0;

// This process's number, kept where a fork leaves zero; null where no such page could be made.
static long* known_pid = nullptr;
static int pid_page_tried = 0;

static long* pid_page() {
    if (__atomic_load_n(&pid_page_tried, __ATOMIC_ACQUIRE) != 0) {
        return __atomic_load_n(&known_pid, __ATOMIC_ACQUIRE);
    }
    long* page = nullptr;
    const long mapped = syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != -1) {
        if (syscall(SYS_madvise, mapped, 4096, MADV_WIPEONFORK) == 0) {
            page = reinterpret_cast<long*>(mapped);
        } else {
            syscall(SYS_munmap, mapped, 4096);  // an older kernel: ask every time
        }
    }
    long* expected = nullptr;
    if (page != nullptr &&
        !__atomic_compare_exchange_n(&known_pid, &expected, page, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        syscall(SYS_munmap, page, 4096);  // another thread's page came first
        page = expected;
    }
    __atomic_store_n(&pid_page_tried, 1, __ATOMIC_RELEASE);
    return page;
}

static long own_pid() {
    long* page = pid_page();
    long pid = page != nullptr ? __atomic_load_n(page, __ATOMIC_RELAXED) : 0;
    if (pid == 0) {
        pid = syscall(SYS_getpid);
        if (page != nullptr) {
            __atomic_store_n(page, pid, __ATOMIC_RELAXED);
        }
    }
    return pid;
}

// The kernel's copy between two places in this process: the bytes copied, or -1
// with errno set (EFAULT for an address it cannot reach).
static long vm_copy(long call, void* to, const void* from, size_t length, bool to_is_callers) {
    iovec local = {to_is_callers ? const_cast<void*>(from) : to, length};
    iovec remote = {to_is_callers ? to : const_cast<void*>(from), length};
    return syscall(call, own_pid(), &local, 1, &remote, 1, 0);
}

// The copy through a pipe of its own, in steps of what the pipe takes (it never
// blocks, so a full pipe takes less): 0, -EFAULT, or -errno if no pipe can be made.
static int pipe_copy(void* to, const void* from, size_t length) {
    int ends[2];
    if (syscall(SYS_pipe2, ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -errno;
    }
    const char* source = static_cast<const char*>(from);
    char* destination = static_cast<char*>(to);
    int result = 0;
    for (size_t done = 0; done < length && result == 0;) {
        const long put = syscall(SYS_write, ends[1], source + done, length - done);
        if (put <= 0) {
            result = -EFAULT;  // an empty pipe takes at least a byte from a readable address
            break;
        }
        // What went in comes out at once: a short read is an address we cannot write.
        const long got = syscall(SYS_read, ends[0], destination + done, static_cast<size_t>(put));
        if (got != put) {
            result = -EFAULT;
        }
        done += static_cast<size_t>(put);
    }
    syscall(SYS_close, ends[0]);
    syscall(SYS_close, ends[1]);
    return result;
}

static int copy(long call, void* to, const void* from, size_t length, bool to_is_callers) {
    if (length == 0) {
        return 0;
    }
    const int caller_errno = errno;
    int result = 1;  // not yet copied
    if (__atomic_load_n(&vm_calls_denied, __ATOMIC_RELAXED) == 0) {
        const long copied = vm_copy(call, to, from, length, to_is_callers);
        if (copied == static_cast<long>(length)) {
            result = 0;
        } else if (copied >= 0 || errno == EFAULT) {
            result = -EFAULT;  // a part, or none, could be reached
        } else {
            __atomic_store_n(&vm_calls_denied, 1, __ATOMIC_RELAXED);  // EPERM, ENOSYS: a policy refuses them
        }
    }
    if (result == 1) {
        result = pipe_copy(to, from, length);
    }
    errno = caller_errno;
    return result;
}

int copy_from_user(void* to, const void* from, size_t length) {
    return copy(SYS_process_vm_readv, to, from, length, false);
}

int copy_to_user(void* to, const void* from, size_t length) {
    return copy(SYS_process_vm_writev, to, from, length, true);
}
