#!/bin/sh
# windows-delayload.sh OUTDIR LIBDIR NAME...: for each import library LIBDIR/libNAME.a, writes a
# delay-load import library of the same name into OUTDIR, so that -lNAME links the delayed form.
set -eu
out=$1 libdir=$2
shift 2
mkdir -p "$out"
for name in "$@"; do
  lib=$libdir/lib$name.a
  dll=$(x86_64-w64-mingw32-dlltool --identify "$lib")
  syms=$(x86_64-w64-mingw32-nm "$lib" 2>/dev/null)
  {
    echo "LIBRARY \"$dll\""
    echo "EXPORTS"
    # A function has a thunk (T name) beside its __imp_ pointer; data has only the pointer.
    echo "$syms" | sed -n 's/^[0-9a-f]* I __imp_\(.*\)$/\1/p' | sort -u | while read -r s; do
      if echo "$syms" | grep -q " T $s\$"; then echo "$s"; else echo "$s DATA"; fi
    done
  } > "$out/$name.def"
  x86_64-w64-mingw32-dlltool --input-def "$out/$name.def" --output-delaylib "$out/lib$name.a" \
    --dllname "$dll"
done
