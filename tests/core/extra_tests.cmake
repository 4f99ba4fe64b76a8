# The thumbnail tests decode the JPEGs they get back and build large pictures with libvips.
if(TARGET core_tests)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CORE_TEST_VIPS REQUIRED IMPORTED_TARGET vips-cpp)
  target_link_libraries(core_tests PRIVATE PkgConfig::CORE_TEST_VIPS)
endif()
