"""Output files: written whole or not at all, through a symlink to its
file, straight into a device or FIFO, never onto an input; "-" is standard
output."""

import os
import stat
import sys
import tempfile


def write_replacing(path, write):
    """Calls write(temporary path) for a file beside `path`, then renames it
    into place; on any failure the temporary file goes and `path` is left
    as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(dir=folder, prefix=".tolvane-", suffix=os.path.splitext(path)[1])
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from None
    os.close(handle)
    try:
        write(temporary)
        # mkstemp makes the file private; the result gets the usual mode.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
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
    if mode is not None and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
        try:
            with open(path, "wb") as f:
                f.write(data)
        except OSError as error:
            raise OSError(error.errno, error.strerror, path) from None
        return path

    def write(temporary):
        with open(temporary, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    write_replacing(os.path.realpath(path), write)
    return path
