/*
 * Runs a program as a child process inside a temporary directory that lives as long as its
 * Scenario. A test puts the input files there first, then starts the program through batch() or
 * medlforge(), which both hand a path fixed at build time to run(). The child's output goes to
 * hidden files in the same directory, which run() reads into the Outcome and deletes once the
 * child has ended. The two free functions at the end pick values and lines out of the JSON text so
 * obtained.
 */
#include "batch/tests/scenario.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

Scenario::Scenario()
{
    // mkdtemp replaces the X's in place, so it needs a writable string, and path_ is set only
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-batch-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

Scenario::~Scenario()
{
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void Scenario::put(const std::string &name, const std::string &text) const
{
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // program is started on it.
    std::ofstream(path_ / name, std::ios::binary) << text;
}

void Scenario::remove(const std::string &name) const { std::filesystem::remove(path_ / name); }

// A file that cannot be opened reads as "". run() relies on this when standard output went
// elsewhere and .stdout was not created.
std::string Scenario::read(const std::string &name) const
{
    std::ifstream file(path_ / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Outcome Scenario::run(const std::string &program, const std::vector<std::string> &args, const How &how) const
{
    const std::filesystem::path out = path_ / ".stdout", err = path_ / ".stderr";
    const std::string out_path = how.stdout_path.empty() ? out.string() : how.stdout_path;
    const pid_t child = fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec.
        if (chdir(path_.c_str()) != 0) _exit(126);
        // Opened after the chdir, so a relative stdout_path lies in the scenario's directory.
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The limit survives execv and also covers the redirected standard output and error.
        if (how.file_size_limit > 0) {
            const rlimit limit{rlim_t(how.file_size_limit), rlim_t(how.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 tells this from the 126 of a failed setup.
        _exit(127);
    }
    // The signal is sent before waitpid: a child that has already ended is still unreaped, so its
    // pid cannot have passed to another process.
    if (child > 0 && how.terminate_after_ms > 0) {
        usleep(useconds_t(how.terminate_after_ms) * 1000);
        kill(child, how.signal_number);
    }
    Outcome outcome;
    int status = 0;
    // A child killed by a signal leaves status at -1; one that catches it and exits gives its own
    // exit code.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.out = read(".stdout");
    outcome.err = read(".stderr");
    // Removed so that files() lists only what the test and the program wrote.
    remove(".stdout");
    remove(".stderr");
    return outcome;
}

Outcome Scenario::batch(const std::vector<std::string> &args, const How &how) const
{
    return run(TOLVANE_BATCH, args, how);
}

Outcome Scenario::medlforge(const std::vector<std::string> &args, const How &how) const
{
#ifdef TOLVANE_MEDLFORGE
    return run(TOLVANE_MEDLFORGE, args, how);
#else
    (void)args;
    (void)how;
    return Outcome{};
#endif
}

std::vector<std::string> Scenario::files() const
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    // directory_iterator gives no particular order, so tests can compare the list only once it is
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

void Scenario::default_cluster(int n, int d) const
{
    put("tolvaneconf.txt", "node_count " + std::to_string(n) + "\ndata_size " + std::to_string(d) + "\n");
    std::string drifts;
    for (int i = 0; i < n; ++i) drifts += "0\n";
    put("clkdrift.txt", drifts);
    medlforge({});
}

std::string json_value(const std::string &json, const std::string &key)
{
    const std::string label = "\"" + key + "\": ";
    const size_t at = json.find(label);
    if (at == std::string::npos) return "";
    const size_t start = at + label.size();
    size_t end = start;
    // A string keeps both quotes; another value ends before the next comma, newline or bracket, so
    // "steps": 42, gives 42.
    if (end < json.size() && json[end] == '"') end = json.find('"', end + 1) + 1;
    else
        while (end < json.size() && json[end] != ',' && json[end] != '\n' && json[end] != '}' && json[end] != ']') ++end;
    return json.substr(start, end - start);
}

std::string without_wall_seconds(const std::string &json)
{
    std::istringstream lines(json);
    std::string line, kept;
    while (std::getline(lines, line))
        if (line.find("\"wall_seconds\"") == std::string::npos) kept += line + "\n";
    return kept;
}
