#!/usr/bin/env bash
# Builds the service's libraries for 64-bit Windows (x86_64-w64-mingw32) from Debian's source
# packages, as static libraries, into a prefix outside the repository:
#
#   scripts/build-windows-deps.sh            # prefix $GOODS_PRICING_WIN_PREFIX, default /opt/goods-pricing-win
#
#   zlib      its C files, compiled directly           -> lib/libz.a
#   sqlite3   the amalgamation made from the source    -> lib/libsqlite3.a
#   yaml-cpp  CMake with cmake/mingw-w64-x86_64.cmake  -> lib/libyaml-cpp.a (+ its CMake package)
#   curl      autoconf, Schannel TLS, zlib, no OpenSSL -> lib/libcurl.a (+ libcurl.pc)
#   minizip   its C files, compiled directly           -> lib/libminizip.a, include/minizip/
#   expat     autoconf, static                         -> lib/libexpat.a
#   libxlsxwriter  CMake, static, on our minizip       -> lib/libxlsxwriter.a, include/xlsxwriter/
#
# Boost and nlohmann/json are header-only: their Linux packages' headers are copied into the
# prefix's include/ (only those two trees, never all of /usr/include).
#
# The sources come only from Debian: the machine's own apt entries, with the type "deb" changed to
# "deb-src", are written to /etc/apt/sources.list.d/goods-pricing-deb-src.sources, then
# `apt-get update` and `apt-get source PKG` in $prefix/src. Each package leaves a stamp file
# ($prefix/stamps/PKG) once installed and is skipped on later runs; delete the stamp to rebuild.
# Needs root (or sudo) for apt; the tools it needs are installed when missing.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${GOODS_PRICING_WIN_PREFIX:-/opt/goods-pricing-win}"
host=x86_64-w64-mingw32
jobs="${JOBS:-2}"
packages=(zlib sqlite3 yaml-cpp curl minizip expat libxlsxwriter)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_lock=(-o DPkg::Lock::Timeout=300)
log() { echo "[build-windows-deps] $*" >&2; }

all_done=1
for p in "${packages[@]}" headers; do [ -f "$prefix/stamps/$p" ] || all_done=0; done
if [ "$all_done" = 1 ]; then
  log "all built in $prefix"
  exit 0
fi

mkdir -p "$prefix"/{include,lib,src,stamps}
[ -w "$prefix" ] || { log "cannot write to $prefix"; exit 1; }

# ---- tools --------------------------------------------------------------------------------------
tools=(g++-mingw-w64-x86-64-posix dpkg-dev cmake make tcl autoconf automake libtool pkg-config
       libboost-dev nlohmann-json3-dev)
missing=()
for t in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$t" 2>/dev/null | grep -q 'install ok installed' || missing+=("$t")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get "${apt_lock[@]}" update -qq
  "${sudo_cmd[@]}" apt-get "${apt_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- deb-src entries ----------------------------------------------------------------------------
