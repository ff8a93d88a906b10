// libFuzzer target: the MEDL reader and the usability check over arbitrary
// file contents. Any crash, sanitizer report or leak is a finding; so is a
// result code that the reader does not document.
#include <cstddef>
#include <cstdint>

#include "ttpc/medl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MedlTable *table = new MedlTable; // 1.1 MB, reused; zero-filled by every parse
    int line = -1;
    MedlLoadResult result = parse_medl(reinterpret_cast<const char *>(data), size, table, &line);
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
