# Sourced by a script that cross-builds libraries from Debian's source
# packages into a cache (scripts/macos-libs). The caller defines `say` and
# sets `cache`; then
#
#   debian_sources            sets up the source list of our own in
#                             $cache/apt and sets apt_opts
#   debian_versions PKG...    prints "PKG=VERSION " for each, the newest
#                             version as apt-get source picks it
#   fetch PKG                 unpacks PKG's verified source into
#                             $work/src-PKG/tree, Debian's patches applied
#                             and the upstream generated files kept
#   step PKG BUILD            fetches PKG and runs BUILD in its tree, quietly
#                             into $work/PKG.log, once per $work; it says how
#                             long it took and its processor time
#
# The sources are fetched with apt-get through a source list of our own (the
# machine's apt configuration is left alone) and verified as apt verifies
# them: the signed Sources index names every file's checksum, apt-get checks
# each download against it, dpkg-source checks the tarballs against the .dsc
# again as it unpacks.
#
# KESTRIX_DEBIAN_MIRROR   mirror of the source packages (default: the machine's)

debian_sources() {
    local mirror=${KESTRIX_DEBIAN_MIRROR:-}
    if [ -z "$mirror" ]; then
        mirror=$(grep -rhE '^[[:space:]]*(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null |
            grep -oE 'https?://[^ ]+/debian/?' | head -n1 || true)
        mirror=${mirror:-http://deb.debian.org/debian}
    fi
    mirror=${mirror%/}
    local apt_dir="$cache/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list.new" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-updates main
EOF
    mv -f "$apt_dir/sources.list.new" "$apt_dir/sources.list"
    apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1)
    # Our folders belong to us, not to apt's download user.
    [ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" update -qq >&2
}

debian_versions() {
    local p v
    for p in "$@"; do
        v=$(apt-cache "${apt_opts[@]}" showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1)
        [ -n "$v" ] || { say "no source package $p"; return 1; }
        printf '%s=%s ' "$p" "$v"
    done
}

fetch() {
    local p=$1 dir="$work/src-$1"
    rm -rf "$dir"
    mkdir -p "$dir"
    cd "$dir"
    if apt-get "${apt_opts[@]}" source --download-only -qq "$p"; then
        dpkg-source --no-copy -x ./*.dsc tree
        keep_generated_files tree
        return
    fi
    # A mirror may lack Debian's packaging tarball of a package whose patches
    # we do not need: then the upstream tarball alone, checked against the
    # signed index like any download of apt's.
    local uri name size hash orig=""
    while read -r uri name size hash; do
        case $name in *.orig.tar.*) orig=$name ;; *) continue ;; esac
        [ -f "$name" ] || curl -fsSL -o "$name" "${uri//\'/}"
        echo "${hash#SHA256:}  $name" | sha256sum -c --quiet
    done < <(mkdir -p uris && cd uris && apt-get "${apt_opts[@]}" source --print-uris -qq "$p" | grep "^'")
    [ -n "$orig" ] || { echo "no upstream tarball for $p"; return 1; }
    say "$p: Debian's packaging files are not on the mirror; building the upstream source"
    mkdir tree
    tar -xf "$orig" -C tree --strip-components=1
}

# keep_generated_files TREE: dates the autotools inputs that Debian's patches
# changed (configure.ac, Makefile.am, m4 files) back before the generated
# files of the upstream tarball, so that make builds from configure and the
# Makefile.in as upstream shipped them instead of running aclocal, autoconf
# and automake, which no build here needs or installs. What such a patch
# changes is Debian's own packaging (verbose builds, symbol versions, its
# own tests), none of it for a static cross build. dpkg-source keeps the
# unpatched copy of every file a patch changed under .pc/PATCH/.
keep_generated_files() {
    local file
    [ -d "$1/.pc" ] || return 0
    while IFS= read -r file; do
        case ${file##*/} in
            configure.ac | configure.in | Makefile.am | *.m4)
                [ ! -f "$1/$file" ] || touch -d '2000-01-01 00:00:00 UTC' "$1/$file" ;;
        esac
    done < <(cd "$1/.pc" && find . -mindepth 2 -type f ! -path './.*/*' | cut -d/ -f3- | sort -u)
}

step() {
    local p=$1 build=$2 log="$work/$1.log"
    [ -f "$work/$1.done" ] && return
    local t0
    t0=$(date +%s)
    # errexit holds inside the subshell only outside a condition.
    set +e
    (
        set -e
        fetch "$p"
        cd "$work/src-$p/tree"
        "$build"
        # The processor time of the fetch and the build (user, system).
        times >"$work/$p.times"
    ) >"$log" 2>&1
    local status=$?
    set -e
    if [ $status -ne 0 ]; then
        say "$p failed; last lines of $log:"
        tail -n 30 "$log" >&2
        exit 1
    fi
    touch "$work/$1.done"
    say "$p: $(($(date +%s) - t0)) s, processor $(awk 'NR == 2 { split($1 " " $2, t, /[ms ]+/)
        printf "%d s", t[1] * 60 + t[2] + t[3] * 60 + t[4] }' "$work/$p.times")"
}
