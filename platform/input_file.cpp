/*
 * Opens a path, vets the file through its descriptor and, for whole-file reads, copies it in
 * chunks into the caller's string. read_input_file relies on open_input_file for the checks and
 * passes its result and reason through unchanged.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

} // namespace

int open_input_file(const char *path, InputResult *result, std::string *reason)
{
    // O_NOCTTY keeps a terminal named as input from becoming the controlling terminal before its
    // type is refused.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *result = errno == ENOENT ? INPUT_MISSING : INPUT_CANNOT_OPEN;
        *reason = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The open descriptor is checked, not the path, so the type belongs to the very file that will
    // be read.
    if (fstat(fd, &st) != 0) {
        *result = INPUT_READ_ERROR;
        *reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *result = INPUT_NOT_REGULAR;
        *reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                      : std::string("it is ") + kind_of(st.st_mode) + ", not a regular file";
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *result = INPUT_READ;
    return fd;
}

InputResult read_input_file(const char *path, size_t limit, std::string *text, std::string *reason)
{
    InputResult result = INPUT_READ;
    const int fd = open_input_file(path, &result, reason);
    if (fd < 0) return result;
    const size_t start = text->size();
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *reason = std::strerror(errno);
            result = INPUT_READ_ERROR;
            break;
        }
        if (got == 0) break;
        // Checked before appending. With a limit of 10, ten bytes pass and an eleventh is refused;
        // text already present before the call is not counted.
        if (text->size() - start + size_t(got) > limit) {
            *reason = "the file is longer than " + std::to_string(limit) + " bytes";
            result = INPUT_TOO_LONG;
            break;
        }
        text->append(buffer, size_t(got));
    }
    close(fd);
    // A failed read leaves the caller's text as it was.
    if (result != INPUT_READ) text->resize(start);
    return result;
}
