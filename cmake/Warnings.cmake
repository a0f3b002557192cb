# Strict warnings for the project's own targets only, never for third-party
# code such as GoogleTest. The code needs GCC or Clang (target attributes,
# __builtin_cpu_supports, mingw's -municode), so nothing else is accepted.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  message(FATAL_ERROR
    "png2jpg-refs builds with GCC or Clang, not ${CMAKE_CXX_COMPILER_ID}.")
endif()

function(png2jpg_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    $<$<BOOL:${PNG2JPG_REFS_WERROR}>:-Werror>)
endfunction()
