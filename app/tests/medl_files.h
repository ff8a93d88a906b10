// MEDL files for tests: runs the generator (medlforge) with the given
// arguments in a fresh temporary directory and parses the files it wrote.
// The directory is removed again with the object.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ttpc/medl.h"

class MedlFiles {
public:
    // True when the generator was built with the tests.
    static bool available() {
#ifdef TOLVANE_MEDLFORGE
        return true;
#else
        return false;
#endif
    }

    explicit MedlFiles(const std::string &arguments) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-medl-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary directory";
            return;
        }
        directory_ = pattern;
#ifdef TOLVANE_MEDLFORGE
        std::string command =
            "cd '" + directory_.string() + "' && '" TOLVANE_MEDLFORGE "' " + arguments + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
#endif
    }
    ~MedlFiles() {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    MedlFiles(const MedlFiles &) = delete;
    MedlFiles &operator=(const MedlFiles &) = delete;

    // Parses node `node`'s file into `table`; false (with a test failure)
    // when it is missing or does not parse.
    bool load(unsigned node, MedlTable *table) const {
        char name[16];
        std::snprintf(name, sizeof name, "medl%02u.txt", node);
        std::ifstream file(directory_ / name, std::ios::binary);
        if (!file) {
            ADD_FAILURE() << "no file " << name;
            return false;
        }
        std::ostringstream text;
        text << file.rdbuf();
        std::string bytes = text.str();
        int line = 0;
        MedlLoadResult result = parse_medl(bytes.data(), bytes.size(), table, &line);
        EXPECT_EQ(result, MEDL_LOADED) << name << " line " << line;
        return result == MEDL_LOADED;
    }

    std::unique_ptr<MedlTable> load(unsigned node) const {
        auto table = std::make_unique<MedlTable>();
        if (!load(node, table.get())) return nullptr;
        return table;
    }

private:
    std::filesystem::path directory_;
};
