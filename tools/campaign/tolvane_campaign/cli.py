"""The command line: run, report, plot."""

import argparse
import os
import sys

from . import __version__
from . import campaign as campaign_file
from . import execute, programs, report, runner, scan_cli
from .files import write_output
from .stats import MEASURED_NAMES
from .store import Store, StoreError

EXIT_OK, EXIT_FAILED_RUNS, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
DEFAULT_MAX_SEEDS = 100

DESCRIPTION = """\
Fault-injection campaigns over tolvane-batch: a grid of settings times a list
of seeds. Every point is checked by medlforge and tolvane-batch before any
run; every run is one tolvane-batch --json in its point's folder (the MEDL
files made once); the results go into one SQLite file, keyed by the
programs' build. Running a campaign again runs only what is missing or
failed; Ctrl-C keeps every finished run; two drivers share the work.
"""

EPILOG = """\
campaign file (TOML):
  name = "burst-size"          optional; the file's name otherwise
  seeds = [111, 112, 113]      or: replicas = 3 (seeds 111, 112, 113)
  measurements = true          every run with tolvane-batch --measurements
  vcd = true                   keep every run's waveform in DB-vcd/ (or a table:
                               vcd = { seeds = [111], burst-size = 10 })
  [fixed]                      one value per setting, e.g. time = 2
  [sweep]                      a list per setting, e.g. burst-size = [10, 100]

settings: time faults target areas period deviance burst-length burst-size
  effect limit (tolvane-batch's options and defaults), n d r i g l
  (medlforge's parameters and defaults), drift (one number for every node,
  or a list of one per node; default 0), scenario (a scenario file for
  tolvane-batch --scenario, relative to the campaign file; default none).

programs: --batch/--medlforge, else $TOLVANE_BATCH/$TOLVANE_MEDLFORGE, else
  beside this script, else the source tree's build/, else PATH. With
  --scheduler the workers look on their PATH, then at the path found here
  (a path given by option or variable is used as it stands).

exit status: 0 every run done, 1 a run failed (recorded) or not done (lost
  by the executor), the programs are missing or of different builds, 2 bad
  usage, campaign file (also a point the programs refuse) or database, or an
  output that cannot be written, 130 interrupted.
"""


