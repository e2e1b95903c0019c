# readme_steps_lib.sh: sourced by the tests that run a README section as it
# stands and compare what each command prints with the README's comments.
#
# The convention is the README's: the "#    " lines (a hash and four spaces)
# right after a command are every line it prints, standard output and
# standard error together; "#    (exit code N)" is its exit code, 0 when none
# is given; a command without such lines prints nothing. In those lines "…"
# stands for any text, a run of six or more digits for any number and
# /tmp/tmp.x for any path. A line ending in "‹TEXT›" is a hidden prompt at
# which the user types TEXT and Enter: the step reads a terminal of its own
# (a pseudo-terminal readme_typist.py answers) and the line compares without
# the typed text, which the terminal does not echo. A line that begins with
# "(the first time only) " is printed on a host where the step's work was
# not done before: it compares without those words where it is printed, and
# is passed over where it is not.

readme_steps_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# readme_steps README SECTION DIR: the section's steps into DIR (N.cmd, the
# command, with its continuation lines and here-documents; N.want, its output lines; N.rc, its exit code; N.typed, the
# prompts and answers of a step that has some); prints their count.
readme_steps() {
    awk -v dir="$3" -v section="## $2" -v quotes="[\"']" '
        # The word that ends a here-document the line starts, if any.
        function word(  w) {
            if (!match($0, "<<-?[ ]*" quotes "?[A-Za-z_][A-Za-z_0-9]*")) return ""
            w = substr($0, RSTART, RLENGTH)
            sub("^<<-?[ ]*" quotes "?", "", w)
            return w
        }
        function flush() {
            if (n < 0) return
            printf "%s\n", rc > (dir "/" n ".rc"); close(dir "/" n ".rc")
        }
        /^## / { insection = ($0 == section); next }
        !insection { next }
        /^```sh$/ { inblock = 1; next }
        /^```/ { inblock = 0; next }
        !inblock { next }
        heredoc != "" {
            printf "%s\n", $0 > (dir "/" n ".cmd")
            if ($0 == heredoc) heredoc = ""
            next
        }
        cont { printf "%s\n", $0 > (dir "/" n ".cmd"); cont = /\\$/; heredoc = word(); next }
        /^#    / {
            if (n < 0) next
            line = substr($0, 6)
            if (line ~ /^\(exit code [0-9]+\)$/) { gsub(/[^0-9]/, "", line); rc = line; next }
            if (match(line, /‹[^›]*›$/)) {
                typed = substr(line, RSTART + length("‹"), RLENGTH - length("‹") - length("›"))
                line = substr(line, 1, RSTART - 1)
                sub(/[[:space:]]+$/, "", line)
                printf "%s\t%s\n", line, typed > (dir "/" n ".typed")
            }
            printf "%s\n", line > (dir "/" n ".want")
            next
        }
        /^[[:space:]]*#/ || /^[[:space:]]*$/ { next }
        {
            flush(); n++; rc = 0
            printf "%s\n", $0 > (dir "/" n ".cmd")
            printf "" > (dir "/" n ".want")
            cont = /\\$/
            heredoc = word()
        }
        BEGIN { n = -1; heredoc = "" }
        END { flush(); print n + 1 }
    ' "$1"
}

