#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is not touched
# at all when nothing is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format pkg-config ccache python3
  # clang only recommends its runtimes, and nothing below installs
  # recommendations: the fuzzer and the sanitizers need them.
  libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libleveldb-dev libsnappy-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc libabsl-dev
  librust-blake3-dev libsecp256k1-dev libsodium-dev libgmp-dev libargon2-dev libssl-dev zlib1g-dev
  libgcc-12-dev libfmt-dev libcli11-dev nlohmann-json3-dev libspdlog-dev libcpp-httplib-dev libc-ares-dev
  libgoogle-perftools-dev google-perftools
  python3-mnemonic golang-lukechampine-blake3-dev microsocks b3sum
  # The network on one machine under bench/localnet: namespaces, delayed
  # links and its plot.
  iproute2 vde2 python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
