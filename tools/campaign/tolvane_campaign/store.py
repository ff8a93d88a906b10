"""The results database: one SQLite file, one row per run.

Rows are keyed by (campaign, point, seed, build): several campaigns share
a file, and the runs of a rebuilt tolvane-batch or medlforge never pool with
those of the build before. A driver claims a run before it starts (a row
"claimed" with the driver as owner, kept fresh by a heartbeat), so two
drivers on one database share the work; the row gets its result once the
run has ended, in one transaction. A claim whose driver is gone (dead on
this host, or silent for CLAIM_STALE_S) is taken over. WAL journal and a
busy timeout let several drivers write one file.
"""

import datetime
import json
import os
import socket
import sqlite3
import time

SCHEMA_VERSION = 2
BUSY_TIMEOUT_S = 60
CLAIM_STALE_S = 120  # a claim not refreshed for this long is taken over
UNKNOWN_BUILD = ""   # the build of rows written before builds were kept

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
    build TEXT NOT NULL,       -- the programs' build (runner.build_of)
    status TEXT NOT NULL CHECK (status IN ('done', 'failed', 'claimed')),
    owner TEXT,                -- of a claim: "host pid" of the driver
    heartbeat REAL,            -- of a claim: when its driver last said so (Unix time)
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
    UNIQUE (campaign, point, seed, build)
);
"""

RUN_COLUMNS = ("campaign", "point", "seed", "build", "status", "reason", "exit_status", "stderr_tail", "version",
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
            # Drivers making one file at once: SQLite answers a lock it
            # cannot wait for (switching to the WAL journal, or a read
            # turning into a write) at once; look again from the start.
            deadline = time.monotonic() + BUSY_TIMEOUT_S
            while True:
                try:
                    self._prepare(path, create)
                    break
                except sqlite3.OperationalError as error:
                    if "locked" not in str(error) or time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{path}: {error}") from None

    def _prepare(self, path, create):
        # Both read in one transaction: a second driver making the file at
        # this moment is seen either not yet or whole.
        self.db.execute("BEGIN")
        try:
            version = self.db.execute("PRAGMA user_version").fetchone()[0]
            tables = self.db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        finally:
            self.db.execute("COMMIT")
        if version > SCHEMA_VERSION:
            raise StoreError(f"{path}: written by a newer tolvane-campaign (schema {version})")
        if version == SCHEMA_VERSION:
            self.db.execute("PRAGMA synchronous=NORMAL")
            return
        if version == 1:
            return self._upgrade()
        if not create or tables:
            raise StoreError(f"{path}: not a tolvane-campaign database")
        self.db.execute("PRAGMA journal_mode=WAL")
        # With the WAL journal a power cut may lose the last rows, never the
        # file; a lost row is run again.
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("BEGIN IMMEDIATE")
        try:
            # A second process may have made it meanwhile (or something else).
            version = self.db.execute("PRAGMA user_version").fetchone()[0]
            if version == 0:
                if self.db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]:
                    raise StoreError(f"{path}: not a tolvane-campaign database")
                for statement in SCHEMA.split(";"):
                    if statement.strip():
                        self.db.execute(statement)
                self.db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def _upgrade(self):
        """Schema 1 (no builds, no claims) to 2; the old rows keep the
        unknown build and pool with no new run."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            if self.db.execute("PRAGMA user_version").fetchone()[0] == 1:
                self.db.execute("ALTER TABLE runs RENAME TO runs_1")
                self.db.execute(SCHEMA.split(";")[1])
                old = [c for c in RUN_COLUMNS if c != "build"]
                self.db.execute(f"INSERT INTO runs(id, build, {', '.join(old)}) "
                                f"SELECT id, '{UNKNOWN_BUILD}', {', '.join(old)} FROM runs_1")
                self.db.execute("DROP TABLE runs_1")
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

    def runs_of(self, campaign_name, build):
        """{(point, seed): status} of a campaign's runs of one build; a
        run done without measurements has the status "unmeasured"."""
        rows = self.db.execute(
            "SELECT point, seed, CASE WHEN status = 'done' AND json_type(result_json, '$.measurements') IS NULL "
            "THEN 'unmeasured' ELSE status END FROM runs WHERE campaign = ? AND build = ?", (campaign_name, build))
        return {(r[0], r[1]): r[2] for r in rows}

    # ---- claims ------------------------------------------------------------
    def claim(self, campaign, point, seed, build, owner, redo_done=False):
        """Claims a run for `owner` ("host pid"); False when it is done
        (unless `redo_done`), or claimed by a driver still at work."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            row = self.db.execute("SELECT status, owner, heartbeat FROM runs WHERE campaign = ? AND point = ? "
                                  "AND seed = ? AND build = ?", (campaign, point, seed, build)).fetchone()
            free = row is None or row["status"] == "failed" or (row["status"] == "done" and redo_done) or \
                (row["status"] == "claimed" and (row["owner"] == owner or stale(row["owner"], row["heartbeat"])))
            if free and row is None:
                self.db.execute("INSERT INTO runs(campaign, point, seed, build, status, owner, heartbeat) "
                                "VALUES (?, ?, ?, ?, 'claimed', ?, ?)", (campaign, point, seed, build, owner, time.time()))
            elif free and row["status"] != "done":
                self.db.execute("UPDATE runs SET status = 'claimed', owner = ?, heartbeat = ? WHERE campaign = ? "
                                "AND point = ? AND seed = ? AND build = ?",
                                (owner, time.time(), campaign, point, seed, build))
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        return free

    def status(self, campaign, point, seed, build):
        """"done", "failed", "claimed" (by a driver at work), "free" (no
        row, or a stale claim)."""
        row = self.db.execute("SELECT status, owner, heartbeat FROM runs WHERE campaign = ? AND point = ? "
                              "AND seed = ? AND build = ?", (campaign, point, seed, build)).fetchone()
        if row is None or (row["status"] == "claimed" and stale(row["owner"], row["heartbeat"])):
            return "free"
        return row["status"]

    def heartbeat(self, owner):
        self.db.execute("UPDATE runs SET heartbeat = ? WHERE status = 'claimed' AND owner = ?", (time.time(), owner))

    def release(self, owner, campaign=None, point=None, seed=None):
        """Drops the claims of `owner` (of one run when given): the runs
        are free for the next driver. A failed run's row stays failed."""
        sql, args = "DELETE FROM runs WHERE status = 'claimed' AND owner = ?", [owner]
        if point is not None:
            sql += " AND campaign = ? AND point = ? AND seed = ?"
            args += [campaign, point, seed]
        self.db.execute(sql, args)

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
        updates = ", ".join(f"{c} = excluded.{c}" for c in RUN_COLUMNS[4:])
        self.db.execute(
            f"INSERT INTO runs({', '.join(RUN_COLUMNS)}) VALUES ({placeholders}) "
            f"ON CONFLICT(campaign, point, seed, build) DO UPDATE SET {updates}, owner = NULL, heartbeat = NULL "
            "WHERE runs.status != 'done' OR excluded.status = 'done'",
            [row[c] for c in RUN_COLUMNS])

    def campaign_names(self):
        return [r[0] for r in self.db.execute("SELECT DISTINCT campaign FROM runs ORDER BY campaign")]

    def campaign_files(self):
        return [r[0] for r in self.db.execute("SELECT file FROM campaigns")]

    def rows(self, campaign_name=None, point=None, build=None):
        """The rows of ended runs, of one campaign, point and build when
        given, in the order they were first written."""
        sql, args = "SELECT * FROM runs WHERE status != 'claimed'", []
        if build is not None:
            sql += " AND build = ?"
            args.append(build)
        if campaign_name is not None:
            sql += " AND campaign = ?"
            args.append(campaign_name)
        if point is not None:
            sql += " AND point = ?"
            args.append(point)
        return [dict(r) for r in self.db.execute(sql + " ORDER BY campaign, id", args)]


def owner_name():
    return f"{socket.gethostname()} {os.getpid()}"


def stale(owner, heartbeat):
    """Whether a claim's driver is gone: dead on this host, or silent."""
    host, _, pid = (owner or "").rpartition(" ")
    if host == socket.gethostname() and pid.isdigit():
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            pass
    return heartbeat is None or time.time() - heartbeat > CLAIM_STALE_S
