#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed layout and the
# desktop entry, moves the prefix elsewhere, and starts the installed program on
# the offscreen platform: it must load its data (the style archive, the skin,
# the application resources, the translations folder and the account service's
# CA certificate) from the moved installation, and nothing of its data from anywhere else. The web view module
# and the voice engine's modules are installed and the program does not link
# Qt WebEngine or the libraries those modules hold.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vemvox-install.XXXXXX")
program_pid=""
cleanup() {
    if [[ -n $program_pid ]]; then kill "$program_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
need() {
    if [[ ! -e $prefix/$1 ]]; then fail "$1 is not installed"; fi
}

cmake --install "$build" --prefix "$work/first" >"$work/install.log"
prefix=$work/first

# The layout.
for file in bin/vemvox bin/qlorica; do
    need "$file"
    [[ -x $prefix/$file ]] || fail "$file is not executable"
done
for file in skins/VemvoxSkin.dir appres/appres.dir style/vemvoxstyle.dir emoticons/emoticon.xml locale; do
    need "share/vemvox/$file"
done
need share/applications/vemvox.desktop
for size in 16 22 24 32 48 64 128 256; do
    need "share/icons/hicolor/${size}x${size}/apps/vemvox.png"
done
need share/icons/hicolor/scalable/apps/vemvox.svg
if ! find "$prefix" -path '*/qt6/plugins/styles/libvemvoxstyle.so' | grep -q .; then
    fail "the style plug-in is not in a qt6/plugins/styles folder"
fi
# Qt WebEngine is loaded with the web view module when a page is first shown,
# never linked into the program.
if ! find "$prefix" -path '*/lib*/vemvox/vxwebview.so' | grep -q .; then
    fail "the web view module is not in a lib/vemvox folder"
fi
if ldd "$prefix/bin/vemvox" | grep -qi webengine; then
    fail "the program links Qt WebEngine"
fi
# The voice engine's libraries that a call may not need come in modules beside
# it, opened when first needed; the program does not link them.
for module in portaudio processing opus gsm spandsp sndfile; do
    if ! find "$prefix" -path "*/lib*/vemvox/vxvoice-$module.so" | grep -q .; then
        fail "the voice module $module is not in a lib/vemvox folder"
    fi
done
linked=$(ldd "$prefix/bin/vemvox" | grep -oE 'lib(portaudio|webrtc_audio_processing|jack|asound|spandsp|gsm|tiff)[^ ]*' || true)
[[ -z $linked ]] || fail "the program links what its voice modules hold: $linked"
# Nothing but what a user runs: no test peers, tools or benchmarks, and no
# build files among the data.
extra=$(ls "$prefix/bin" | grep -vx -e vemvox -e qlorica || true)
[[ -z $extra ]] || fail "more programs installed: $extra"
junk=$(find "$prefix/share/vemvox" \( -name CMakeFiles -o -name '*.cmake' -o -name '*_autogen' \) -print || true)
[[ -z $junk ]] || fail "build files installed: $junk"

# The desktop entry is valid and names the program and its icon.
entry=$prefix/share/applications/vemvox.desktop
if ! desktop-file-validate "$entry" >"$work/validate.log" 2>&1; then
    fail "desktop-file-validate: $(cat "$work/validate.log")"
fi
# Links open the program even while it is not running: the entry claims the
# scheme and passes the link on the way the program's own registration does.
grep -qx 'Exec=vemvox -vemvox %u' "$entry" || fail "the desktop entry does not start vemvox with the link"
grep -qx 'MimeType=x-scheme-handler/vemvoxto;' "$entry" || fail "the desktop entry does not claim vemvoxto links"
grep -qx 'Icon=vemvox' "$entry" || fail "the desktop entry does not name the icon vemvox"

# The installed program finds its data relative to itself, wherever the prefix
# went; the build tree and the configured prefix are not looked at first. That
# holds for the account service's CA certificate too, which a deployment puts
# among the data: the program is pointed at a service over TLS on loopback
# (nothing listens there), so it loads the certificate at start.
# Only opens that succeeded are traced (-z): with several threads strace
# splits a call's line from its failure, which then read as a success.
# (Under the sanitizers the leak check stays off: it cannot run under strace,
# and its failure at exit would make the program restart itself.)
mv "$work/first" "$work/moved"
prefix=$work/moved
home=$work/home
mkdir -p "$home/run" "$home/config/Kelbrin"
chmod 700 "$home/run"
ca_file=$prefix/share/vemvox/root_cert_vemvox.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$ca_file" -days 1 \
    -subj "/CN=Vemvox install test CA" >"$work/openssl.log" 2>&1 || fail "openssl: $(cat "$work/openssl.log")"
printf '[General]\nsoapDomain=127.0.0.1:1\n' >"$home/config/Kelbrin/Vemvox.ini"
env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
    QT_QPA_PLATFORM=offscreen VEMVOX_PORTABLE=0 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -z -e trace=openat,open -e signal=none -o "$work/trace" \
    "$prefix/bin/vemvox" -style Vemvox >"$work/program.out" 2>&1 &
program_pid=$!

# The translations folder is scanned when the main window is made, after the
# style, and the CA certificate is loaded when the window asks the service
# for its context; wait for both (generously: the machine may be busy).
seen=0
for _ in $(seq 600); do
    if grep -q "\"$prefix/share/vemvox/locale/\?\"" "$work/trace" 2>/dev/null &&
        grep -qF "\"$ca_file\"" "$work/trace" 2>/dev/null; then
        seen=1
        break
    fi
    if ! kill -0 "$program_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
# Let it settle, then end it (the program is strace's child); one that does
# not end within 30 s is killed.
sleep 1
child=$(pgrep -P "$program_pid" || true)
for pid in $child; do kill "$pid" 2>/dev/null || true; done
for _ in $(seq 300); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
done
for pid in $child $(pgrep -P "$program_pid" || true); do kill -KILL "$pid" 2>/dev/null || true; done
wait "$program_pid" 2>/dev/null || true
program_pid=""

if [[ $seen == 0 ]]; then
    fail "the program did not open both $prefix/share/vemvox/locale and $ca_file; its output: $(cat "$work/program.out")"
fi
# Successful opens of our data files, and every attempt anywhere at one of them.
opened=$(grep -v ENOENT "$work/trace" | grep -o '"[^"]*share/vemvox/[^"]*"' | tr -d '"' | sort -u || true)
for file in style/vemvoxstyle.dir skins/VemvoxSkin.dir appres/appres.dir root_cert_vemvox.pem; do
    grep -qx "$prefix/share/vemvox/$file" <<<"$opened" ||
        fail "$file was not read from the installation"
done
outside=$(grep -v ENOENT "$work/trace" | grep -o '"[^"]*"' | tr -d '"' |
    grep -E '(VemvoxSkin\.dir|appres\.dir|vemvoxstyle\.dir|emoticon\.xml|VemvoxTr_|root_cert_vemvox|share/vemvox)' |
    grep -v "^$prefix/" || true)
[[ -z $outside ]] || fail "data read from outside the installation: $outside"
# Voice modules it opened (the sound devices and the audio processing may be
# opened at start) came from the moved installation as well.
voice=$(grep -o '"[^"]*vxvoice-[^"]*\.so"' "$work/trace" | tr -d '"' | sort -u || true)
outside=$(grep -v "^$prefix/" <<<"$voice" | grep . || true)
[[ -z $outside ]] || fail "voice modules opened from outside the installation: $outside"
if grep -q "$build" "$work/trace"; then
    fail "the installed program looked into the build tree: $(grep "$build" "$work/trace" | head -3)"
fi

echo "installed data read by the program:"
sed 's/^/  /' <<<"$opened"
if ((failures > 0)); then
    echo "$failures failed"
    exit 1
fi
echo "install test passed"
