// libFuzzer target: the scenario reader over arbitrary file contents, for a
// cluster of 1 + data[0] % 64 nodes (the rest is the file). Any crash or
// sanitizer report is a finding; so is a script that holds a command the
// run could not carry out (a node, word, bit, channel or drift out of its
// range, a time that is not a number or goes backwards), a refused file
// that still hands over commands, and a fault message that does not begin
// with "FILE:LINE: ".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scenario_file.h"
#include "ttpc/fp1cni.h"

namespace {

// Every argument that the command's form in the reader's table names holds
// a value the run can use (a new command needs no change here, a new kind
// of argument its case); a verb outside the table is a finding too.
bool command_usable(const ScenarioCommand &c, uint32_t node_count)
{
    const std::span<const ScenarioCommandForm> commands = scenario_commands();
    if (size_t(c.verb) >= commands.size()) return false;
    const ScenarioCommandForm &form = commands[c.verb];
    for (size_t i = 0; i < form.argument_count(); ++i) {
        switch (form.arguments[i]) {
        case SCENARIO_NO_ARGUMENT: break;
        case SCENARIO_NODE:
            if (c.target >= node_count) return false;
            break;
        case SCENARIO_CHANNEL:
            if (c.target >= 2) return false;
            break;
        case SCENARIO_DRIFT_VALUE:
            if (!(c.drift > -1.0 && c.drift < 1.0)) return false;
            break;
        case SCENARIO_WORD:
            if (c.word < 1 || c.word >= uint32_t(CNI_WORD_COUNT) || cni_word_width(int(c.word)) == 0) return false;
            break;
        case SCENARIO_WORD_BIT:
            if (c.bit >= uint32_t(cni_word_width(int(c.word)))) return false;
            break;
        case SCENARIO_CRC_BIT:
            if (c.bit >= 16) return false;
            break;
        case SCENARIO_ON_OFF: break;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint32_t node_count = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string file = "scenario.txt";
    ScenarioScript script;
    std::vector<std::string> errors;
    const bool valid = parse_scenario(text, file, node_count, &script, &errors);
    if (valid != errors.empty()) __builtin_trap();
    if (!valid) {
        if (!script.commands.empty()) __builtin_trap();
        for (const std::string &e : errors)
            if (e.rfind(file + ":", 0) != 0 || e.find(": ", file.size() + 1) == std::string::npos) __builtin_trap();
        return 0;
    }
    double last = 0.0;
    uint32_t line = 0;
    for (const ScenarioCommand &c : script.commands) {
        if (!std::isfinite(c.time) || c.time < last || c.line <= line) __builtin_trap();
        if (!command_usable(c, node_count)) __builtin_trap();
        last = c.time;
        line = c.line;
    }
    return 0;
}
