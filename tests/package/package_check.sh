#!/bin/bash
# Builds this tree's Debian packages with CPack into WORK and checks them:
# control fields, file lists and maintainer scripts (dpkg-deb), lintian, the
# desktop entry, icons and AppStream metadata, the plug-in extracted into a
# scratch root and loaded by the stand-in host, which must find its catalog
# with NLSPATH unset, apt's resolution of the package files and, where the
# program is packaged, the extracted program's window on the simulated token
# under Xvfb.
#
# Variables (set by CTest): BUILD WORK VERSION ARCH PLUGINDIR
# CATALOGDIR PACKAGES PROBE CATALOG_PROBE EMULATOR; with the program also
# NETNS_RUN SIMCARD SCREENSHOTS.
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
check_files librdrmorvela "/usr/$PLUGINDIR/librdrmorvela.so" "$CATALOGDIR/librdrmorvela.cat" \
    /usr/share/lintian/overrides/librdrmorvela

if has librdrmorvela-dev; then
    check_fields librdrmorvela-dev all foreign
    [ "$(field librdrmorvela-dev Depends)" = "librdrmorvela (= $VERSION)" ] ||
        fail "librdrmorvela-dev: Depends is '$(field librdrmorvela-dev Depends)'"
    check_files librdrmorvela-dev /usr/include/libapdu /usr/include/libapdu_export.h
fi

if has morvelaproperties; then
    check_fields morvelaproperties "$ARCH" no
    check_depends morvelaproperties libc6 libpcsclite1 libqt5core5a libqt5gui5 libqt5widgets5 libssl3
    [ "$(field morvelaproperties Recommends)" = pcscd ] ||
        fail "morvelaproperties: Recommends is '$(field morvelaproperties Recommends)'"
    check_files morvelaproperties /usr/bin/morvelaproperties \
        /usr/share/applications/morvelaproperties.desktop \
        /usr/share/metainfo/example.morvela.morvelaproperties.metainfo.xml \
        /usr/share/icons/hicolor/{32x32,48x48,64x64,128x128}/apps/morvelaproperties.png \
        /usr/share/man/man1/morvelaproperties.1.gz
fi

# No package runs anything at install or removal: the plug-in is a module
# outside the dynamic loader's folders, so no ldconfig either.
for p in $PACKAGES; do
    control=$(dpkg-deb --ctrl-tarfile "${deb[$p]}" | tar -t | sed 's|^\./||; /^$/d' | sort | tr '\n' ' ')
    [ "$control" = "control md5sums " ] || fail "$p: control members are $control"
done
# Nothing in the public library folders.
for p in $PACKAGES; do
    public=$(dpkg-deb -c "${deb[$p]}" | awk '{print $6}' | sed 's|^\./|/|' |
        grep -E "^(/usr)?/lib/([^/]+-linux-gnu/)?[^/]+$" || true)
    [ -z "$public" ] || fail "$p: in the public library folder: $public"
done

for p in $PACKAGES; do
    dpkg-deb -x "${deb[$p]}" "$WORK/root"
done
root=$WORK/root

if has morvelaproperties; then
    desktop-file-validate "$root/usr/share/applications/morvelaproperties.desktop" ||
        fail "desktop-file-validate"
    for n in 32 48 64 128; do
        size=$(file -b "$root/usr/share/icons/hicolor/${n}x$n/apps/morvelaproperties.png")
        [[ "$size" == *"$n x $n"* ]] || fail "icon of ${n}x$n is $size"
    done
    appstreamcli validate --no-net "$root/usr/share/metainfo/example.morvela.morvelaproperties.metainfo.xml" ||
        fail "appstreamcli validate"
fi

# The extracted plug-in, loaded the way the host does, finds its catalog
# where the package puts it, with NLSPATH unset and any LANG.
# shellcheck disable=SC2086  # EMULATOR is empty or one program
"$CATALOG_PROBE" "$root" "$root/usr/$PLUGINDIR/librdrmorvela.so" "$PROBE" $EMULATOR ||
    fail "the stand-in host could not use the extracted plug-in and its catalog"

# The slow checks run side by side, each with its log.
pids=()
started=()
start() {
    local name=$1; shift
    "$@" > "$WORK/$name.log" 2>&1 &
    pids+=($!)
    started+=("$name")
}

# Lintian at every level (errors down to pedantic and info tags): no tag
# may show but those named here, as [package: tag]="reason". None is left;
# the one overridden tag, dir-or-file-in-opt for the catalog in the CSP's
# tree, carries its reason in the package's override file, and an override
# that no longer matches shows as a tag of its own.
declare -A lintian_allowed=(
)
for p in $PACKAGES; do
    start "lintian-$p" lintian --pedantic -I --fail-on none "${deb[$p]}"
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
for p in $PACKAGES; do
    while read -r line; do
        [[ "$line" =~ ^[EWIPXC]:\ ([^ :]+)(:[a-z0-9]+)?(\ [a-z]+)?:\ ([^ ]+) ]] ||
            fail "lintian: a line not understood: $line"
        tag="${BASH_REMATCH[1]}: ${BASH_REMATCH[4]}"
        [ -n "${lintian_allowed[$tag]:-}" ] || { cat "$WORK/lintian-$p.log" >&2; fail "lintian: $tag"; }
    done < <(grep -E '^[EWIPXC]: ' "$WORK/lintian-$p.log")
done
if has morvelaproperties; then
    apdus=$(sed -n 's/^\([0-9]*\) APDUs exchanged$/\1/p' "$WORK/window.log")
    [ "${apdus:-0}" -gt 0 ] || { cat "$WORK/window.log" >&2; fail "the program exchanged no APDU with the token"; }
    [ -s "$shot" ] || fail "no screenshot"
fi
echo "package_check: ${expected_files[*]} are complete"
