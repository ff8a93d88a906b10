"""The fault-space scan's subcommands: scan (tolvane-scan's chunks on a
Dask cluster, or on this machine), scan-report (tables, heat map, time
picture) and scan-check (experiments again as plain tolvane-batch runs)."""

import os
import sys

from . import programs

COMMANDS = ("scan", "scan-report", "scan-check")


def add_commands(commands):
    scan = commands.add_parser(
        "scan", help="run a fault-space scan (tolvane-scan) here or on a Dask cluster",
        description="Runs tolvane-scan over the cluster files in --cluster (default: the current directory). "
                    "With --scheduler every chunk still missing from --db goes to a Dask worker, which needs "
                    "tolvane-scan on its PATH or at --scan; otherwise tolvane-scan runs them on this machine. "
                    "Options after -- go to tolvane-scan as they are (--from, --areas, --horizon, ...).")
    scan.add_argument("--db", metavar="FILE", default="scan.sqlite", help="results database (scan.sqlite)")
    scan.add_argument("--cluster", metavar="DIR", default=".", help="folder with tolvaneconf.txt, clkdrift.txt, "
                                                                   "medlNN.txt (.)")
    scan.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="send the chunks to this Dask scheduler")
    scan.add_argument("--scan", metavar="PATH", help="tolvane-scan to run")
    scan.add_argument("scan_args", nargs="*", metavar="-- OPTION", help="options for tolvane-scan")

    rep = commands.add_parser("scan-report", help="classes per area and field of a scan, with its pictures",
                              description="Prints the classes of a scan database per area and per field "
                                          "(weighted counts; Wilson intervals for a sample) and the pruning "
                                          "check; with --out writes the heat map and the time picture.")
    rep.add_argument("db", metavar="DB.sqlite")
    rep.add_argument("--out", metavar="STEM", help="write STEM-heatmap.png/.svg and STEM-time.png/.svg")
    rep.add_argument("--csv", metavar="FILE", help="the per-field table as CSV")

    chk = commands.add_parser("scan-check", help="re-run scan experiments as plain tolvane-batch runs",
                              description="Draws experiments of a scan database, runs each as tolvane-batch "
                                          "--scenario (the fault, then a stop at its horizon) beside a golden "
                                          "run, judges it from --observe logs and compares with the scan.")
    chk.add_argument("db", metavar="DB.sqlite")
    chk.add_argument("--cluster", metavar="DIR", default=".", help="the scan's cluster files (.)")
    chk.add_argument("--count", type=int, default=200, help="experiments to re-run (200)")
    chk.add_argument("--seed", type=int, default=1, help="seed of the draw (1)")
    chk.add_argument("--batch", metavar="PATH", help="tolvane-batch to run")


def fail(text, status=2):
    print(f"tolvane-campaign: {text}", file=sys.stderr)
    return status


def progress_line(done, total, seconds):
    if sys.stderr.isatty():
        left = seconds / done * (total - done) if done else 0.0
        print(f"\r{done}/{total} ({seconds:.0f} s, about {left:.0f} s left)   ", end="", file=sys.stderr, flush=True)


def main(args, script):
    if args.command == "scan-report":
        from . import scan_report
        try:
            sys.stdout.write(scan_report.text_report(args.db))
            if args.csv:
                scan_report.write_csv(args.db, args.csv)
            if args.out:
                for path in scan_report.plots(args.db, args.out):
                    print(path)
        except scan_report.ScanReportError as error:
            return fail(str(error))
        return 0
    if args.command == "scan-check":
        from . import scan_check
        batch, tried = programs.locate("batch", args.batch, script)
        if batch is None:
            return fail(f"tolvane-batch not found (tried {', '.join(tried)})", 1)
        try:
            agree, rows = scan_check.check(args.db, args.cluster, batch, args.count, args.seed,
                                           progress=lambda d, t: progress_line(d, t, 0.0))
        except scan_check.ScanCheckError as error:
            return fail(str(error), 1)
        if sys.stderr.isatty():
            print(file=sys.stderr)
        for instant, site, field, scan_class, plain in rows:
            if scan_class != plain:
                print(f"differs: {field} at {instant} us: scan {scan_class}, tolvane-batch {plain}")
        print(f"scan-check: {agree} of {len(rows)} experiments give the same class as plain tolvane-batch runs")
        return 0 if agree == len(rows) else 1
    scan, tried = programs.locate("scan", args.scan, script)
    if scan is None:
        return fail(f"tolvane-scan not found (tried {', '.join(tried)})", 1)
    scan = os.path.abspath(scan) if os.sep in scan else scan
    db = os.path.abspath(args.db)
    if not args.scheduler:
        import subprocess
        return subprocess.run([scan, *args.scan_args, "--db", db], cwd=args.cluster).returncode
    from . import scan_dask
    candidates = programs.candidates("scan", args.scan, script)
    if scan not in candidates:
        candidates.append(scan)
    try:
        stored = scan_dask.run(scan, candidates, args.scan_args, db, args.cluster, args.scheduler, progress_line)
    except (scan_dask.ScanDaskError, OSError, TimeoutError) as error:
        return fail(str(error), 1)
    if sys.stderr.isatty():
        print(file=sys.stderr)
    print(f"scan: {stored} chunks stored in {db}")
    return 0
