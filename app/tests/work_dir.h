// A temporary working directory for tests of the program's file inputs
// ("tolvaneconf.txt", "clkdrift.txt", "medl%02d.txt"): made on creation,
// entered with `enter` (the process's working directory, restored and the
// directory removed when the object goes).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class WorkDir {
public:
    WorkDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-app-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary directory";
            return;
        }
        path_ = pattern;
        previous_ = std::filesystem::current_path();
    }
    ~WorkDir()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    void enter() const { std::filesystem::current_path(path_); }

    void put(const std::string &name, const std::string &text) const
    {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    void remove(const std::string &name) const { std::filesystem::remove(path_ / name); }

    // True when the generator is part of this build.
    static bool have_generator()
    {
#ifdef TOLVANE_MEDLFORGE
        return true;
#else
        return false;
#endif
    }

    // Runs the generator with `arguments` in this directory.
    void generate(const std::string &arguments) const
    {
#ifdef TOLVANE_MEDLFORGE
        const std::string command =
            "cd '" + path_.string() + "' && '" TOLVANE_MEDLFORGE "' " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
#else
        (void)arguments;
#endif
    }

    // The generator's files for `n` nodes of `d` data bytes, the matching
    // configuration and a drift file of n zeros.
    void default_cluster(int n = 4, int d = 4) const
    {
        put("tolvaneconf.txt", "node_count " + std::to_string(n) + "\ndata_size " + std::to_string(d) + "\n");
        std::string drifts;
        for (int i = 0; i < n; ++i) drifts += "0\n";
        put("clkdrift.txt", drifts);
        generate("");
    }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};
