# Third-party libraries from Debian's packages, as the qmk::* targets the build uses.
find_package(TBB REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
add_library(qmk_deps INTERFACE)
target_link_libraries(qmk_deps INTERFACE TBB::tbb nlohmann_json::nlohmann_json
  tomlplusplus::tomlplusplus PkgConfig::LZ4 PkgConfig::ICU PkgConfig::WEBP)
if(QMK_TESTS)
  find_package(GTest REQUIRED)
endif()
