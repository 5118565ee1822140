# Every third-party library is a Debian package found here; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Alpha UI bundles: zip archives read from memory, fetched over HTTP.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# HTTP server of the tests' release feeds on 127.0.0.1.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# UTS #46 host name mapping for URLs.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# BLAKE3: the reference C implementation shipped inside Debian's Rust crate package,
# compiled here as a small static library with its x86-64 SIMD variants.
file(GLOB BLAKE3_C_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_C_DIRS)
list(POP_BACK BLAKE3_C_DIRS BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh")
endif()
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES C_COMPILER_LAUNCHER "" POSITION_INDEPENDENT_CODE ON)

# Markdown events with source offsets (review items) and Unicode properties (domain rules).
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# Oniguruma: the regular expressions of the embedding tokenizer's pattern steps.
pkg_check_modules(ONIGURUMA REQUIRED IMPORTED_TARGET oniguruma)

# ONNX Runtime: the prebuilt library and C API headers that scripts/setup.sh unpacks from its npm
# package into third_party/onnxruntime. Linked by its SONAME; the build tree's rpath finds it.
set(TAVLO_ONNXRUNTIME_DIR ${PROJECT_SOURCE_DIR}/third_party/onnxruntime)
if(NOT EXISTS ${TAVLO_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
   OR NOT EXISTS ${TAVLO_ONNXRUNTIME_DIR}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime not found in third_party/onnxruntime; run scripts/setup.sh")
endif()
add_library(onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${TAVLO_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${TAVLO_ONNXRUNTIME_DIR}/include)
