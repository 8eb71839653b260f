// sway, headless, as the tests' Wayland desktop: started as an unprivileged user
// when we are root, driven through swaymsg.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "harness.h"
#include "harness_internal.h"

// sway will not run as root; as root we hand the session to nobody.
static const uid_t unprivileged_user = 65534;

// Runs program with args as a client of the Wayland session; its stdout in out.
int run_wayland_client(const desktop* session, const std::vector<std::string>& argv, std::string* out) {
    child_process client = spawn(argv, desktop_client_options(session));
    const int status = wait_exit(&client, 10000);
    if (out != nullptr) {
        *out = read_file(client.stdout_path);
    }
    if (status != 0) {
        fprintf(stderr, "%s: status %d: %s\n", argv[0].c_str(), status, read_file(client.stderr_path).c_str());
    }
    unlink(client.stdout_path.c_str());
    unlink(client.stderr_path.c_str());
    return status;
}

static int swaymsg(const desktop* session, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/swaymsg", "-s", session->ipc_socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_wayland_client(session, argv, out);
}

// The names in dir starting with prefix, sockets only.
static std::string socket_in(const std::string& dir, const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && entry.is_socket(error)) {
            return name;
        }
    }
    return "";
}

bool wayland_session_open(desktop* session, int width, int height) {
    static int counter = 0;
    const std::string base = "/tmp/vyx-wayland-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    session->user = geteuid() == 0 ? unprivileged_user : 0;
    session->runtime_dir = base + ".run";
    session->config_path = base + ".conf";
    if (mkdir(session->runtime_dir.c_str(), 0700) != 0 ||
        (session->user != 0 && chown(session->runtime_dir.c_str(), session->user, session->user) != 0)) {
        return false;
    }
    // Borderless and floating, so that a window shows its image 1:1 where sway puts it.
    write_file(session->config_path, "output HEADLESS-1 resolution " + std::to_string(width) + "x" +
                                         std::to_string(height) +
                                         " position 0 0\n"
                                         "xwayland disable\n"
                                         "default_border none\n"
                                         "default_floating_border none\n"
                                         "for_window [app_id=\"vyx\"] floating enable\n");
    spawn_options options;
    options.set_env = {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                       "XDG_RUNTIME_DIR=" + session->runtime_dir};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"};
    options.run_as = session->user;
    // Whatever sway starts stays in its process group, for desktop_close to find.
    options.new_session = true;
    session->compositor = spawn({"/usr/bin/sway", "-c", session->config_path}, options);

    const int64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline && still_running(session->compositor)) {
        session->wayland_display = socket_in(session->runtime_dir, "wayland-");
        const std::string ipc = socket_in(session->runtime_dir, "sway-ipc.");
        if (!session->wayland_display.empty() && !ipc.empty()) {
            session->ipc_socket = session->runtime_dir + "/" + ipc;
            if (swaymsg(session, {"-t", "get_outputs"}) == 0) {
                return true;
            }
        }
        sleep_ms(20);
    }
    fprintf(stderr, "sway did not come up: %s\n", read_file(session->compositor.stderr_path).c_str());
    return false;
}

bool wayland_add_output(desktop* session, int width, int height, int x, int y) {
    std::string outputs;
    if (swaymsg(session, {"-t", "get_outputs", "-r"}, &outputs) != 0) {
        return false;
    }
    // The headless back end numbers its outputs from HEADLESS-1 on.
    int count = 0;
    for (size_t at = outputs.find("\"HEADLESS-"); at != std::string::npos; at = outputs.find("\"HEADLESS-", at + 1)) {
        ++count;
    }
    const std::string name = "HEADLESS-" + std::to_string(count + 1);
    return swaymsg(session, {"create_output"}) == 0 &&
           swaymsg(session, {"output", name, "resolution", std::to_string(width) + "x" + std::to_string(height),
                             "position", std::to_string(x), std::to_string(y)}) == 0;
}

// vyx's native Wayland window in sway's tree: its content area, or nothing.
static const char find_in_tree[] = SWAY_FIND_VYX_SCRIPT;

