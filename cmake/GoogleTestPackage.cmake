# GoogleTest: the installed package for native builds; for cross builds,
# built from the sources that Debian's googletest package installs, so that
# nothing is downloaded.
if(CMAKE_CROSSCOMPILING)
  set(PNG2JPG_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources to build for the target")
  if(NOT EXISTS "${PNG2JPG_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${PNG2JPG_GTEST_SOURCE_DIR}: "
      "apt-get install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PNG2JPG_GTEST_SOURCE_DIR} googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
