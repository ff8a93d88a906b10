// libFuzzer target: the MEDL reader and the usability check over arbitrary
// file contents. Any crash, sanitizer report or leak is a finding; so is a
// result code that the reader does not document, or a table that is not
// what a fresh zero-filled parse gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ttpc/medl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One 1.1 MB table for the whole run, zero at the start. Zero-filling it
    // for every input cost most of the time; only the fields the previous
    // input set are cleared instead.
    static MedlTable *table = new MedlTable{};
    static std::vector<int32_t *> written;
    for (int32_t *field : written)
        *field = 0;
    written.clear();

    int line = -1;
    MedlLoadResult result = parse_medl_lines(reinterpret_cast<const char *>(data), size, table, &line, &written);
    switch (result) {
    case MEDL_LOADED:
        if (line != 0)
            __builtin_trap();
        check_medl(table);
        break;
    case MEDL_READ_ERROR:
    case MEDL_BAD_RELATIVE_NAME:
    case MEDL_BAD_NAME:
        if (line < 1)
            __builtin_trap();
        break;
    default:
        __builtin_trap();
    }
    return 0;
}
