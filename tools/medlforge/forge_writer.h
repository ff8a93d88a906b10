// The MEDL writer: one text file "medl%02u.txt" per node, in the format
// that the simulator's MEDL reader loads (value, a tab, the field name).
#pragma once

#include "tools/medlforge/forge_params.h"
#include "tools/medlforge/forge_schedule.h"

#include <cstdio>
#include <string>

// The complete file content for node `node` (0 .. n - 1). All nodes share
// the slot table and the message addresses; the N-frame messages are
// allocated, two of W words per N-frame slot (channel 0 then channel 1),
// from word 0 in the order in which the slots appear in the file.
std::string medl_text(const ForgeParams &p, const Schedule &s, int node);

// Writes the files of nodes 0 .. n - 1 into the working directory as one
// set: each goes to a temporary file beside it, and only when every one is
// complete are they renamed into place. A file that cannot be created or
// written (or a name held by something other than a regular file) gets an
// "Error: " line on `err`, no further file is made, the temporary files go,
// and a last "Error: " line says that the files in place are unchanged.
// Requires parameters that passed params_check. Returns the number of
// "Error: " lines written.
int medl_write_all(const ForgeParams &p, std::FILE *err);
