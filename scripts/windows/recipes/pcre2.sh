# PCRE2 (GLib's regular expressions): the 8-bit library only, no JIT, no programs.
SOURCE=pcre2
build() {
  cd "$BUILDDIR"
  "$SRCDIR/configure" --host="$HOST" --prefix="$PREFIX" --enable-static --disable-shared \
    --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 --disable-jit
  make -j"$JOBS" libpcre2-8.la
  make install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS \
    install-pkgconfigDATA
}
