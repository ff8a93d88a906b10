// The files medlforge writes, made so that nothing is destroyed or left
// behind (its own small copy of the simulator's output-file rules: the two
// programs share no code).
//
// Each file's content goes to a new unnamed file in the directory of its
// target (O_TMPFILE); a symbolic link is followed to the file it names,
// which is what gets replaced (the link stays). `forge_files_commit` gives
// every file of a set its name only when all are complete: each is linked
// to a temporary name, then all are renamed over their targets, with the
// terminating signals held back. Where the file system has no unnamed
// files, a temporary ".NAME.medlforge-PID-XXXXXX" is made instead; a
// catchable terminating signal removes it, and the next run removes those
// of processes that are gone (a SIGKILL). SIGXFSZ is ignored, so a write
// beyond the file size limit is reported as a failed write.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ForgeFile {
    std::string name;      // as written in messages
    std::string target;    // `name` with its links followed
    std::string temporary; // a named temporary file, else ""
    int fd = -1;
};

// The file that `name` is, following symbolic links; "" for a loop.
std::string forge_follow_links(const std::string &name);

// Opens the new content of `name`. False with `reason` when it cannot be
// made, or when `name` is something other than a regular file.
bool forge_file_open(ForgeFile *file, const std::string &name, std::string *reason);

// Writes `text`, sets the permissions (those of the file it replaces, or
// 0666 less the umask) and makes it durable. False with `reason` set.
bool forge_file_write(ForgeFile *file, const std::string &text, std::string *reason);

// Gives every file its name and closes them all. "" on success; else the
// reason and how many targets were already replaced.
std::string forge_files_commit(std::vector<ForgeFile> &files, size_t *replaced);

// Closes and forgets the file; its target stays as it was.
void forge_file_discard(ForgeFile *file);