# Prints the machine's active "deb" entries (one-line sources.list form and deb822 .sources form) as
# deb822 "deb-src" stanzas. Only files apt itself reads are looked at; our own file is skipped.
srcfile=/etc/apt/sources.list.d/goods-pricing-deb-src.sources
derive_deb_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENT...
    awk '
      /^[ \t]*deb[ \t]/ {
        line = $0; sub(/#.*/, "", line); n = split(line, w, /[ \t]+/)
        i = 1; while (w[i] == "") i++
        i++; signed = ""
        if (w[i] ~ /^\[/) {
          opts = ""
          while (i <= n) { opts = opts " " w[i]; if (w[i] ~ /\]$/) { i++; break } i++ }
          if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        }
        uri = w[i]; suite = w[i + 1]; comps = ""
        for (j = i + 2; j <= n; j++) if (w[j] != "") comps = comps (comps == "" ? "" : " ") w[j]
        print "Types: deb-src"; print "URIs: " uri; print "Suites: " suite
        if (comps != "") print "Components: " comps
        if (signed != "") print "Signed-By: " signed
        print ""
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$srcfile" ] && continue
    # Stanzas are separated by blank lines; keep those whose Types hold "deb" and not disabled.
    awk '
      function flush() {
        if (n > 0 && types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no/) {
          print "Types: deb-src"
          for (k = 1; k <= n; k++) print body[k]
          print ""
        }
        n = 0; types = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { types = substr($0, 7); next }
      /^Enabled:/ { enabled = substr($0, 9); next }
      { body[++n] = $0 }
      END { flush() }' "$f"
  done
}

have_deb_src() {
  grep -qsE '^[ \t]*deb-src[ \t]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -qsE '^Types:.*deb-src' "$f" && return 0
  done
  return 1
}

if ! have_deb_src; then
  entries="$(derive_deb_src)"
  [ -n "$entries" ] || { log "no apt 'deb' entry on this machine to derive a 'deb-src' one from"; exit 1; }
  log "adding deb-src entries: $srcfile"
  printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee "$srcfile" >/dev/null
  "${sudo_cmd[@]}" apt-get "${apt_lock[@]}" update -qq
elif ! apt-get source --print-uris zlib >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get "${apt_lock[@]}" update -qq
fi

# Unpacks PKG's Debian source (with Debian's patches applied) under $prefix/src and prints its dir.
fetch_source() {
  local pkg="$1" dir
  dir="$(find "$prefix/src/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -1)"
  if [ -z "$dir" ]; then
    # The newest version first; a mirror may list a version whose files it does not hold, so the
    # older ones are tried after it.
    local v
    for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -u -r -V); do
      rm -rf "$prefix/src/$pkg" && mkdir -p "$prefix/src/$pkg"
      if (cd "$prefix/src/$pkg" && apt-get source -qq "$pkg=$v" >&2); then
        dir="$(find "$prefix/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -1)"
        [ -n "$dir" ] && break
      fi
      log "$pkg $v could not be fetched; trying an older version"
    done
  fi
  [ -n "$dir" ] || { log "apt-get source $pkg gave no source tree"; return 1; }
  echo "$dir"
}

# A fresh copy of the source tree to build in, so a failed build never leaves the unpacked one dirty.
build_tree() {
  local src="$1" pkg="$2"
  rm -rf "$prefix/build/$pkg"
  mkdir -p "$prefix/build"
  cp -a "$src" "$prefix/build/$pkg"
  echo "$prefix/build/$pkg"
}

stamp() { date -u +%FT%TZ >"$prefix/stamps/$1"; log "$1 installed"; }
built() { [ -f "$prefix/stamps/$1" ]; }
started=$SECONDS

# ---- zlib ---------------------------------------------------------------------------------------
if ! built zlib; then
  log "zlib: fetching and building"
  src="$(fetch_source zlib)"
  b="$(build_tree "$src" zlib)"
  # Debian's tarball has no win32/ makefiles; the library is these few C files.
  objs=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees \
           trees uncompr zutil; do
    "$host-gcc-posix" -O2 -c "$b/$f.c" -o "$b/$f.o" >>"$prefix/build/zlib.log" 2>&1 ||
      { tail -20 "$prefix/build/zlib.log"; exit 1; }
    objs+=("$b/$f.o")
  done
  rm -f "$b/libz.a"
  "$host-ar" rcs "$b/libz.a" "${objs[@]}"
  install -m 644 "$b/zlib.h" "$b/zconf.h" "$prefix/include/"
  install -m 644 "$b/libz.a" "$prefix/lib/"
  stamp zlib
fi

