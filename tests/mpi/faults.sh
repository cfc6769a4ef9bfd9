#!/usr/bin/env bash
# gla-mpi under faults, on 3 processes:
#  - one rank killed (SIGKILL) at several moments of a run that overwrites old outputs (-O -P):
#    mpirun and every process end within seconds with a non-zero status, the old codebook and
#    partitioning stay byte for byte and nothing else is left in the folder;
#  - memory running out on one rank: status 255 with the allocator's message, and nothing left;
#  - rank 0 killed while it writes the results (a file size limit ends it with SIGXFSZ inside the
#    write): its temporary file is left, and the next run with the same outputs removes it;
#  - with -K1, a rank killed (SIGKILL) at two moments, each run resuming from the checkpoint
#    the one before left, then a run to the end: the codebook, the partitioning and the lines
#    after the resumed iteration are those of the run without a break, and nothing is left; the
#    checkpoint of 3 processes is refused by 2; SIGTERM to every rank writes the checkpoint and
#    ends with status 143;
#  - SIGUSR1 to mpirun (the stop request; mpirun ends the job on Ctrl-C): the run stops after the
#    current iteration and writes the codebook and partitioning of that iteration, which gla
#    writes when it is given that many iterations.
#
#   faults.sh <gla> <gla-mpi> <data folder> <mpirun>
set -u
gla=$1 glampi=$2 data=$3 mpirun=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launch=("$mpirun" --oversubscribe)
[ "$(id -u)" = 0 ] && launch+=(--allow-run-as-root)
sample=$data/sample.ts
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A run of some seconds on three processes.
long=(-O -P -J1 -M0 -S1024 -R1 -N1000 -Q2 "$sample" out.cb)

