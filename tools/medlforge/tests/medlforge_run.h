// Runs the real medlforge executable in a fresh temporary directory and
// reads back what it wrote. Nothing here shares code with the tool.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status;       // exit status, -1 if the tool did not exit normally
};

// A temporary directory with an empty working directory for the tool in it;
// removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &work() const { return work_; }
    // Writes `text` into the file `name` of the working directory.
    void put(const std::string &name, const std::string &text) const;
    // Runs medlforge with `args` (argv[1] ...) in the working directory.
    // A `file_size_limit` above 0 limits every file it writes to that many
    // bytes: a write beyond fails as on a full disk. A `kill_after_us` above
    // 0 sends `kill_signal` that many microseconds after the start.
    RunResult run(const std::vector<std::string> &args, long file_size_limit = 0, int kill_after_us = 0,
                  int kill_signal = 9) const;
    // Names of the files and directories in the working directory, sorted.
    std::vector<std::string> listing() const;

private:
    std::filesystem::path root_;
    std::filesystem::path work_;
};

std::string read_file(const std::filesystem::path &path);

// The file names medl00.txt .. medl<count - 1>.txt.
std::vector<std::string> medl_names(int count);

// The value lines of a MEDL file in order: (name, value). Fails the calling
// test (ADD_FAILURE) on a line that is not a comment, not blank and not
// exactly an integer value, a tab and a name that starts with a letter.
std::vector<std::pair<std::string, long long>> medl_lines(const std::string &text);

// The same lines as a map from name to value; fails on a repeated name.
std::map<std::string, long long> medl_values(const std::string &text);