# ---- sqlite3 ------------------------------------------------------------------------------------
# The amalgamation is made on this machine (it needs tclsh), then compiled by the cross-compiler:
# thread-safe (the service shares one connection between threads), with most of the feature
# options of Debian's own build, and without loadable extensions.
if ! built sqlite3; then
  log "sqlite3: fetching and building"
  src="$(fetch_source sqlite3)"
  b="$(build_tree "$src" sqlite3)"
  if [ ! -f "$b/sqlite3.c" ]; then
    mkdir -p "$b/native"
    (cd "$b/native" && ../configure --disable-tcl >"$prefix/build/sqlite3.log" 2>&1 &&
       make sqlite3.c >>"$prefix/build/sqlite3.log" 2>&1) ||
      { tail -20 "$prefix/build/sqlite3.log"; exit 1; }
    amal="$b/native"
  else
    amal="$b"
  fi
  sqlite_defs=(-DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
               -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_UNLOCK_NOTIFY
               -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_SECURE_DELETE -DSQLITE_MAX_VARIABLE_NUMBER=250000
               -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_WIN64=1)
  "$host-gcc-posix" -O2 "${sqlite_defs[@]}" -c "$amal/sqlite3.c" -o "$b/sqlite3.o" >>"$prefix/build/sqlite3.log" 2>&1 ||
    { tail -20 "$prefix/build/sqlite3.log"; exit 1; }
  rm -f "$b/libsqlite3.a"
  "$host-ar" rcs "$b/libsqlite3.a" "$b/sqlite3.o"
  install -m 644 "$amal/sqlite3.h" "$amal/sqlite3ext.h" "$prefix/include/"
  install -m 644 "$b/libsqlite3.a" "$prefix/lib/"
  stamp sqlite3
fi

# ---- yaml-cpp -----------------------------------------------------------------------------------
if ! built yaml-cpp; then
  log "yaml-cpp: fetching and building"
  src="$(fetch_source yaml-cpp)"
  b="$prefix/build/yaml-cpp"
  rm -rf "$b"
  cmake -S "$src" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DYAML_BUILD_SHARED_LIBS=OFF \
    -DBUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=ON >"$prefix/build/yaml-cpp.log" 2>&1 &&
  cmake --build "$b" -j"$jobs" >>"$prefix/build/yaml-cpp.log" 2>&1 &&
  cmake --install "$b" >>"$prefix/build/yaml-cpp.log" 2>&1 ||
    { tail -30 "$prefix/build/yaml-cpp.log"; exit 1; }
  stamp yaml-cpp
fi

# ---- curl ---------------------------------------------------------------------------------------
# Schannel (the Windows TLS stack and certificate store), zlib for gzip, and nothing else that
# would need a library of its own.
if ! built curl; then
  log "curl: fetching and building"
  src="$(fetch_source curl)"
  b="$(build_tree "$src" curl)"
  curl_log="$prefix/build/curl.log"
  # Each step's output goes to the log; the first failure shows its tail and stops the script.
  run() { "$@" >>"$curl_log" 2>&1 || { log "curl: failed: $*"; tail -40 "$curl_log"; exit 1; }; }
  : >"$curl_log"
  cd "$b"
  # Debian's last two patches only rename the library for its GnuTLS and NSS flavours
  # (libcurl-gnutls, libcurl-nss): undone, so this one is plain libcurl.
  for p in 99_nss 90_gnutls; do
    [ -f "debian/patches/$p.patch" ] && run patch -R -p1 -i "debian/patches/$p.patch"
  done
  # The patches touch the autotools inputs: regenerate so make never reruns them halfway.
  run autoreconf -fi
  run ./configure --host="$host" --prefix="$prefix" CC="$host-gcc-posix" AR="$host-ar" RANLIB="$host-ranlib" \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    --disable-shared --enable-static --with-schannel --without-openssl --without-gnutls \
    --with-zlib="$prefix" --without-brotli --without-zstd --without-libpsl --without-libidn2 \
    --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-librtmp --without-libssh2 \
    --without-libgsasl --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt \
    --disable-smb --disable-manual --without-ca-bundle --without-ca-path
  grep -q 'SSL:.*enabled (Schannel)' "$curl_log" || { log "curl: configure did not enable Schannel"; exit 1; }
  run make -j"$jobs" -C lib
  run make -C lib install
  run make -C include install
  install -d "$prefix/lib/pkgconfig"
  install -m 644 libcurl.pc "$prefix/lib/pkgconfig/"
  cd "$repo"
  stamp curl
