"""Output files written whole or not at all."""

import os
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
