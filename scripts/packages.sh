# Debian packages the build and the tests need (sourced by the scripts).
VANDREL_BUILD_PACKAGES=(cmake make g++ pkg-config libgtest-dev googletest libwxgtk3.2-dev
  zlib1g-dev libzstd-dev libdivsufsort-dev libssl-dev openssl ca-certificates)
VANDREL_TEST_PACKAGES=(nginx python3 curl xvfb xauth xdotool imagemagick iproute2 git man-db desktop-file-utils
  procps util-linux x11-utils valgrind strace zstd)
# What scripts/package needs besides the build packages: help2man (the manual
# pages), dpkg-dev (dpkg-shlibdeps finds the packages' dependencies), file
# and binutils (the programs are stripped and their debug symbols kept apart
# in build/packages/debug) and lintian (the package test checks the packages
# with it).
VANDREL_PACKAGE_PACKAGES=(help2man dpkg-dev gzip file binutils lintian)
# What scripts/fuzz needs: clang with libFuzzer and the sanitizer runtimes.
VANDREL_FUZZ_PACKAGES=(clang libclang-rt-dev)
