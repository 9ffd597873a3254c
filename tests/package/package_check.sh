#!/bin/bash
# Builds this tree's Debian packages with CPack into WORK and checks them:
# control fields and file lists (dpkg-deb), lintian, the desktop entry, the
# plug-in extracted into a scratch root and loaded by the stand-in host,
# apt's resolution of the package files and, where the program is packaged,
# the extracted program's window on the simulated token under Xvfb.
#
# Variables (set by CTest): BUILD WORK VERSION ARCH LIBDIR PACKAGES PROBE
# EMULATOR; with the program also NETNS_RUN SIMCARD SCREENSHOTS.
set -euo pipefail

fail() { echo "package_check: $*" >&2; exit 1; }
has() { [[ " $PACKAGES " == *" $1 "* ]]; }

rm -rf "$WORK"
mkdir -p "$WORK/out" "$WORK/root"
echo "package_check: building the packages"
if ! cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" > "$WORK/cpack.log" 2>&1; then
    cat "$WORK/cpack.log" >&2
    fail "cpack failed"
fi

declare -A deb
expected_files=()
for p in $PACKAGES; do
    a=$ARCH
    [ "$p" = librdrmorvela-dev ] && a=all
    deb[$p]="$WORK/out/${p}_${VERSION}_${a}.deb"
    expected_files+=("${p}_${VERSION}_${a}.deb")