fi

# ---- minizip ------------------------------------------------------------------------------------
# Debian's own source package (zlib's contrib/minizip, released on its own): the zip reader and
# writer over zlib, a few C files.
if ! built minizip; then
  log "minizip: fetching and building"
  src="$(fetch_source minizip)"
  b="$(build_tree "$src" minizip)"
  objs=()
  for f in ioapi unzip zip; do
    "$host-gcc-posix" -O2 -I"$prefix/include" -c "$b/$f.c" -o "$b/$f.o" >>"$prefix/build/minizip.log" 2>&1 ||
      { tail -20 "$prefix/build/minizip.log"; exit 1; }
    objs+=("$b/$f.o")
  done
  rm -f "$b/libminizip.a"
  "$host-ar" rcs "$b/libminizip.a" "${objs[@]}"
  install -d "$prefix/include/minizip"
  install -m 644 "$b/ioapi.h" "$b/unzip.h" "$b/zip.h" "$prefix/include/minizip/"
  install -m 644 "$b/libminizip.a" "$prefix/lib/"
  stamp minizip
fi

# ---- expat --------------------------------------------------------------------------------------
# Autoconf, as Debian builds it: Debian's security patches test "#if XML_DTD == 1", which only the
# autoconf configuration defines that way (CMake's leaves XML_DTD empty).
if ! built expat; then
  log "expat: fetching and building"
  src="$(fetch_source expat)"
  b="$(build_tree "$src" expat)"
  # The release tarball has its project at the top; a git checkout has it under expat/.
  [ -f "$b/configure.ac" ] || b="$b/expat"
  expat_log="$prefix/build/expat.log"
  : >"$expat_log"
  (cd "$b" && autoreconf -fi && ./configure --host="$host" --prefix="$prefix" CC="$host-gcc-posix" AR="$host-ar" \
     RANLIB="$host-ranlib" --disable-shared --enable-static --without-docbook --without-xmlwf --without-examples \
     --without-tests && make -j"$jobs" -C lib && make -C lib install) >>"$expat_log" 2>&1 ||
    { tail -30 "$expat_log"; exit 1; }
  stamp expat
fi

# ---- libxlsxwriter ------------------------------------------------------------------------------
# On the minizip above (as Debian builds it, rather than the copy in its third_party/), and its
# own temporary-file code, which takes the folder the service gives it.
if ! built libxlsxwriter; then
  log "libxlsxwriter: fetching and building"
  src="$(fetch_source libxlsxwriter)"
  b="$prefix/build/libxlsxwriter"
  rm -rf "$b"
  cmake -S "$src" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DUSE_SYSTEM_MINIZIP=ON \
    -DCMAKE_C_FLAGS="-I$prefix/include -I$prefix/include/minizip" \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DMINIZIP_INCLUDE_DIR="$prefix/include" -DMINIZIP_LIBRARY="$prefix/lib/libminizip.a" \
    >"$prefix/build/libxlsxwriter.log" 2>&1 &&
  cmake --build "$b" -j"$jobs" >>"$prefix/build/libxlsxwriter.log" 2>&1 &&
  cmake --install "$b" >>"$prefix/build/libxlsxwriter.log" 2>&1 ||
    { tail -30 "$prefix/build/libxlsxwriter.log"; exit 1; }
  stamp libxlsxwriter
fi

# ---- header-only libraries ----------------------------------------------------------------------
if ! built headers; then
  for d in boost nlohmann; do
    [ -d "/usr/include/$d" ] || { log "/usr/include/$d is missing"; exit 1; }
    rm -rf "${prefix:?}/include/$d"
    cp -a "/usr/include/$d" "$prefix/include/$d"
  done
  stamp headers
fi

log "done in $((SECONDS - started))s; prefix $prefix"
