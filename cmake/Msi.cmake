# The Windows installer, png2jpg-refs-VERSION-win32.msi or -win64.msi, built
# with every build of a Windows preset: what the zip holds (stripped, as cpack
# packs it) is installed into a folder of its own beside the icon, and wixl
# packs it as data/png2jpg-refs.wxs says.
find_program(PNG2JPG_WIXL NAMES wixl)
if(NOT PNG2JPG_WIXL)
  message(WARNING "wixl not found: no MSI is built (apt-get install wixl).")
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PNG2JPG_MSI_ARCH x64)
  set(PNG2JPG_MSI_WIN64 yes)
  set(bits win64)
else()
  set(PNG2JPG_MSI_ARCH x86)
  set(PNG2JPG_MSI_WIN64 no)
  set(bits win32)
endif()
set(PNG2JPG_WXS ${PROJECT_SOURCE_DIR}/data/png2jpg-refs.wxs)
set(PNG2JPG_MSI_STAGE ${PROJECT_BINARY_DIR}/msi)
set(PNG2JPG_MSI
  ${PROJECT_BINARY_DIR}/png2jpg-refs-${PROJECT_VERSION}-${bits}.msi)
file(MAKE_DIRECTORY ${PNG2JPG_MSI_STAGE})
add_custom_command(OUTPUT ${PNG2JPG_MSI}
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR}
    --prefix ${PNG2JPG_MSI_STAGE} --strip
  COMMAND ${CMAKE_COMMAND} -E copy ${PNG2JPG_ICON}
    ${PNG2JPG_MSI_STAGE}/png2jpg-refs.ico
  COMMAND ${PNG2JPG_WIXL} -a ${PNG2JPG_MSI_ARCH}
    -D Version=${PROJECT_VERSION} -D Win64=${PNG2JPG_MSI_WIN64}
    -o ${PNG2JPG_MSI} ${PNG2JPG_WXS}
  WORKING_DIRECTORY ${PNG2JPG_MSI_STAGE}
  DEPENDS png2jpg-refs ${PNG2JPG_WXS} ${PNG2JPG_ICON}
    ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
  COMMENT "Building ${PNG2JPG_MSI}"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${PNG2JPG_MSI})
