"""Shared by the benchmark scripts: the quick setting each of them offers, a data directory of
their own for what the package records, and readings of the process's resident memory. Nothing
here imports quelvo_core, so a script can call `scratch_data_home` before it does."""
import atexit
import os
import shutil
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


def scratch_data_home():
    """Points XDG_DATA_HOME, where the package keeps its local database, at a new temporary
    directory that is removed when the script ends, so that a benchmark never writes into the
    user's data directory, and returns its path. Call it before importing quelvo_core."""
    path = tempfile.mkdtemp(prefix="quelvo-bench-")
    atexit.register(shutil.rmtree, path, True)
    os.environ["XDG_DATA_HOME"] = path
    return path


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
