# shellcheck shell=bash
# Sourced by the scripts: installs missing Debian packages when run as root,
# and names them otherwise.
# need_packages PACKAGE...
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}" >&2
        apt-get update -qq >&2 || { echo "apt-get update failed" >&2; return 1; }
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 \
            || { echo "could not install: ${missing[*]}" >&2; return 1; }
    else
        echo "missing Debian packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})" >&2
        return 1
    fi
}

# The packages every build of tessel needs.
# shellcheck disable=SC2034  # used by the scripts that source this file
# shellcheck disable=SC2034  # used by the scripts that source this file
BUILD_PACKAGES=(cmake make g++ pkg-config openssl libssl-dev libgtest-dev zlib1g-dev python3
                libcli11-dev nlohmann-json3-dev libp11-kit-dev softhsm2 opensc)
# What the test suite runs beside the build: sha1cdsum is the independent
# SHA-1 collision detector the detector's tests hold it against.
# shellcheck disable=SC2034  # used by the scripts that source this file
TEST_PACKAGES=(sha1cdsum)

# Build and test jobs: TESSEL_JOBS when set (a shared machine), else every core.
jobs_count() { echo "${TESSEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }
