# Zig's C++ toolchain for one Linux target with an old C library, so that the
# module loads on every server of that architecture. The environment names
# the target (KEL_ZIG_TARGET, for example aarch64-linux-gnu.2.17) and the
# folder that scripts/build_wheel.sh prepares for it (KEL_ZIG_TOOLS): the
# compiler and archiver wrappers, and include/ holding nothing but the
# nlohmann/ headers, so that no other header of the build machine is seen.
# Environment variables also reach CMake's trial builds.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "$ENV{KEL_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER "$ENV{KEL_ZIG_TOOLS}/c++")
set(CMAKE_AR "$ENV{KEL_ZIG_TOOLS}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$ENV{KEL_ZIG_TOOLS}/ranlib" CACHE FILEPATH "")
set(KEL_JSON_INCLUDE_DIR "$ENV{KEL_ZIG_TOOLS}/include")
