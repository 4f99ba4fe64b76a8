# `cpack -G DEB` in the build folder: the program, its .desktop entry and its icons.
include(GNUInstallDirs)
install(TARGETS orvanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvanto.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size_file "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET size_file 0 size)
  list(GET size_file 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME orvanto.png)
endforeach()

set(CPACK_GENERATOR ${ORVANTO_INSTALLER_KIND})
set(CPACK_PACKAGE_NAME "orvanto")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvanto developers <dev@orvanto.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Receives photos and videos that phones back up over the LAN")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Folders open through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
