# What `cmake --install` puts in place and what `cpack` packs.
if(WIN32)
  # One folder to copy anywhere: the exe, a short text for Windows users and
  # the licence, with the line ends that every Windows editor reads.
  install(TARGETS png2jpg-refs RUNTIME DESTINATION .)
  configure_file(data/README-windows.txt.in README.txt @ONLY
    NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
    DESTINATION .)
  include(cmake/Msi.cmake)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME "windows-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS png2jpg-refs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/png2jpg-refs.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  # Listed under "Open with other application", never a default opener:
  # the entry claims no file type. The file managers' right-click entries
  # are where a user asks for it on purpose.
  install(FILES data/png2jpg-refs.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/png2jpg-refs-servicemenu.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus
    RENAME png2jpg-refs.desktop)
  # The conversion's entry is a menu of its own, as it is offered on PNG
  # images too, which the others leave.
  install(FILES data/png2jpg-refs-convert-servicemenu.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus
    RENAME png2jpg-refs-convert.desktop)
  install(FILES data/png2jpg-refs.nemo_action
    data/png2jpg-refs-converted.nemo_action
    data/png2jpg-refs-convert.nemo_action
    DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Depends on what the binary links, found by dpkg-shlibdeps: the C
  # runtime, as the C++ one is linked in, and the image codecs of
  # --convert (libpng, libjpeg-turbo), which every distribution has. GTK
  # is loaded only for the desktop's warning box, when it is there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS libgtk-3-0)
endif()
# What is packaged is stripped: the debugging sections and the symbol table
# are two thirds of an exe. The build tree keeps the unstripped program.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME png2jpg-refs)
set(CPACK_PACKAGE_VENDOR "png2jpg-refs")
set(CPACK_PACKAGE_CONTACT "${PNG2JPG_REFS_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Rewrites a file in place so that every .png in it reads .jpg, keeping its length, inode, links and permissions.")
include(CPack)
