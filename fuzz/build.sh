#!/bin/sh
# Builds the codec's fuzz targets with clang, ASan and UBSan, without configuring the whole
# project: fuzz/build.sh [out-dir]   (default: build-fuzz)
#
# Run, for example:
#   build-fuzz/soap_envelope_fuzz -dict=fuzz/soap.dict -max_total_time=600 corpus-dir fuzz/corpus/envelope
#   build-fuzz/soap_roundtrip_fuzz -max_total_time=600 corpus-dir fuzz/corpus/roundtrip
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"
flags="-std=c++2b -O1 -g -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# compat/ holds a stand-in for <expected>, which clang 14 cannot compile from libstdc++ 12.
incs="-I$root/fuzz/compat -I$root/src"
srcs="$root/src/soap/envelope.cpp $root/src/soap/parser.cpp $root/src/soap/builder.cpp $root/src/soap/text.cpp"
for t in soap_envelope_fuzz soap_roundtrip_fuzz; do
  clang++ $flags $incs "$root/fuzz/$t.cpp" $srcs -lexpat -o "$out/$t"
  echo "built $out/$t"
done
