#!/usr/bin/env bash
# Runs every test: the native kernels' GoogleTest suite once, then the Python test suite once
# for each set of the CI matrix below. Each set gets its own virtual environment under
# build/ci/, with its pinned packages and the package installed from a wheel that is built once
# per interpreter. Nothing is installed into the system Python; `apt-get` installs
# libgtest-dev when it is missing. After the Python tests of the current set, every benchmark
# in bench/ runs once, at its quick setting, in that set's environment; after those of the
# pandas 2.3 set, which has XGBoost, the fuzzing of stored rows runs again, at its quick setting,
# on the rows that hold XGBoost models. Every set runs
# even when an earlier one fails; the script fails when any of them, the GoogleTest suite or a
# benchmark fails.
#
# Temporary files (pytest's, pip's, the benchmarks') go into one directory, quelvo-ci.* in the
# temp folder. When the script ends, on success, on failure or interrupted (Ctrl-C, SIGTERM),
# it stops every process of the run, then the PostgreSQL server, and removes that directory
# and the server's (which postgres.sh keeps where the server's user may enter).
#
# Tests and benchmarks record into data directories of their own: the user's, where the
# package keeps its database (platformdirs' user data directory of quelvo_core), must be left
# as it was. Its state is taken before the run and compared when the script ends: the script
# fails, naming each entry created, removed or changed, when they differ.
#
#   bash scripts/test.sh                          # the whole matrix
#   QUELVO_TEST_SETS=current bash scripts/test.sh -k metrics   # one set; arguments go to pytest
#   QUELVO_TEST_BENCH=0 bash scripts/test.sh      # without the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv-lib.sh
source scripts/tree-state-lib.sh

# The matrix: set name, Python version, constraints file, extras installed with the package.
# The oldest set has SQLAlchemy 1.4, which the postgres extra does not serve: its PostgreSQL
# cases skip.
MATRIX=(
    "current   3.11  ci/constraints.txt           test,postgres"
    "oldest    3.9   ci/constraints-oldest.txt    test,xgboost"
    "pandas23  3.11  ci/constraints-pandas23.txt  test,postgres,xgboost"
)
SETS=${QUELVO_TEST_SETS:-current oldest pandas23}
# The set whose environment runs the benchmarks; and the set that has XGBoost (3.x), which the
# first lacks, where the fuzzing of stored rows runs again on the rows that hold XGBoost models.
BENCH_SET=current
XGBOOST_BENCH_SET=pandas23
[ "${QUELVO_TEST_BENCH:-1}" != 0 ] || BENCH_SET= XGBOOST_BENCH_SET=

CI_DIR=$PWD/build/ci
LOGS=$CI_DIR/logs
# pip's cache of this tree only (empty in a fresh clone, as in CI): the sets of a run share
# their downloads, and no cache of the machine's is used.
export PIP_CACHE_DIR=$CI_DIR/pip-cache PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

START=$(date +%s)  # the clock of the whole run, also in the processes it starts on the side
FAILED=()
SUMMARY=()
BENCH_SUMMARY=
XGBOOST_BENCH_SUMMARY=

say() { printf '== [%4ds] %s\n' "$(($(date +%s) - START))" "$*"; }

# Runs "$@" with its output in the log file $1, shown only when the command fails.
quietly() {
    local log=$LOGS/$1.log
    shift
    if ! "$@" >"$log" 2>&1; then
        { echo "-- failed: $*; the end of $log:"; tail -n 60 "$log"; } >&2
        return 1
    fi
}

# The run's temporary directory (TMPDIR of everything it starts), the PostgreSQL server's
# directory in it, the process group of the run's work and the user's data directory of the
# package, all set by main.
SCRATCH=
PG_DIR=
RUNS=
DATA_DIR=

# Services the Python tests need: started once before the first test run and stopped when
# the script exits; what the tests need to reach them is exported here. The database tests
# run on SQLite and on a PostgreSQL server of their own, whose files postgres.sh keeps where
# the server's user may enter (DIR/server, or a directory in /tmp that it links to).
start_test_services() {
    say "starting PostgreSQL"
    QUELVO_TEST_POSTGRES_DSN=$(bash scripts/postgres.sh start "$PG_DIR")
    export QUELVO_TEST_POSTGRES_DSN
}
stop_test_services() {
    bash scripts/postgres.sh stop "$PG_DIR"
}

install_gtest() {
    [ -f /usr/include/gtest/gtest.h ] && return 0
    command -v apt-get >/dev/null 2>&1 || { echo "error: GoogleTest (libgtest-dev) is missing" >&2; return 1; }
    say "installing libgtest-dev"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
}

