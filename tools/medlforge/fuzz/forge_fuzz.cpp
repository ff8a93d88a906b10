// libFuzzer target: medlforge's configuration file and command line. The
// input is NUL-separated: the configuration text first, then one argument
// per part. Accepted parameters are turned into a schedule (no file is
// written). Any crash or sanitizer report is a finding; so is a parameter
// set that passes the check but gives a schedule outside its limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/medlforge/forge_cmdline.h"
#include "tools/medlforge/forge_config.h"
#include "tools/medlforge/forge_params.h"
#include "tools/medlforge/forge_schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::FILE *sink = std::fopen("/dev/null", "w");
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t nul = input.find('\0', at);
        parts.emplace_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos)
            break;
        at = nul + 1;
    }

    ForgeParams p = params_defaults();
    config_parse(p, parts[0]);
    std::vector<const char *> argv{"medlforge"};
    for (size_t k = 1; k < parts.size(); ++k)
        argv.push_back(parts[k].c_str());
    argv.push_back(nullptr);
    cmdline_apply(p, int(argv.size() - 1), argv.data(), sink, sink);
    if (params_check(p, sink) != 0 || p.node_count <= 0)
        return 0;

    const Schedule s = schedule_compute(p);
    if (s.cycle_slots < 1 || s.cycle_slots > 512 || s.slot_duration <= s.longest_frame || s.round_length > INT32_MAX)
        __builtin_trap();
    return 0;
}
