# Strict warnings for the project's own targets only, never for third-party
# code such as GoogleTest.
function(png2jpg_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${PNG2JPG_REFS_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
      -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
      $<$<BOOL:${PNG2JPG_REFS_WERROR}>:-Werror>)
  endif()
endfunction()
