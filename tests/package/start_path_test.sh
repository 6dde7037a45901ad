#!/usr/bin/env bash
# The executable's load-time libraries: Qt, ICU and the C and C++ runtimes. The card and network
# libraries belong to the engine, which loads after the first paint.
#   start_path_test.sh EXECUTABLE ENGINE
set -uo pipefail
exe=$1 engine=$2
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
exe_libs=$(needed "$exe") || { echo "readelf failed on $exe"; exit 1; }
[ -n "$exe_libs" ] || { echo "no NEEDED entries in $exe"; exit 1; }
echo "$exe_libs" | grep -q '^libQt6Widgets' || { echo "unexpected: $exe does not need Qt Widgets"; exit 1; }
status=0
for lib in libcurl libssl libcrypto libxml2 libpcsclite; do
  if echo "$exe_libs" | grep -q "^$lib"; then echo "$exe loads $lib at start"; status=1; fi
  # The engine does need them: a check that reads nothing would pass the first loop too.
  needed "$engine" | grep -q "^$lib" || { echo "$engine does not need $lib"; status=1; }
done
exit "$status"
