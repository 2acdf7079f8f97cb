# Shell functions with which scripts/test.sh checks that a run leaves a directory as it found
# it: the state of a directory tree, and what differs between two such states. Source this
# file; it defines functions only.

# Prints the state of directory $1 and of everything below it, one line per entry: its path, a
# tab, then what it is: a directory with its permissions, a file with its permissions, size,
# modification time and a hash of its content, or a symbolic link with its target (access times
# are left out: reading is no change). Prints nothing when $1 does not exist.
tree_state() {
    local top=$1 path type mode size mtime target state
    [ -e "$top" ] || [ -L "$top" ] || return 0
    # -H: when $1 itself is a link to a directory, the directory's entries are listed too
    find -H "$top" -printf '%p\t%y\t%m\t%s\t%T@\t%l\n' | LC_ALL=C sort |
        while IFS=$'\t' read -r path type mode size mtime target; do
            case $type in
                f) state="file $mode $size $mtime $(sha256sum <"$path" | cut -c1-64)" ;;
                # a directory's size and time change with its entries, which have lines of their own
                d) state="directory $mode" ;;
                l) state="link to $target" ;;
                *) state="$type $mode" ;;
            esac
            printf '%s\t%s\n' "$path" "$state"
        done
}

# Prints, for two outputs of tree_state in the files $1 (before) and $2 (after), one line for
# each path that differs: "created: PATH", "removed: PATH" or "changed: PATH". Prints nothing
# when they are the same.
tree_changes() {
    awk -F '\t' '
        FILENAME == ARGV[1] { before[$1] = $2; next }
        !($1 in before) { print "created: " $1; next }
        { if (before[$1] != $2) print "changed: " $1; delete before[$1] }
        END { for (path in before) print "removed: " path }
    ' "$1" "$2" | LC_ALL=C sort -t ' ' -k2
}
