// The configuration file "tolvaneconf.txt": white-space separated pairs of a
// key and a number, which the simulator reads too.
#pragma once

#include "tools/medlforge/forge_params.h"

#include <cstddef>
#include <cstdio>
#include <string_view>

// Applies the pairs in `text` to `p`, in order, a later pair overriding an
// earlier one. Keys are compared without letter case and unknown keys are
// skipped with their number. The number is read as a single-precision real
// (optional sign, digits with an optional fraction and exponent) and
// truncated toward zero; beyond the 32-bit range it is held at the nearest
// end of that range. When no number can be read after a key, that key is
// dropped and the token in the number's place is read as the next key.
void config_parse(ForgeParams &p, std::string_view text);

constexpr const char MEDLFORGE_CONFIGURATION[] = "tolvaneconf.txt";
// Bytes of a configuration file at most (far above any real one).
constexpr std::size_t CONFIG_FILE_LIMIT = std::size_t(16) << 20;

// Reads the file at `path` into `p` with config_parse; when the file does
// not exist or cannot be opened `p` stays as it is and nothing is reported.
// A file that is no regular file (a FIFO is opened without waiting for a
// writer), that cannot be read or is longer than CONFIG_FILE_LIMIT gets an
// "Error: " line on `err`. Returns the number of those lines.
int config_read(ForgeParams &p, const char *path, std::FILE *err);
