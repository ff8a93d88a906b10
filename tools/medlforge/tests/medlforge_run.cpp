/*
 * Gives each test a private directory tree, starts the real executable there as a child process
 * and turns what it leaves behind into data to compare. The tool works one level below the root,
 * and its captured standard output and error go into the root itself, so a listing of the working
 * directory shows neither. A run blocks until the child has ended and only then reads the
 * captures. The parsing half works on plain text and reports malformed MEDL lines as test failures
 * without stopping at the first.
 */
#include "tools/medlforge/tests/medlforge_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MEDLFORGE_EXE
#error "MEDLFORGE_EXE must name the medlforge executable"
#endif

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "medlforge-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so root_ can take its value only after the
    // call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary directory");
    root_ = pattern;
    work_ = root_ / "work";
    fs::create_directory(work_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void ScratchDir::put(const std::string &name, const std::string &text) const {
    // The unnamed stream closes at the end of the statement, so the text is written out before a
    // later run() starts the tool.
    std::ofstream(work_ / name, std::ios::binary) << text;
}

RunResult ScratchDir::run(const std::vector<std::string> &args, long file_size_limit, int kill_after_us,
                          int kill_signal) const {
    const fs::path out_path = root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    std::vector<char *> argv;
    std::string exe = MEDLFORGE_EXE;
    argv.push_back(exe.data());
    // execv wants writable char pointers, and argv only points into exe and these copies; both
    // must stay alive and unresized until the exec.
    std::vector<std::string> copies = args;
    for (std::string &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(work_.c_str()) != 0 || dup2(in, 0) < 0 ||
            dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        if (file_size_limit > 0) {
            // medlforge ignores SIGXFSZ itself: the write fails with EFBIG.
            const rlimit limit{rlim_t(file_size_limit), rlim_t(file_size_limit)};
            // The limit survives execv and counts per file, the redirected stdout and stderr
            // included.
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child > 0 && kill_after_us > 0) {
        // A child that has already ended stays a zombie until the waitpid below, so its pid cannot
        // have passed to another process.
        usleep(useconds_t(kill_after_us));
        kill(child, kill_signal);
    }
    RunResult result{"", "", -1};
    int wait_status = 0;
    // A child ended by a signal fails WIFEXITED and keeps -1; 126 and 127 mean that the tool was
    // not started.
    if (child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::vector<std::string> ScratchDir::listing() const {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(work_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that could not be opened adds no characters, so a missing file reads as an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> medl_names(int count) {
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "medl%02d.txt", k);
        names.push_back(name);
    }
    return names;
}

std::vector<std::pair<std::string, long long>> medl_lines(const std::string &text) {
    std::vector<std::pair<std::string, long long>> lines;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        // The writer's form: an integer, one tab, the name; only the
        // controller's cold-start flag carries a trailing tab.
        std::size_t tab = line.find('\t');
        std::string value = line.substr(0, tab);
        std::string name = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (name == "controller_cfg_params.cf\t")
            name.pop_back();
        char *end = nullptr;
        long long v = std::strtoll(value.c_str(), &end, 10);
        // strtoll stops at the first character that is not part of the number: for "12x" end
        // points at the x and the line is refused.
        bool ok = !value.empty() && *end == '\0' && !name.empty() && std::isalpha(name[0]) &&
                  name.find_first_of(" \t") == std::string::npos;
        if (!ok) {
            ADD_FAILURE() << "line " << number << " is not a value line: '" << line << "'";
            continue;
        }
        lines.emplace_back(name, v);
    }
    return lines;
}

std::map<std::string, long long> medl_values(const std::string &text) {
    std::map<std::string, long long> values;
    for (const auto &[name, value] : medl_lines(text))
        if (!values.emplace(name, value).second)
            ADD_FAILURE() << "name written twice: " << name;
    return values;
}
