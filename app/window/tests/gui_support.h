// Support for the window's tests: a working directory holding the demo
// cluster (demo/'s "tolvaneconf.txt" and "clkdrift.txt", the generator's
// MEDL files), and a wait that keeps the event loop turning.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "app/tests/work_dir.h"
#include "platform/services.h"

// QStrings in test messages as their text.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

inline std::string read_text(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Enters a fresh directory with the demo's files and the MEDL files for
// them; `configuration` replaces demo/tolvaneconf.txt and `drifts`
// demo/clkdrift.txt when given; `forge` false leaves out the MEDL files (a
// cluster of no nodes, which medlforge refuses to write).
class DemoDir {
public:
    explicit DemoDir(const std::string &configuration = "", const std::string &drifts = "", bool forge = true)
    {
        const std::filesystem::path demo = TOLVANE_DEMO_DIR;
        dir_.put("tolvaneconf.txt", configuration.empty() ? read_text(demo / "tolvaneconf.txt") : configuration);
        dir_.put("clkdrift.txt", drifts.empty() ? read_text(demo / "clkdrift.txt") : drifts);
        if (forge) dir_.generate("");
        dir_.enter();
    }
    const WorkDir &dir() const { return dir_; }

private:
    WorkDir dir_;
};

// Serves events until `done` holds; false when it still does not after
// `limit_ms` of wall-clock time (a guard against a hang, not a measurement).
inline bool serve_until(const std::function<bool()> &done, int limit_ms = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        sleep_ms(1);
    }
    return true;
}

#ifdef TOLVANE_BATCH
// Runs tolvane-batch with `arguments` in the working directory.
inline void batch(const std::string &arguments)
{
    const std::string command = std::string("'") + TOLVANE_BATCH + "' --no-progress " + arguments + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}
#endif

// tolvane-batch's JSON with the members that name the file and the wall
// time blanked: what two runs of the same settings share.
// (No std::regex: g++ 12 under AddressSanitizer warns inside its
// automaton, and the test builds treat warnings as errors.)
inline std::string comparable_json(std::string json)
{
    // Every value that starts after `key` and ends before the first of `ends`
    // becomes `blank`.
    const auto blank_values = [&json](const std::string &key, const char *ends, const std::string &blank) {
        for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + key.size() + blank.size())) {
            const size_t from = at + key.size();
            const size_t to = json.find_first_of(ends, from);
            json.replace(from, (to == std::string::npos ? json.size() : to) - from, blank);
        }
    };
    blank_values("\"wall_seconds\": ", ",\n", "0");
    blank_values("\"json\": \"", "\"", "");
    return json;
}
