// The output files' path for file systems without unnamed files: a named
// temporary file that a terminating signal removes and that later runs
// sweep away once its process is gone. (The unnamed path, links, devices
// and FIFOs are tested through the programs, batch/tests.)
#include "platform/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fresh directory per test, deleted with everything in it when the object goes out of scope.
class Folder {
public:
    Folder()
    {
        std::string pattern = testing::TempDir() + "output_file_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer.
        path_ = mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string at(const std::string &name) const { return (path_ / name).string(); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
        // Directory order is unspecified; sorting lets whole listings be compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream file(at(name));
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path path_;
};

// The pid of a process that has ended.
pid_t ended_process()
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Reaping matters: an unreaped child would still answer the sweep's kill probe and count as
    // alive.
    waitpid(child, nullptr, 0);
    return child;
}

TEST(OutputFile, ANamedTemporaryIsCommittedSweptAndRemovedOnASignal)
{
    // The switch covers the whole process and is not turned back, so later tests in it run on
    // named files too.
    output_use_named_temporaries();
    Folder folder;
    const std::string dead = ".run.json.tester-" + std::to_string(ended_process()) + "-abcdef";
    // The parent process is certainly running and is not this one, so the sweep has to find it
    // alive through its probe.
    const std::string alive = ".run.json.tester-" + std::to_string(getppid()) + "-abcdef";
    // Its process is dead as well, but the program name differs, so the sweep must pass over it.
    const std::string other = ".run.json.another-" + std::to_string(ended_process()) + "-abcdef";
    for (const std::string &name : {dead, alive, other}) std::ofstream(folder.at(name)) << "left\n";
    std::vector<std::string> after = {alive, other, "run.json"};
    std::sort(after.begin(), after.end());

    OutputFile file;
    std::string error;
    ASSERT_TRUE(output_open(&file, folder.at("run.json"), "tester", &error)) << error;
    // The dead process's temporary of this program is gone; the others stay.
    std::vector<std::string> names = folder.names();
    // The two kept files and the new temporary; "run.json" itself appears only at the commit.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(std::count(names.begin(), names.end(), dead), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), alive), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), other), 1);
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(file.temporary.rfind(folder.at(".run.json.tester-" + std::to_string(getpid()) + "-"), 0), 0u);
    ASSERT_TRUE(output_write(&file, "new\n", 4));
    EXPECT_EQ(output_finish(&file), "");
    OutputFile *const files[] = {&file};
    EXPECT_EQ(output_commit(files, 1), "");
    EXPECT_EQ(folder.read("run.json"), "new\n");
    EXPECT_EQ(folder.names(), after);

    // A run ended by SIGTERM while writing removes its temporary file.
    const pid_t child = fork();
    // The child leaves through _exit on its error paths, so it never runs the Folder destructor,
    // which would delete the parent's directory. Codes 2 and 3 tell a failed open from a signal
    // that did not kill.
    if (child == 0) {
        OutputFile killed;
        std::string why;
        if (!output_open(&killed, folder.at("run.json"), "tester", &why)) _exit(2);
        output_write(&killed, "cut", 3);
        raise(SIGTERM);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The handler must die by the signal itself; a plain exit after the cleanup would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Still the committed text, not "cut": the killed run never reached its rename.
    EXPECT_EQ(folder.read("run.json"), "new\n");
    EXPECT_EQ(folder.names(), after);
}

// The cases take each branch in turn: both files exist, neither exists, only one exists, and "-"
// on one or both sides.
TEST(OutputFile, SameFileFollowsLinksAndNames)
{
    Folder folder;
    std::ofstream(folder.at("input.txt")) << "in\n";
    std::filesystem::create_symlink("input.txt", folder.at("link.txt"));
    // The link's target does not exist, so the two cases using it compare names and directories,
    // not inodes.
    std::filesystem::create_symlink("new.txt", folder.at("dangling.txt"));
    std::filesystem::create_directory(folder.at("sub"));
    struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {folder.at("link.txt"), folder.at("input.txt"), true},
        {folder.at("sub/../input.txt"), folder.at("input.txt"), true},
        {folder.at("dangling.txt"), folder.at("new.txt"), true},
        {folder.at("dangling.txt"), folder.at("sub/../new.txt"), true},
        {folder.at("new.txt"), folder.at("other.txt"), false},
        {folder.at("new.txt"), folder.at("input.txt"), false},
        {"-", "-", true},
        {"-", folder.at("input.txt"), false},
    };
    for (const auto &c : cases) EXPECT_EQ(output_same_file(c.a, c.b), c.same) << c.a << " / " << c.b;
}

} // namespace
