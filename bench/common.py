"""Shared by the benchmark scripts: a data directory of their own for what the package records,
the quick setting each of them offers, readings of the process's resident memory, tables of
counts and lists of lines grouped in two levels.

Importing this module points XDG_DATA_HOME, where the package keeps its local database, at a new
temporary directory that is removed when the script ends (also on Ctrl-C, SIGTERM or SIGHUP), so
that no benchmark, run by hand or by scripts/test.sh, writes into the user's data directory. The
package reads XDG_DATA_HOME once, when it is first imported: every script therefore imports this
module (directly or through adult_rows) before quelvo_core, and importing it later is refused. A
benchmark's child process (the same script run again for one case) uses its parent's directory."""
import atexit
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

QUICK_HELP = ("run at a small size with one repeat, in seconds, and skip the comparisons with "
              "third-party packages that are not installed yet: a check that the script works, "
              "whose figures mean nothing")


def parse_args(parser, **quick):
    """Adds --quick to `parser` and parses the command line. With --quick, the options named in
    `quick` (by their destination) default to the values given there instead; an option given on
    the command line keeps its value."""
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    args = parser.parse_args()
    if args.quick and quick:
        parser.set_defaults(**quick)
        args = parser.parse_args()
    return args


# Names the data directory that a benchmark made, for its child processes.
_OWN_DATA_HOME = "QUELVO_BENCH_DATA_HOME"


def _exit_on_signal(signum, frame):
    sys.exit(128 + signum)  # unwinds like a normal exit: the data directory is removed


def _private_data_home():
    """The data directory of this benchmark: its parent's when it is a benchmark's child process,
    else a new temporary one, removed at exit."""
    if "quelvo_core" in sys.modules:
        raise RuntimeError("bench/common.py must be imported before quelvo_core: the package has already "
                           "resolved its data directory, which may be the user's own")
    inherited = os.environ.get(_OWN_DATA_HOME)
    if inherited and inherited == os.environ.get("XDG_DATA_HOME") and os.path.isdir(inherited):
        return inherited
    path = tempfile.mkdtemp(prefix="quelvo-bench-data-")
    atexit.register(shutil.rmtree, path, True)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _exit_on_signal)
    os.environ["XDG_DATA_HOME"] = os.environ[_OWN_DATA_HOME] = path
    return path


DATA_HOME = _private_data_home()


def status_kib(field):
    """A size field of /proc/self/status ("VmRSS", "VmHWM", ...), in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field + " is not in /proc/self/status")


def reset_peak_rss():
    """Resets the process's peak resident set size (VmHWM) to its current one."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


class PeakRSS:
    """Samples the resident set size, in MB, while a block runs: `base` on entry, `peak` the
    largest seen."""

    def __enter__(self):
        self.base = status_kib("VmRSS") / 1024.0
        self.peak = self.base
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()
        return self

    def _run(self):
        while not self._stop:
            self.peak = max(self.peak, status_kib("VmRSS") / 1024.0)
            time.sleep(0.005)

    def __exit__(self, *exc):
        self._stop = True
        self._t.join()
        self.peak = max(self.peak, status_kib("VmRSS") / 1024.0)


def print_counts(title, counts, columns, total="rows"):
    """A table of counts: a line per name of `counts` ({name: {column: count}}), in order, with
    the total of its line first (headed `total`), then a line of the sums, named "all"."""
    width = max(6, len(total))
    print(f"{title:34s} {total:>{width}s} " + " ".join(f"{k:>9s}" for k in columns))
    for name in sorted(counts):
        row = counts[name]
        print(f"{name:34s} {sum(row.values()):{width}d} " + " ".join(f"{row[k]:9d}" for k in columns))
    sums = {k: sum(row[k] for row in counts.values()) for k in columns}
    print(f"{'all':34s} {sum(sums.values()):{width}d} " + " ".join(f"{sums[k]:9d}" for k in columns))


def grouped_lines(by):
    """`by` ({group: {subgroup: [line]}}) as lines: each group with its count of lines, each of
    its subgroups indented under it, their lines indented under those; all in order."""
    lines = []
    for group in sorted(by):
        lines.append("%s (%d)" % (group, sum(len(v) for v in by[group].values())))
        for subgroup in sorted(by[group]):
            lines.append("  %s" % subgroup)
            lines += ["    " + line for line in by[group][subgroup]]
    return lines
