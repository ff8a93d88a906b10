// End-to-end scenarios in the manner of simulation test files: a working
// directory with input files, a program run in it with arguments, and its
// exit status, standard output and standard error to check.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct Outcome {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// How a run is made: where its standard output goes ("" = captured), a
// limit on the size of every file it writes (0 = none; the program must
// itself make a write beyond it fail as on a full disk rather than die of
// SIGXFSZ), and a signal (SIGTERM unless said) after so many ms (0 = none).
struct RunHow {
    std::string stdout_path;
    long file_size_limit = 0;
    int terminate_after_ms = 0;
    int signal_number = 15; // SIGTERM
};

class Scenario {
public:
    Scenario();  // a fresh temporary directory
    ~Scenario(); // removed with everything in it
    Scenario(const Scenario &) = delete;
    Scenario &operator=(const Scenario &) = delete;

    const std::filesystem::path &path() const { return path_; }
    void put(const std::string &name, const std::string &text) const;
    void remove(const std::string &name) const;
    std::string read(const std::string &name) const;

    using How = RunHow;
    // Runs `program` with `args` in the directory and waits for it.
    Outcome run(const std::string &program, const std::vector<std::string> &args, const How &how) const;
    Outcome run(const std::string &program, const std::vector<std::string> &args) const
    {
        return run(program, args, How{});
    }
    // tolvane-batch and medlforge of this build.
    Outcome batch(const std::vector<std::string> &args, const How &how = How{}) const;
    Outcome medlforge(const std::vector<std::string> &args, const How &how = How{}) const;
    // The names of the files in the directory, sorted.
    std::vector<std::string> files() const;

    // tolvaneconf.txt for n nodes of d bytes, medlforge's files for it and a
    // clkdrift.txt of n zeros.
    void default_cluster(int n = 4, int d = 4) const;

private:
    std::filesystem::path path_;
};

// True when medlforge is part of this build (the tests that need its files
// skip otherwise, through NEED_GENERATOR()).
inline bool have_generator()
{
#ifdef TOLVANE_MEDLFORGE
    return true;
#else
    return false;
#endif
}

#define NEED_GENERATOR() \
    if (!have_generator()) GTEST_SKIP() << "medlforge is not part of this build"

// The value of `"key": value` in a JSON text as written (number without
// quotes, string with them); "" when the key does not occur. Takes the
// first occurrence.
std::string json_value(const std::string &json, const std::string &key);
// The JSON text without its "wall_seconds" line.
std::string without_wall_seconds(const std::string &json);
