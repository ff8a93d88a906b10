"""The command line: run, report, plot."""

import argparse
import os
import sys

from . import __version__
from . import campaign as campaign_file
from . import execute, programs, report, scan_cli
from .store import Store, StoreError

EXIT_OK, EXIT_FAILED_RUNS, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
DEFAULT_MAX_SEEDS = 100

DESCRIPTION = """\
Fault-injection campaigns over tolvane-batch: a grid of settings times a list
of seeds, every run in a fresh temporary folder (medlforge, then
tolvane-batch --json), the results in one SQLite file. Running a campaign
again runs only what is missing or failed; Ctrl-C keeps every finished run.
"""

EPILOG = """\
campaign file (TOML):
  name = "burst-size"          optional; the file's name otherwise
  seeds = [111, 112, 113]      or: replicas = 3 (seeds 111, 112, 113)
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

exit status: 0 every run done, 1 a run failed (recorded) or the programs
  are missing, 2 bad usage, campaign file or database, 130 interrupted.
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

    for name, text in (("report", "print the figures of every point, or write them as CSV"),
                       ("plot", "plot success % against a setting (PNG and SVG)")):
        sub = commands.add_parser(name, help=text.replace("%", "%%"), description=text[0].upper() + text[1:] + ".")
        sub.add_argument("db", metavar="DB")
        sub.add_argument("--campaign", metavar="NAME", help="only this campaign of the database")
        sub.add_argument("--where", action="append", default=[], metavar="KEY=VALUE",
                         help="only points with this setting (repeatable)")
        if name == "report":
            sub.add_argument("--csv", metavar="FILE", help="also write the figures as CSV")
        else:
            sub.add_argument("--x", required=True, metavar="PARAM", help="setting on the x axis")
            sub.add_argument("--by", metavar="PARAM", help="one line per value of this setting")
            sub.add_argument("--out", metavar="STEM", help="writes STEM.png and STEM.svg (default: the "
                                                           "database's name, then -X[-by-BY])")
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

    store = Store(db)
    try:
        if args.dry_run:
            return dry_run(campaign, store, db)
        executor = make_executor(args, script)
        if isinstance(executor, int):
            return executor
        show_progress = args.progress if args.progress is not None else sys.stderr.isatty()
        print(f"campaign {campaign.name}: {len(campaign.points)} points x {len(campaign.seeds)} seeds, "
              f"{executor.describe()}, results in {db}", file=sys.stderr)
        summary = execute.run(campaign, store, executor, execute.Progress(show_progress),
                              until_ci=args.until_ci, max_seeds=args.max_seeds)
    finally:
        store.close()
    text = f"campaign {campaign.name}: {summary.done} runs done, {summary.failed} failed"
    if args.until_ci is not None:
        text += (f"; until-ci {args.until_ci:g}: {summary.narrow} points narrow enough, "
                 f"{summary.capped} at {args.max_seeds} seeds, {summary.unjudged} without judged bursts")
    if summary.interrupted:
        print(f"{text}; interrupted, {summary.left} runs left for the next time", file=sys.stderr)
        return EXIT_INTERRUPTED
    print(text, file=sys.stderr)
    return EXIT_FAILED_RUNS if summary.failed else EXIT_OK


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


def dry_run(campaign, store, db):
    known = store.runs_of(campaign.name)
    keys = list(campaign.sweep)
    missing = 0
    for point in campaign.points:
        key = campaign_file.point_key(point)
        todo = [s for s in campaign.seeds if known.get((key, s)) != "done"]
        missing += len(todo)
        print(f"{campaign_file.describe(point, keys) or 'the point'}: {len(todo)} of {len(campaign.seeds)} "
              "seeds to run")
    print(f"campaign {campaign.name}: {len(campaign.points)} points x {len(campaign.seeds)} seeds, "
          f"{missing} runs to do, results in {db}")
    return EXIT_OK


def command_report(args):
    store = Store(args.db, create=False)
    try:
        where = report.parse_where(args.where)
        points = report.points(store, args.campaign, where)
    finally:
        store.close()
    if not points:
        raise report.ReportError(f"{args.db}: no runs" + (" with those settings" if where else ""))
    if args.command == "report":
        sys.stdout.write(report.text_report(points))
        if args.csv:
            report.write_csv(points, args.csv)
        return EXIT_OK
    from .plot import plot
    stem = args.out or (os.path.splitext(args.db)[0] + f"-{args.x}" + (f"-by-{args.by}" if args.by else ""))
    for path in plot(points, args.x, args.by, stem, args.title):
        print(path)
    return EXIT_OK