done
found=$(cd "$WORK/out" && ls -1 ./*.deb | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected_files[@]}" | sort)
[ "$found" = "$want" ] || fail "package files differ: expected
$want
found
$found"

field() { dpkg-deb -f "${deb[$1]}" "$2"; }

# Fields: name, version, architecture, Multi-Arch, what the package needs.
check_fields() {
    local p=$1 arch=$2 multiarch=$3
    [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package is $(field "$p" Package)"
    [ "$(field "$p" Version)" = "$VERSION" ] || fail "$p: Version is $(field "$p" Version)"
    [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture is $(field "$p" Architecture)"
    [ "$(field "$p" Multi-Arch)" = "$multiarch" ] || fail "$p: Multi-Arch is '$(field "$p" Multi-Arch)'"
    [ "$(dpkg-deb -f "${deb[$p]}" | grep -c '^Multi-Arch:')" -le 1 ] || fail "$p: Multi-Arch twice"
}
# Every runtime package named, each as a package of this architecture (no
# lib32 biarch package standing in for an i386 one).
check_depends() {
    local p=$1; shift
    local depends names
    depends=$(field "$p" Depends)
    names=$(tr ',|' '\n\n' <<< "$depends" | sed 's/(.*//; s/[[:space:]]//g')
    for need in "$@"; do
        grep -qxF "$need" <<< "$names" || fail "$p: Depends lacks $need: $depends"
    done
    ! grep -qE '^lib(32|x32)' <<< "$names" || fail "$p: Depends on biarch packages: $depends"
}
check_files() {
    local p=$1; shift
    local listed want
    listed=$(dpkg-deb -c "${deb[$p]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
    want=$(printf '%s\n' "$@" "/usr/share/doc/$p/changelog.gz" "/usr/share/doc/$p/copyright" | sort)
    [ "$listed" = "$want" ] || fail "$p: files differ: expected
$want
found
$listed"
}

check_fields librdrmorvela "$ARCH" same
check_depends librdrmorvela libc6 libstdc++6 libssl3
[[ "$(field librdrmorvela Depends)" != *pcsclite* && "$(field librdrmorvela Depends)" != *libqt* ]] ||
    fail "librdrmorvela: Depends on PC/SC or Qt: $(field librdrmorvela Depends)"
check_files librdrmorvela "/usr/$LIBDIR/librdrmorvela.so" "/usr/$LIBDIR/librdrmorvela.cat"

if has librdrmorvela-dev; then
    check_fields librdrmorvela-dev all foreign
    [ -z "$(field librdrmorvela-dev Depends)" ] || fail "librdrmorvela-dev: Depends $(field librdrmorvela-dev Depends)"
    check_files librdrmorvela-dev /usr/include/libapdu /usr/include/libapdu_export.h
fi

if has morvelaproperties; then
    check_fields morvelaproperties "$ARCH" no
    check_depends morvelaproperties libc6 libpcsclite1 libqt5core5a libqt5gui5 libqt5widgets5 libssl3
    [ "$(field morvelaproperties Recommends)" = pcscd ] ||
        fail "morvelaproperties: Recommends is '$(field morvelaproperties Recommends)'"
    check_files morvelaproperties /usr/bin/morvelaproperties \
        /usr/share/applications/morvelaproperties.desktop \
        /usr/share/icons/hicolor/32x32/apps/morvelaproperties.png \
        /usr/share/man/man1/morvelaproperties.1.gz
fi

for p in $PACKAGES; do
    dpkg-deb -x "${deb[$p]}" "$WORK/root"
done
root=$WORK/root

if has morvelaproperties; then
    desktop-file-validate "$root/usr/share/applications/morvelaproperties.desktop" ||
        fail "desktop-file-validate"
    size=$(file -b "$root/usr/share/icons/hicolor/32x32/apps/morvelaproperties.png")
    [[ "$size" == *"32 x 32"* ]] || fail "icon is $size"
fi

# The extracted plug-in, loaded the way the host does, finds its catalog
# beside it.
# shellcheck disable=SC2086  # EMULATOR is empty or one program
$EMULATOR "$PROBE" "$root/usr/$LIBDIR/librdrmorvela.so" || fail "the stand-in host could not use the extracted plug-in"

# The slow checks run side by side, each with its log.
pids=()
started=()
start() {
    local name=$1; shift
    "$@" > "$WORK/$name.log" 2>&1 &
    pids+=($!)
    started+=("$name")
}

# Lintian: no error, and no warning beyond these two, which stay:
# - maintscript-calls-ldconfig: CPack writes postinst and postrm running
#   ldconfig for a library in the loader's folders and has no switch to
#   leave them out; the package carries the ldconfig trigger as well.
# - shared-library-lacks-version: the host loads the plug-in by its file
#   name librdrmorvela.so and nothing links against it.
for p in $PACKAGES; do
    start "lintian-$p" lintian --fail-on error,warning \
        --suppress-tags maintscript-calls-ldconfig,shared-library-lacks-version "${deb[$p]}"
done

# apt resolves what the package files need on this machine.
start apt apt-get install --simulate "${deb[@]}"

# The extracted program on the simulated Zul token, as the README's recipe
# runs it; its screenshot joins the window's others.
if has morvelaproperties; then
    mkdir -p "$SCREENSHOTS" "$WORK/home"
    shot=$SCREENSHOTS/package-main-zul.png
    rm -f "$shot"
    start window env XDG_CONFIG_HOME="$WORK/home" SHOT="$shot" PROGRAM="$root/usr/bin/morvelaproperties" \
        "$NETNS_RUN" "$SIMCARD" --reader "Zelt Morvela" --kind zul -- \
        xvfb-run -a -s "-screen 0 1024x768x24" "$(dirname "$0")/window_shot.sh"
fi

echo "package_check: ${SECONDS}s: packages built and checked, now lintian, apt and the window"
failed=()
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${started[$i]}")
    echo "package_check: ${SECONDS}s: ${started[$i]} done"
done
for name in "${failed[@]}"; do
    echo "--- $name" >&2
    cat "$WORK/$name.log" >&2
done
[ ${#failed[@]} -eq 0 ] || fail "failed: ${failed[*]}"

for p in $PACKAGES; do
    grep -q "^Inst $p[ :]" "$WORK/apt.log" || { cat "$WORK/apt.log" >&2; fail "apt would not install $p"; }
done
if has morvelaproperties; then
    apdus=$(sed -n 's/^\([0-9]*\) APDUs exchanged$/\1/p' "$WORK/window.log")
    [ "${apdus:-0}" -gt 0 ] || { cat "$WORK/window.log" >&2; fail "the program exchanged no APDU with the token"; }
    [ -s "$shot" ] || fail "no screenshot"
fi
echo "package_check: ${expected_files[*]} are complete"
