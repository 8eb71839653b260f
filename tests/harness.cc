#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

const char vyx_binary[] = VYX_BINARY;

static int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The first path component below /tmp of path, or "" when path is not there.
static std::string component_below_tmp(const std::string& path) {
    if (path.compare(0, 5, "/tmp/") != 0) {
        return "";
    }
    return path.substr(5, path.find('/', 5) == std::string::npos ? std::string::npos : path.find('/', 5) - 5);
}

bool harness_private_tmp(uint64_t tmpfs_bytes) {
    static bool unshared = false;
    // The real /tmp, still reachable once covered, and what of it the tests need.
    static int real_tmp = -1;
    static std::vector<std::string> needed;
    if (!unshared) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            return false;
        }
        // Keep our mounts from leaking back to the host's namespace.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        unshared = true;
        // A checkout or build tree under /tmp (a CI clone, say) must stay visible.
        char resolved[PATH_MAX];
        std::vector<std::string> paths;
        if (realpath("/proc/self/exe", resolved) != nullptr) {
            paths.push_back(resolved);
        }
        if (realpath(vyx_binary, resolved) != nullptr) {
            paths.push_back(resolved);
        }
        if (getcwd(resolved, sizeof resolved) != nullptr) {
            paths.push_back(resolved);
        }
        for (const std::string& path : paths) {
            const std::string component = component_below_tmp(path);
            if (!component.empty() && std::find(needed.begin(), needed.end(), component) == needed.end()) {
                needed.push_back(component);
            }
        }
        real_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    std::string options = "mode=1777";
    if (tmpfs_bytes > 0) {
        options += ",size=" + std::to_string(tmpfs_bytes);
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0) {
        return false;
    }
    for (const std::string& component : needed) {
        const std::string target = "/tmp/" + component;
        const std::string source = "/proc/self/fd/" + std::to_string(real_tmp) + "/" + component;
        if (mkdir(target.c_str(), 0755) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

static std::string fresh_output_path(const char* kind) {
    static int counter = 0;
    return "/tmp/vyx-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + kind;
}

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
            drop = drop || set.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!drop) {
            environment.push_back(*entry);
        }
    }
    environment.insert(environment.end(), options.set_env.begin(), options.set_env.end());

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
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGCHLD, options.ignore_sigchld ? SIG_IGN : SIG_DFL);
        signal(SIGHUP, options.ignore_sighup ? SIG_IGN : SIG_DFL);
        dup2(in, 0);
        dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
        dup2(err, 2);
        if (options.extra_fd >= 0) {
            fcntl(options.extra_fd, F_SETFD, 0);
        }
        for (const int fd : options.closed_fds) {
            close(fd);
        }
        if (options.own_process_group) {
            setpgid(0, 0);
        }
        if (options.run_as != 0) {
            if (setgroups(0, nullptr) != 0 || setgid(options.run_as) != 0 || setuid(options.run_as) != 0) {
                _exit(126);
            }
        }
        execve(options.program.empty() ? argv_pointers[0] : options.program.c_str(), argv_pointers.data(),
               env_pointers.data());
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    return child;
}

static int decode_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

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
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void kill_child(child_process* child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child->pid = -1;
    }
}

void remove_pixel_file() {
    std::error_code ignored;
    std::filesystem::remove_all("/tmp/fb0", ignored);
}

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

static pid_t start_background(const std::vector<std::string>& argv, int keep_fd) {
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
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    return pid;
}

static void stop_background(pid_t* pid) {
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        const int64_t deadline = now_ms() + 3000;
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

static bool window_manager_ready(Display* connection) {
    const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    const int result = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &remaining, &data);
    const bool ready = result == Success && count == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return ready;
}

