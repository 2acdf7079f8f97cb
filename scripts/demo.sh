#!/usr/bin/env bash
# Installs the package with the pinned current set of ci/constraints.txt into its own virtual
# environment, build/demo-venv (nothing goes into the system Python), and runs the end-to-end
# demo on the bundled Adult sample there. PYTHON names the interpreter (default python3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv-lib.sh

VENV=build/demo-venv
make_venv "$VENV" "${PYTHON:-python3}"
install_build_tools "$VENV" ci/constraints.txt
wheel=$(build_wheel "$VENV" build/demo-wheel)
"$VENV/bin/python" -m pip install -q -c ci/constraints.txt "$wheel"
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"  # this tree's build
# The demo records into build/demo-data/quelvo.db, made afresh at every run; the package's data
# directory is pointed there too, so nothing at all goes into the user's own.
XDG_DATA_HOME="$PWD/build/demo-data" "$VENV/bin/python" examples/demo.py "$@"
