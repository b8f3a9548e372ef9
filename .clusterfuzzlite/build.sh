#!/bin/bash -eu
# Builds every fuzz target of the project as a continuous-fuzzing service builds them
# (ClusterFuzzLite, OSS-Fuzz): run from the source tree, with the service's environment:
#
#   CC, CXX                 the compilers (clang, clang++)
#   CFLAGS, CXXFLAGS        optimisation, the sanitizer, -fsanitize=fuzzer-no-link (and, on the
#                           service, -stdlib=libc++)
#   LIB_FUZZING_ENGINE      how a target links the engine (-fsanitize=fuzzer)
#   SRC, WORK, OUT          sources of the dependencies, scratch space, where the targets go
#
# Into $OUT go the eight targets, and beside each TARGET.options, TARGET.dict and
# TARGET_seed_corpus.zip (fuzz/CMakeLists.txt). The service's image holds the sources of the
# two libraries the targets link (.clusterfuzzlite/Dockerfile): they are built first, with the
# same compiler and flags, so that they share its C++ library and sanitizer. Without them (here,
# through scripts/service-build.sh) the system's libraries are used.
project=$PWD
prefix=$WORK/deps
if [ -d "$SRC/yaml-cpp" ]; then
  cmake -S "$SRC/yaml-cpp" -B "$WORK/yaml-cpp" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
    -DBUILD_SHARED_LIBS=OFF
  cmake --build "$WORK/yaml-cpp"
  cmake --install "$WORK/yaml-cpp"
fi
if [ -d "$SRC/json" ]; then
  cmake -S "$SRC/json" -B "$WORK/json" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DJSON_BuildTests=OFF
  cmake --build "$WORK/json"
  cmake --install "$WORK/json"
fi
cmake -S "$project/fuzz" -B "$WORK/fuzz" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DSMBIOS_FUZZ_SERVICE=ON -DSMBIOS_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" -DSMBIOS_FUZZ_OUT="$OUT"
cmake --build "$WORK/fuzz" -j "${JOBS:-$(nproc)}"
