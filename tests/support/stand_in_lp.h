// The stand-in for lp that the print queue tests put on PATH, for the port's
// unit tests and the end-to-end tests alike.
//
// Each run counts itself (LP_DIR/count), leaves its pid (pid.N) and its
// arguments (args), and behaves as LP_FIRST says on its first run and as a
// queue that takes the job on the later ones. A job it submits is job.N; one
// it never submits is left as job.N.part or not written at all. The modes:
//   take         reads the whole job and submits it (the default)
//   quit         exits 2 at once, reading nothing
//   wait         reads nothing until LP_DIR/go exists, then takes the job;
//                it ignores SIGHUP, which the end of a test terminal's
//                session sends to its whole process group and a program
//                started from a shell does not
//   early        takes 100 bytes as the job and exits 0
//   early-fail   reads 100 bytes and exits 1
//   early-crash  reads 100 bytes and dies of SIGSEGV
//   refuse       reads everything, says the queue does not exist, exits 1
//   silent       reads everything and exits 3 without a word
//   linger       reads everything, submits nothing, and sleeps 30 s
//   sleep        reads nothing and sleeps 30 s
//   chatty       writes LP_ERROR_BYTES (default 20 MB) to its standard error,
//                then a last line with a title escape, reads everything and
//                exits 1
#pragma once

namespace kestravo::test_support {

inline constexpr const char* kStandInLp = R"(#!/bin/sh
n=$(( $(cat "$LP_DIR/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$LP_DIR/count"
echo $$ > "$LP_DIR/pid.$n"
printf '%s\n' "$@" > "$LP_DIR/args"
mode=take
[ $n -eq 1 ] && mode=${LP_FIRST:-take}
job="$LP_DIR/job.$n"
case "$mode" in
  quit) exit 2 ;;
  wait) trap '' HUP
        while [ ! -e "$LP_DIR/go" ]; do sleep 0.05; done ;;
  early) exec dd bs=100 count=1 of="$job" 2>/dev/null ;;
  early-fail) dd bs=100 count=1 of=/dev/null 2>/dev/null; exit 1 ;;
  early-crash) dd bs=100 count=1 of=/dev/null 2>/dev/null; kill -SEGV $$ ;;
  refuse) cat > /dev/null; echo 'lp: Error - The printer or class does not exist.' >&2; exit 1 ;;
  silent) cat > /dev/null; exit 3 ;;
  linger) cat > "$job.part"; exec sleep 30 ;;
  sleep) exec sleep 30 ;;
  chatty) head -c "${LP_ERROR_BYTES:-20000000}" /dev/zero >&2
          printf '\nlp: Error - \033]0;last\007 words\n' >&2
          cat > /dev/null; exit 1 ;;
esac
cat > "$job.part" && mv "$job.part" "$job"
)";

}  // namespace kestravo::test_support
