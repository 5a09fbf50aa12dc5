#!/usr/bin/env bash
# Builds libcurl as a static library from Debian's curl source package (the
# version Debian ships), with HTTP and HTTPS only, into PREFIX, for the
# executables that must fetch without the machine's shared libraries: the
# Linux release archives (TLS through OpenSSL's static libraries, zlib for
# gzip answers) and the Windows build (TLS through Windows' own Schannel).
# Does nothing when PREFIX already holds it.
#
#   tools/static-curl.sh PREFIX [HOST]
#
# HOST is the GNU triplet to build for (none: this machine); for another
# Linux architecture, QUORVANE_CROSS_SYSROOT holds that architecture's
# OpenSSL and zlib, and PKG_CONFIG_LIBDIR and PKG_CONFIG_SYSROOT_DIR find
# them there (./build.sh sets them up).
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath -m "$1")
host=${2:-}
[ -f "$prefix/lib/libcurl.a" ] && exit 0
mkdir -p "$prefix/src"
version=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev)
rm -rf "$prefix/src/curl"
tools/debian-source.sh "$prefix/src/curl" "curl=$version" >/dev/null
src=$(find "$prefix/src/curl" -mindepth 1 -maxdepth 1 -type d -name 'curl-*')
# Debian's OpenSSL flavour: the source without the two last patches, which
# make the GnuTLS and NSS flavours (as debian/rules does).
for patch in 99_nss 90_gnutls; do
  patch -d "$src" -R -p1 -s <"$src/debian/patches/$patch.patch"
done

# Every protocol but HTTP and HTTPS left out, and every optional library
# but zlib; proxies (from the usual environment variables) stay.
options=(--prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking
  --disable-manual --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb
  --disable-smtp --disable-gopher --disable-mqtt --disable-ntlm --disable-alt-svc
  --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2
  --without-librtmp --without-libssh2 --without-libgsasl --with-zlib)
case "$host" in
  *-mingw32)
    options+=(--host="$host" CC="$host-gcc-posix" --with-schannel --without-openssl)
    ;;
  *)
    # OpenSSL finds the certificate authorities where the system keeps them
    # (SSL_CERT_FILE and SSL_CERT_DIR override), rather than at a path fixed
    # for this machine.
    options+=(--with-openssl --without-ca-bundle --without-ca-path --with-ca-fallback
      LDFLAGS=-static LIBS=-pthread)
    if [ -n "$host" ]; then
      # Debian keeps a library's per-architecture headers in include/TRIPLET.
      sysroot=${QUORVANE_CROSS_SYSROOT:?set it to the sysroot of the target}
      options+=(--host="$host" CC="$host-gcc"
        CPPFLAGS="-isystem $sysroot/usr/include/$host -isystem $sysroot/usr/include")
    fi
    ;;
esac
log=$prefix/src/curl/build.log
if ! (cd "$src" && autoreconf -fi && ./configure "${options[@]}" &&
  make -C lib -j "$(nproc)" && make -C lib install && make -C include install &&
  make install-pkgconfigDATA) >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "Building libcurl${host:+ for $host} failed (whole log: $log)"
  exit 1
fi
