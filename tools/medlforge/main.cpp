// medlforge: writes one MEDL text file per node of a TTP/C cluster from the
// built-in defaults, "tolvaneconf.txt" and the command line. Exits with 1
// when it wrote any "Error: " line, with 0 otherwise; "--help" and
// "--version" print and exit without touching a file.
#include "tools/medlforge/forge_cmdline.h"
#include "tools/medlforge/forge_config.h"
#include "tools/medlforge/forge_params.h"
#include "tools/medlforge/forge_schedule.h"
#include "tools/medlforge/forge_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char *argv[]) {
    const ForgeRequest request = cmdline_request(argc, argv);
    if (request != FORGE_RUN) {
        if (request == FORGE_HELP) {
            std::fputs(usage_text, stdout);
            std::fputs(long_help_text, stdout);
        } else {
            std::printf("medlforge %s\n", TOLVANE_VERSION);
        }
        if (std::fflush(stdout) == 0 && !std::ferror(stdout))
            return 0;
        std::fputs("Error: Cannot write to standard output.\n", stderr);
        return 1;
    }
    ForgeParams p = params_defaults();
    // An unreadable configuration counts as refused parameters.
    int refused = config_read(p, MEDLFORGE_CONFIGURATION, stderr);
    int messages = cmdline_apply(p, argc, argv, stdout, stderr);
    // Parameters beyond the limits would give files the simulator cannot
    // load, so nothing at all is written then.
    refused += params_check(p, stderr);
    if (refused == 0)
        refused = schedule_check(p, schedule_compute(p), stderr);
    if (refused == 0)
        messages += medl_write_all(p, stderr);
    // The help text too must have reached its reader.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Error: Cannot write to standard output: %s.\n", std::strerror(errno));
        ++messages;
    }
    return messages + refused > 0 ? 1 : 0;
}
