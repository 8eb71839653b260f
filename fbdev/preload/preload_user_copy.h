// The caller's memory, reached as the kernel reaches a program's: an ioctl's
// argument is copied in before a device answers and out after, and an address the
// program cannot read or write gives EFAULT where a plain copy would crash it.
// The copy is the kernel's own, one system call: process_vm_readv or
// process_vm_writev on this process (whose number is kept in a page the kernel
// wipes in a forked child, so a child never copies to or from its parent). Where
// those are denied (a container's
// seccomp profile answers EPERM or ENOSYS), a pipe made for the copy carries the
// bytes instead: write() from an unreadable address and read() into an unwritable
// one answer EFAULT too, and a pipe of its own leaves no stray bytes behind for
// another copy to find. Raw system calls, so no wrapper of ours is re-entered.
#pragma once

#include <cstddef>

// Copies length bytes at from, the caller's, to to, ours: 0, or -EFAULT if any of
// them cannot be read (or, with the pipe, -errno if no pipe can be made).
int copy_from_user(void* to, const void* from, size_t length);

// Copies length bytes at from, ours, to to, the caller's: 0, or -EFAULT if any of
// them cannot be written (or, with the pipe, -errno if no pipe can be made).
int copy_to_user(void* to, const void* from, size_t length);
