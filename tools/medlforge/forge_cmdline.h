// The generator's command line: one option per argument, read left to
// right, a later option overriding an earlier one and the configuration file.
#pragma once

#include "tools/medlforge/forge_params.h"

#include <cstdio>

// The help text that h and ? print, exactly as the tool writes it.
extern const char usage_text[];

// Applies argv[1] .. argv[argc - 1] to `p`. Leading '-', '/', blanks and
// tabs of an argument are skipped; the next character selects the option,
// without letter case: n, d, r, i, g, l or v take the decimal integer that
// follows (leading white space, optional sign, up to the first non-digit;
// beyond the 32-bit range it is held at the nearest end of that range),
// h and ? write the usage text to `out`. An unknown option and a value
// option without an integer write their "Error: " line to `err` and leave
// `p` as it is. Returns the number of "Error: " lines written.
int cmdline_apply(ForgeParams &p, int argc, const char *const argv[], std::FILE *out,
                  std::FILE *err);

// What the whole-word options ask for instead of a run: "--help" and
// "--version", each an argument by itself (the first one counts), print and
// end the program without reading or writing any file; the letters h and ?
// print the usage text and the run goes on.
enum ForgeRequest { FORGE_RUN, FORGE_HELP, FORGE_VERSION };
ForgeRequest cmdline_request(int argc, const char *const argv[]);

// The text --help prints: the usage text and a line for the two words.
extern const char long_help_text[];
