#!/usr/bin/env bash
# Runs end-to-end cases with every player under valgrind memcheck, and prints the report of
# each player run that had an error (an invalid access, or memory definitely or indirectly
# lost that no entry of the suppression file accounts for).
# Usage: memcheck.sh TEST_BINARY SUPPRESSIONS LOG_DIR GTEST_FILTER
set -u
binary=$1 suppressions=$2 logs=$3 filter=$4
rm -rf "$logs"
mkdir -p "$logs"
export E2E_TIME_SCALE=10
export E2E_PLAYER_WRAPPER="valgrind --error-exitcode=99 --leak-check=full --num-callers=40
 --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
 --suppressions=$suppressions --log-file=$logs/%p.log"
"$binary" --gtest_filter="$filter"
status=$?
for log in "$logs"/*.log; do
    [ -e "$log" ] || continue
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
        echo "--- $log"
        cat "$log"
        status=1
    fi
done
exit $status
