/*
 * Turns a set of texts into files that replace their targets together. The order of calls is open,
 * then write, for each file, then one commit, with discard for a set that is given up. An open
 * file is held by its descriptor alone or, in the fallback, also by a temporary name; commit
 * brings both kinds to the named state before it renames. The names are mirrored in a slot table
 * that the signal handler reads, so making or dropping one goes together with remember and forget.
 */
#include "tools/medlforge/forge_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

constexpr const char PROGRAM[] = "medlforge";
constexpr size_t SLOTS = 128; // at most 64 files, each with one temporary name
constexpr int TERMINATING[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

// Temporary names removed by a terminating signal; a slot is published
// only once its name is complete.
char slot_names[SLOTS][PATH_MAX];
std::atomic<bool> slot_used[SLOTS];

// Restricted to calls allowed in a signal handler. The signal is blocked while its handler runs,
// so the raised one takes effect on return, under the default action, and the parent process sees
// a death by that signal.
void remove_and_die(int signal_number) {
    for (size_t k = 0; k < SLOTS; ++k)
        if (slot_used[k].load())
            unlink(slot_names[k]);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Installs the handlers on the first call, then fills the first free slot. A name must be shorter
// than PATH_MAX so that its terminator fits.
void remember(const std::string &name) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        for (const int s : TERMINATING) {
            struct sigaction old {};
            sigaction(s, nullptr, &old);
            // A signal already ignored, as SIGHUP is under nohup, stays ignored.
            if (old.sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = remove_and_die;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
    }
    for (size_t k = 0; k < SLOTS; ++k)
        if (!slot_used[k].load() && name.size() < PATH_MAX) {
            std::memcpy(slot_names[k], name.c_str(), name.size() + 1);
            slot_used[k].store(true);
            return;
        }
}

void forget(const std::string &name) {
    for (size_t k = 0; k < SLOTS; ++k)
        if (slot_used[k].load() && name == slot_names[k])
            slot_used[k].store(false);
}

// Blocks the signals for a scope and restores the former mask at its end, when a signal that
// arrived meanwhile is delivered.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : TERMINATING)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Draws six of 62 characters until lstat finds the name absent, for example
// "./.medl00.txt.medlforge-4711-aB3dE9"; gives "" after 100 tries. The name is not reserved, so
// callers create it with O_EXCL or linkat, which refuse an existing one.
std::string fresh_name(const std::string &target) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device device;
    const std::string prefix = directory_of(target) + "/." + base_of(target) + "." + PROGRAM + "-" +
                               std::to_string(getpid()) + "-";
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = prefix;
        for (int k = 0; k < 6; ++k)
            name += letters[device() % (sizeof letters - 1)];
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT)
            return name;
    }
    return "";
}

// Removes ".X.medlforge-PID-XXXXXX" of processes that are gone.
void sweep(const std::string &directory) {
    static std::vector<std::string> swept;
    for (const std::string &done : swept)
        if (done == directory)
            return;
    swept.push_back(directory);
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    const std::string mark = std::string(".") + PROGRAM + "-";
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::size_t at = name.rfind(mark);
        if (name[0] != '.' || at == std::string::npos || at == 0)
            continue;
        const std::string rest = name.substr(at + mark.size());
        const std::size_t dash = rest.find('-');
        // What follows the mark must be digits, a dash and six characters: "4711-aB3dE9" has its
        // dash at 4 and a length of 4 + 7.
        if (dash == 0 || dash == std::string::npos || rest.size() != dash + 7 ||
            rest.find_first_not_of("0123456789") != dash)
            continue;
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        // Signal 0 only tests for the process. EPERM would mean that it exists under another user,
        // so ESRCH alone permits the removal.
        if (pid > 0 && pid != long(getpid()) && kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

mode_t mode_for(const std::string &target) {
    struct stat old {};
    if (stat(target.c_str(), &old) == 0)
        return old.st_mode & 07777;
    // The umask can be read only by setting it, so it is put back at once; 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

std::string forge_follow_links(const std::string &name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char link[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), link, sizeof link);
        if (length < 0 || std::size_t(length) >= sizeof link)
            return path;
        const std::string to(link, std::size_t(length));
        // A relative link counts from the link's own directory: "out/a" pointing to "b" gives
        // "out/b".
        path = to[0] == '/' ? to : directory_of(path) + "/" + to;
    }
    return "";
}

bool forge_file_open(ForgeFile *f, const std::string &name, std::string *reason) {
    signal(SIGXFSZ, SIG_IGN);
    f->name = name;
    f->target = forge_follow_links(name);
    if (f->target.empty()) {
        *reason = std::strerror(ELOOP);
        return false;
    }
    struct stat st {};
    if (stat(f->target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *reason = "it is not a regular file";
        return false;
    }
    const std::string directory = directory_of(f->target);
    sweep(directory);
#ifdef O_TMPFILE
    // Commit names an unnamed file through /proc/self/fd, so where that is out of reach the named
    // fallback is chosen here.
    if (access("/proc/self/fd", X_OK) == 0)
        f->fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP;
#else
    errno = EOPNOTSUPP;
#endif
    if (f->fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // The name is recorded before the file exists, and signals wait meanwhile, so the handler
        // cannot miss a file just created.
        SignalsHeld held;
        f->temporary = fresh_name(f->target);
        if (!f->temporary.empty())
            remember(f->temporary);
        f->fd = f->temporary.empty() ? -1 : open(f->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f->fd < 0) {
            forget(f->temporary);
            f->temporary.clear();
        }
    }
    if (f->fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    return true;
}

bool forge_file_write(ForgeFile *f, const std::string &text, std::string *reason) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(f->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *reason = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += std::size_t(n);
    }
    if (fchmod(f->fd, mode_for(f->target)) != 0 || fsync(f->fd) != 0) {
        *reason = std::strerror(errno);
        return false;
    }
    return true;
}

std::string forge_files_commit(std::vector<ForgeFile> &files, std::size_t *replaced) {
    SignalsHeld held;
    std::string problem;
    *replaced = 0;
    // This pass replaces nothing, so a failure in it leaves every target as it was. The renames
    // must follow because linkat refuses an existing target.
    for (ForgeFile &f : files) {
        if (!f.temporary.empty())
            continue;
        const std::string name = fresh_name(f.target);
        if (!name.empty())
            remember(name);
        const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
        // AT_SYMLINK_FOLLOW makes the link to the open file itself; without it the symbolic link
        // in /proc would be the source.
        if (name.empty() || linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            problem = "Cannot name file '" + f.name + "': " + std::strerror(name.empty() ? EEXIST : errno);
            forget(name);
            break;
        }
        f.temporary = name;
    }
    for (ForgeFile &f : files) {
        if (!problem.empty())
            break;
        if (std::rename(f.temporary.c_str(), f.target.c_str()) != 0) {
            problem = "Cannot replace file '" + f.name + "': " + std::strerror(errno);
            break;
        }
        forget(f.temporary);
        f.temporary.clear();
        ++*replaced;
    }
    // Runs after success too, to close the descriptors; after a failure it also removes the
    // temporary names not yet renamed.
    for (ForgeFile &f : files)
        forge_file_discard(&f);
    return problem;
}

// May be called twice: the name is cleared and the descriptor set to -1. Closing an unnamed file
// frees its content.
void forge_file_discard(ForgeFile *f) {
    if (!f->temporary.empty()) {
        unlink(f->temporary.c_str());
        forget(f->temporary);
        f->temporary.clear();
    }
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}
