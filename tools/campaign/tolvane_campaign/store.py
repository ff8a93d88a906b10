"""The results database: one SQLite file, one row per run.

A row is written once its run has ended, in one transaction, by the one
process that gathers the results; a run cut short leaves no row and is
run again next time. Rows are keyed by (campaign, point, seed), so several
campaigns share a file, and a run repeated by a second process replaces
its row rather than adding one. WAL journal and a busy timeout let two
campaign processes write one file.
"""

import datetime
import json
import os
import sqlite3

SCHEMA_VERSION = 1
BUSY_TIMEOUT_S = 60

COUNTERS = ("injections", "fall_count", "no_fall_count", "reint_half", "reint_round", "reint_late",
            "reint_count", "fp_count", "cf_count")

SCHEMA = f"""
CREATE TABLE campaigns (
    name TEXT PRIMARY KEY,
    file TEXT NOT NULL,        -- the campaign file last run under this name
    definition TEXT NOT NULL,  -- its text
    updated TEXT NOT NULL      -- UTC
);
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    campaign TEXT NOT NULL,
    point TEXT NOT NULL,       -- every setting of the point, canonical JSON
    seed INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('done', 'failed')),
    reason TEXT,               -- why it failed
    exit_status INTEGER,       -- of tolvane-batch (of medlforge when that failed)
    stderr_tail TEXT,          -- the last lines of stderr, on failure
    version TEXT,              -- tolvane-batch's version
    host TEXT,
    started TEXT,              -- UTC, ISO 8601
    wall_seconds REAL,
    sim_time_us REAL,
    steps INTEGER,
    stopped_by TEXT,
    {", ".join(f"{c} INTEGER" for c in COUNTERS)},
    success_percent REAL,
    fingerprint TEXT,
    result_json TEXT,          -- tolvane-batch's whole JSON document
    UNIQUE (campaign, point, seed)
);
"""

RUN_COLUMNS = ("campaign", "point", "seed", "status", "reason", "exit_status", "stderr_tail", "version",
               "host", "started", "wall_seconds", "sim_time_us", "steps", "stopped_by") + COUNTERS + (
               "success_percent", "fingerprint", "result_json")


class StoreError(Exception):
    pass


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Store:
    def __init__(self, path, create=True):
        if not create and not os.path.exists(path):
            raise StoreError(f"{path}: no such database")
        try:
            self.db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_S, isolation_level=None)
            self.db.row_factory = sqlite3.Row
            self._prepare(path, create)
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{path}: {error}") from None

    def _prepare(self, path, create):
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise StoreError(f"{path}: written by a newer tolvane-campaign (schema {version})")
        if version == SCHEMA_VERSION:
            return
        tables = self.db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        if tables or not create:
            raise StoreError(f"{path}: not a tolvane-campaign database")
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("BEGIN IMMEDIATE")
        try:
            # A second process may have created it meanwhile.
            if self.db.execute("PRAGMA user_version").fetchone()[0] == 0:
                for statement in SCHEMA.split(";"):
                    if statement.strip():
                        self.db.execute(statement)
                self.db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def close(self):
        self.db.close()

    def note_campaign(self, campaign):
        self.db.execute(
            "INSERT INTO campaigns(name, file, definition, updated) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(name) DO UPDATE SET file = excluded.file, definition = excluded.definition, "
            "updated = excluded.updated",
            (campaign.name, os.path.abspath(campaign.path), campaign.text, now_utc()))

    def runs_of(self, campaign_name):
        """{(point, seed): status} of a campaign."""
        rows = self.db.execute("SELECT point, seed, status FROM runs WHERE campaign = ?", (campaign_name,))
        return {(r["point"], r["seed"]): r["status"] for r in rows}

    def record(self, outcome):
        """Writes one finished run (runner.run_one's outcome) in one
        transaction. A failure never replaces a run that is done."""
        row = {c: outcome.get(c) for c in RUN_COLUMNS}
        result = outcome.get("result")
        if result is not None:
            counters = result.get("results", {})
            for c in COUNTERS + ("success_percent",):
                row[c] = counters.get(c)
            for c in ("sim_time_us", "steps", "stopped_by", "fingerprint"):
                row[c] = result.get(c)
            row["result_json"] = json.dumps(result, separators=(",", ":"))
        placeholders = ", ".join("?" for _ in RUN_COLUMNS)
        updates = ", ".join(f"{c} = excluded.{c}" for c in RUN_COLUMNS[3:])
        self.db.execute(
            f"INSERT INTO runs({', '.join(RUN_COLUMNS)}) VALUES ({placeholders}) "
            f"ON CONFLICT(campaign, point, seed) DO UPDATE SET {updates} "
            "WHERE runs.status != 'done' OR excluded.status = 'done'",
            [row[c] for c in RUN_COLUMNS])

    def campaign_names(self):
        return [r[0] for r in self.db.execute("SELECT DISTINCT campaign FROM runs ORDER BY campaign")]

    def rows(self, campaign_name=None, point=None):
        """The rows, of one campaign and one point when given, in the order
        they were first written."""
        sql, args = "SELECT * FROM runs WHERE 1", []
        if campaign_name is not None:
            sql += " AND campaign = ?"
            args.append(campaign_name)
        if point is not None:
            sql += " AND point = ?"
            args.append(point)
        return [dict(r) for r in self.db.execute(sql + " ORDER BY campaign, id", args)]
