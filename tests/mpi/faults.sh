#!/usr/bin/env bash
# The MPI programs (gla-mpi, and tovek-mpi when given) under faults, on 3 processes:
#  - one rank killed (SIGKILL) at several points of a run that would overwrite old outputs (-O -P):
#    while it reads its share, at the start-up checks, during the search, and while the leader
#    writes the results: mpirun and every process end within seconds with a non-zero status, the
#    old codebook and partitioning stay byte for byte and nothing else is left in the folder.  The
#    moments come from the run itself, not from a clock: strace kills the rank at a given read or
#    open of the training set, the search is killed after its third progress line, and the leader
#    is held for 2.5 s at its first fsync (its codebook written to a temporary file, the
#    partitioning not yet gathered) while a rank is killed.  The leader itself killed there
#    leaves its temporary file, as the one-process program does, and the next run with the same
#    outputs removes it and writes what the one-process program writes;
#  - the stop requests: SIGUSR1 to mpirun, and Ctrl-C (SIGINT) to mpirun, which sends SIGTERM
#    after odls_base_sigkill_timeout seconds (1 by default): every process stops after the same iteration, and
#    the outputs are those of the one-process program run for that many iterations;
#  - gla-mpi only: memory running out on one rank (status 255 with the allocator's message,
#    nothing left); with -K1, a rank killed at two moments, each run resuming from the checkpoint
#    the one before left, then a run to the end with the bytes of the run without a break (and
#    the checkpoint of 3 processes refused by 2); SIGTERM to every rank with -K writes the
#    checkpoint and ends with status 143.
#
#   faults.sh <gla> <gla-mpi> <data folder> <mpirun> [<tovek> <tovek-mpi>]
set -u
gla=$1 glampi=$2 data=$3 mpirun=$4 tovek=${5:-} tovekmpi=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The point-to-point layer that mpirun picks here named, so that it does not probe for others at
# every start.
launch=("$mpirun" --oversubscribe --mca pml ob1)
[ "$(id -u)" = 0 ] && launch+=(--allow-run-as-root)
sample=$data/sample.ts
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

strace -o /dev/null true 2>/dev/null ||
  { echo "FAIL: the kill points need strace, and the right to trace a child (ptrace)"; exit 1; }

# The pid of rank $2 among the children of mpirun $1 (empty until it has started); a rank run
# under strace is strace's child.
rank_pid() {
  local child
  for child in $(pgrep -P "$1"); do
    if tr '\0' '\n' <"/proc/$child/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$2"; then
      if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = strace ]; then
        pgrep -P "$child" | head -1
      else
        echo "$child"
      fi
      return
    fi
  done
}

