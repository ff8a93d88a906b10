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
#include <string>
#include <string_view>
#include <vector>

#include "app/scenario_file.h"
#include "ttpc/fp1cni.h"

namespace {

bool command_usable(const ScenarioCommand &c, uint32_t node_count)
{
    switch (c.verb) {
    case SCENARIO_OFF:
    case SCENARIO_ON: return c.target < node_count;
    case SCENARIO_DRIFT: return c.target < node_count && c.drift > -1.0 && c.drift < 1.0;
    case SCENARIO_FLIP:
    case SCENARIO_SET:
    case SCENARIO_CLEAR:
        return c.target < node_count && c.word >= 1 && c.word < uint32_t(CNI_WORD_COUNT) &&
               c.bit < uint32_t(cni_word_width(int(c.word)));
    case SCENARIO_CRC: return c.target < 2 && c.bit < 16;
    case SCENARIO_FAULTS:
    case SCENARIO_BURST:
    case SCENARIO_STOP: return true;
    }
    return false;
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
