/*
 * Turns the generator's arguments into a request and into parameter values. cmdline_request looks
 * only for the whole words that replace a run, while cmdline_apply goes through the arguments
 * letter by letter, writing numbers straight into the ForgeParams fields and counting the errors
 * it prints.
 */
#include "tools/medlforge/forge_cmdline.h"

#include <cctype>
#include <cstdint>
#include <cstring>

const char usage_text[] =
    "Usage medlforge [n#] [d#] [r#] [i#] [g#] [l#] [h|?]\n"
    "All parameters are optional. Their meaning and default value (in parentheses)\n"
    "is explained bellow:\n"
    "    n#   Number of nodes within cluster [4]\n"
    "    d#   Byte-length of application data sent in N-frames [4]\n"
    "    r#   Number of TDMA rounds [2]\n"
    "    i#   IFG duraiton in macroticks [101]\n"
    "    g#   Slot length granularity (round up to #) [50]\n"
    "    l#   Frame-type layout version: 0 = NNII, 1 = NINI [0]\n"
    "    h|?  Print this short help\n";

const char long_help_text[] =
    "    --help     Print this help and exit (no file is written)\n"
    "    --version  Print the version and exit (no file is written)\n";

// Must be asked before cmdline_apply, which knows no whole words: there "--help" counts as h, and
// "--version" is looked up as v followed by the non-number "ersion".
ForgeRequest cmdline_request(int argc, const char *const argv[]) {
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--help") == 0)
            return FORGE_HELP;
        if (std::strcmp(argv[k], "--version") == 0)
            return FORGE_VERSION;
    }
    return FORGE_RUN;
}

namespace {

// Reads the integer at `s`; false when there are no digits. Overlong
// numbers saturate instead of overflowing.
bool read_integer(const char *s, std::int32_t &value) {
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    if (*s < '0' || *s > '9')
        return false;
    std::int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        // Capping after each digit keeps the next multiplication by ten far inside 64 bits,
        // however many digits follow.
        if (magnitude > INT64_C(2147483648))
            magnitude = INT64_C(2147483648);
    }
    std::int64_t v = negative ? -magnitude : magnitude;
    // The cap is 2^31, so "-9999999999" becomes exactly INT32_MIN, while "9999999999" is one too
    // high and is lowered to INT32_MAX.
    value = static_cast<std::int32_t>(v > INT32_MAX ? INT32_MAX : v);
    return true;
}

} // namespace

int cmdline_apply(ForgeParams &p, int argc, const char *const argv[], std::FILE *out,
                  std::FILE *err) {
    int messages = 0;
    for (int k = 1; k < argc; ++k) {
        const char *option = argv[k];
        while (*option == '-' || *option == '/' || *option == ' ' || *option == '\t')
            ++option;
        if (*option == 'h' || *option == 'H' || *option == '?') {
            std::fputs(usage_text, out);
            continue;
        }
        // An argument of skipped characters only, such as "--", ends up empty and is reported as
        // unknown.
        std::int32_t *field = *option != '\0' ? params_field_by_letter(p, *option) : nullptr;
        if (field == nullptr) {
            std::fprintf(err, "Error: Unknown parameter '%s'\n", option);
            ++messages;
            continue;
        }
        // The field is written only when a number was found, so "nx" keeps the earlier value.
        if (!read_integer(option + 1, *field)) {
            std::fprintf(err, "Error: Parameter '%s' is not numeric.\n", option);
            ++messages;
        }
    }
    return messages;
}
