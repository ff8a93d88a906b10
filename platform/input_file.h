// Opening and reading the input files of a run (configuration, drift, MEDL
// and scenario files) with a bound.
//
// An input must be a regular file: it is opened without blocking (a FIFO
// with no writer would otherwise wait for one for ever), then its type is
// checked, and a FIFO, a device, a socket or a directory is refused with a
// reason. Symbolic links are followed. A whole-file read stops after
// `limit` bytes and refuses a longer file, so that no reader holds more
// than a bounded amount of an input.
#pragma once

#include <cstddef>
#include <string>

enum InputResult : int {
    INPUT_READ = 0,
    INPUT_MISSING,     // no such file
    INPUT_CANNOT_OPEN, // permissions, a loop of links, ...
    INPUT_NOT_REGULAR, // a directory, a FIFO, a device, a socket
    INPUT_READ_ERROR,
    INPUT_TOO_LONG,    // longer than the limit of read_input_file
};

// An open regular file for reading (its descriptor, blocking again), or -1
// with `result` and `reason` set ("No such file or directory", "it is a
// FIFO, not a regular file", "Is a directory", ...).
int open_input_file(const char *path, InputResult *result, std::string *reason);

// The whole of a regular file of at most `limit` bytes, appended to `text`;
// otherwise why not, with `reason` set ("the file is longer than N bytes").
InputResult read_input_file(const char *path, size_t limit, std::string *text, std::string *reason);

// Bytes of an input read with read_input_file by the simulator's readers:
// far above any configuration, drift or scenario file a cluster needs.
constexpr size_t INPUT_FILE_LIMIT = size_t(16) << 20;
