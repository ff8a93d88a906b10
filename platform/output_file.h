// Output files of a run, written so that nothing is destroyed or left
// behind.
//
// - "-" is the standard output.
// - A symbolic link is followed (also a dangling one) to the file it
//   names; that file is written, the link stays.
// - A character or block device or a FIFO is written straight into (a
//   FIFO's open waits for its reader, as a shell redirection does); it is
//   never replaced.
// - A regular file, or a name that does not exist yet, gets its content in
//   a new unnamed file in the same directory (O_TMPFILE). Only
//   `output_commit`, once every output of the run is complete, gives the
//   new files their names: each is linked to a temporary name and renamed
//   over its target, with the terminating signals held back meanwhile. A
//   run that fails, or is killed at any moment before, leaves the old
//   files as they were and no new file. Where the file system has no
//   unnamed files, a temporary file ".NAME.PROGRAM-PID-XXXXXX" is made
//   beside the target instead; a catchable terminating signal removes it,
//   and `output_open` removes those of dead processes of the same program
//   in the directory it writes to (left by a SIGKILL).
// - The new file gets the permissions of the file it replaces, or those
//   a new file gets (0666 less the umask).
//
// SIGXFSZ is ignored once an output is opened, so that a write beyond the
// file size limit fails with EFBIG and is reported as any other failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct OutputFile {
    std::string path;      // as given
    std::string program;   // names the temporary files
    std::string target;    // the file written: `path` with its links followed
    int fd = -1;           // where the content goes
    bool stream = false;   // standard output, a device or a FIFO: written in place
    bool standard = false; // "-"
    std::string temporary; // the named temporary file (no unnamed file here), else ""
    mode_t mode = 0;       // permissions of the new file
    int failure = 0;       // errno of the first failed write (0: none)
};

// Follows the symbolic links of `path` to the name of the file they end in
// (`path` itself when it is no link). "" with errno ELOOP after 40 links.
std::string output_follow_links(const std::string &path);

// Why `path` cannot be an output: "" when it can. Refuses a directory and
// anything that is neither a regular file, nor a device, nor a FIFO.
std::string output_target_problem(const std::string &path);

// True when `output` (a path) names the same file as `other`, an input or
// another output: the same device and inode, or, for names that do not
// exist yet, the same name once links are followed.
bool output_same_file(const std::string &output, const std::string &other);

// Opens `path` as described above; `program` names the temporary files.
// False with `error` ("PATH: reason") when it cannot.
bool output_open(OutputFile *file, const std::string &path, const char *program, std::string *error);

// Writes every byte (retrying short writes); a failure is kept in
// `file->failure`. True while no write has failed.
bool output_write(OutputFile *file, const char *bytes, size_t length);

// Makes the content durable (fsync for files) and reports the first
// failure: "" or its reason.
std::string output_finish(OutputFile *file);

// Gives every file of `files` its name (streams have one already) and
// closes them all. "" when all are in place; else the reason, and the
// files not yet renamed are removed (a failure before the first rename
// leaves every old file as it was).
std::string output_commit(OutputFile *const files[], size_t count);

// Closes and forgets the content: the target is left as it was.
void output_discard(OutputFile *file);

// From now on, behaves as on a file system without unnamed files (named
// temporary files). For the tests of that path.
void output_use_named_temporaries();