// openbox announces itself (the check above) before it answers every map request:
// a window mapped just then may never be mapped, and SDL then waits for it forever.
// Maps a probe window, again if need be, until the window manager has mapped it.
static bool window_manager_maps_windows(Display* connection, int timeout_ms) {
    const Window probe = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(connection, probe, StructureNotifyMask);
    const int64_t deadline = now_ms() + timeout_ms;
    bool mapped = false;
    while (!mapped && now_ms() < deadline) {
        XMapWindow(connection, probe);
        XFlush(connection);
        const int64_t retry_at = now_ms() + 100;
        XEvent event;
        while (!mapped && now_ms() < retry_at) {
            mapped = XCheckTypedWindowEvent(connection, probe, MapNotify, &event) == True;
            if (!mapped) {
                sleep_ms(5);
            }
        }
    }
    XDestroyWindow(connection, probe);
    XSync(connection, False);
    return mapped;
}

bool x_session_open(x_session* session, int width, int height, bool with_window_manager) {
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    session->xvfb = start_background({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", screen,
                                      "-nolisten", "tcp", "-noreset"},
                                     display_pipe[1]);
    close(display_pipe[1]);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (read(display_pipe[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(display_pipe[0]);
    if (number.empty()) {
        x_session_close(session);
        return false;
    }
    session->display_name = ":" + number;
    setenv("DISPLAY", session->display_name.c_str(), 1);
    // Windows may vanish under our feet (vyx quitting); Xlib's default would exit the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    session->connection = XOpenDisplay(session->display_name.c_str());
    if (session->connection == nullptr) {
        x_session_close(session);
        return false;
    }
    if (with_window_manager) {
        session->window_manager = start_background({"openbox", "--sm-disable"}, -1);
        const int64_t deadline = now_ms() + 10000;
        while (!window_manager_ready(session->connection)) {
            if (now_ms() >= deadline) {
                x_session_close(session);
                return false;
            }
            sleep_ms(20);
        }
        if (!window_manager_maps_windows(session->connection, 10000)) {
            x_session_close(session);
            return false;
        }
    }
    return true;
}

void x_session_close(x_session* session) {
    if (session->connection != nullptr) {
        XCloseDisplay(session->connection);
        session->connection = nullptr;
    }
    stop_background(&session->window_manager);
    stop_background(&session->xvfb);
}

static Window find_window_below(Display* connection, Window parent, const char* title) {
    char* name = nullptr;
    if (XFetchName(connection, parent, &name) != 0 && name != nullptr) {
        const bool match = strcmp(name, title) == 0;
        XFree(name);
        if (match) {
            return parent;
        }
    }
    Window root = 0, parent_of = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(connection, parent, &root, &parent_of, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            found = find_window_below(connection, children[i], title);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return found;
}

Window find_window(x_session* session, const char* title, int timeout_ms) {
    // SDL may replace its first window when the renderer needs another visual, and
    // the window manager moves it into place: wait until id and geometry settle.
    const int settle_ms = 300;
    const int64_t deadline = now_ms() + timeout_ms;
    Window candidate = 0;
    screen_rect candidate_rect;
    int64_t candidate_since = 0;
    for (;;) {
        XSync(session->connection, False);
        Window found = find_window_below(session->connection, DefaultRootWindow(session->connection), title);
        XWindowAttributes attributes;
        if (found != 0 &&
            (XGetWindowAttributes(session->connection, found, &attributes) == 0 || attributes.map_state != IsViewable)) {
            found = 0;
        }
        const screen_rect rect = found != 0 ? window_rect(session, found) : screen_rect{};
        if (found == 0 || found != candidate || rect.x != candidate_rect.x || rect.y != candidate_rect.y ||
            rect.width != candidate_rect.width || rect.height != candidate_rect.height) {
            candidate = found;
            candidate_rect = rect;
            candidate_since = now_ms();
        } else if (now_ms() - candidate_since >= settle_ms) {
            return candidate;
        }
        if (now_ms() >= deadline) {
            return 0;
        }
        sleep_ms(20);
    }
}

screen_rect window_rect(x_session* session, Window window) {
    screen_rect rect;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(session->connection, window, &attributes) == 0) {
        return rect;
    }
    Window child = 0;
    XTranslateCoordinates(session->connection, window, DefaultRootWindow(session->connection), 0, 0, &rect.x,
                          &rect.y, &child);
    rect.width = attributes.width;
    rect.height = attributes.height;
    return rect;
}

screen_image grab_screen(x_session* session) {
    screen_image image;
    Display* connection = session->connection;
    const Window root = DefaultRootWindow(connection);
    XWindowAttributes attributes;
    XGetWindowAttributes(connection, root, &attributes);
    XImage* grabbed =
        XGetImage(connection, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (grabbed == nullptr) {
        return image;
    }
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            image.pixels[static_cast<size_t>(y) * image.width + x] =
                static_cast<uint32_t>(XGetPixel(grabbed, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(grabbed);
    return image;
}

static uint32_t screen_pixel(x_session* session, int x, int y) {
    XImage* grabbed = XGetImage(session->connection, DefaultRootWindow(session->connection), x, y, 1, 1, AllPlanes,
                                ZPixmap);
    if (grabbed == nullptr) {
        return 0xFFFFFFFF;
    }
    const uint32_t rgb = static_cast<uint32_t>(XGetPixel(grabbed, 0, 0) & 0xFFFFFF);
    XDestroyImage(grabbed);
    return rgb;
}

bool wait_for_pixel(x_session* session, int x, int y, uint32_t rgb, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    while (screen_pixel(session, x, y) != rgb) {
        if (now_ms() >= deadline) {
            return false;
        }
        sleep_ms(10);
    }
    return true;
}

void send_close_request(x_session* session, Window window) {
    Display* connection = session->connection;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, window, False, NoEventMask, &event);
    XFlush(connection);
}

bool press_key(x_session* session, Window window, const char* key) {
    (void)session;
    child_process xdotool = spawn({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(window), "key", key});
    const int status = wait_exit(&xdotool, 10000);
    if (status != 0) {
        fprintf(stderr, "xdotool %s: status %d: %s\n", key, status, read_file(xdotool.stderr_path).c_str());
    }
    return status == 0;
}

bool pointer_hidden_at(x_session* session, int x, int y) {
    Display* connection = session->connection;
    XWarpPointer(connection, None, DefaultRootWindow(connection), 0, 0, 0, 0, x, y);
    XSync(connection, False);
    // The server may take a moment to switch to the window's cursor.
    bool hidden = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        sleep_ms(25);
        XFixesCursorImage* cursor = XFixesGetCursorImage(connection);
        if (cursor == nullptr) {
            return false;
        }
        hidden = true;
        for (int i = 0; i < cursor->width * cursor->height; ++i) {
            if ((cursor->pixels[i] >> 24) != 0) {
                hidden = false;
            }
        }
        XFree(cursor);
        if (hidden) {
            break;
        }
    }
    return hidden;
}

pixel_file pixel_file_map(size_t size_bytes) {
    pixel_file file;
    const int fd = open("/tmp/fb0", O_RDWR);
    if (fd < 0) {
        return file;
    }
    void* mapped = mmap(nullptr, size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED) {
        file.pixels = static_cast<uint32_t*>(mapped);
        file.size_bytes = size_bytes;
    }
    return file;
}

void pixel_file_unmap(pixel_file* file) {
    if (file->pixels != nullptr) {
        munmap(file->pixels, file->size_bytes);
        file->pixels = nullptr;
    }
}

void fill_pixels(pixel_file* file, uint32_t pixel) {
    for (size_t i = 0; i < file->size_bytes / 4; ++i) {
        file->pixels[i] = pixel;
    }
}

void PrintTo(const quit_way& way, std::ostream* out) {
    *out << way.name;
}

std::string quit_way_name(const testing::TestParamInfo<quit_way>& info) {
    return info.param.name;
}

std::vector<quit_way> quit_ways() {
    return {
        {"Escape", [](x_session* s, Window w, pid_t) { ASSERT_TRUE(press_key(s, w, "Escape")); }},
        {"CloseRequest", [](x_session* s, Window w, pid_t) { send_close_request(s, w); }},
        {"Sigint", [](x_session*, Window, pid_t pid) { kill(pid, SIGINT); }},
        {"Sigterm", [](x_session*, Window, pid_t pid) { kill(pid, SIGTERM); }},
    };
}
