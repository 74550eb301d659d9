# The Release build scripts/run makes, which scripts/test also builds with
# warnings as errors, so the two stay one configuration. Sourced, not run.
RELEASE_CMAKE_ARGS=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF
  -DCORVANE_BUILD_DEMO=ON)
RELEASE_TARGETS=(corvane corvane_demo_pdfs)
