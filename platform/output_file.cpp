/*
 * Writes a run's outputs beside their targets and moves them into place together. The path is
 * output_open, output_write, output_finish, then output_commit; output_discard drops a file that
 * is not wanted and is also how commit closes everything. Opening tries an unnamed file first and
 * falls back to a named one; commit names the unnamed ones, so both kinds reach the same rename.
 * Temporary names are recorded in slots shared with the signal handler, and SignalsHeld keeps that
 * handler out while a slot and its file change.
 */
#include "platform/output_file.h"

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

constexpr int MAX_LINKS = 40;
constexpr size_t TEMPORARY_SLOTS = 8;
// The default action of each of these ends the process. The list serves both the handler and
// SignalsHeld, so a signal added here is covered by both.
constexpr int TERMINATING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

// ---- named temporary files, removed on a terminating signal ------------------------------
// The handler may run at any moment, so the names live in fixed slots and
// a slot is published only once its name is complete.
char temporary_names[TEMPORARY_SLOTS][PATH_MAX];
std::atomic<bool> temporary_used[TEMPORARY_SLOTS];

// Restoring the default action and raising the signal again lets the parent see a death by that
// signal, not an ordinary exit. The signal is blocked while its handler runs, so the second one
// takes effect on return.
void remove_temporaries_and_die(int signal_number)
{
    for (size_t k = 0; k < TEMPORARY_SLOTS; ++k)
        if (temporary_used[k].load()) unlink(temporary_names[k]);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void install_cleanup_handlers()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int s : TERMINATING_SIGNALS) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue; // keep what the caller chose to ignore
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

void remember_temporary(const std::string &name)
{
    install_cleanup_handlers();
    for (size_t k = 0; k < TEMPORARY_SLOTS; ++k) {
        if (temporary_used[k].load() || name.size() >= PATH_MAX) continue;
        std::memcpy(temporary_names[k], name.c_str(), name.size() + 1);
        temporary_used[k].store(true);
        return;
    }
}

void forget_temporary(const std::string &name)
{
    for (size_t k = 0; k < TEMPORARY_SLOTS; ++k)
        if (temporary_used[k].load() && name == temporary_names[k]) temporary_used[k].store(false);
}