def parser():
    top = argparse.ArgumentParser(prog="tolvane-campaign", description=DESCRIPTION, epilog=EPILOG,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("--version", action="version", version=f"tolvane-campaign {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    scan_cli.add_commands(commands)

    run = commands.add_parser("run", help="run what the database lacks of a campaign",
                              description="Runs the campaign's points x seeds that the database lacks "
                                          "or holds as failed.")
    run.add_argument("campaign", metavar="CAMPAIGN.toml")
    run.add_argument("--db", metavar="FILE", help="results database (default: the campaign file's name "
                                                   "with .sqlite)")
    run.add_argument("--jobs", "-j", type=positive, metavar="N", default=None,
                     help="runs at a time on this machine (default: every core)")
    run.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="send the runs to this Dask scheduler")
    run.add_argument("--batch", metavar="PATH", help="tolvane-batch to run")
    run.add_argument("--medlforge", metavar="PATH", help="medlforge to run")
    run.add_argument("--until-ci", type=positive_real, metavar="W",
                     help="add seeds to each point until its interval's half-width is at most W "
                          "percentage points")
    run.add_argument("--max-seeds", type=positive, metavar="N", default=DEFAULT_MAX_SEEDS,
                     help=f"with --until-ci: at most N seeds per point (default {DEFAULT_MAX_SEEDS})")
    run.add_argument("--dry-run", action="store_true", help="check the file, list the points and what is "
                                                            "to run, run nothing")
    progress = run.add_mutually_exclusive_group()
    progress.add_argument("--progress", action="store_true", default=None,
                          help="progress bar on stderr (default: when stderr is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")

    for name, text in (("report", "print the figures of every point, or write them as CSV or Markdown"),
                       ("plot", "plot success % or a measured figure against a setting (PNG and SVG)")):
        sub = commands.add_parser(name, help=text.replace("%", "%%"), description=text[0].upper() + text[1:] + ".")
        sub.add_argument("db", metavar="DB", nargs="?" if name == "report" else None)
        sub.add_argument("--campaign", metavar="NAME", help="only this campaign of the database")
        sub.add_argument("--where", action="append", default=[], metavar="KEY=VALUE",
                         help="only points with this setting (repeatable)")
        sub.add_argument("--build", metavar="HASH", help="only the runs of this build (or a start of its hash)")
        if name == "report":
            sub.add_argument("--csv", metavar="FILE", help="also write the figures as CSV (- for stdout)")
            sub.add_argument("--runs", metavar="FILE", help="also write one CSV row per run (- for stdout)")
            sub.add_argument("--markdown", metavar="FILE", help="also write a summary in Markdown with its plots "
                                                                "beside it (- for stdout, without plots)")
            sub.add_argument("--compare", nargs="+", metavar="DB",
                             help="the difference per point: DB minus OTHER.db (--compare OTHER.db, or "
                                  "--compare A.db B.db)")
            sub.add_argument("--against", action="append", default=[], metavar="KEY=VALUE",
                             help="the difference per point: the --where points minus those with this "
                                  "setting instead (repeatable)")
        else:
            sub.add_argument("--x", required=True, metavar="PARAM", help="setting on the x axis")
            sub.add_argument("--y", default="success", metavar="FIGURE",
                             help="success (default) or a measured figure: " + ", ".join(MEASURED_NAMES))
            sub.add_argument("--by", metavar="PARAM", help="one line per value of this setting")
            sub.add_argument("--out", metavar="STEM", help="writes STEM.png and STEM.svg (default: the "
                                                           "database's name, then -X[-by-BY][-Y])")
            sub.add_argument("--title", help="title of the plot")
    return top


def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 1, not {text!r}")
    return value


def positive_real(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0.0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of percentage points > 0, not {text!r}")
    return value


def fail(text, status=EXIT_USAGE):
    print(f"tolvane-campaign: {text}", file=sys.stderr)
    return status


def main(argv, script=None):
    args = parser().parse_args(argv)
    if args.command is None:
        parser().print_help()
        return EXIT_USAGE
    try:
        if args.command == "run":
            return command_run(args, script)
        if args.command in scan_cli.COMMANDS:
            return scan_cli.main(args, script)
        return command_report(args)
    except (campaign_file.CampaignError, StoreError, report.ReportError) as error:
        return fail(str(error))
    except KeyboardInterrupt:  # before the runs began, or while connecting
        return fail("interrupted", EXIT_INTERRUPTED)
    except OSError as error:  # an output that cannot be written
        return fail(f"{error.filename}: {error.strerror}" if error.filename else str(error))


def command_run(args, script):
    campaign = campaign_file.load(args.campaign)
    db = args.db or os.path.splitext(args.campaign)[0] + ".sqlite"
    if args.max_seeds < len(campaign.seeds) and args.until_ci is not None:
        return fail(f"--max-seeds {args.max_seeds}: the campaign has {len(campaign.seeds)} seeds per point")
    if args.scheduler and args.jobs:
        return fail("--jobs is for local runs; a Dask cluster runs as many at a time as its workers have threads")

    if args.dry_run:
        store = Store(db)
        try:
            return dry_run(campaign, store, db, args, script)
        finally:
            store.close()
    if os.path.exists(db):
        Store(db).close()  # a file that is no database is refused before any check
    executor = make_executor(args, script)
    if isinstance(executor, int):
        return executor
    show_progress = args.progress if args.progress is not None else sys.stderr.isatty()
    print(f"campaign {campaign.name}: {len(campaign.points)} points x {len(campaign.seeds)} seeds, "
          f"{executor.describe()}, results in {db}", file=sys.stderr)
    opened = []

    def open_store():
        opened.append(Store(db))
        return opened[0]
    try:
        summary = execute.run(campaign, open_store, executor, execute.Progress(show_progress),
                              until_ci=args.until_ci, max_seeds=args.max_seeds, vcd_folder=vcd_folder(db))
    except execute.PreparationError as error:
        executor.close()
        return fail(str(error), EXIT_USAGE if error.refused else EXIT_FAILED_RUNS)
    finally:
        for store in opened:
            store.close()
    text = f"campaign {campaign.name}: {summary.done} runs done, {summary.failed} failed"
    if summary.by_others:
        text += f", {summary.by_others} done by another driver"
    if args.until_ci is not None:
        text += (f"; until-ci {args.until_ci:g}: {summary.narrow} points narrow enough, "
                 f"{summary.capped} at {args.max_seeds} seeds, {summary.unjudged} without judged bursts")
    if summary.interrupted:
        print(f"{text}; interrupted, {summary.left} runs left for the next time", file=sys.stderr)
        return EXIT_INTERRUPTED
    if not summary.complete:
        print(f"{text}; {summary.left + summary.lost} runs not done (lost by the executor)", file=sys.stderr)
        return EXIT_FAILED_RUNS
    print(text, file=sys.stderr)
    return EXIT_FAILED_RUNS if summary.failed else EXIT_OK


def vcd_folder(db):
    """Where the waveforms of a database's runs go: beside it."""
    return os.path.splitext(db)[0] + "-vcd"


def make_executor(args, script):
    found = {}
    for program, given in (("batch", args.batch), ("medlforge", args.medlforge)):
        found[program] = programs.locate(program, given, script)
    if args.scheduler:
        from .dask_executor import DaskExecutor, ExecutorError
        lists = []
        for program, given in (("batch", args.batch), ("medlforge", args.medlforge)):
            path, tried = found[program]
            explicit = given or os.environ.get(programs.PROGRAMS[program][1])
            name = programs.PROGRAMS[program][0]
            lists.append([explicit] if explicit else [name] + ([path] if path else []))
        try:
            return DaskExecutor(args.scheduler, *lists)
        except ExecutorError as error:
            return fail(str(error), EXIT_FAILED_RUNS)
    for program in ("batch", "medlforge"):
        path, tried = found[program]
        if path is None:
            return fail(f"{programs.PROGRAMS[program][0]} not found (tried {', '.join(tried)})",
                        EXIT_FAILED_RUNS)
    from .local import LocalExecutor
    jobs = args.jobs or len(os.sched_getaffinity(0))
    return LocalExecutor(jobs, found["batch"][0], found["medlforge"][0])


def dry_run(campaign, store, db, args, script):
    """What is to run for the build of the programs found here (all of it
    when they are not found)."""
    found = [programs.locate(p, given, script)[0] for p, given in (("batch", args.batch),
                                                                   ("medlforge", args.medlforge))]
    build = runner.build_of(*found) if all(found) else None
    known = store.runs_of(campaign.name, build) if build else {}
    keys = list(campaign.sweep)
    missing = 0
    wanted = ("done",) if campaign.measurements else ("done", "unmeasured")
    for point in campaign.points:
        key = campaign_file.point_key(point)
        done = sum(1 for (k, _), status in known.items() if k == key and status in wanted)
        todo = len(campaign.seeds) - done
        missing += todo
        print(f"{campaign_file.describe(point, keys) or 'the point'}: {todo} of {len(campaign.seeds)} "
              "seeds to run")
    print(f"campaign {campaign.name}: {len(campaign.points)} points x {len(campaign.seeds)} seeds, "
          f"{missing} runs to do (build {build or 'unknown: the programs are not found here'}), results in {db}")
    return EXIT_OK


def load_points(db, args, where):
    store = Store(db, create=False)
    try:
        points = report.points(store, args.campaign, where, args.build)
        inputs = [db] + store.campaign_files()
    finally:
        store.close()
    if not points:
        raise report.ReportError(f"{db}: no runs" + (" with those settings" if where else ""))
    return points, inputs


def command_report(args):
    where = report.parse_where(args.where)
    if args.command == "plot":
        points, inputs = load_points(args.db, args, where)
        from .plot import plot
        stem = args.out or (os.path.splitext(args.db)[0] + f"-{args.x}" + (f"-by-{args.by}" if args.by else "") +
                            (f"-{args.y}" if args.y != "success" else ""))
        for path in plot(points, args.x, args.by, stem, args.title, args.y, inputs):
            print(path)
        return EXIT_OK
    dbs = ([args.db] if args.db else []) + (args.compare or [])
    if len(dbs) != (2 if args.compare else 1):
        raise report.ReportError("expected DB --compare OTHER.db, or --compare A.db B.db" if args.compare else
                                 "expected the database DB")
    outputs = [o for o in (args.csv, args.runs, args.markdown) if o]
    if outputs.count("-") > 1:
        raise report.ReportError("only one of --csv, --runs and --markdown can be - (the standard output)")
    points, inputs = load_points(dbs[0], args, where)
    if args.compare or args.against:
        if args.compare:
            second, more = load_points(dbs[1], args, where)
            inputs += more
            names = dbs
            matched = report.pairs(points, second)
        else:
            against = report.parse_where(args.against, "--against ")
            second, _ = load_points(dbs[0], args, dict(where, **against))
            names = [" ".join(args.where) or "the points", " ".join(args.against)]
            matched = report.pairs(points, second, against)
        if "-" not in outputs:
            sys.stdout.write(report.compare_text(matched, *names))
        if args.csv:
            write_output(args.csv, report.csv_text(report.compare_rows(matched)), inputs, "CSV")
        return EXIT_OK
    if "-" not in outputs:
        sys.stdout.write(report.text_report(points))
    if args.csv:
        write_output(args.csv, report.csv_text(report.csv_rows(points)), inputs, "CSV")
    if args.runs:
        write_output(args.runs, report.csv_text(report.run_rows(points)), inputs, "CSV")
    if args.markdown:
        plots = markdown_plots(points, args.markdown, inputs)
        write_output(args.markdown, report.markdown(points, plots), inputs, "Markdown")
    return EXIT_OK


def markdown_plots(points, path, inputs):
    """The plots of a Markdown summary, beside it: success % and, with
    measurements, the mean reintegration time and the clock precision against
    the swept setting (by a second one). None for stdout, several
    campaigns or builds, or more than two swept settings."""
    if path == "-" or len({(p.campaign, p.build) for p in points}) > 1:
        return []
    swept = report.varying(points)
    if not 1 <= len(swept) <= 2:
        return []
    from .plot import plot
    stem = os.path.splitext(path)[0]
    figures = ["success"] + (["reint-mean", "precision"] if any(p.figures.measured_runs for p in points) else [])
    written = []
    for y in figures:
        written += [os.path.basename(f) for f in plot(points, swept[0], swept[1] if len(swept) > 1 else None,
                                                       f"{stem}-{y}", None, y, inputs) if f.endswith(".png")]
    return written
