# Shared by the set-up scripts: installs what is missing, builds.
# shellcheck shell=bash disable=SC2034  # the lists are read by the scripts that source this file

# The Debian packages of each purpose, one list each; the scripts and deploy/Containerfile take
# them from here.
# Building tideload: the program and its manual pages (the build stage of deploy/Containerfile).
BUILD_PACKAGES=(build-essential cmake libmariadb-dev libmariadb-dev-compat libjemalloc-dev zlib1g-dev
  nlohmann-json3-dev libmicrohttpd-dev libssl-dev python3 go-md2man)
# Running it: the libraries it links, which are the Depends of its Debian package (a test
# compares the two; the runtime stage of deploy/Containerfile).
RUNTIME_PACKAGES=(libc6 libgcc-s1 libstdc++6 libmariadb3 libjemalloc2 libmicrohttpd12 libssl3 zlib1g)
# The image's Kubernetes helper, deploy/kubernetes/tideload-k8s: curl and jq read the pods'
# logs through the API server.
IMAGE_PACKAGES=(curl jq)
# scripts/demo.sh: a build directory also configures the tests and benchmarks (GoogleTest,
# Google Benchmark); the throwaway MariaDB server; python3-matplotlib for tools/tideload-plot.
DEMO_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev mariadb-server mariadb-client
  python3-matplotlib)
# scripts/test.sh, beyond the demo's: clang and its runtimes for the sanitizer builds and
# libFuzzer; the reference HdrHistogram implementation that the tests decode tideload's
# histograms with; man and bash for the tests of the manual pages and the completion; openssl
# for the certificates of the TLS test server; promtool and Prometheus itself (about 300 MiB
# with what it needs) for the tests of the metrics endpoint; python3-kubernetes, curl and jq
# for the checks of the Kubernetes manifests and their helper; slurm-wlm and munge for the
# single-host Slurm cluster that runs deploy/slurm/run.sbatch (also in scripts/fresh-check.sh).
SLURM_TEST_PACKAGES=(slurm-wlm munge)
TEST_PACKAGES=("${DEMO_PACKAGES[@]}" clang libclang-rt-14-dev default-jdk-headless libhdrhistogram-java
  man-db bash-completion openssl prometheus python3-kubernetes "${IMAGE_PACKAGES[@]}" "${SLURM_TEST_PACKAGES[@]}")
# Building and checking the Debian package (scripts/package.sh, and the package test of
# scripts/test.sh): dpkg-shlibdeps, file and objcopy for CPack, lintian.
PACKAGE_PACKAGES=("${BUILD_PACKAGES[@]}" dpkg-dev file binutils lintian)
# scripts/fresh-check.sh: a minbase root from this machine's apt sources, and the clone of the
# repository into it.
FRESH_CHECK_PACKAGES=(debootstrap git)
# The test of the image (-DTIDELOAD_IMAGE_TEST=ON): podman builds deploy/Containerfile, with
# runc (crun refuses a machine that mounts both cgroup v1 and v2).
IMAGE_TEST_PACKAGES=(podman runc)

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
