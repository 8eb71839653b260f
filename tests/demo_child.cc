// A drawing program for the tests that draws nothing: it reports what vyx started
// it with and then ends the way its environment says (vyx passes it no arguments).
//   DEMO_REPORT=path     write a report of how it was started to path (atomically)
//   DEMO_TERM_FILE=path  on SIGTERM, write "SIGTERM\n" to path and exit 0
//   DEMO_IGNORE_TERM=1   ignore SIGTERM
//   DEMO_INT_FILE=path   on SIGINT, write "SIGINT\n" to path and go on running
//   DEMO_PIDS=path       append our pid and a line feed to path
//   DEMO_EXIT=N          exit N (after the report)
//   DEMO_KILL=S          raise signal S (after the report)
// Otherwise it waits for a signal to end it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char* term_file = nullptr;
static const char* int_file = nullptr;

static void write_marker(const char* path, const char* text, int flags) {
    const int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd >= 0) {
        const ssize_t written = write(fd, text, strlen(text));
        (void)written;
        close(fd);
    }
}

static void on_sigterm(int) {
    write_marker(term_file, "SIGTERM\n", O_TRUNC);
    _exit(0);
}

static void on_sigint(int) {
    write_marker(int_file, "SIGINT\n", O_TRUNC);
}

// "default", "ignored" or "handled", then "blocked" or "unblocked".
static std::string signal_state(int signal_number, const sigset_t* blocked) {
    struct sigaction action = {};
    sigaction(signal_number, nullptr, &action);
    std::string state = "handled";
    if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL) {
        state = "default";
    } else if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN) {
        state = "ignored";
    }
    return state + (sigismember(blocked, signal_number) ? " blocked" : " unblocked");
}

// The open descriptors, ascending, without the one used to list them.
static std::string open_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return "unknown";
    }
    std::string list;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(directory)) {
            list += (list.empty() ? "" : " ") + std::string(entry->d_name);
        }
    }
    closedir(directory);
    return list;
}

static std::string start_report(int argc, char** argv) {
    // Taken before anything here opens a file or sets a handler.
    std::string report = "fds " + open_descriptors() + "\n";
    report += "pid " + std::to_string(getpid()) + "\n";
    report += "ppid " + std::to_string(getppid()) + "\n";
    report += "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        report += "argv" + std::to_string(i) + " " + argv[i] + "\n";
    }
    char cwd[PATH_MAX];
    report += std::string("cwd ") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "unknown") + "\n";
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    report += "SIGINT " + signal_state(SIGINT, &blocked) + "\n";
    report += "SIGTERM " + signal_state(SIGTERM, &blocked) + "\n";
    report += "SIGHUP " + signal_state(SIGHUP, &blocked) + "\n";
    report += "SIGPIPE " + signal_state(SIGPIPE, &blocked) + "\n";
    struct stat pixel_file = {};
    report +=
        "fb0_size " + (stat("/tmp/fb0", &pixel_file) == 0 ? std::to_string(pixel_file.st_size) : "missing") + "\n";
    return report;
}

// Written aside and renamed, so a reader never sees half of it.
static void write_report(const char* path, const std::string& report) {
    const std::string partial = std::string(path) + ".partial";
    FILE* out = fopen(partial.c_str(), "w");
    if (out == nullptr) {
        return;
    }
    fputs(report.c_str(), out);
    fclose(out);
    rename(partial.c_str(), path);
}

int main(int argc, char** argv) {
    // However vyx misbehaves, never outlive a test run.
    alarm(60);
    const std::string report = start_report(argc, argv);

    term_file = getenv("DEMO_TERM_FILE");
    if (term_file != nullptr) {
        signal(SIGTERM, on_sigterm);
    }
    int_file = getenv("DEMO_INT_FILE");
    if (int_file != nullptr) {
        signal(SIGINT, on_sigint);
    }
    const char* ignore_term = getenv("DEMO_IGNORE_TERM");
    if (ignore_term != nullptr && strcmp(ignore_term, "1") == 0) {
        signal(SIGTERM, SIG_IGN);
    }
    // The handlers are in place before the report says we are running.
    if (const char* pids_path = getenv("DEMO_PIDS")) {
        write_marker(pids_path, (std::to_string(getpid()) + "\n").c_str(), O_APPEND);
    }
    const char* report_path = getenv("DEMO_REPORT");
    if (report_path != nullptr) {
        write_report(report_path, report);
    }

    if (const char* status = getenv("DEMO_EXIT")) {
        return atoi(status);
    }
    if (const char* signal_number = getenv("DEMO_KILL")) {
        raise(atoi(signal_number));
        return 1;
    }
    for (;;) {
        pause();
    }
}
