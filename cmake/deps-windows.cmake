# Third-party libraries for the Windows program, cross-built by scripts/win-deps.sh
# into QMK_WIN_DEPS (static libraries; header-only ones linked in one by one).
set(QMK_WIN_DEPS "/var/cache/ferrovane/win-deps-v1" CACHE PATH "Cross-built Windows libraries")
list(APPEND CMAKE_FIND_ROOT_PATH ${QMK_WIN_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${QMK_WIN_DEPS})
find_package(TBB REQUIRED CONFIG PATHS ${QMK_WIN_DEPS}/lib/cmake/TBB NO_DEFAULT_PATH)
find_package(lz4 REQUIRED CONFIG PATHS ${QMK_WIN_DEPS}/lib/cmake/lz4 NO_DEFAULT_PATH)
add_library(qmk_deps INTERFACE)
target_include_directories(qmk_deps SYSTEM INTERFACE ${QMK_WIN_DEPS}/include
  ${QMK_WIN_DEPS}/header-only)
target_compile_definitions(qmk_deps INTERFACE TOML_HEADER_ONLY=1 U_STATIC_IMPLEMENTATION)
target_link_libraries(qmk_deps INTERFACE TBB::tbb LZ4::lz4_static
  ${QMK_WIN_DEPS}/lib/libwebpdemux.a ${QMK_WIN_DEPS}/lib/libwebp.a ${QMK_WIN_DEPS}/lib/libicuuc.a)
target_link_options(qmk_deps INTERFACE -static)
if(QMK_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Debian's GoogleTest source tree defines GTest::gtest and GTest::gtest_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
