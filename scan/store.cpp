/*
 * Keeps a scan's settings, fault sites and results in one SQLite database, so that a stopped scan
 * can go on from its stored chunks. After store_open, store_prepare either writes the settings and
 * sites into an empty database or refuses one whose settings differ. store_done_chunks then tells
 * which chunks are already there, and store_chunk adds one more. All of them work on the one
 * connection in ScanStore, and error texts begin with the database's path.
 */
#include "scan/store.h"

#include <string>

namespace {

// Having how in the key of scan_results lets a "check" row stand beside the "merged" row of the
// same instant and site. IF NOT EXISTS lets the same text run on each opening without touching
// stored rows.
constexpr const char *SCHEMA = "CREATE TABLE IF NOT EXISTS scan_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS scan_sites (site INTEGER PRIMARY KEY, area TEXT NOT NULL,"
                               " field TEXT NOT NULL, word INTEGER NOT NULL, bit INTEGER NOT NULL,"
                               " field_bit INTEGER NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS scan_chunks (chunk INTEGER PRIMARY KEY, rows INTEGER NOT NULL,"
                               " seconds REAL NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS scan_results (instant INTEGER NOT NULL, site INTEGER NOT NULL,"
                               " outcome TEXT NOT NULL, weight INTEGER NOT NULL, fell TEXT NOT NULL,"
                               " value_nodes TEXT NOT NULL, stop_us REAL NOT NULL, steps INTEGER NOT NULL,"
                               " representative INTEGER NOT NULL, how TEXT NOT NULL,"
                               " PRIMARY KEY (instant, site, how));";

// Leaves error untouched on success, so a rollback that works keeps the message of the failure
// before it. SQLite allocates message, so it is copied into error and then freed.
bool exec(ScanStore *s, const char *sql, std::string *error)
{
    char *message = nullptr;
    if (sqlite3_exec(s->db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = s->path + ": " + (message != nullptr ? message : "SQLite error");
    sqlite3_free(message);
    return false;
}

bool failed(ScanStore *s, std::string *error)
{
    *error = s->path + ": " + sqlite3_errmsg(s->db);
    return false;
}

} // namespace

bool store_open(ScanStore *s, const std::string &path, std::string *error)
{
    s->path = path;
    if (sqlite3_open(path.c_str(), &s->db) != SQLITE_OK) {
        // sqlite3_open can leave a handle even when it fails. The message is read from that handle
        // first, then store_close releases it.
        failed(s, error);
        store_close(s);
        return false;
    }
    // Waits up to 10 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(s->db, 10000);
    if (!exec(s, SCHEMA, error)) {
        store_close(s);
        return false;
    }
    return true;
}

void store_close(ScanStore *s)
{
    // Clearing the pointer makes a second close do nothing. sqlite3_close refuses while statements
    // are open, which is why the functions here finalize theirs on every way out.
    if (s->db != nullptr) sqlite3_close(s->db);
    s->db = nullptr;
}

bool store_prepare(ScanStore *s, const std::vector<std::pair<std::string, std::string>> &settings, const ScanPlan &plan,
                   std::string *error)
{
    sqlite3_stmt *q = nullptr;
    bool empty = true;
    if (sqlite3_prepare_v2(s->db, "SELECT key, value FROM scan_settings", -1, &q, nullptr) != SQLITE_OK) return failed(s, error);
    std::vector<std::pair<std::string, std::string>> stored;
    while (sqlite3_step(q) == SQLITE_ROW) {
        empty = false;
        stored.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)),
                            reinterpret_cast<const char *>(sqlite3_column_text(q, 1)));
    }
    sqlite3_finalize(q);
    // Stored settings mark a database that was prepared before. It is only compared, never
    // rewritten; a key it lacks is reported as "(none)".
    if (!empty) {
        for (const auto &[key, value] : settings) {
            std::string old = "(none)";
            for (const auto &[k, v] : stored)
                if (k == key) old = v;
            if (old != value) {
                *error = s->path + " holds a scan with other settings: " + key + " is " + old + " there, " + value +
                         " here (use another --db)";
                return false;
            }
        }
        return true;
    }
    // Settings and sites are committed together, so an interrupted first run leaves no settings
    // behind and the next call writes both afresh.
    if (!exec(s, "BEGIN", error)) return false;
    if (sqlite3_prepare_v2(s->db, "INSERT INTO scan_settings VALUES (?, ?)", -1, &q, nullptr) != SQLITE_OK) return failed(s, error);
    for (const auto &[key, value] : settings) {
        sqlite3_bind_text(q, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(q) != SQLITE_DONE) {
            sqlite3_finalize(q);
            return failed(s, error);
        }
        // A statement must be reset before it can be bound and stepped again; the next pass
        // overwrites every parameter.
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    if (sqlite3_prepare_v2(s->db, "INSERT INTO scan_sites VALUES (?, ?, ?, ?, ?, ?)", -1, &q, nullptr) != SQLITE_OK)
        return failed(s, error);
    for (size_t i = 0; i < plan.sites.size(); ++i) {
        const FaultSite &f = plan.sites[i];
        // The site number is the index in plan.sites, the same number that ScanRow::site carries
        // into scan_results.
        sqlite3_bind_int64(q, 1, int64_t(i));
        sqlite3_bind_text(q, 2, area_name(f.area), -1, SQLITE_STATIC);
        sqlite3_bind_text(q, 3, f.field.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 4, f.word);
        sqlite3_bind_int64(q, 5, f.bit);
        sqlite3_bind_int64(q, 6, f.field_bit);
        if (sqlite3_step(q) != SQLITE_DONE) {
            sqlite3_finalize(q);
            return failed(s, error);
        }
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    return exec(s, "COMMIT", error);
}

std::vector<uint32_t> store_done_chunks(ScanStore *s)
{
    std::vector<uint32_t> done;
    sqlite3_stmt *q = nullptr;
    // A failed query gives an empty list, the same answer as a database without chunks.
    if (sqlite3_prepare_v2(s->db, "SELECT chunk FROM scan_chunks ORDER BY chunk", -1, &q, nullptr) != SQLITE_OK) return done;
    while (sqlite3_step(q) == SQLITE_ROW) done.push_back(uint32_t(sqlite3_column_int64(q, 0)));
    sqlite3_finalize(q);
    return done;
}

bool store_chunk(ScanStore *s, uint32_t chunk, const std::vector<ScanRow> &rows, double seconds, std::string *error)
{
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // halfway through the rows.
    if (!exec(s, "BEGIN IMMEDIATE", error)) return false;
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(s->db, "INSERT OR REPLACE INTO scan_results VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &q,
                           nullptr) != SQLITE_OK) {
        failed(s, error);
        exec(s, "ROLLBACK", error);
        return false;
    }
    for (const ScanRow &r : rows) {
        sqlite3_bind_int64(q, 1, r.instant);
        sqlite3_bind_int64(q, 2, r.site);
        sqlite3_bind_text(q, 3, outcome_name(r.outcome), -1, SQLITE_STATIC);
        sqlite3_bind_int64(q, 4, int64_t(r.weight));
        // The list text is a temporary that dies at the end of this statement, so SQLite must take
        // its own copy (SQLITE_TRANSIENT).
        sqlite3_bind_text(q, 5, node_list_text(r.fell).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 6, node_list_text(r.value_nodes).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(q, 7, r.stop_us);
        sqlite3_bind_int64(q, 8, int64_t(r.steps));
        sqlite3_bind_int64(q, 9, r.representative);
        sqlite3_bind_text(q, 10, r.how.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(q) != SQLITE_DONE) {
            // The message is fetched before finalize and rollback, which could replace it; a
            // rollback error goes to ignored so that the first cause is the one reported.
            failed(s, error);
            sqlite3_finalize(q);
            std::string ignored;
            exec(s, "ROLLBACK", &ignored);
            return false;
        }
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    // Numbers only, so the text needs no quoting: chunk 2 with 40 rows in 1.5 seconds ends in "(2,
    // 40, 1.500000)".
    const std::string mark = "INSERT OR REPLACE INTO scan_chunks VALUES (" + std::to_string(chunk) + ", " +
                             std::to_string(rows.size()) + ", " + std::to_string(seconds) + ")";
    if (!exec(s, mark.c_str(), error)) {
        std::string ignored;
        exec(s, "ROLLBACK", &ignored);
        return false;
    }
    return exec(s, "COMMIT", error);
}
