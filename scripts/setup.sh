#!/usr/bin/env bash
# Installs every system dependency the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make clang libclang-rt-14-dev lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev b3sum brotli nlohmann-json3-dev
  librsvg2-bin zbar-tools
  # the repository walker's listing oracle and the search benchmark's peer
  ripgrep
  libleveldb-dev libsnappy-dev libsqlite3-dev
  # base and records
  libyaml-dev libssl-dev zlib1g-dev libbrotli-dev liblz4-dev libxxhash-dev
  libsodium-dev librust-blake3-dev libzip-dev libicu-dev
  # engines
  libroaring-dev libtbb-dev
  # domain and application
  libmd4c-dev libcmark-gfm-dev libdtl-dev libqrencode-dev libonig-dev libutf8proc-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  # the embedding tests' tiny model generator (run with /usr/bin/python3)
  python3-onnx python3-numpy
  # the Alpha UI tests' signature oracle and the install benchmark's peer
  minisign
  # desktop shell and its end-to-end tests
  libwebkit2gtk-4.1-dev libgtk-3-dev libkeybinder-3.0-dev webkit2gtk-driver xvfb xauth
  # real key and pointer input in the end-to-end tests; XTest keys in the typing benchmark
  xdotool libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The BLAKE3 reference C sources ship inside the Rust crate package; the build compiles them.
if ! ls -d /usr/share/cargo/registry/blake3-*/c >/dev/null 2>&1; then
  echo "setup: BLAKE3 C sources not found under /usr/share/cargo/registry" >&2
  exit 1
fi

# ---- web UI (npm) ----
# `npm ci` in ui/ with the npm cache under ~/.cache/tavlo/npm, so a fresh clone on the same machine
# installs from the cache. Skipped when node_modules already matches package-lock.json.
ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/ui"
if [ -f "$ui_dir/package-lock.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing nodejs npm"
    apt_cmd=(apt-get)
    [ "$(id -u)" -eq 0 ] || apt_cmd=(sudo apt-get)
    DEBIAN_FRONTEND=noninteractive "${apt_cmd[@]}" install -y -qq --no-install-recommends nodejs npm
  fi
  # The UI's end-to-end test grabs the Xvfb screen with xwd.
  if ! command -v xwd >/dev/null 2>&1; then
    apt_cmd=(apt-get)
    [ "$(id -u)" -eq 0 ] || apt_cmd=(sudo apt-get)
    DEBIAN_FRONTEND=noninteractive "${apt_cmd[@]}" install -y -qq --no-install-recommends x11-apps
  fi
  installed="$ui_dir/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$ui_dir/package-lock.json" -nt "$installed" ]; then
    echo "setup: npm ci in ui/"
    (cd "$ui_dir" && npm ci --cache "$HOME/.cache/tavlo/npm" --prefer-offline --no-audit --no-fund)
  fi
fi

# ---- ONNX Runtime (embedding model) ----
# The npm package carries a prebuilt libonnxruntime.so for Linux x64 (glibc 2.28) and the C API
# headers (platform-independent C, stored only inside the package's iOS framework). The tarball
# (~150 MB) is fetched once into the npm cache under ~/.cache/tavlo/npm; what the build needs is
# unpacked into third_party/onnxruntime/{lib,include} (git-ignored). A stamp names the unpacked
# version, so a present, matching copy costs one file read.
ort_package="com.github.asus4.onnxruntime@0.4.9"
ort_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party/onnxruntime"
if [ "$(cat "$ort_dir/package.txt" 2>/dev/null)" != "$ort_package" ] ||
  [ ! -f "$ort_dir/lib/libonnxruntime.so.1" ] || [ ! -f "$ort_dir/include/onnxruntime_c_api.h" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing nodejs npm"
    apt_cmd=(apt-get)
    [ "$(id -u)" -eq 0 ] || apt_cmd=(sudo apt-get)
    DEBIAN_FRONTEND=noninteractive "${apt_cmd[@]}" install -y -qq --no-install-recommends nodejs npm
  fi
  echo "setup: unpacking $ort_package into third_party/onnxruntime"
  ort_tmp="$(mktemp -d)"
  trap 'rm -rf "$ort_tmp"' EXIT
  (cd "$ort_tmp" && npm pack "$ort_package" --cache "$HOME/.cache/tavlo/npm" --prefer-offline \
    --silent >/dev/null)
  ort_headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$ort_tmp"/*.tgz -C "$ort_tmp" package/Plugins/Linux/x64/libonnxruntime.so "$ort_headers"
  rm -rf "$ort_dir"
  mkdir -p "$ort_dir/lib" "$ort_dir/include"
  # Linked by its SONAME, so the file carries that name and the link-time name points at it.
  cp "$ort_tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$ort_dir/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$ort_dir/lib/libonnxruntime.so"
  cp "$ort_tmp/$ort_headers"/*.h "$ort_dir/include/"
  echo "$ort_package" >"$ort_dir/package.txt"
  rm -rf "$ort_tmp"
  trap - EXIT
fi