# readme_script DIR COUNT [paste]: the script that runs the steps in one
# shell, in order (set -o pipefail), each step's output into N.out and its
# exit code into N.got. Each step begins in a second of its own, as a person
# typing them takes; with "paste" they run back to back, as a block pasted
# whole does, so a document that says it can be pasted must hold without the
# pause (a backup reuses only what changed in a second before it began).
readme_script() {
    local dir=$1 count=$2 mode=${3:-} i
    echo "set -o pipefail"
    for ((i = 0; i < count; i++)); do
        [ "$mode" = paste ] || echo "python3 -c 'import time; time.sleep(1.02 - time.time() % 1)'"
        if [ -f "$dir/$i.typed" ]; then
            # The typist makes the terminal, names it in N.tty and answers each prompt it sees in N.out.
            printf 'python3 %q %q %q %q & typist=$!\n' "$readme_steps_here/readme_typist.py" \
                "$dir/$i.typed" "$dir/$i.out" "$dir/$i.tty"
            printf 'until [ -s %q ] || ! kill -0 $typist 2>/dev/null; do sleep 0.05; done\n' "$dir/$i.tty"
            printf '{\n%s\n} >%q 2>&1 <"$(cat %q)"; echo $? >%q\n' "$(cat "$dir/$i.cmd")" \
                "$dir/$i.out" "$dir/$i.tty" "$dir/$i.got"
            printf 'kill $typist 2>/dev/null; wait $typist 2>/dev/null\n'
        else
            printf '{\n%s\n} >%q 2>&1 </dev/null; echo $? >%q\n' "$(cat "$dir/$i.cmd")" \
                "$dir/$i.out" "$dir/$i.got"
        fi
    done
}

# readme_pattern LINE: the README line as an extended regular expression.
readme_pattern() {
    printf '%s' "$1" | sed -e 's/[][\\.^$*+?(){}|]/\\&/g' -e 's/…/.*/g' -e 's/[0-9]\{6,\}/[0-9]+/g' \
        -e 's#/tmp/tmp\\\.x#/[^ ]*#g'
}

# readme_compare DIR COUNT: a FAILED line (and a unified diff of the README's
# lines against what was printed, each printed line that matches its README
# line shown as that line) for each step that printed otherwise or ended with
# another code; returns 1 when any did.
readme_compare() {
    local dir=$1 count=$2 i j cmd rc wantrc failures=0
    local -a want got
    for ((i = 0; i < count; i++)); do
        cmd=$(head -n 1 "$dir/$i.cmd")
        if [ ! -f "$dir/$i.got" ]; then
            echo "FAILED: step $((i + 1)) did not run: $cmd"
            failures=$((failures + 1))
            continue
        fi
        mapfile -t want <"$dir/$i.want"
        mapfile -t got < <(sed -e 's/\r$//' -e 's/[[:space:]]*$//' "$dir/$i.out")
        # A first-time-only line stays where it was printed, and goes where it was not.
        local -a kept=()
        local w k=0 once="(the first time only) "
        for w in "${want[@]}"; do
            if [ "${w#"$once"}" != "$w" ]; then
                w=${w#"$once"}
                [ "$k" -lt "${#got[@]}" ] && [[ ${got[k]} =~ ^$(readme_pattern "$w")$ ]] || continue
            fi
            kept+=("$w")
            k=$((k + 1))
        done
        want=("${kept[@]}")
        if [ "${#want[@]}" -gt 0 ]; then printf '%s\n' "${want[@]}"; fi >"$dir/$i.kept"
        for ((j = 0; j < ${#got[@]}; j++)); do
            if [ "$j" -lt "${#want[@]}" ] && [[ ${got[j]} =~ ^$(readme_pattern "${want[j]}")$ ]]; then
                printf '%s\n' "${want[j]}"
            else
                printf '%s\n' "${got[j]}"
            fi
        done >"$dir/$i.seen"
        rc=$(cat "$dir/$i.got")
        wantrc=$(cat "$dir/$i.rc")
        if ! diff -q "$dir/$i.kept" "$dir/$i.seen" >/dev/null || [ "$rc" != "$wantrc" ]; then
            echo "FAILED: step $((i + 1)): $cmd"
            [ "$rc" = "$wantrc" ] || echo "  exit code $rc, the README says $wantrc"
            diff -u --label "the README" --label "printed" "$dir/$i.kept" "$dir/$i.seen" | sed 's/^/  /' || true
            failures=$((failures + 1))
        fi
    done
    [ "$failures" -eq 0 ]
}
