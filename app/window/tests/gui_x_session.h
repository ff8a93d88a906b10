// A real X display for the window's tests that need one: an Xvfb server on
// a display number of its own choosing (-displayfd) with the openbox window
// manager on it, both ended with the object. `start` says why it failed
// (no Xvfb, no window manager, a timeout); the caller then skips.
//
// `run` runs a shell command (xdotool, xprop) on that display and returns
// its standard output. Below the class: the user's side of a test (xdotool,
// the active window as the window manager sees it) and `run_x_tests`, the
// entry of a test program on such a display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QWidget>

class XSession {
public:
    XSession() = default;
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;
    ~XSession() { stop(); }

    // Starts the server and the window manager and points DISPLAY at them.
    bool start()
    {
        char pattern[] = "/tmp/tolvane-x-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return fail("cannot create a temporary directory");
        home_ = pattern;
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return fail("cannot create a pipe");
        const std::string fd = std::to_string(pipe_fds[1]);
        server_ = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, pipe_fds[1]);
        close(pipe_fds[1]);
        std::string number;
        const bool read = read_line(pipe_fds[0], &number, 15000);
        close(pipe_fds[0]);
        if (server_ <= 0 || !read || number.empty())
            return fail("Xvfb did not start (is the Debian package xvfb installed?)");
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);

        manager_ = spawn({"openbox", "--sm-disable"}, -1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // The work area is the last thing the window manager publishes when
        // it starts; windows mapped before may be missed.
        while (run("xprop -root _NET_SUPPORTING_WM_CHECK _NET_WORKAREA 2>/dev/null").find("not found") !=
                   std::string::npos ||
               run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") == std::string::npos) {
            int status = 0;
            if (manager_ <= 0 || waitpid(manager_, &status, WNOHANG) == manager_) {
                manager_ = 0;
                std::fprintf(stderr, "%s\n", run("cat " + home_ + "/*.log 2>/dev/null").c_str());
                return fail("the window manager openbox did not start (is the Debian package openbox installed?)");
            }
            if (std::chrono::steady_clock::now() > until) return fail("the window manager did not come up in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void stop()
    {
        end(&manager_);
        end(&server_);
        if (!home_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(home_, ignored);
            home_.clear();
        }
    }

    // What the server and the window manager wrote, and whether the window
    // manager still runs: for a test that fails.
    std::string report()
    {
        int status = 0;
        const bool alive = manager_ > 0 && waitpid(manager_, &status, WNOHANG) == 0;
        return std::string("window manager ") + (alive ? "running" : "gone") + "; " +
               run("cat " + home_ + "/*.log 2>/dev/null");
    }

    const std::string &display() const { return display_; }
    const std::string &failure() const { return failure_; }

    static std::string run(const std::string &command)
    {
        std::string out;
        if (FILE *pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            pclose(pipe);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

private:
    bool fail(const std::string &why)
    {
        failure_ = why;
        stop();
        return false;
    }

    // Runs `argv` with its output thrown away, its caches and settings in
    // this session's folder, and `keep_fd` left open; 0 when it cannot.
    pid_t spawn(const std::vector<std::string> &argv, int keep_fd)
    {
        const pid_t pid = fork();
        if (pid != 0) return pid < 0 ? 0 : pid;
        prctl(PR_SET_PDEATHSIG, SIGTERM); // ends with the test, however that ends
        const int null = open("/dev/null", O_RDWR);
        const int log = open((home_ + "/" + argv[0] + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd) close(fd);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CACHE_HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }

    static bool read_line(int fd, std::string *line, int limit_ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return false;
            char c;
            if (::read(fd, &c, 1) != 1) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }

    static void end(pid_t *pid)
    {
        if (*pid <= 0) return;
        kill(*pid, SIGTERM);
        int status = 0;
        waitpid(*pid, &status, 0);
        *pid = 0;
    }

    pid_t server_ = 0, manager_ = 0;
    std::string home_, display_, failure_;
};

// ---- the user's side ---------------------------------------------------------------

inline std::string xdotool(const std::string &arguments) { return XSession::run("xdotool " + arguments + " 2>/dev/null"); }

struct ActiveWindow {
    std::string id, name;
};

inline ActiveWindow active_window()
{
    const std::string id = xdotool("getactivewindow");
    return {id, id.empty() ? std::string() : xdotool("getwindowname " + id)};
}

// Polls the window manager until the active window is named `name`.
inline bool wait_active(const char *name, ActiveWindow *seen, int limit_ms = 15000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        *seen = active_window();
        if (seen->name == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls `done` (on the user's thread) until it holds.
template <typename Done> bool wait_until(Done done, int limit_ms = 15000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The session of a test program, or null with the reason why none started.
inline XSession *&x_session()
{
    static XSession *session = nullptr;
    return session;
}
inline std::string &x_failure()
{
    static std::string failure;
    return failure;
}

// Shows `window` and makes it the active window, as a user would who clicks
// on a window that the manager mapped while it settled.
inline bool show_active(QWidget *window)
{
    for (int attempt = 0; attempt < 3 && !window->isVisible(); ++attempt) {
        window->show();
        if (!QTest::qWaitForWindowExposed(window, 5000)) window->hide();
    }
    for (int attempt = 0; attempt < 3 && !QTest::qWaitForWindowActive(window, 3000); ++attempt)
        window->activateWindow();
    return window->isVisible() && window->isActiveWindow();
}

// The entry of a gui_x_* test program: the X server must run before the
// application object is made; without one every test skips, saying why.
inline int run_x_tests(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    XSession session;
    // Listing the tests (at build time) needs no display.
    if (!GTEST_FLAG_GET(list_tests)) {
        for (int attempt = 0; attempt < 3 && x_session() == nullptr; ++attempt) {
            if (session.start())
                x_session() = &session;
            else
                x_failure() = session.failure();
        }
    }
    qputenv("QT_QPA_PLATFORM", x_session() != nullptr ? "xcb" : "offscreen");
    int status = 0;
    {
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tolvane"));
        QApplication::setStyle(QStringLiteral("Fusion"));
        status = RUN_ALL_TESTS();
    }
    x_session() = nullptr;
    return status;
}