static bool wayland_window_rect(desktop* session, screen_rect* rect, screen_rect* frame) {
    std::string tree;
    if (swaymsg(session, {"-t", "get_tree", "-r"}, &tree) != 0) {
        return false;
    }
    const std::string tree_path = fresh_output_path("tree");
    write_file(tree_path, tree);
    child_process python = spawn({"/usr/bin/python3", find_in_tree, tree_path});
    const int status = wait_exit(&python, 10000);
    const std::string found = read_file(python.stdout_path);
    unlink(tree_path.c_str());
    unlink(python.stdout_path.c_str());
    unlink(python.stderr_path.c_str());
    return status == 0 && sscanf(found.c_str(), "%d %d %d %d %d %d %d %d", &rect->x, &rect->y, &rect->width,
                                 &rect->height, &frame->x, &frame->y, &frame->width, &frame->height) == 8;
}

bool wayland_session_close(desktop* session) {
    bool all_gone = true;
    const pid_t group = session->compositor.pid;
    if (group > 0) {
        kill(-group, SIGTERM);
        wait_exit(&session->compositor, 5000);
        // Anything left in its group outlived sway: a fault of the session, ended here.
        if (kill(-group, 0) == 0) {
            all_gone = false;
            kill(-group, SIGKILL);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(session->runtime_dir, ignored);
    std::filesystem::remove(session->config_path, ignored);
    return all_gone;
}

spawn_options wayland_client_options(const desktop* session, spawn_options options) {
    // Without DISPLAY, SDL takes Wayland.
    options.set_env.push_back("XDG_RUNTIME_DIR=" + session->runtime_dir);
    options.set_env.push_back("WAYLAND_DISPLAY=" + session->wayland_display);
    options.unset_env.push_back("DISPLAY");
    // The sanitizer build's leak check knows what SDL's Wayland back end keeps.
    if (const char* lsan_options = getenv("VYX_WAYLAND_LSAN_OPTIONS")) {
        options.set_env.push_back(std::string("LSAN_OPTIONS=") + lsan_options);
    }
    if (options.run_as == 0) {
        options.run_as = session->user;
    }
    return options;
}

bool wayland_find_vyx_window(desktop* session, int timeout_ms, screen_rect* rect, screen_rect* frame) {
    // As on X: wait until the window has stopped moving and resizing.
    const int settle_ms = 300;
    const int64_t deadline = now_ms() + timeout_ms;
    bool have_candidate = false;
    screen_rect candidate;
    int64_t candidate_since = 0;
    while (now_ms() < deadline) {
        screen_rect current;
        if (!wayland_window_rect(session, &current, frame)) {
            have_candidate = false;
        } else if (!have_candidate || current.x != candidate.x || current.y != candidate.y ||
                   current.width != candidate.width || current.height != candidate.height) {
            have_candidate = true;
            candidate = current;
            candidate_since = now_ms();
        } else if (now_ms() - candidate_since >= settle_ms) {
            *rect = candidate;
            return true;
        }
        sleep_ms(30);
    }
    return false;
}

void wayland_send_close_request(desktop* session) {
    swaymsg(session, {"[app_id=vyx] kill"});
}

bool wayland_press_key(desktop* session, const char* key) {
    // wtype's keyboard appears only as it starts: a key sent at once is lost, so
    // wait first, and send press and release together (a key held down as the
    // keyboard appears can crash SDL 2.26 in xkbcommon).
    std::vector<std::string> argv = {"/usr/bin/wtype", "-s", "100"};
    std::vector<std::string> modifiers;
    std::string rest = key;
    for (size_t plus = rest.find('+'); plus != std::string::npos; plus = rest.find('+')) {
        modifiers.push_back(rest.substr(0, plus));
        rest = rest.substr(plus + 1);
    }
    for (const std::string& modifier : modifiers) {
        argv.insert(argv.end(), {"-M", modifier});
    }
    argv.insert(argv.end(), {"-k", rest});
    for (const std::string& modifier : modifiers) {
        argv.insert(argv.end(), {"-m", modifier});
    }
    return run_wayland_client(session, argv) == 0;
}
