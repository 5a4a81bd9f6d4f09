# Shared by the set-up scripts: installs what is missing, builds.
# shellcheck shell=bash

BASE_PACKAGES=(build-essential cmake clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
  libmariadb-dev libmariadb-dev-compat libjemalloc-dev zlib1g-dev nlohmann-json3-dev libmicrohttpd-dev libssl-dev
  mariadb-server mariadb-client python3 python3-matplotlib go-md2man)
# The reference HdrHistogram implementation that the tests decode tideload's histograms with;
# man and bash for the tests of the manual pages and the completion; openssl for the
# certificates of the TLS test server; promtool and Prometheus itself (about 300 MiB with
# what it needs) for the tests of the metrics endpoint; python3-kubernetes for the
# checks of the Kubernetes manifests; slurm-wlm and munge for the single-host Slurm cluster
# that runs deploy/slurm/run.sbatch.
TEST_PACKAGES=(default-jdk-headless libhdrhistogram-java man-db bash-completion openssl prometheus
  python3-kubernetes slurm-wlm munge)
# Building and checking the Debian package: dpkg-shlibdeps, file and objcopy for CPack, lintian.
PACKAGE_PACKAGES=(dpkg-dev file binutils lintian)

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build DIR [cmake options...]
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# bench_sandbox NAME: a scratch directory in $work and a throwaway server in
# $work/sandbox whose settings ($TIDELOAD_CONN, $TIDELOAD_SOCKET, ...) are
# loaded into the shell; both go away when the script exits.
bench_sandbox() {
  work=$(mktemp -d "/tmp/tideload-$1.XXXXXX")
  sandbox=$work/sandbox
  trap 'scripts/mariadb-sandbox.sh stop "$sandbox" || true; rm -rf "$work"' EXIT
  scripts/mariadb-sandbox.sh start "$sandbox" >/dev/null
  . "$sandbox/env"
}
