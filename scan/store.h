// The scan's SQLite file (schema in README "Fault-space scan"):
//   scan_settings(key PRIMARY KEY, value)  what defines the fault space; a
//                                          resumed scan must give the same
//   scan_sites(site PRIMARY KEY, area, field, word, bit, field_bit)
//   scan_chunks(chunk PRIMARY KEY, rows, seconds)   chunks stored whole
//   scan_results(instant, site, outcome, weight, fell, value_nodes, stop_us,
//                steps, representative, how; PRIMARY KEY (instant, site, how))
// A chunk's rows and its scan_chunks row go in in one transaction, so a scan
// stopped at any moment holds whole chunks only.
#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "scan/scan.h"

struct ScanStore {
    sqlite3 *db = nullptr;
    std::string path;
};

// Opens (creating) the file; false with `error`.
bool store_open(ScanStore *store, const std::string &path, std::string *error);
void store_close(ScanStore *store);
// The settings and sites: written into a new file; compared with an
// existing one (false with `error` naming the first key that differs).
bool store_prepare(ScanStore *store, const std::vector<std::pair<std::string, std::string>> &settings,
                   const ScanPlan &plan, std::string *error);
// Chunks already stored.
std::vector<uint32_t> store_done_chunks(ScanStore *store);
bool store_chunk(ScanStore *store, uint32_t chunk, const std::vector<ScanRow> &rows, double seconds, std::string *error);
