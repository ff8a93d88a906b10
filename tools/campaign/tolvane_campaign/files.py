"""Output files: written whole or not at all, through a symlink to its
file, straight into a device or FIFO, never onto an input; "-" is standard
output."""

import errno
import os
import stat
import sys
import tempfile


def write_replacing(path, data):
    """Writes `data` (bytes) whole into `path` or not at all: into an
    unnamed file in its folder (O_TMPFILE), named beside it and renamed over
    it once complete; where the file system has no unnamed files, a named
    temporary that goes on any failure. `path` keeps its mode bits (a new
    file gets 0666 less the umask)."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        mode = 0o666 & ~mask
    temporary = None
    try:
        try:
            handle = os.open(folder, os.O_TMPFILE | os.O_WRONLY, mode)
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
            handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.tolvane-campaign-")
        try:
            os.fchmod(handle, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(handle, view):]
            os.fsync(handle)
            if temporary is None:
                name = f".{os.path.basename(path)}.tolvane-campaign-{os.getpid()}-{os.urandom(4).hex()}"
                # A folder descriptor makes it linkat(), which follows the
                # /proc link (link() would not).
                where = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.link(f"/proc/self/fd/{handle}", name, dst_dir_fd=where, follow_symlinks=True)
                finally:
                    os.close(where)
                temporary = os.path.join(folder, name)
        finally:
            os.close(handle)
        os.replace(temporary, path)
    except BaseException as error:
        if temporary is not None and os.path.lexists(temporary):
            os.unlink(temporary)
        if isinstance(error, OSError) and error.filename is None:
            raise OSError(error.errno, error.strerror, path) from None
        raise
    return path


def same_file(path, others):
    """The first of `others` that is the file at `path`, or None."""
    try:
        mine = os.stat(path)
    except OSError:
        return None
    for other in others:
        try:
            theirs = os.stat(other)
        except OSError:
            continue
        if (mine.st_dev, mine.st_ino) == (theirs.st_dev, theirs.st_ino):
            return other
    return None


def write_output(path, data, inputs=(), what="output"):
    """Writes `data` (text or bytes) to `path`: "-" is standard output; a
    symlink is followed and its file replaced whole; a device, FIFO or
    socket is written straight into; one of `inputs` (the database, the
    campaign files) is refused. A failed write raises OSError naming the
    path."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    if path == "-":
        try:
            sys.stdout.flush()
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except OSError as error:
            raise OSError(error.errno, error.strerror, "the standard output") from None
        return path
    clash = same_file(path, inputs)
    if clash is not None:
        raise OSError(0, f"is {clash}, an input of this report; choose another {what} file", path)
    try:
        mode = os.stat(path).st_mode
    except OSError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise OSError(errno.EISDIR, f"is a folder; expected a {what} file name", path)
    if mode is not None and not stat.S_ISREG(mode):
        try:
            with open(path, "wb") as f:
                f.write(data)
        except OSError as error:
            raise OSError(error.errno, error.strerror, path) from None
        return path
    write_replacing(os.path.realpath(path), data)
    return path
