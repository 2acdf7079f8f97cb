"""Third-party packages that benchmarks compare against, installed on demand into a private
directory (default ~/.cache/quelvo_core_bench/site-packages, or $QUELVO_BENCH_SITE), never into
the interpreter's own site-packages: they are not dependencies of the package."""
import importlib
import os
import subprocess
import sys
from pathlib import Path


def import_private(module, packages, install=True):
    """The module `module`, installing `packages` (pip requirement texts, without their
    dependencies) into the private directory first when it cannot be imported; None when that
    fails, or at once when it cannot be imported and `install` is false."""
    site = Path(os.environ.get("QUELVO_BENCH_SITE", Path.home() / ".cache" / "quelvo_core_bench" / "site-packages"))
    if site.is_dir() and str(site) not in sys.path:
        sys.path.append(str(site))
    try:
        return importlib.import_module(module)
    except ImportError:
        if not install:
            return None
    site.mkdir(parents=True, exist_ok=True)
    print(f"installing {', '.join(packages)} into {site} ...", flush=True)
    cmd = [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target", str(site), *packages]
    if subprocess.call(cmd) != 0:
        return None
    if str(site) not in sys.path:
        sys.path.append(str(site))
    importlib.invalidate_caches()
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        print(f"{module} could not be imported after installing it: {exc}")
        return None
