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
#include <regex>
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
inline std::string comparable_json(const std::string &json)
{
    const std::regex wall("\"wall_seconds\": [^,\\n]*"), file("\"json\": \"[^\"]*\"");
    return std::regex_replace(std::regex_replace(json, wall, "\"wall_seconds\": 0"), file, "\"json\": \"\"");
}