// Holds back the terminating signals while it lives.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld()
    {
        sigset_t all;
        sigemptyset(&all);
        for (const int s : TERMINATING_SIGNALS) sigaddset(&all, s);
        // A signal that arrives from here on stays pending until the destructor restores the old
        // mask: it is delayed, not lost.
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// ---- names -----------------------------------------------------------------------------
std::string directory_of(const std::string &path)
{
    // "out/a" gives "out", "a" gives "." and "/a" gives "/".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads errno, so it must be called before anything else can change it.
std::string reason() { return std::strerror(errno); }

// ".NAME.PROGRAM-PID-" before the six random characters.
std::string temporary_prefix(const std::string &target, const char *program)
{
    // For target "out/run.json", program "prog" and pid 4711 this is "out/.run.json.prog-4711-".
    // Staying in the target's directory keeps the later link and rename within one file system.
    return directory_of(target) + "/." + base_of(target) + "." + program + "-" + std::to_string(getpid()) + "-";
}

// A name of the temporary pattern that no file has; "" when none was found.
std::string fresh_temporary_name(const std::string &prefix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device device;
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = prefix;
        for (int k = 0; k < 6; ++k) name += letters[device() % (sizeof letters - 1)];
        struct stat st {};
        // lstat makes a dangling link count as taken. The name is free only at this moment, so the
        // callers create it with calls that fail if it exists by then.
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    }
    return "";
}

// Removes ".X.PROGRAM-PID-XXXXXX" files in `directory` whose process is gone.
void sweep_stale_temporaries(const std::string &directory, const char *program)
{
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    const std::string mark = std::string(".") + program + "-";
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The 9 is the least that surrounds the mark: one leading dot, a one-digit pid, a dash and
        // six characters.
        if (name.size() < mark.size() + 9 || name[0] != '.') continue;
        // The last match is used, since the target's own name may contain the mark too.
        const size_t at = name.rfind(mark);
        if (at == std::string::npos || at == 0) continue;
        const std::string rest = name.substr(at + mark.size()); // "PID-XXXXXX"
        const size_t dash = rest.find('-');
        // In "4711-abcdef" the dash is at 4 and the size is 11, which is 4 + 7.
        if (dash == std::string::npos || dash == 0 || rest.size() != dash + 7) continue;
        if (rest.find_first_not_of("0123456789") != dash) continue;
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid == long(getpid())) continue;
        // Signal 0 only probes. EPERM means the process exists under another user, so only ESRCH
        // lets the file be removed.
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

mode_t new_file_mode()
{
    // umask reports the mask only by replacing it, hence the second call to put it back. A mask of
    // 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool named_temporaries_only = false;

bool proc_fd_links_work() { return !named_temporaries_only && access("/proc/self/fd", X_OK) == 0; }

// The unnamed file, or -1 when the file system makes none (errno set).
int open_unnamed(const std::string &directory, mode_t mode)
{
#ifdef O_TMPFILE
    // An unnamed file can be given its name only through /proc/self/fd, so without that it must
    // not be chosen at all.
    if (!proc_fd_links_work()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#else
    (void)directory;
    (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Errors that mean O_TMPFILE is not supported here and lead to the named file. Others, such as
// EACCES or ENOSPC, are reported.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

} // namespace

std::string output_follow_links(const std::string &path)
{
    std::string name = path;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat st {};
        // A missing name is returned as it stands, which is how a dangling link yields the file to
        // create.
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        char link[PATH_MAX];
        const ssize_t length = readlink(name.c_str(), link, sizeof link);
        if (length < 0 || size_t(length) >= sizeof link) return name;
        const std::string to(link, size_t(length));
        // A relative link counts from the directory that holds it: "out/a" pointing to "b" becomes
        // "out/b".
        name = to[0] == '/' ? to : directory_of(name) + "/" + to;
    }
    errno = ELOOP;
    return "";
}

std::string output_target_problem(const std::string &path)
{
    if (path == "-") return "";
    const std::string target = output_follow_links(path);
    if (target.empty()) return reason();
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) {
        // A missing target is acceptable if its directory exists; any other stat error is final.
        if (errno != ENOENT) return reason();
        struct stat dir {};
        if (stat(directory_of(target).c_str(), &dir) != 0) return "no file can be made in " + directory_of(target) + ": " + reason();
        if (!S_ISDIR(dir.st_mode)) return "no file can be made in " + directory_of(target) + ": it is not a directory";
        return "";
    }
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    return "";
}

bool output_same_file(const std::string &output, const std::string &other)
{
    if (output == "-" || other == "-") return output == other;
    struct stat a {}, b {};
    const bool a_exists = stat(output.c_str(), &a) == 0, b_exists = stat(other.c_str(), &b) == 0;
    // Comparing device and inode also catches hard links to one file.
    if (a_exists && b_exists) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (a_exists || b_exists) return false;
    const std::string x = output_follow_links(output), y = output_follow_links(other);
    if (x.empty() || y.empty()) return false;
    if (x == y) return true;
    // Different spellings of one new name: the same directory and last part.
    struct stat dx {}, dy {};
    return base_of(x) == base_of(y) && stat(directory_of(x).c_str(), &dx) == 0 &&
           stat(directory_of(y).c_str(), &dy) == 0 && dx.st_dev == dy.st_dev && dx.st_ino == dy.st_ino;
}

bool output_open(OutputFile *f, const std::string &path, const char *program, std::string *error)
{
    *f = OutputFile{};
    f->path = path;
    f->program = program;
    ::signal(SIGXFSZ, SIG_IGN);
    // The message is built before the call, so the close in output_discard cannot disturb the
    // errno it came from.
    const auto fail = [&](const std::string &why) {
        *error = path + ": " + why;
        output_discard(f);
        return false;
    };
    if (path == "-") {
        f->stream = f->standard = true;
        // A duplicate, so that output_discard can close it and leave the real standard output
        // open.
        f->fd = dup(STDOUT_FILENO);
        return f->fd >= 0 || fail("the standard output: " + reason());
    }
    const std::string problem = output_target_problem(path);
    if (!problem.empty()) return fail(problem);
    f->target = output_follow_links(path);
    struct stat st {};
    const bool exists = stat(f->target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a FIFO: written in place, never replaced.
        f->stream = true;
        f->fd = open(f->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        return f->fd >= 0 || fail(reason());
    }
    // 07777 keeps the set-id and sticky bits along with the permissions.
    f->mode = exists ? st.st_mode & 07777 : new_file_mode();
    const std::string directory = directory_of(f->target);
    sweep_stale_temporaries(directory, program);
    f->fd = open_unnamed(directory, f->mode);
    if (f->fd < 0 && no_unnamed_files(errno)) {
        SignalsHeld held;
        f->temporary = fresh_temporary_name(temporary_prefix(f->target, program));
        if (f->temporary.empty()) return fail("no temporary name is free in " + directory);
        remember_temporary(f->temporary);
        // O_EXCL refuses a name taken since the check, and 0600 keeps the file private until
        // fchmod.
        f->fd = open(f->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f->fd < 0) {
            forget_temporary(f->temporary);
            f->temporary.clear();
        }
    }
    if (f->fd < 0) return fail("no file can be made in " + directory + ": " + reason());
    // The mode given to open is reduced by the umask, so the exact one is set here.
    if (fchmod(f->fd, f->mode) != 0) return fail(reason());
    return true;
}

bool output_write(OutputFile *f, const char *bytes, size_t length)
{
    // If 4 of 10 bytes are taken, the next turn offers the remaining 6. Once a failure is
    // recorded, later calls write nothing.
    while (f->failure == 0 && length > 0) {
        const ssize_t n = write(f->fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno; treating it as EIO keeps the loop from spinning.
            f->failure = n < 0 ? errno : EIO;
            break;
        }
        bytes += n;
        length -= size_t(n);
    }
    return f->failure == 0;
}

std::string output_finish(OutputFile *f)
{
    // Skipping fsync after a failed write keeps the first error. Streams are skipped because pipes
    // and terminals do not support it.
    if (f->failure == 0 && !f->stream && fsync(f->fd) != 0) f->failure = errno;
    return f->failure == 0 ? "" : std::strerror(f->failure);
}

// Does not look at `failure`: callers must have checked output_finish for each file first, or cut
// content would replace a target.
std::string output_commit(OutputFile *const files[], size_t count)
{
    SignalsHeld held;
    std::string problem;
    // First every new file gets a temporary name: a failure here replaces nothing.
    for (size_t k = 0; k < count && problem.empty(); ++k) {
        OutputFile *f = files[k];
        if (f->fd < 0 || f->stream || !f->temporary.empty()) continue;
        const std::string name = fresh_temporary_name(temporary_prefix(f->target, f->program.c_str()));
        if (name.empty()) {
            problem = f->path + ": no temporary name is free";
            break;
        }
        remember_temporary(name);
        const std::string self = "/proc/self/fd/" + std::to_string(f->fd);
        // AT_SYMLINK_FOLLOW links the open file behind the /proc entry, not the entry itself.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            problem = f->path + ": " + reason();
            forget_temporary(name);
            break;
        }
        // Set only once the link exists, so output_discard never unlinks a file that was not made
        // here.
        f->temporary = name;
    }
    size_t renamed = 0;
    for (size_t k = 0; k < count && problem.empty(); ++k) {
        OutputFile *f = files[k];
        if (f->fd < 0 || f->stream) continue;
        if (std::rename(f->temporary.c_str(), f->target.c_str()) != 0) {
            problem = f->path + ": " + reason();
            // Renames are not undone. If the second of three fails, the message says 1 was
            // replaced and the third target stays old.
            if (renamed > 0) problem += " (" + std::to_string(renamed) + " other output(s) already replaced)";
            break;
        }
        // The name is gone after the rename; clearing it leaves output_discard below with only the
        // descriptor to close.
        forget_temporary(f->temporary);
        f->temporary.clear();
        ++renamed;
    }
    for (size_t k = 0; k < count; ++k) output_discard(files[k]);
    return problem;
}

// May be called repeatedly: the cleared name and the -1 make a second call do nothing.
void output_discard(OutputFile *f)
{
    if (!f->temporary.empty()) {
        unlink(f->temporary.c_str());
        forget_temporary(f->temporary);
        f->temporary.clear();
    }
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

void output_use_named_temporaries() { named_temporaries_only = true; }
