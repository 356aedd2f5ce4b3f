# Install rules and the Debian packages (VANDREL_PACKAGE=ON, as
# scripts/package sets it): vandrel-launcher (the program, its desktop entry
# and icon) and vandrel-tools (vandrel-publish, vandrel-update and their
# manual pages, made by help2man from --help and --version). cpack writes
# NAME_VERSION_ARCH.deb with the dependencies dpkg-shlibdeps finds.
include(GNUInstallDirs)

install(TARGETS vandrel-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
install(FILES ${PROJECT_SOURCE_DIR}/resources/vandrel-launcher.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT launcher)
install(FILES ${PROJECT_SOURCE_DIR}/resources/vandrel-launcher.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps COMPONENT launcher)
install(TARGETS vandrel-publish vandrel-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)

find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(vandrel_man_pages "")
foreach(tool_and_name
    "vandrel-publish|publish a directory of client files for the update server"
    "vandrel-update|bring a directory up to date from the update server")
  string(REPLACE "|" ";" parts "${tool_and_name}")
  list(GET parts 0 tool)
  list(GET parts 1 description)
  set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
  # vandrel-update --help names the default host: the page shows the
  # build's setting, not one of the packager's environment.
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env --unset=VANDREL_UPDATE_HOST --unset=VANDREL_UPDATE_PUBKEY
            ${HELP2MAN} --no-info --section=1 --name=${description}
            --output=${page} $<TARGET_FILE:${tool}>
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${tool}
    COMMENT "Writing the manual page of ${tool}")
  list(APPEND vandrel_man_pages ${page}.gz)
endforeach()
add_custom_target(vandrel-man-pages ALL DEPENDS ${vandrel_man_pages})
install(FILES ${vandrel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vandrel_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CONTACT "Vandrel developers <vandrel@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher tools)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vandrel_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries: the trusted CAs that an https:// update host's
# certificate is checked against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME vandrel-launcher)
set(CPACK_DEBIAN_LAUNCHER_FILE_NAME vandrel-launcher_${PROJECT_VERSION}_${vandrel_deb_arch}.deb)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
  "Vandrel game launcher and self-updater\n A borderless splash window that brings the game client's executable images\n up to date from the game's update server over HTTP or HTTPS, then starts\n the newest image known to work.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vandrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_FILE_NAME vandrel-tools_${PROJECT_VERSION}_${vandrel_deb_arch}.deb)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Vandrel update server tools\n vandrel-publish writes (and signs) the list of a directory of client\n files, so that any web server can serve it as an update server;\n vandrel-update brings a directory up to date from an update server\n without a window.")
include(CPack)
