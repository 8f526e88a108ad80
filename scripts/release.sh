#!/usr/bin/env bash
# Builds Release with GCC into build-release-gcc/ and with clang into
# build-release-clang/, runs the quick checks of the command line, pipes,
# signals, the installed tree, the library and the Python package against
# each, then makes the Debian package from the GCC build, installs it with
# dpkg, checks that `arcmend --version`, `man arcmend`, the pkg-config file
# and `import arcmend` work from it, and removes it again. The whole suite runs in
# scripts/test.sh; this only proves that Release builds and installs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=${JOBS:-$(nproc)}
for compiler in gcc clang; do
  build_dir=build-release-$compiler
  if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  CC=$cc CXX=$cxx cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DARCMEND_WERROR="${ARCMEND_WERROR:-OFF}" -DARCMEND_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j"$jobs"
  (cd "$build_dir" && ctest --output-on-failure \
    -R '^(cli|cli_streams|cli_signals|install_tree|library_consumer|python_package)$')
done

build_dir=build-release-gcc
rm -f "$build_dir"/arcmend_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/arcmend_*.deb)
version=$(sed -n 's/^project(ArcMend VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
"${sudo[@]}" dpkg -i "$deb"
status=0
{
  [ "$(/usr/bin/arcmend --version)" = "arcmend $version" ] || { echo "wrong --version"; status=1; }
  MANPAGER=cat MANWIDTH=80 man arcmend | grep -q "arcmend - salvage" || { echo "no manual page"; status=1; }
  [ -x /usr/bin/ArcMend_Demo ] || { echo "no ArcMend_Demo"; status=1; }
  [ "$(pkg-config --modversion arcmend)" = "$version" ] || { echo "no arcmend.pc"; status=1; }
  [ "$(cd / && /usr/bin/python3 -c 'import arcmend; print(arcmend.__version__)')" = "$version" ] ||
    { echo "no Python package arcmend"; status=1; }
} || status=1
"${sudo[@]}" dpkg -r arcmend >/dev/null
[ "$status" -eq 0 ] || { echo "the package $deb does not work" >&2; exit 1; }
echo "$deb installs, runs and shows its manual page"
