#include "common/pixel_file_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pixel_file.h"

// Guarded rather than checked with fstat before each copy: the file may be cut in
// the middle of one, which no check beforehand sees.
static char* volatile guard_start = nullptr;
static volatile size_t guard_size = 0;
static volatile sig_atomic_t guard_tripped = 0;
static struct sigaction guard_previous_action;
static size_t page_size = 4096;

static void sigbus_handler(int signal_number, siginfo_t* info, void* context) {
    char* const start = guard_start;
    char* const address = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && start != nullptr && address >= start && address < start + guard_size) {
        char* const page = start + (static_cast<size_t>(address - start) & ~(page_size - 1));
        const size_t length = static_cast<size_t>(start + guard_size - page);
        if (mmap(page, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            guard_tripped = 1;
            return;  // the faulting access is retried on the zero pages
        }
    }
    // Not ours: as if we had never been installed.
    sigaction(SIGBUS, &guard_previous_action, nullptr);
    if (guard_previous_action.sa_flags & SA_SIGINFO) {
        if (guard_previous_action.sa_sigaction != nullptr) {
            guard_previous_action.sa_sigaction(signal_number, info, context);
        }
    } else if (guard_previous_action.sa_handler != SIG_DFL && guard_previous_action.sa_handler != SIG_IGN) {
        guard_previous_action.sa_handler(signal_number);
    } else if (info->si_code <= 0) {
        raise(signal_number);  // sent by a process: returning would not repeat it
    }
    // A real fault repeats on return and meets the previous disposition.
}

bool pixel_file_mapping_open(pixel_file_mapping* mapping, uint64_t bytes) {
    *mapping = pixel_file_mapping{};
    pixel_file_check check;
    const int fd = pixel_file_open_own(O_RDWR | O_CLOEXEC, &check);
    if (fd < 0) {
        return false;
    }
    struct stat status;
    void* mapped = MAP_FAILED;
    if (bytes > 0 && fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) == bytes) {
        mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);  // the mapping keeps the file
    if (mapped == MAP_FAILED) {
        return false;
    }
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        page_size = static_cast<size_t>(page);
    }
    guard_start = static_cast<char*>(mapped);
    guard_size = bytes;
    guard_tripped = 0;
    struct sigaction action = {};
    action.sa_sigaction = sigbus_handler;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &guard_previous_action);
    mapping->pixels = static_cast<uint32_t*>(mapped);
    mapping->bytes = bytes;
    return true;
}

bool pixel_file_mapping_lost(const pixel_file_mapping* mapping) {
    return mapping->pixels != nullptr && guard_tripped != 0;
}

void pixel_file_mapping_close(pixel_file_mapping* mapping) {
    if (mapping->pixels == nullptr) {
        return;
    }
    sigaction(SIGBUS, &guard_previous_action, nullptr);
    guard_start = nullptr;
    guard_size = 0;
    munmap(mapping->pixels, mapping->bytes);
    *mapping = pixel_file_mapping{};
}