# The environment with the build tools for Python $1 (pinned by the constraints file $2),
# kept between runs: a rerun in the same tree only recompiles what changed.
build_env() {
    local version=$1 constraints=$2 env=$CI_DIR/build-py$1 python
    python=$(find_python "$version") || return 1
    make_venv "$env" "$python" || return 1
    quietly "tools-py$version" install_build_tools "$env" "$constraints" || return 1
    echo "$env"
}

# The GoogleTest suite of the native kernels, built with the tools of the first set.
run_core_tests() {
    local version constraints env
    read -r _ version constraints _ <<<"${MATRIX[0]}"
    say "GoogleTest: build"
    env=$(build_env "$version" "$constraints") || return 1
    quietly core-tests-build env PATH="$env/bin:$PATH" bash -c '
        cmake -S . -B build/ci/core-tests -G Ninja -DQUELVO_BUILD_MODULE=OFF -DQUELVO_BUILD_TESTS=ON -DQUELVO_WERROR=ON &&
        cmake --build build/ci/core-tests' || return 1
    say "GoogleTest: run"
    "$env/bin/ctest" --test-dir build/ci/core-tests --output-on-failure
}

# The package's wheel for Python $1, built on first use in this run.
wheel_for() {
    local version=$1 constraints=$2 out=$CI_DIR/wheels/py$1 env
    if ! ls "$out"/*.whl >/dev/null 2>&1; then
        say "building the wheel for Python $version" >&2
        env=$(build_env "$version" "$constraints") || return 1
        quietly "build-py$version" build_wheel "$env" "$out" || return 1
    fi
    ls "$out"/*.whl
}

# Prints the versions that matter in environment $1.
show_versions() {
    "$1/bin/python" - <<'PY'
import importlib, sys
found = ["Python " + sys.version.split()[0]]
for name in ("numpy", "pandas", "scipy", "sklearn", "sqlalchemy", "xgboost"):
    try:
        found.append("%s %s" % (name, importlib.import_module(name).__version__))
    except ImportError:
        found.append("no " + name)
print("versions: " + ", ".join(found))
PY
}

# The environment of one set of the matrix: a new virtual environment with the package, from
# the wheel of its Python, and the set's pinned packages. Every step is checked here: the
# caller tests the result, which switches `set -e` off inside.
prepare_set() {
    local name=$1 version=$2 constraints=$3 extras=$4
    local venv=$CI_DIR/venv-$name python wheel
    python=$(find_python "$version") || return 1
    say "$name: Python $version ($python), $constraints"
    rm -rf "$venv"
    make_venv "$venv" "$python" || return 1
    wheel=$(wheel_for "$version" "$constraints") || return 1
    say "$name: installing the package with [$extras]"
    quietly "install-$name" "$venv/bin/python" -m pip install -q -c "$constraints" "$wheel[$extras]" || return 1
    show_versions "$venv"
}

# Sets whose environments are being made on the side, while earlier sets test: name -> the
# process making it, whose output goes to the log prepare-<name>.log.
declare -A PREPARING=()
prepare_on_the_side() {
    local name=$1
    prepare_set "$@" >"$LOGS/prepare-$name.log" 2>&1 </dev/null &
    PREPARING[$name]=$!
}

# Waits for the environment of set $1 (made on the side or, if it was not, now) and shows how
# it was made.
ready_set() {
    local name=$1 status=0
    if [ -z "${PREPARING[$name]:-}" ]; then
        prepare_set "$@"
        return
    fi
    wait "${PREPARING[$name]}" || status=$?
    cat "$LOGS/prepare-$name.log"
    return "$status"
}

# The Python tests of set $1, in the environment ready_set made; the rest goes to pytest.
run_set() {
    local name=$1 venv=$CI_DIR/venv-$1
    shift
    say "$name: pytest"
    # loadgroup: tests marked with one xdist_group share a test process (and its module fixtures)
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -n auto --dist loadgroup tests/python "$@" |
        tee "$LOGS/pytest-$name.log"
    local status=${PIPESTATUS[0]}
    SUMMARY+=("$name: $(tail -n 1 "$LOGS/pytest-$name.log")")
    if [ "$name" = "$BENCH_SET" ]; then
        run_benchmarks "$name" "$venv" || FAILED+=("benchmarks")
    fi
    if [ "$name" = "$XGBOOST_BENCH_SET" ]; then
        run_xgboost_fuzz "$name" "$venv" || FAILED+=("benchmarks")
    fi
    return "$status"
}

# Runs the benchmark $2 (with the arguments after $3) once, at its quick setting (a small size,
# seconds), with the Python of environment $1; its output goes to the log named $3, shown when it
# fails. The comparisons with third-party packages are skipped: they would be installed into the
# private directory named here, which a fresh clone does not have. BLAS runs one thread: on such
# small tables its threads only wait for each other, and very long on a busy machine.
run_benchmark() {
    local venv=$1 script=$2 log=$3 began=$SECONDS
    shift 3
    quietly "$log" env OPENBLAS_NUM_THREADS=1 QUELVO_BENCH_SITE="$CI_DIR/bench-site" \
        "$venv/bin/python" "$script" --quick "$@" || return 1
    say "  $log: $((SECONDS - began)) s"
}

# Every benchmark in bench/, once, at its quick setting, with the Python of environment $2 (of
# set $1).
run_benchmarks() {
    local set=$1 venv=$2 script name start=$SECONDS ran=0
    local -a broken=()
    say "$set: benchmarks (--quick)"
    for script in bench/bench_*.py; do
        name=$(basename "$script" .py)
        ran=$((ran + 1))
        run_benchmark "$venv" "$script" "$name" || broken+=("$name")
    done
    BENCH_SUMMARY="benchmarks ($set, --quick): $((ran - ${#broken[@]})) of $ran passed, in $((SECONDS - start)) s"
    if [ "${#broken[@]}" -gt 0 ]; then
        BENCH_SUMMARY+="; failed: ${broken[*]} (logs in $LOGS)"
        return 1
    fi
}

# The fuzzing of stored rows at its quick setting, on the rows that hold XGBoost models alone,
# with the Python of environment $2 (of set $1, which has XGBoost).
run_xgboost_fuzz() {
    local set=$1 venv=$2 start=$SECONDS
    say "$set: the fuzzing of stored rows that hold XGBoost models (--quick --xgboost)"
    XGBOOST_BENCH_SUMMARY="bench_stored_fuzz --xgboost ($set, --quick):"
    if run_benchmark "$venv" bench/bench_stored_fuzz.py bench_stored_fuzz-xgboost --xgboost; then
        XGBOOST_BENCH_SUMMARY+=" passed, in $((SECONDS - start)) s"
    else
        XGBOOST_BENCH_SUMMARY+=" failed (log in $LOGS)"
        return 1
    fi
}

# The sum of a count ("passed", "failed", ...) over the pytest runs' closing lines.
total() {
    local word=$1 line n sum=0
    for line in "${SUMMARY[@]}"; do
        n=$(grep -o "[0-9]\+ $word" <<<"$line" | grep -o "^[0-9]\+") || n=0
        sum=$((sum + n))
    done
    echo "$sum"
}

# Starts making on the side the environments of the sets after the first (run_all's `sets`)
# whose Python version compares with the first set's (`first_version`) by $1, "=" or "!=".
prepare_later_sets() {
    local op=$1 entry version
    for entry in "${sets[@]:1}"; do
        read -r _ version _ <<<"$entry"
        if [ "$version" "$op" "$first_version" ]; then prepare_on_the_side $entry; fi
    done
}

# The whole run: services, GoogleTest, the sets of the matrix, the summary. It runs in a
# process group of its own (see main) and stops itself if the shell that waits for it is gone
# (killed with SIGKILL, say).
run_all() {
    local entry name version constraints extras group=$BASHPID first_version= i
    local -a sets=()
    ( while kill -0 "$$" 2>/dev/null; do sleep 2; done; kill -TERM -- "-$group" ) &
    for entry in "${MATRIX[@]}"; do
        read -r name _ <<<"$entry"
        [[ " $SETS " == *" $name "* ]] && sets+=("$entry")
    done
    install_gtest
    start_test_services

    # While GoogleTest and the first set run, the environments of the later sets are made on the
    # side: at once for another Python (its own wheel), after the first set's environment for
    # the same Python (whose wheel that builds).
    read -r _ first_version _ <<<"${sets[0]:-}"
    prepare_later_sets '!='
    run_core_tests || FAILED+=("GoogleTest")
    for i in "${!sets[@]}"; do
        read -r name version constraints extras <<<"${sets[$i]}"
        local ready=0
        ready_set $name $version $constraints $extras || ready=$?
        if [ "$i" = 0 ]; then prepare_later_sets '='; fi
        if [ "$ready" = 0 ]; then
            run_set "$name" "$@" || FAILED+=("$name")
        else
            FAILED+=("$name")
        fi
    done

    say "done"
    printf '%s\n' "${SUMMARY[@]}"
    if [ -n "$BENCH_SUMMARY" ]; then echo "$BENCH_SUMMARY"; fi
    if [ -n "$XGBOOST_BENCH_SUMMARY" ]; then echo "$XGBOOST_BENCH_SUMMARY"; fi
    echo "matrix: $(total passed) passed, $(($(total failed) + $(total error))) failed, $(total skipped) skipped"
    if [ "${#FAILED[@]}" -gt 0 ]; then
        echo "FAILED: ${FAILED[*]}"
        return 1
    fi
}

# Stops every process of the run (its process group) and waits until they are gone; what
# outlives 30 s of SIGTERM is killed.
stop_runs() {
    local i
    kill -TERM -- "-$RUNS" 2>/dev/null || return 0
    for i in $(seq 300); do
        kill -0 -- "-$RUNS" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL -- "-$RUNS" 2>/dev/null || true
}

# The package's data directory as the package finds it here: platformdirs' user data directory
# of quelvo_core, asked of the platformdirs release that the first set of the matrix pins, in
# an environment of its own under build/ci (kept between runs).
package_data_dir() {
    local version constraints env python
    read -r _ version constraints _ <<<"${MATRIX[0]}"
    env=$CI_DIR/platformdirs-py$version
    python=$(find_python "$version") || return 1
    make_venv "$env" "$python" || return 1
    quietly "platformdirs-py$version" "$env/bin/python" -m pip install -q -c "$constraints" platformdirs || return 1
    "$env/bin/python" -c 'import platformdirs; print(platformdirs.user_data_dir(appname="quelvo_core", appauthor="Quelvo"))'
}

# Fails, naming each entry created, removed or changed, when the data directory is not as it
# was before the run (as main recorded it in the run's directory).
check_data_dir() {
    local before=$SCRATCH/data-dir.before after=$SCRATCH/data-dir.after changes
    [ -f "$before" ] || return 0  # stopped before the run began
    if ! tree_state "$DATA_DIR" >"$after"; then
        echo "FAILED: the data directory $DATA_DIR could not be read after the run" >&2
        return 1
    fi
    changes=$(tree_changes "$before" "$after")
    [ -n "$changes" ] || return 0
    echo "FAILED: the run changed the user's data directory of quelvo_core, $DATA_DIR:" >&2
    sed 's/^/  /' <<<"$changes" >&2
    return 1
}

# On every exit: the run's processes stopped, then the PostgreSQL server, then the data
# directory checked (a change fails the script) and the temporary directory removed. A second
# Ctrl-C does not cut this short.
cleanup() {
    local status=$?
    trap '' INT TERM
    if [ -n "$RUNS" ]; then stop_runs; fi
    if [ -n "$SCRATCH" ]; then
        stop_test_services || echo "warning: PostgreSQL did not stop cleanly" >&2
        if ! check_data_dir && [ "$status" = 0 ]; then status=1; fi  # an interruption keeps its status
        rm -rf "$SCRATCH"
    fi
    exit "$status"
}

main() {
    local entry name known=
    for entry in "${MATRIX[@]}"; do known+=" ${entry%% *}"; done
    for name in $SETS; do
        [[ "$known " == *" $name "* ]] || { echo "error: no set '$name' (sets:$known)" >&2; return 1; }
    done
    rm -rf "$CI_DIR/wheels" "$LOGS"
    mkdir -p "$LOGS"
    trap cleanup EXIT
    trap 'echo "interrupted" >&2; exit 130' INT
    trap 'echo "terminated" >&2; exit 143' TERM
    SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quelvo-ci.XXXXXX")
    PG_DIR=$SCRATCH/postgres
    export TMPDIR=$SCRATCH
    DATA_DIR=$(package_data_dir)
    if ! tree_state "$DATA_DIR" >"$SCRATCH/data-dir.before"; then
        echo "error: the data directory $DATA_DIR cannot be read" >&2
        return 1
    fi
    say "the user's data directory, to be left as it is: $DATA_DIR"
    # The work runs in a process group of its own, which this shell waits for: a signal
    # interrupts the wait at once (not only when the command running then ends), and the
    # cleanup can then stop the whole group.
    set -m
    run_all "$@" </dev/null &
    RUNS=$!
    set +m
    wait "$RUNS"
}

main "$@"; exit  # on one line: nothing after it is read, even if this file changes meanwhile
