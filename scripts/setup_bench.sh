#!/usr/bin/env bash
# Installs the peers that only the benchmarks compare against (libraries and datasets that
# `make test` neither needs nor builds). `make bench` runs it; idempotent like scripts/setup.sh.
set -euo pipefail

# One line per peer; benchmarks that need a peer name it in their own CMakeLists and are left out
# when it is missing.
packages=(
  libhnswlib-dev        # bench_helvodb_ann: hnswlib, header-only
  libfaiss-dev          # bench_helvodb_ann: FAISS IndexHNSWFlat
  dataset-fashion-mnist # bench_helvodb_ann: /usr/share/datasets/fashion-mnist
  libboost-graph-dev    # bench_helvodb_graph: Boost.Graph's compressed_sparse_row_graph
  libxapian-dev         # bench_helvodb_search: Xapian, BM25 in memory
  wamerican             # bench_helvodb_search: /usr/share/dict/american-english, the word list
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup_bench: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
