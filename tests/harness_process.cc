// Processes for the tests: started with a chosen environment and user, waited for
// with bounded time, and never left behind.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "harness_internal.h"

// Starts test programs with their output sent to files, then lets the tests poll for what those
// programs do: lines written, exit status, /proc entries and socket peers. The pid in a
// child_process records whether there is still something to reap: wait_exit and kill_child collect
// the process and set it to -1, after which further calls do nothing. The time limits count on the
// monotonic clock of now_ms, so a change of the wall clock does not stretch them. The output files
// stay behind for the caller to read and unlink.
extern char** environ;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The condition is tested before the clock, so a timeout of 0 still gives one test, and one more
// follows the last sleep. With a timeout of 25 and an interval of 10 the tests fall at about 0,
// 10, 20 and 30 ms, and success at 30 still counts.
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int interval_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    while (!condition()) {
        if (now_ms() >= deadline) {
            return false;
        }
        sleep_ms(interval_ms);
    }
    return true;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
    return wait_until([&] { return access(path.c_str(), F_OK) == 0; }, timeout_ms, 10);
}

// The newline put in front lets the first line match like any other. A last line without its
// newline does not match, so a line still being written is not taken for a finished one, and
// "ready" is not found inside "not ready".
bool has_line(const std::string& path, const std::string& line) {
    return ("\n" + read_file(path)).find("\n" + line + "\n") != std::string::npos;
}

bool wait_for_line(const std::string& path, const std::string& line, int timeout_ms) {
    return wait_until([&] { return has_line(path, line); }, timeout_ms);
}

std::vector<process_entry> processes_with_parent(pid_t parent) {
    std::vector<process_entry> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(proc)) {
        // atoi gives 0 for names such as "self" or "meminfo", which leaves only the process
        // directories.
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // Searching from the end finds the parenthesis that closes the name: "42 (a b) c) S 7"
        // gives the name "a b) c", state S and parent 7. A process that ended after readdir reads
        // as empty text, has no parentheses and is passed over.
        const size_t open = stat.find('('), close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (open != std::string::npos && close != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found.push_back({pid, stat.substr(open + 1, close - open - 1), state, ppid});
        }
    }
    closedir(proc);
    return found;
}

// The pid keeps apart test processes that share a /tmp, the counter keeps apart the calls within
// one.
std::string fresh_output_path(const char* kind) {
    static int counter = 0;
    return "/tmp/vyx-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + kind;
}

