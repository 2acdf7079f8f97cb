#!/usr/bin/env bash
# Installs the package and runs the end-to-end demo on the bundled Adult sample.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
"$PY" -m pip install -q -c ci/constraints.txt .
"$PY" examples/demo.py "$@"