# Waits at most $2 seconds for process $1 to end; its status in $ended (124 when it did not), the
# tenths of seconds it took in $took.
wait_at_most() {
  local pid=$1 seconds=$2 tick
  for ((tick = 0; tick < seconds * 10; tick++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      ended=$?
      took=$tick
      return
    fi
    sleep 0.1
  done
  took=$tick
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  ended=124
}

# Waits at most $2 seconds until the command $1 succeeds; false when it never did.
wait_for() {
  local tick
  for ((tick = 0; tick < $2 * 50; tick++)); do
    eval "$1" && return 0
    sleep 0.02
  done
  return 1
}

# Fails when a process of the program is still running in the job's folder after mpirun ended
# (one that mpirun did not end, whether still its child or not).
left_processes() {
  local pid
  sleep 0.2
  for pid in $(pgrep -f -- "$program" 2>/dev/null); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$work/run" ] && fail "$1: process $pid is left"
  done
}

old_outputs() {
  rm -rf "$work/run"
  mkdir -p "$work/run"
  echo "old codebook" >"$work/run/out.cb"
  echo "old partitioning" >"$work/run/out.pa"
  (cd "$work/run" && md5sum out.cb out.pa) >"$work/old.md5"
}

check_left() {
  local what=$1
  (cd "$work/run" && md5sum --quiet -c "$work/old.md5" >/dev/null 2>&1) ||
    fail "$what: an old output changed"
  [ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb out.pa " ] ||
    fail "$what: left in the folder: $(ls -A "$work/run")"
}

# Starts 3 processes of $program in $work/run (rank $1 under the command $2, "-" for none,
# "stdout-file" for its standard output to a file) with the options of the array run; mpirun's
# pid in $mpi.  $3: more options of mpirun.
start_job() {
  local rank=$1 wrapper=$2 r
  local -a command=()
  for r in 0 1 2; do
    [ "$r" = 0 ] || command+=(:)
    command+=(-n 1)
    if [ "$r" = "$rank" ] && [ "$wrapper" = stdout-file ]; then
      # Its standard output straight to $work/rank.stdout, not through mpirun (which stops
      # passing it on when it ends the job after a Ctrl-C).
      command+=(bash -c 'exec "$0" "$@" >../rank.stdout' "$program" "${run[@]}")
      continue
    fi
    # shellcheck disable=SC2206
    [ "$r" = "$rank" ] && [ "$wrapper" != - ] && command+=($wrapper)
    command+=("$program" "${run[@]}")
  done
  # shellcheck disable=SC2086
  (cd "$work/run" && exec "${launch[@]}" ${3:-} "${command[@]}" >../run.stdout 2>../run.stderr) &
  mpi=$!
}

# The number of progress lines (iterations or trials) in the file $1 (default: the leader's
# standard output) so far.
progress() {
  local file=${1:-$work/run.stdout}
  if [ -e "$file" ]; then grep -cE "$progress_line" "$file"; else echo 0; fi
}

# Kill points: rank | point.  read: at the 50th read of the training set (inside the share, after
# the header and the sampled blocks of the start-up check); start-up: at the second open of the
# set (the digest of its copy); search: after the third progress line; write: while the leader
# is held at its first fsync.
kill_points=("2|read" "1|start-up" "1|search" "0|search" "2|write")

# Runs the kill points and the stop requests for one program: $1 the MPI program, $2 the
# one-process program, $3 the extended regular expression of a progress line, then as one word
# each the options of a long run (which ends only when stopped), of a short run, and of a run of
# some seconds whose -N (the last option of the form -Nn) the one-process program is given as the
# iterations done when a stop request came.
faults_of() {
  program=$1 single=$2 progress_line=$3
  local -a long short stoppable
  read -r -a long <<<"$4"
  read -r -a short <<<"$5"
  read -r -a stoppable <<<"$6"
  local name entry rank point wrapper what lines
  name=$(basename "$program")
  for entry in "${kill_points[@]}"; do
    IFS='|' read -r rank point <<<"$entry"
    what="$name: rank $rank killed at $point"
    old_outputs
    run=("${long[@]}")
    case $point in
      read) wrapper="strace -o /dev/null -P $sample -e trace=read -e inject=read:signal=KILL:when=50" ;;
      start-up) wrapper="strace -o /dev/null -P $sample -e trace=openat -e inject=openat:signal=KILL:when=2" ;;
      search) wrapper=- ;;
      write)
        run=("${short[@]}")
        wrapper=-
        ;;
    esac
    if [ "$point" = write ]; then
      # The leader held for 2.5 s at its first fsync (the codebook's temporary file complete),
      # and mpirun's SIGTERM to the processes left after a death 3 s after it: the leader goes on
      # into the gathering of the partitioning, which waits for the killed rank until then.
      start_job 0 "strace -f -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=2500000:when=1" \
        "--mca odls_base_sigkill_timeout 3"
      wait_for '[ -n "$(find "$work/run" -name ".out.cb.*" -size +0 2>/dev/null)" ]' 60 ||
        fail "$what: no temporary codebook seen"
      kill -KILL "$(rank_pid "$mpi" "$rank")" 2>/dev/null
    elif [ "$point" = search ]; then
      start_job "$rank" -
      wait_for '[ "$(progress)" -ge 3 ]' 60 || fail "$what: no progress seen"
      kill -KILL "$(rank_pid "$mpi" "$rank")" 2>/dev/null
    else
      start_job "$rank" "$wrapper"
    fi
    wait_at_most "$mpi" 20
    [ "$ended" != 124 ] || fail "$what: still running after 20 s"
    [ "$ended" != 0 ] || fail "$what: status 0: the kill did not come"
    left_processes "$what"
    check_left "$what"
    echo "ok: $what (status $ended, all ended in $((took / 10)).$((took % 10)) s)"
  done

  # The leader killed as it writes: its temporary codebook stays (as when the one-process program
  # is killed there); the next run removes it and writes the one-process program's outputs.
  what="$name: rank 0 killed at write"
  old_outputs
  run=("${short[@]}")
  start_job 0 "strace -f -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=2500000:when=1"
  wait_for '[ -n "$(find "$work/run" -name ".out.cb.*" -size +0 2>/dev/null)" ]' 60 ||
    fail "$what: no temporary codebook seen"
  kill -KILL "$(rank_pid "$mpi" 0)" 2>/dev/null
  wait_at_most "$mpi" 20
  [ "$ended" != 124 ] && [ "$ended" != 0 ] || fail "$what: status $ended"
  left_processes "$what"
  (cd "$work/run" && md5sum --quiet -c "$work/old.md5" >/dev/null 2>&1) ||
    fail "$what: an old output changed"
  lines=$(cd "$work/run" && ls -A | grep -c '^\.out\.cb\.')
  [ "$lines" = 1 ] || fail "$what: not one temporary codebook left: $(ls -A "$work/run")"
  (cd "$work/run" && timeout 60 "${launch[@]}" -n 3 "$program" "${short[@]}" >../run.stdout 2>../run.stderr)
  status=$?
  [ "$status" = 0 ] || fail "$what: the next run: status $status: $(head -3 "$work/run.stderr")"
  [ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb out.pa " ] ||
    fail "$what: the next run left: $(ls -A "$work/run")"
  rm -rf "$work/one" && mkdir -p "$work/one"
  (cd "$work/one" && "$single" "${short[@]}" >/dev/null 2>&1)
  cmp -s "$work/run/out.cb" "$work/one/out.cb" && cmp -s "$work/run/out.pa" "$work/one/out.pa" ||
    fail "$what: the next run's outputs are not those of $(basename "$single")"
  echo "ok: $what (its temporary file is removed by the next run)"

  # The stop requests: SIGUSR1 to mpirun, passed on at once; Ctrl-C to mpirun, which sends
  # SIGTERM after odls_base_sigkill_timeout (its default, 1 s: the iterations here are short, and
  # the run is long enough that the SIGTERM comes before its end on a fast machine too).  The run stops after the current iteration on every
  # process and writes the results of that iteration, which the one-process program writes
  # when given that many iterations (and given one more, it goes on: the run was stopped).
  local signal done_count iterations bound i
  for signal in USR1 INT; do
    what="$name: SIG$signal to mpirun"
    old_outputs
    run=("${stoppable[@]}")
    rm -f "$work/rank.stdout"
    start_job 0 stdout-file
    wait_for '[ "$(progress "$work/rank.stdout")" -ge 3 ]' 60 || fail "$what: no progress seen"
    kill -"$signal" "$mpi"
    wait_at_most "$mpi" 30
    [ "$ended" != 124 ] || fail "$what: still running after 30 s"
    left_processes "$what"
    # mpirun itself ends with 1 after a Ctrl-C, whatever the processes did.
    [ "$signal" = INT ] || [ "$ended" = 0 ] || fail "$what: status $ended: $(head -3 "$work/run.stderr")"
    [ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb out.pa " ] ||
      fail "$what: left in the folder: $(ls -A "$work/run")"
    done_count=$(progress "$work/rank.stdout")
    iterations=$((done_count - 1))
    lines=("${stoppable[@]}")
    for ((i = 0; i < ${#lines[@]}; i++)); do
      [[ "${lines[i]}" =~ ^-N[0-9]+$ ]] && bound=${lines[i]#-N} && lines[i]=-N$iterations
    done
    rm -rf "$work/one" && mkdir -p "$work/one"
    (cd "$work/one" && timeout 60 "$single" "${lines[@]}" >../one.stdout 2>&1)
    lines=("${lines[@]/#-N$iterations/-N$((iterations + 1))}")
    rm -rf "$work/next" && mkdir -p "$work/next"
    (cd "$work/next" && timeout 60 "$single" "${lines[@]}" >../next.stdout 2>&1)
    if [ "$iterations" -ge "$bound" ] || [ "$(progress "$work/next.stdout")" -le "$done_count" ]; then
      fail "$what: the run was not stopped (it ended after $iterations iterations)"
    elif cmp -s "$work/run/out.cb" "$work/one/out.cb" && cmp -s "$work/run/out.pa" "$work/one/out.pa"; then
      echo "ok: $what: stopped after $iterations iterations (status $ended, $((took / 10)).$((took % 10)) s)"
    else
      fail "$what: the outputs are not those of $(basename "$single") -N$iterations"
    fi
  done
}

faults_of "$glampi" "$gla" '^Iter=' \
  "-O -P -J1 -M0 -S256 -R1 -N30000 -A1,100,0,1 -Q2 $sample out.cb" \
  "-O -P -J1 -M0 -S64 -R1 -N1 -Q0 $sample out.cb" \
  "-O -P -J1 -M0 -D0 -S1024 -R1 -N1000 -Q2 $sample out.cb"
if [ -n "$tovekmpi" ]; then
  faults_of "$tovekmpi" "$tovek" '^ *[0-9]+: ' \
    "-O -P -J1 -M1 -S32 -N30000 -R3 -Q2 $sample out.cb" \
    "-O -P -J1 -M1 -S16 -N3 -R3 -Q0 $sample out.cb" \
    "-O -P -J1 -M1 -S32 -N30000 -R3 -Q2 $sample out.cb"
  # The greedy start of a set too small for its sample would draw on the whole set: refused
  # over shares, before any output is made.
  old_outputs
  # (The sample set holds 16384 entries, 256 x 64.)
  (cd "$work/run" && timeout 60 "${launch[@]}" -n 2 "$tovekmpi" -O -I3 -S64 -N1 -Q0 \
    "$sample" out.cb >../run.stdout 2>../run.stderr)
  status=$?
  [ "$status" = 255 ] || fail "tovek-mpi -I3 -S64: status $status"
  grep -qxF "ERROR: tovek-mpi makes the greedy start (-I3) only on a set of more than 16384 entries whose sample holds 64 distinct vectors: use -I2 or -I1, or run tovek." \
    "$work/run.stderr" || fail "tovek-mpi -I3: no refusal: $(head -3 "$work/run.stderr")"
  check_left "tovek-mpi -I3 -S64"
  echo "ok: tovek-mpi: -I3 on a set too small for its sample refused"
fi

# A run of some seconds of gla-mpi on three processes, for the checkpoints.
long=(-O -P -J1 -M0 -S1024 -R1 -N1000 -Q2 "$sample" out.cb)

# Memory runs out on rank 2 (Wu's code-distance table of 4000 x 4001 entries passes its limit).
old_outputs
(cd "$work/run" && timeout 60 "${launch[@]}" -n 2 "$glampi" -O -J1 -M2 -S4000 -R1 -Q0 "$sample" out.cb : \
  -n 1 bash -c "ulimit -v 300000 && exec $glampi -O -J1 -M2 -S4000 -R1 -Q0 $sample out.cb" \
  >../run.stdout 2>../run.stderr)
status=$?
[ "$status" = 255 ] || fail "out of memory on rank 2: status $status: $(head -3 "$work/run.stderr")"
grep -q "Out of memory" "$work/run.stderr" || fail "out of memory on rank 2: no message"
check_left "out of memory on rank 2"
echo "ok: gla-mpi: out of memory on one rank (status $status)"

# Killed and resumed with -K1 (a checkpoint every second); the reference is the run without a
# break.
rm -rf "$work/ref" "$work/run" && mkdir -p "$work/ref" "$work/run"
resumable=(-K1 "${long[@]:1}")
(cd "$work/ref" && timeout 60 "${launch[@]}" -n 3 "$glampi" "${resumable[@]}" >../ref.stdout 2>&1) ||
  fail "the run without a break: status $?"
resumed_from=
# Rank | seconds after the run's first checkpoint write (0: rank 0 as it writes the next one)
for entry in "1|0.2" "0|0"; do
  IFS='|' read -r rank delay <<<"$entry"
  before=$(stat -c %i "$work/run/out.cb.ck" 2>/dev/null)
  (cd "$work/run" && exec "${launch[@]}" -n 3 "$glampi" "${resumable[@]}" >../run.stdout 2>../run.stderr) &
  mpi=$!
  for ((tick = 0; tick < 2000; tick++)); do
    now=$(stat -c %i "$work/run/out.cb.ck" 2>/dev/null)
    [ -n "$now" ] && [ "$now" != "$before" ] && break
    sleep 0.01
  done
  sleep "$delay"
  kill -KILL "$(rank_pid "$mpi" "$rank")" 2>/dev/null
  wait_at_most "$mpi" 15
  what="-K1: rank $rank killed ${delay}s after a checkpoint write"
  [ "$ended" != 0 ] && [ "$ended" != 124 ] || fail "$what: status $ended"
  [ -e "$work/run/out.cb.ck" ] || fail "$what: no checkpoint"
  [ ! -e "$work/run/out.cb" ] || fail "$what: the run had ended"
  resumed_from+=$(grep -o 'after iteration [0-9]*' "$work/run.stdout")" "
done
(cd "$work/run" && timeout 60 "${launch[@]}" -n 2 "$glampi" "${resumable[@]}" >../run.stdout 2>../run.stderr)
status=$?
[ "$status" = 255 ] && grep -q "was made with other inputs or options" "$work/run.stderr" ||
  fail "-K1: the checkpoint of 3 processes taken by 2: status $status"
(cd "$work/run" && timeout 60 "${launch[@]}" -n 3 "$glampi" "${resumable[@]}" >../run.stdout 2>../run.stderr)
status=$?
[ "$status" = 0 ] || fail "-K1: the last run: status $status: $(head -3 "$work/run.stderr")"
cmp -s "$work/ref/out.cb" "$work/run/out.cb" && cmp -s "$work/ref/out.pa" "$work/run/out.pa" ||
  fail "-K1: the resumed run's outputs are not those of the run without a break"
iteration=$(grep -o 'Resumed from out.cb.ck after iteration [0-9]*' "$work/run.stdout" | grep -o '[0-9]*$')
if [ -z "$iteration" ]; then
  fail "-K1: the last run did not resume"
else
  line=$(printf 'Iter= %3i ' "$iteration")
  diff <(sed -n "/^$line/,\$p" "$work/ref.stdout" | sed '1d;$d') \
    <(sed -n '/^Resumed from/,$p' "$work/run.stdout" | sed '1d;$d') >/dev/null ||
    fail "-K1: the lines after iteration $iteration are not those of the run without a break"
fi
[ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb out.pa " ] ||
  fail "-K1: left in the folder: $(ls -A "$work/run")"
echo "ok: gla-mpi: -K1 killed twice and resumed (from: ${resumed_from}$iteration) to the bytes of the run without a break"

# SIGTERM to every rank, with -K: the checkpoint after the current iteration, status 143.
rm -rf "$work/run" && mkdir -p "$work/run"
(cd "$work/run" && exec "${launch[@]}" -n 3 "$glampi" -K100 "${long[@]:1}" >../run.stdout 2>../run.stderr) &
mpi=$!
for ((tick = 0; tick < 300; tick++)); do
  grep -q "^Iter=   2 " "$work/run.stdout" 2>/dev/null && break
  sleep 0.05
done
# shellcheck disable=SC2046
kill -TERM $(pgrep -P "$mpi")
wait_at_most "$mpi" 30
[ "$ended" = 143 ] || fail "SIGTERM with -K: status $ended: $(head -3 "$work/run.stderr")"
grep -q "^Checkpoint written: out.cb.ck" "$work/run.stdout" || fail "SIGTERM with -K: no checkpoint"
[ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb.ck " ] ||
  fail "SIGTERM with -K: left in the folder: $(ls -A "$work/run")"
echo "ok: gla-mpi: SIGTERM to every rank with -K (status $ended)"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all faults handled"