// The strings and pointer arrays are built before the fork, so the child only makes system calls
// on finished data. A program that cannot be started is not reported here: it shows up later as
// exit status 127, or 126 if the change of user failed.
child_process spawn(const std::vector<std::string>& argv, const spawn_options& options) {
    child_process child;
    child.stdout_path = fresh_output_path("out");
    child.stderr_path = fresh_output_path("err");

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string name(*entry, strcspn(*entry, "="));
        bool drop = false;
        for (const std::string& unset : options.unset_env) {
            drop = drop || unset == name;
        }
        for (const std::string& set : options.set_env) {
            // Comparing up to and including the "=" keeps longer names apart: setting PATHS=x does
            // not drop PATH.
            drop = drop || set.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!drop) {
            environment.push_back(*entry);
        }
    }
    // The additions come after the filtering, so a name listed in both unset_env and set_env ends
    // up set.
    environment.insert(environment.end(), options.set_env.begin(), options.set_env.end());

    // These pointers borrow from argv and environment, so neither may change before execve. The
    // const_cast only satisfies execve's signature.
    std::vector<char*> argv_pointers;
    for (const std::string& arg : argv) {
        argv_pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    argv_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (const std::string& entry : environment) {
        env_pointers.push_back(const_cast<char*>(entry.c_str()));
    }
    env_pointers.push_back(nullptr);

    // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the program
    // sees them only as 0, 1 and 2.
    const int out = open(child.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = open(child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (options.run_as != 0) {
        fchown(out, options.run_as, static_cast<gid_t>(-1));
        fchown(err, options.run_as, static_cast<gid_t>(-1));
    }

    child.pid = fork();
    if (child.pid == 0) {
        // Never outlive the test, even if it crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A signal mask and ignored signals pass through execve, so they are set here instead of
        // being inherited from whatever started the tests.
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGCHLD, options.ignore_sigchld ? SIG_IGN : SIG_DFL);
        signal(SIGHUP, options.ignore_sighup ? SIG_IGN : SIG_DFL);
        dup2(in, 0);
        // With stdout_fd given, the file at stdout_path still exists but stays empty.
        dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
        dup2(err, 2);
        if (options.extra_fd >= 0) {
            // Clearing close-on-exec lets the program inherit the descriptor under the same
            // number.
            fcntl(options.extra_fd, F_SETFD, 0);
        }
        // This comes after the dup2 calls, so listing 0, 1 or 2 starts the program with that
        // stream closed.
        for (const int fd : options.closed_fds) {
            close(fd);
        }
        if (options.own_process_group) {
            setpgid(0, 0);
        }
        // setsid also makes the child leader of its own process group, so kill(-pid) reaches what
        // it starts. It fails for a process that already leads a group, so this option and
        // own_process_group are alternatives.
        if (options.new_session) {
            setsid();
        }
        if (options.run_as != 0) {
            // The order matters: once setuid has given up root, the groups can no longer be
            // changed. The one number run_as serves as both user and group id.
            if (setgroups(0, nullptr) != 0 || setgid(options.run_as) != 0 || setuid(options.run_as) != 0) {
                _exit(126);
            }
            // The change of user cleared it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        }
        // options.program allows an argv[0] that differs from the file being run. execve does not
        // search PATH, so the name must be a path.
        execve(options.program.empty() ? argv_pointers[0] : options.program.c_str(), argv_pointers.data(),
               env_pointers.data());
        // _exit skips the exit handlers and the stdio buffers copied from the test process, which
        // exit would run and flush a second time.
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    return child;
}

// Follows the shell's convention: an end by SIGTERM (15) gives 143, a normal exit gives its own
// code.
static int decode_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

// Returns -1 when there is no child, when waiting fails or when time runs out; in the last case
// the child is killed as well. The status is asked for before the clock is read, so a child that
// ended during the last sleep still reports its real status.
int wait_exit(child_process* child, int timeout_ms) {
    if (child->pid <= 0) {
        return -1;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int wait_status = 0;
        const pid_t result = waitpid(child->pid, &wait_status, WNOHANG);
        if (result == child->pid) {
            child->pid = -1;
            return decode_status(wait_status);
        }
        if (result < 0 && errno != EINTR) {
            child->pid = -1;
            return -1;
        }
        if (now_ms() >= deadline) {
            kill_child(child);
            return -1;
        }
        sleep_ms(5);
    }
}

bool still_running(const child_process& child) {
    if (child.pid <= 0) {
        return false;
    }
    siginfo_t info = {};
    // WNOWAIT leaves an ended child unreaped, so wait_exit can still collect its status. waitid
    // also returns 0 when nothing has ended, so the zeroed si_pid is what tells a running child.
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void kill_child(child_process* child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        // This wait has no time limit, as SIGKILL cannot be caught or ignored; only an
        // interrupting signal makes it start again.
        while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child->pid = -1;
    }
}

// A process we may not signal gives EPERM and so counts as present, and so does a zombie not yet
// reaped.
bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<pid_t> read_pid_file(const std::string& path) {
    std::vector<pid_t> pids;
    const std::string text = read_file(path);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A number without its newline may be half written, so it is left out: "12\n34" gives only
        // 12.
        if (end == std::string::npos) {
            break;
        }
        pids.push_back(atoi(text.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return pids;
}

void kill_listed_processes(const std::string& path) {
    for (const pid_t pid : read_pid_file(path)) {
        // atoi turns an empty line into 0, and kill with 0 would signal our own process group. The
        // waitpid below reaps a child of ours and returns at once with an error for anyone else's
        // process.
        if (pid > 0 && !process_gone(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

void remove_pixel_file() {
    std::error_code ignored;
    std::filesystem::remove_all("/tmp/fb0", ignored);
}

// A file that cannot be opened reads as an empty string, which the /proc readers above rely on
// when a process vanishes. Reading the stream to its end also suits /proc files, whose reported
// size is 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

pid_t start_background(const std::vector<std::string>& argv, int keep_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (keep_fd >= 0) {
            fcntl(keep_fd, F_SETFD, 0);
        }
        std::vector<char*> pointers;
        for (const std::string& arg : argv) {
            pointers.push_back(const_cast<char*>(arg.c_str()));
        }
        pointers.push_back(nullptr);
        // Unlike spawn, this searches PATH and passes on the test's own environment unchanged.
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    return pid;
}

void stop_background(pid_t* pid) {
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        const int64_t deadline = now_ms() + 3000;
        // waitpid gives 0 only while the child runs; both a reaped child and an error end the
        // loop.
        while (waitpid(*pid, nullptr, WNOHANG) == 0) {
            if (now_ms() >= deadline) {
                kill(*pid, SIGKILL);
                waitpid(*pid, nullptr, 0);
                break;
            }
            sleep_ms(5);
        }
        *pid = -1;
    }
}

// The abstract name stays taken in this network namespace for as long as the returned descriptor
// is open, and the caller closes it. On failure the result is -1 with errno telling why.
int squat_input_socket() {
    const std::string name = "vyx-input-" + std::to_string(getuid());
    const int squatter = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (squatter < 0) {
        return -1;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name. Every byte within the
    // given length belongs to such a name, so the length must be exact: for uid 1000 the name has
    // 14 bytes and the length is 2 + 1 + 14 = 17.
    memcpy(address.sun_path + 1, name.data(), name.size());
    if (bind(squatter, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        listen(squatter, 4) != 0) {
        // close may overwrite errno, so the reason for the failure is saved across it.
        const int error = errno;
        close(squatter);
        errno = error;
        return -1;
    }
    return squatter;
}

// The peers of the connected ends that carry the abstract name, from the kernel's
// sock_diag dump of every Unix socket of this network namespace.
static std::vector<uint64_t> peers_of_name(const std::string& abstract_name) {
    std::vector<uint64_t> peers;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return peers;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query = {};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    // Sockets in every state are asked for; the connected ones are picked out below.
    query.request.udiag_states = ~0u;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    if (send(fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
        close(fd);
        return peers;
    }
    static char buffer[65536];
    // The kernel spreads the dump over several datagrams, each with several messages, and only a
    // DONE or ERROR message ends it.
    for (bool done = false; !done;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        for (nlmsghdr* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, static_cast<size_t>(got));
             header = NLMSG_NEXT(header, got)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const unix_diag_msg* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            std::string name;
            uint64_t peer = 0;
            // What remains of the message after its fixed part is the attribute list, and RTA_NEXT
            // counts this length down.
            int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (rtattr* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
                 RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    name.assign(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
                } else if (attribute->rta_type == UNIX_DIAG_PEER) {
                    peer = *static_cast<const uint32_t*>(RTA_DATA(attribute));
                }
            }
            // Unix sockets report their state with TCP's numbers. An accepted socket carries its
            // listener's name while the connecting end usually has none, so the client is found
            // through the peer inode of the named end.
            if (message->udiag_state == TCP_ESTABLISHED && peer != 0 && name == std::string(1, '\0') + abstract_name) {
                peers.push_back(peer);
            }
        }
    }
    close(fd);
    return peers;
}

// Joins two views of the same sockets: the peer inodes from the kernel's dump and the links in the
// process's fd directory, which read like "socket:[12345]". A process whose directory cannot be
// opened counts as holding none.
bool holds_input_connection(pid_t pid, uid_t uid) {
    const std::vector<uint64_t> peers = peers_of_name("vyx-input-" + std::to_string(uid));
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(directory.c_str());
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(fds)) {
        char target[64] = {};
        unsigned long long inode = 0;
        // readlink adds no terminator; the zeroed array and the byte held back supply it for
        // sscanf.
        if (readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            sscanf(target, "socket:[%llu]", &inode) == 1 &&
            std::find(peers.begin(), peers.end(), static_cast<uint64_t>(inode)) != peers.end()) {
            found = true;
        }
    }
    closedir(fds);
    return found;
}

std::vector<pid_t> processes_named(const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = atoi(entry->d_name);
        // The kernel cuts comm to 15 characters, so a longer name never matches here.
        if (pid > 0 && read_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n") {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}
