# What building, testing and packaging need on Debian 12, in one place: scripts/install-deps.sh
# installs it, scripts/test.sh checks it before it builds. Sourced, not run.

# Every program the build, the test command, its tests and the README's commands start, with the
# Debian package that brings it ("program package"). A test or script that starts a new program
# adds it here.
zelvor_programs=(
  # Configure, build, run the tests, make the Debian package.
  "cmake cmake" "ctest cmake" "cpack cmake"
  "ninja ninja-build"
  "gcc gcc" "g++ g++"
  "pkg-config pkgconf"
  # The sanitizer and fuzzing builds of the test command.
  "clang clang" "clang++ clang"
  # The include layering check, the engine's link check and their tests.
  "python3 python3"
  # cpack -G DEB: the shared libraries' package dependencies and their ELF types.
  "dpkg-shlibdeps dpkg-dev" "file file"
  # The installed-programs tests: the package's contents, the programs' ELF records, their loader.
  "dpkg-deb dpkg" "readelf binutils" "ldd libc-bin"
  # Network namespaces and veth pairs; the node under a host name of its own; a node without
  # CAP_NET_RAW; the test command's background builds.
  "ip iproute2" "tc iproute2"
  "unshare util-linux" "setpriv util-linux" "setsid util-linux"
  "sh dash" "grep grep" "renice bsdutils"
  # The GUI tests: a private X server per test program, the real pointer, screenshots.
  "Xvfb xvfb" "xdotool xdotool" "import imagemagick"
)

# Packages that bring no program the tests start: headers, libraries, data.
zelvor_library_packages=(
  libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps
  # The GUI manager: JUCE 7 module sources with the system libraries they use (X11 headers only,
  # JUCE opens the libraries at run time), Box2D, and fonts (without them JUCE draws no text).
  juce-modules-source-data
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libfreetype-dev libcurl4-openssl-dev libpng-dev libjpeg-dev zlib1g-dev
  libbox2d-dev
  fonts-dejavu-core fontconfig-config
  # The software upgrade: Ed25519 signatures of downloaded packages.
  libsodium-dev
  libasound2-dev
  xauth
)

# Every package, each once.
zelvor_packages() {
  local entry
  {
    for entry in "${zelvor_programs[@]}"; do echo "${entry#* }"; done
    printf '%s\n' "${zelvor_library_packages[@]}"
  } | sort -u
}

# Names each program of the list that is not on the PATH, with its package; fails if any is missing.
zelvor_check_programs() {
  local entry missing=0
  for entry in "${zelvor_programs[@]}"; do
    if ! command -v "${entry%% *}" >/dev/null 2>&1; then
      echo "missing program: ${entry%% *} (Debian package ${entry#* }; scripts/install-deps.sh installs it)" >&2
      missing=1
    fi
  done
  return "$missing"
}
