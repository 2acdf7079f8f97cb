#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the native kernels' GoogleTest
# suite and the Python test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

if [ ! -f /usr/include/gtest/gtest.h ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev cmake >/dev/null
fi

"$PY" -m pip install -q -c ci/constraints.txt cmake ninja
"$PY" -m pip install -q -c ci/constraints.txt ".[test]"

GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
cmake -S . -B build/core-tests "${GEN[@]}" -DQUELVO_BUILD_MODULE=OFF -DQUELVO_BUILD_TESTS=ON >/dev/null
cmake --build build/core-tests -j "$(nproc)"
ctest --test-dir build/core-tests --output-on-failure

# The database tests run on SQLite and on a PostgreSQL server of their own, stopped on exit
# (skipped where the postgres extra cannot be installed, as with SQLAlchemy 1.4).
"$PY" -m pip install -q -c ci/constraints.txt "psycopg[binary]>=3.1" || echo "psycopg not installed"
PG_DIR=$(mktemp -d /tmp/quelvo-pg.XXXXXX)
trap 'bash scripts/postgres.sh stop "$PG_DIR"' EXIT
QUELVO_TEST_POSTGRES_DSN=$(bash scripts/postgres.sh start "$PG_DIR")
export QUELVO_TEST_POSTGRES_DSN

"$PY" -m pytest -q tests/python "$@"
