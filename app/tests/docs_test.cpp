// The documents against the code they describe: the scenario command lists
// of the README, the user guide and tolvane-batch's manual page against the
// reader's table, and every manual page's version against the project's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/scenario_file.h"

namespace {

std::vector<std::string> lines_of(const std::string &relative)
{
    std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << relative << " cannot be opened";
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool starts_with(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

// "flip|set|clear N WORD BIT" is three forms; "faults on|off" one.
void add_expanded(const std::string &form, std::vector<std::string> *forms)
{
    const size_t blank = form.find(' ');
    const std::string names = form.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : form.substr(blank);
    std::stringstream split(names);
    for (std::string name; std::getline(split, name, '|');) forms->push_back(name + rest);
}

// The first bullet list of the "## ...Scenarios..." section: the code span
// at the start of each item ("- `off N`: ...").
std::vector<std::string> markdown_list(const std::string &relative)
{
    std::vector<std::string> forms;
    bool in_section = false, in_list = false;
    for (const std::string &line : lines_of(relative)) {
        if (starts_with(line, "## ")) {
            if (in_section) break;
            in_section = line.find("Scenarios") != std::string::npos;
            continue;
        }
        if (!in_section) continue;
        if (starts_with(line, "- `")) {
            in_list = true;
            const size_t end = line.find('`', 3);
            if (end != std::string::npos) add_expanded(line.substr(3, end - 3), &forms);
        } else if (in_list && !starts_with(line, "  ")) {
            break;
        }
    }
    return forms;
}

// A roff macro line's text: ".BI off \" N\"" is "off N" (the alternating
// macros join their arguments, .B and .I with blanks), without font changes
// and with "\-" as "-".
std::string roff_text(const std::string &line)
{
    const size_t blank = line.find(' ');
    const std::string macro = line.substr(0, blank);
    const bool alternating = macro.size() == 3;
    std::vector<std::string> arguments;
    for (size_t i = blank; i != std::string::npos && i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string argument;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            argument = line.substr(i + 1, close - i - 1);
            i = close == std::string::npos ? close : close + 1;
        } else {
            const size_t next = line.find(' ', i);
            argument = line.substr(i, next - i);
            i = next;
        }
        arguments.push_back(argument);
    }
    std::string joined;
    for (size_t k = 0; k < arguments.size(); ++k) joined += (k > 0 && !alternating ? " " : "") + arguments[k];
    std::string text;
    for (size_t k = 0; k < joined.size(); ++k) {
        if (joined[k] == '\\' && k + 1 < joined.size() && joined[k + 1] == '-') {
            text += '-';
            ++k;
        } else if (joined[k] == '\\' && k + 2 < joined.size() && joined[k + 1] == 'f') {
            k += 2;
        } else {
            text += joined[k];
        }
    }
    return text;
}

// The tags of the .TP items of the section ".SH SCENARIO FILES".
std::vector<std::string> manual_list(const std::string &relative)
{
    std::vector<std::string> forms;
    bool in_section = false, tag_next = false;
    for (const std::string &line : lines_of(relative)) {
        if (starts_with(line, ".SH ")) {
            if (in_section) break;
            in_section = line == ".SH SCENARIO FILES";
            continue;
        }
        if (!in_section) continue;
        if (tag_next) add_expanded(roff_text(line), &forms);
        tag_next = line == ".TP";
    }
    return forms;
}

std::vector<std::string> table_forms()
{
    std::vector<std::string> forms;
    for (const ScenarioCommandForm &form : scenario_commands()) forms.push_back(scenario_command_form(form));
    return forms;
}

} // namespace

TEST(Docs, ScenarioCommandListsAreTheReadersTable)
{
    const std::vector<std::string> forms = table_forms();
    EXPECT_EQ(markdown_list("README.md"), forms) << "README.md, section Scenarios";
    EXPECT_EQ(markdown_list("docs/guide.md"), forms) << "docs/guide.md, section Scenarios";
    EXPECT_EQ(manual_list("docs/man/tolvane-batch.1"), forms) << "docs/man/tolvane-batch.1, SCENARIO FILES";
}

TEST(Docs, ManualPagesCarryTheProjectVersion)
{
    size_t pages = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(TOLVANE_SOURCE_DIR) / "docs" / "man")) {
        if (entry.path().extension() != ".1") continue;
        const std::string page = "docs/man/" + entry.path().filename().string();
        const std::vector<std::string> lines = lines_of(page);
        ++pages;
        ASSERT_FALSE(lines.empty()) << page;
        EXPECT_TRUE(starts_with(lines[0], ".TH ")) << page;
        EXPECT_NE(lines[0].find("\"Tolvane " TOLVANE_VERSION "\""), std::string::npos)
            << page << ": " << lines[0] << " (the project is " TOLVANE_VERSION ")";
    }
    EXPECT_GE(pages, 4u);
}
