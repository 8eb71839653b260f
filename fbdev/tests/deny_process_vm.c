/* Runs a command where process_vm_readv and process_vm_writev fail with EPERM, as
 * a container's default seccomp profile makes them: deny_process_vm COMMAND... */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
/* Installs a seccomp filter on itself and then becomes the given command, which inherits the
   filter across execve, as do its children. The architecture is fixed at build time because system
   call numbers differ between machines. */
#define OUR_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OUR_ARCH AUDIT_ARCH_AARCH64
#else
#error "no audit architecture for this machine"
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: deny_process_vm COMMAND...\n");
        return 2;
    }
    /* Jumps count from the following instruction. Another architecture falls to the first ALLOW;
       readv skips 2 and writev skips 1, both landing on the final ERRNO; other calls reach the
       ALLOW before it. */
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OUR_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    /* Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so the
       order matters. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("deny_process_vm");
        return 127;
    }
    execvp(argv[1], argv + 1);
    /* Reached only if execvp failed. */
    perror(argv[1]);
    return 127;
}
