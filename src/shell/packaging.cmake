# `cpack -G DEB` in the build folder: the program, its .desktop entry, icons, manual page,
# copyright and changelog. scripts/check-package.sh builds the package and runs Debian's
# checkers (lintian, desktop-file-validate) on it.
include(GNUInstallDirs)
install(TARGETS orvanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# When installing stripped (cpack), also drop the compiler's notes, as Debian's own strip step does
# (from the video-frame helper as well, which src/core installs).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvanto\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/orvanto/orvanto-video-frame\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvanto.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size_file "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET size_file 0 size)
  list(GET size_file 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME orvanto.png)
endforeach()

# Debian wants the manual page and the changelog compressed with gzip -9 and without a time
# stamp in the gzip header (-n), so that the same sources give the same package.
set(packaging_gz)
foreach(source_name "orvanto.1;orvanto.1.gz" "changelog;changelog.gz")
  list(GET source_name 0 source)
  list(GET source_name 1 name)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${source}
            > ${CMAKE_CURRENT_BINARY_DIR}/${name}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${source}
    VERBATIM)
  list(APPEND packaging_gz ${CMAKE_CURRENT_BINARY_DIR}/${name})
endforeach()
add_custom_target(orvanto_packaging_files ALL DEPENDS ${packaging_gz})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvanto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR ${ORVANTO_INSTALLER_KIND})
set(CPACK_PACKAGE_NAME "orvanto")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvanto developers <dev@orvanto.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Receives photos and videos that phones back up over the LAN")
# The long description under the summary; CPack indents its lines for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orvanto backs up the photos and videos of a phone to this computer over the\n"
    "local network. It runs in the background with a tray icon, a small progress\n"
    "bubble and a dashboard window, announces itself on the LAN so that the phone\n"
    "app finds it, pairs with a phone by QR code and files what the phone sends\n"
    "into a storage folder, with thumbnails.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Folders open through xdg-open; without a colour emoji font the pages' emoji are empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-noto-color-emoji")
set(CPACK_STRIP_FILES ON)
# Files 0644, programs and folders 0755, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
