# backupprog_lib.sh: sourced by the round-trip tables of fbbdemo so that
# their backups are made by either backup program: "fbbdemo backup" (the
# default) or the agent's kelsave, named as the table's second argument.
# fbbdemo's list, verify and restore read either one's backups: kelsave's
# through the catalogue, storage unit and client folder it wrote (the
# options in $where, which run adds to those commands).
#
# kelsave keeps its install folder in /opt/quenapps/fileward and needs ::1
# in /etc/hosts: its tables run again in a mount namespace of their own with
# a private /opt and hosts file (program_enter), so nothing outside the
# table's folder is touched.
#
# Set by the caller: demo (fbbdemo), kelsave (empty for fbbdemo's own
# backups); after program_setup: work, app (the appliance folder fbbdemo
# reads), catalogue (the host's catalogue the backup program writes),
# agenttmp (its cache of metadata files) and where.

# shellcheck source=kelsave_install_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/kelsave_install_lib.sh"

program=fbbdemo
[ -z "${kelsave:-}" ] || program=kelsave
where=()

# program_enter SCRIPT ARGS...: with kelsave, runs the table again inside a
# private mount namespace (exit 77, a skip, where none can be made).
program_enter() {
    [ "$program" = kelsave ] || return 0
    kelsave_enter 77 "$@"
}

# program_setup: the appliance (and for kelsave its install folder and the
# stand-in's user) below $work.
program_setup() {
    if [ "$program" = fbbdemo ]; then
        app="$work/appliance"
        catalogue="$app/.agent/settings/fwdb.rec"
        agenttmp="$app/.agent/tmp"
        return
    fi
    kelsave_install
    export ZQPSTUB_ROOT="$work/appliance" ZQPSTUB_AUTOCREATE=0 BXR_DIR_PATH="$install" DFA_SI_ZQ_PASSWORD=right
    app="$work/appliance/zq1"
    agenttmp="$install/tmp"
    # Size 0, one container per backup: fbbdemo refuses an incremental whose containers roll over
    # (kelsave's default); kelsave_defaults_test.sh restores those with kelrecover.
    target=(-a DFA_SI_ZQ_HOST=zq1 -a DFA_SI_ZQ_USER=backup -a DFA_SI_DEVICE_PATH=su1 -a DFA_SI_TECHNOLOGY=fbb
        -a DFA_SI_CONTAINER_SIZE=0)
}
# program_cleanup: for the caller's EXIT trap.
program_cleanup() {
    [ "$program" = kelsave ] || return 0
    umount -l /opt 2>/dev/null || true
    umount -l /etc/hosts 2>/dev/null || true
}

# The client folder "<host>/1/2.0" kelsave writes below the unit, once a
# backup made it.
client_folder() {
    local d
    d=$(find "$app/su1" -mindepth 3 -maxdepth 3 -type d -path '*/1/2.0' 2>/dev/null | head -n 1)
    [ -z "$d" ] || echo "${d#"$app/su1/"}"
}
# program_where: sets $where for fbbdemo's readers.
program_where() {
    where=()
    [ "$program" = kelsave ] || return 0
    local client
    client=$(client_folder)
    [ -z "$client" ] || where=(--catalogue "$catalogue" --unit su1 --client "$client")
}
# The folder of the containers of the backups (kelsave's reservation of a
# save set id leaves files of that id in a folder of its own beside it).
datadir() {
    if [ "$program" = fbbdemo ]; then
        echo "$app/demo/fbbdemo/1/2.0/data_ss"
    else
        local client
        client=$(client_folder)
        echo "$app/su1/${client:-none}/data_ss"
    fi
}
# The save set ids reserved on the appliance so far, one a line, sorted.
reserved_ids() {
    if [ "$program" = fbbdemo ]; then
        { ls "$app/.agent/ids" 2>/dev/null || true; } | sort
    else
        { find "$app/su1" -mindepth 2 -maxdepth 2 -type f -regex '.*/[0-9]+' -printf '%f\n' 2>/dev/null || true; } | sort
    fi
}

# backup_cmd FOLDER [--incremental]: sets cmd to the command line of a
# backup of FOLDER.
backup_cmd() {
    local folder=$1 incremental=0
    shift
    for a in "$@"; do
        case "$a" in
        --incremental) incremental=1 ;;
        *) fail "backup_cmd: unknown option $a" ;;
        esac
    done
    if [ "$program" = fbbdemo ]; then
        cmd=("$demo" backup "$folder" "$app")
        [ "$incremental" -eq 0 ] || cmd+=(--incremental)
    elif [ "$incremental" -eq 1 ]; then
        # A level is taken from the command line only in a run the managing
        # service started.
        cmd=(env BXR_MAST=1 "$kelsave" "${target[@]}" -l incr "$folder")
    else
        cmd=("$kelsave" "${target[@]}" "$folder")
    fi
}
# backup NAME FOLDER [--incremental]: one backup, in seconds of its own
# (before_backup, after_backup), with its output in $work/NAME.out and
# $work/NAME.err; the exit status is in $status.
backup() {
    local name=$1
    shift
    backup_cmd "$@"
    status=0
    before_backup "$1"
    (cd "$work" && exec "${cmd[@]}") >"$work/$name.out" 2>"$work/$name.err" || status=$?
    after_backup
    sanitizer_check "$name"
}
# backup_start NAME FOLDER [--incremental]: the same in the background; its
# process id is in $pid.
backup_start() {
    local name=$1
    shift
    backup_cmd "$@"
    (cd "$work" && exec "${cmd[@]}") >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
}
# The exit status of a backup that failed: fbbdemo's is 2, kelsave's 1.
failed_status() { if [ "$program" = fbbdemo ]; then echo 2; else echo 1; fi; }

# runlog NAME: the log lines of the backup whose output is NAME (fbbdemo's
# engine log, each line tagged with the save set id; kelsave's own output).
runlog() {
    if [ "$program" = fbbdemo ]; then
        local id
        id=$(ssidof "$1")
        grep -F "[$id]" "$app/.agent/logs/fbbdemo.log" || true
    else
        cat "$work/$1.out" "$work/$1.err"
    fi
}
# builds_on NAME BASE: true when the backup whose output is NAME names BASE
# as the backup it builds on.
builds_on() { runlog "$1" | grep -q "Last successful backup for the asset .* : '$2'"; }
# transferred NAME: the bytes kelsave's summary says the backup NAME moved.
transferred() { sed -n 's/.*data transferred: \([0-9]*\) bytes.*/\1/p' "$work/$1.out" "$work/$1.err" | tail -n 1; }

# catalogue_rows: the host catalogue's backups, oldest first, as
# "folder|level|id" (none before the first backup made it).
catalogue_rows() {
    [ -s "$catalogue" ] || return 0
    sqlite3 "$catalogue" "select SavesetName || '|' || backupLevel || '|' || transactionId
                          from tbl_backups order by endTime, transactionId;"
}
