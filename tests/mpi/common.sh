# What the comparison of the MPI programs against their one-process programs (identical.sh) is
# made of: a work folder, the launch line of mpirun, the count of failures, the small training
# sets, the run of one program in a folder, the comparison of the table of rows, and the check of
# a refusal.  Sourced after the caller has set
#   gla glampi tovek tovekmpi   the programs (tovek and tovekmpi empty when not built)
#   vqtool   data   mpirun
# shellcheck shell=bash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The point-to-point layer named, so that mpirun does not probe for the others at every one of
# the table's many starts (half of a start's time here); the bytes do not depend on it.
launch=("$mpirun" --oversubscribe --mca pml ob1)
[ "$(id -u)" = 0 ] && launch+=(--allow-run-as-root)
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Small sets: seven vectors with frequencies (shares of unequal size for every P, and with P = 4
# shares of two vectors or one, smaller than a partition), three vectors (P = 4 leaves a share
# empty: more processes than vectors), and a set with an initial codebook of far code vectors
# whose partitions are empty after the first partition step, so that the refill picks among all
# shares.
printf '0 0 3\n1 0 1\n9 9 2\n10 8 1\n5 5 4\n0 9 1\n9 0 2\n' >"$work/seven.txt"
printf '1 1\n2 2\n30 30\n' >"$work/three.txt"
printf '0 0\n0 1\n1 0\n10 10\n10 11\n11 10\n20 0\n21 0\n20 1\n0 20\n1 21\n' >"$work/refill.txt"
printf '0 0\n10 10\n200 200\n250 250\n' >"$work/refill-cb.txt"
"$vqtool" import --freq "$work/seven.txt" "$work/seven.ts" >/dev/null
"$vqtool" import "$work/three.txt" "$work/three.ts" >/dev/null
"$vqtool" import "$work/refill.txt" "$work/refill.ts" >/dev/null
"$vqtool" import --codebook "$work/refill-cb.txt" "$work/refill.cb" >/dev/null
sample=$data/sample.ts

# Runs a program in the folder $1 (outputs out.cb and out.pa there, so that the printed names
# agree); its standard output, with the elapsed times ("h:mm:ss" at the end of a line, which two
# runs of the program itself may print apart by a second) masked, standard error and status go to
# $1.stdout, .stderr, .status.  Nothing may take a minute: a hang is a failure, not a stuck test.
run_case() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && timeout 60 "$@" >"$dir.raw" 2>"$dir.stderr")
  echo $? >"$dir.status"
  sed -E 's/[0-9]+:[0-9]{2}:[0-9]{2}$/h:mm:ss/' "$dir.raw" >"$dir.stdout"
}

# The programs of a row's first field (gla or tovek): the one-process program in $single, the
# MPI program in $multi.
programs_of() {
  case $1 in
    gla) single=$gla multi=$glampi ;;
    tovek) single=$tovek multi=$tovekmpi ;;
  esac
}

# Every row of the array cases ("program|options|training set|initial codebook or -") whose
# program is among the arguments, with the one-process program at -J1 and -J3 (whose outputs must
# not depend on -J, and which must end with status 0), then with the MPI program for P = 1, 2, 3
# and 4, each P with -J1 or -J3 (alternating between rows, so every P meets both thread counts on
# every kind of row): the status, standard output, codebook and partitioning must be those of
# the one-process program with the same -J, byte for byte.
compare_rows() {
  local row=0 entry program options set codebook names j f p one what name
  for entry in "${cases[@]}"; do
    IFS='|' read -r program options set codebook <<<"$entry"
    [[ " $* " == *" $program "* ]] || continue
    programs_of "$program"
    name=$program
    names=("$set")
    [ "$codebook" != - ] && names+=("$codebook")
    for j in 1 3; do
      # shellcheck disable=SC2086
      run_case "$work/one-j$j" "$single" -J$j $options "${names[@]}" out.cb
    done
    [ "$(cat "$work/one-j1.status")" = 0 ] || fail "$options: $name failed: $(head -3 "$work/one-j1.stderr")"
    for f in out.cb out.pa; do
      if [ -e "$work/one-j1/$f" ] || [ -e "$work/one-j3/$f" ]; then
        cmp -s "$work/one-j1/$f" "$work/one-j3/$f" || fail "$options: $name's $f depends on -J"
      fi
    done
    for p in 1 2 3 4; do
      j=$(((p + row) % 2 == 0 ? 1 : 3))
      one=$work/one-j$j
      # shellcheck disable=SC2086
      run_case "$work/many" "${launch[@]}" -n "$p" "$multi" -J$j $options "${names[@]}" out.cb
      what="$name $options on $(basename "$set") with $p processes x $j threads"
      cmp -s "$one.status" "$work/many.status" ||
        fail "$what: status $(cat "$work/many.status"), one process $(cat "$one.status"): $(head -3 "$work/many.stderr")"
      cmp -s "$one.stdout" "$work/many.stdout" || {
        fail "$what: standard output differs"
        diff "$one.stdout" "$work/many.stdout" | head -6
      }
      for f in out.cb out.pa; do
        if [ -e "$one/$f" ] || [ -e "$work/many/$f" ]; then
          cmp -s "$one/$f" "$work/many/$f" || fail "$what: $f differs"
        fi
      done
    done
    echo "ok: $name $options on $(basename "$set")"
    row=$((row + 1))
  done
}

# A refusal: the command (the MPI program under mpirun) ends with status 255, one "ERROR" line
# naming $message, and leaves the folder $work/many as it was, byte for byte.
expect_refusal() {
  local what=$1 message=$2
  shift 2
  local before
  before=$(cd "$work/many" && ls -A | sort | xargs -r md5sum)
  (cd "$work/many" && timeout 60 "$@" >"$work/many.stdout" 2>"$work/many.stderr")
  local status=$?
  [ "$status" = 255 ] || fail "$what: status $status: $(head -3 "$work/many.stderr")"
  grep -qF -- "$message" "$work/many.stderr" || fail "$what: no \"$message\": $(head -3 "$work/many.stderr")"
  [ "$(grep -c '^ERROR' "$work/many.stderr")" = 1 ] || fail "$what: not one message"
  [ "$(cd "$work/many" && ls -A | sort | xargs -r md5sum)" = "$before" ] ||
    fail "$what: the folder changed: $(ls -A "$work/many")"
}

fresh() {
  rm -rf "$work/many"
  mkdir -p "$work/many"
}

# The end of a comparison: status 1 after any failure.
finish() {
  [ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
  echo "all identical"
}