# The pid of rank $2 among the children of mpirun $1 (empty until it has started).
rank_pid() {
  local child
  for child in $(pgrep -P "$1"); do
    if tr '\0' '\n' <"/proc/$child/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$2"; then
      echo "$child"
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

# Rank | seconds after its start
kills=("1|0.2" "2|1.0" "0|1.5" "1|2.5" "0|0.4")
for entry in "${kills[@]}"; do
  IFS='|' read -r rank delay <<<"$entry"
  old_outputs
  (cd "$work/run" && exec "${launch[@]}" -n 3 "$glampi" "${long[@]}" >../run.stdout 2>../run.stderr) &
  mpi=$!
  victim=
  for ((tick = 0; tick < 200 && ${#victim} == 0; tick++)); do
    victim=$(rank_pid "$mpi" "$rank")
    [ -n "$victim" ] || sleep 0.05
  done
  what="rank $rank killed ${delay}s after its start"
  if [ -z "$victim" ]; then
    fail "$what: rank not found"
    kill -KILL "$mpi" 2>/dev/null
    wait "$mpi"
    continue
  fi
  sleep "$delay"
  kill -KILL "$victim" 2>/dev/null
  wait_at_most "$mpi" 15
  [ "$ended" != 124 ] || fail "$what: still running after 15 s"
  [ "$ended" != 0 ] || fail "$what: status 0"
  sleep 0.5  # the other processes are ended by mpirun itself
  for child in $(pgrep -P "$mpi" 2>/dev/null); do fail "$what: process $child is left"; done
  check_left "$what"
  echo "ok: $what (status $ended, all ended $((took / 10)).$((took % 10)) s after the kill)"
done

# Memory runs out on rank 1 (Wu's code-distance table of 4000 x 4001 entries passes its limit).
old_outputs
(cd "$work/run" && timeout 60 "${launch[@]}" -n 2 "$glampi" -O -J1 -M2 -S4000 -R1 -Q0 "$sample" out.cb : \
  -n 1 bash -c "ulimit -v 300000 && exec $glampi -O -J1 -M2 -S4000 -R1 -Q0 $sample out.cb" \
  >../run.stdout 2>../run.stderr)
status=$?
[ "$status" = 255 ] || fail "out of memory on rank 2: status $status: $(head -3 "$work/run.stderr")"
grep -q "Out of memory" "$work/run.stderr" || fail "out of memory on rank 2: no message"
check_left "out of memory on rank 2"
echo "ok: out of memory on one rank (status $status)"

# Rank 0 killed inside its write (SIGXFSZ at a file size limit of 1 KiB) leaves its temporary
# file; the next run with the same outputs removes it and writes what gla writes.  The processes
# talk over TCP here: the limit would end rank 0 already when it sizes its shared-memory segment.
short=(-O -P -J1 -M0 -S1024 -R1 -N2 -Q0 "$sample" out.cb)
old_outputs
(cd "$work/run" && timeout 60 "${launch[@]}" --mca btl self,tcp -n 1 bash -c "ulimit -f 1 && exec $glampi ${short[*]}" : \
  -n 2 "$glampi" "${short[@]}" >../run.stdout 2>../run.stderr)
status=$?
[ "$status" != 0 ] || fail "rank 0 killed in its write: status 0"
left=$(cd "$work/run" && ls -A | grep -c '^\.out\.\(cb\|pa\)\.[0-9]*\.')
[ "$left" -ge 1 ] || fail "rank 0 killed in its write: no temporary file left: $(ls -A "$work/run")"
(cd "$work/run" && timeout 60 "${launch[@]}" -n 3 "$glampi" "${short[@]}" >../run.stdout 2>../run.stderr)
status=$?
[ "$status" = 0 ] || fail "the run after the killed write: status $status: $(head -3 "$work/run.stderr")"
[ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb out.pa " ] ||
  fail "the run after the killed write: left in the folder: $(ls -A "$work/run")"
rm -rf "$work/one" && mkdir -p "$work/one"
(cd "$work/one" && "$gla" "${short[@]}" >/dev/null 2>&1)
cmp -s "$work/run/out.cb" "$work/one/out.cb" && cmp -s "$work/run/out.pa" "$work/one/out.pa" ||
  fail "the run after the killed write: not the outputs of gla"
echo "ok: the temporary file of rank 0 killed in its write ($left) is removed by the next run"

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
echo "ok: -K1 killed twice and resumed (from: ${resumed_from}$iteration) to the bytes of the run without a break"

# SIGTERM to every rank, with -K: the checkpoint after the current iteration, status 143.
rm -rf "$work/run" && mkdir -p "$work/run"
(cd "$work/run" && exec "${launch[@]}" -n 3 "$glampi" -K100 "${long[@]:1}" >../run.stdout 2>../run.stderr) &
mpi=$!
for ((tick = 0; tick < 300; tick++)); do
  grep -q "^Iter=   2 " "$work/run.stdout" 2>/dev/null && break
  sleep 0.05
done
kill -TERM $(pgrep -P "$mpi")
wait_at_most "$mpi" 30
[ "$ended" = 143 ] || fail "SIGTERM with -K: status $ended: $(head -3 "$work/run.stderr")"
grep -q "^Checkpoint written: out.cb.ck" "$work/run.stdout" || fail "SIGTERM with -K: no checkpoint"
[ "$(ls -A "$work/run" | sort | tr '\n' ' ')" = "out.cb.ck " ] ||
  fail "SIGTERM with -K: left in the folder: $(ls -A "$work/run")"
echo "ok: SIGTERM to every rank with -K (status $ended)"

# The stop request.
old_outputs
(cd "$work/run" && exec "${launch[@]}" -n 3 "$glampi" "${long[@]}" >../run.stdout 2>../run.stderr) &
mpi=$!
for ((tick = 0; tick < 300; tick++)); do
  grep -q "^Iter=   2 " "$work/run.stdout" 2>/dev/null && break
  sleep 0.05
done
kill -USR1 "$mpi"
wait_at_most "$mpi" 30
[ "$ended" = 0 ] || fail "the stop request: status $ended: $(head -3 "$work/run.stderr")"
done_iterations=$(($(grep -c '^Iter=' "$work/run.stdout") - 1))
mkdir -p "$work/one"
(cd "$work/one" && "$gla" "${long[@]/-N1000/-N$done_iterations}" >../one.stdout 2>&1)
cmp -s "$work/run/out.cb" "$work/one/out.cb" && cmp -s "$work/run/out.pa" "$work/one/out.pa" ||
  fail "the stop request after $done_iterations iterations: not the outputs of gla -N$done_iterations"
grep -v '^GLA iterations' "$work/one.stdout" >"$work/one.lines"
grep -v '^GLA iterations' "$work/run.stdout" >"$work/run.lines"
cmp -s "$work/one.lines" "$work/run.lines" || fail "the stop request: other lines than gla's"
(cd "$work/one" && "$gla" "${long[@]/-N1000/-N$((done_iterations + 1))}" >../next.stdout 2>&1)
[ "$(grep -c '^Iter=' "$work/next.stdout")" -gt "$((done_iterations + 1))" ] ||
  fail "the stop request came after the run had ended: nothing was stopped"
echo "ok: the stop request after $done_iterations iterations"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all faults handled"
