# Shell functions shared by scripts/test.sh and scripts/demo.sh: finding an interpreter,
# making a virtual environment under build/ and building the package's wheel in it. Nothing
# here installs into the system Python. Source this file; it defines functions only.

# The path of a Python interpreter of version $1 (e.g. 3.9), or an error naming what was
# tried. PYTHON<major><minor> (e.g. PYTHON39=/opt/py/bin/python3.9) overrides the search; a
# pyenv shim for a version that pyenv does not have selected is looked through.
find_python() {
    local version=$1 override="PYTHON${1//./}" candidate
    local -a candidates=()
    if [ -n "${!override:-}" ]; then
        candidates=("${!override}")
    else
        candidates=("python$version")
        if command -v pyenv >/dev/null 2>&1; then
            local root
            root=$(pyenv root)
            # the newest patch release first
            while IFS= read -r candidate; do candidates+=("$candidate"); done < <(
                ls -d "$root/versions/$version".*/bin/"python$version" 2>/dev/null | sort -rV)
        fi
        candidates+=("/usr/local/bin/python$version" "/usr/bin/python$version" python3)
    fi
    local found
    for candidate in "${candidates[@]}"; do
        # the interpreter's own path and version (a shim prints the one it runs)
        found=$("$candidate" -c 'import sys; print("%d.%d %s" % (sys.version_info[0], sys.version_info[1], sys.executable))' 2>/dev/null) || continue
        if [ "${found%% *}" = "$version" ]; then
            echo "${found#* }"
            return 0
        fi
    done
    echo "error: no Python $version found (tried: ${candidates[*]}); install it, e.g. with" \
         "'pyenv install $version', or name it in $override" >&2
    return 1
}

# Makes (or reuses) the virtual environment $1 with interpreter $2.
make_venv() {
    local dir=$1 python=$2
    [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
}

# Installs into the environment $1 the build tools pinned by the constraints file $2.
install_build_tools() {
    "$1/bin/python" -m pip install -q -c "$2" scikit-build-core pybind11 cmake ninja
}

# Builds the package's wheel with the build tools of environment $1 into the folder $2 and
# prints its path. The build tree, build/<wheel tag>/, is kept, so a later build only
# recompiles what changed.
build_wheel() {
    local venv=$1 out=$2
    rm -rf "$out"
    "$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$out" . || return 1
    ls "$out"/*.whl
}
