# Install rules and the Debian packages (VANDREL_PACKAGE=ON, as
# scripts/package sets it):
#   VANDREL_PACKAGE_NAME (default vandrel-launcher): the program under that
#     name, its desktop entry, icon and manual page;
#   vandrel-tools: vandrel-publish, vandrel-update, their manual pages (made
#     by help2man from --help and --version, with the examples of
#     resources/man/*.h2m), the operator's guide, the sample nginx configuration
#     and the studio quick start;
#   each with its copyright file and changelog. The installed programs are
#   stripped; their debug symbols go to build-package/debug/.build-id/
#   (cmake/split_debug.cmake), which scripts/package keeps beside the packages.
# cpack writes NAME_VERSION_ARCH.deb with the dependencies dpkg-shlibdeps
# finds.
include(GNUInstallDirs)

set(launcher_name ${VANDREL_PACKAGE_NAME})
set(tools_name vandrel-tools)
set(generated ${PROJECT_BINARY_DIR}/package-files)
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

# What the launcher's desktop entry and manual page say, from the settings.
configure_file(${PROJECT_SOURCE_DIR}/resources/vandrel-launcher.desktop.in
               ${generated}/${launcher_name}.desktop @ONLY)
string(TOUPPER "${launcher_name}" VANDREL_PACKAGE_NAME_UPPER)
if(VANDREL_UPDATE_PUBKEY STREQUAL "")
  set(VANDREL_PUBKEY_SHOWN "none: lists are not verified")
else()
  set(VANDREL_PUBKEY_SHOWN "${VANDREL_UPDATE_PUBKEY}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/resources/man/vandrel-launcher.1.in
               ${generated}/${launcher_name}.1 @ONLY)
# The changelog: its latest entry is this build's version. A version with a
# Debian revision ("1.0.0-1") is a non-native package, whose changelog
# Debian names changelog.Debian.gz. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP VANDREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(VANDREL_PACKAGE_VERSION MATCHES "-")
  set(changelog_name changelog.Debian)
else()
  set(changelog_name changelog)
endif()

# vandrel_strip_installed(COMPONENT PROGRAM): strips the installed PROGRAM
# (a name under bin/) and keeps its debug symbols under debug/.
function(vandrel_strip_installed component program)
  install(CODE "set(vandrel_strip_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
set(vandrel_debug_dir \"${PROJECT_BINARY_DIR}/debug\")
include(\"${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake\")" COMPONENT ${component})
endfunction()

# vandrel_gzip(OUTPUT INPUT): a reproducible gzip -9n of INPUT.
function(vandrel_gzip output input)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP} -9nc ${input} > ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}")
endfunction()

set(package_files "")
foreach(component launcher tools)
  set(package ${${component}_name})
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
  set(VANDREL_CHANGELOG_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in
                 ${generated}/${package}/${changelog_name} @ONLY)
  vandrel_gzip(${generated}/${package}/${changelog_name}.gz ${generated}/${package}/${changelog_name})
  list(APPEND package_files ${generated}/${package}/${changelog_name}.gz)
  install(FILES ${generated}/${package}/${changelog_name}.gz DESTINATION ${doc} COMPONENT ${component})
  install(FILES ${VANDREL_PACKAGE_COPYRIGHT} DESTINATION ${doc} RENAME copyright COMPONENT ${component})
  # A first Debian revision (VERSION-1) with one changelog entry is what
  # lintian takes for a first upload to Debian, which closes its ITP bug.
  if(VANDREL_PACKAGE_VERSION MATCHES "-1$")
    file(WRITE ${generated}/${package}/lintian-overrides
         "# A studio's own package, not an upload to Debian: there is no ITP bug to close.\n"
         "${package}: initial-upload-closes-no-bugs [usr/share/doc/${package}/${changelog_name}.gz:1]\n")
    install(FILES ${generated}/${package}/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

# The launcher, under the package's name.
install(PROGRAMS $<TARGET_FILE:vandrel-launcher> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ${launcher_name} COMPONENT launcher)
vandrel_strip_installed(launcher ${launcher_name})
install(FILES ${generated}/${launcher_name}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT launcher)
install(FILES ${PROJECT_SOURCE_DIR}/resources/vandrel-launcher.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME ${launcher_name}.png COMPONENT launcher)
vandrel_gzip(${generated}/${launcher_name}.1.gz ${generated}/${launcher_name}.1)
list(APPEND package_files ${generated}/${launcher_name}.1.gz)
install(FILES ${generated}/${launcher_name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT launcher)

# The tools and their manual pages.
install(TARGETS vandrel-publish vandrel-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
vandrel_strip_installed(tools vandrel-publish)
vandrel_strip_installed(tools vandrel-update)
set(vandrel_man_pages "")
foreach(tool_and_name
    "vandrel-publish|publish a directory of client files for the update server"
    "vandrel-update|bring a directory up to date from the update server")
  string(REPLACE "|" ";" parts "${tool_and_name}")
  list(GET parts 0 tool)
  list(GET parts 1 description)
  set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
  set(include ${PROJECT_SOURCE_DIR}/resources/man/${tool}.h2m)
  # help2man runs the tool through a wrapper that joins the help text's
  # wrapped lines (resources/man/help_for_man.awk).
  set(wrapper ${PROJECT_BINARY_DIR}/man/bin/${tool})
  file(GENERATE OUTPUT ${wrapper}
       CONTENT "#!/bin/sh\n\"$<TARGET_FILE:${tool}>\" \"$@\" | awk -f \"${PROJECT_SOURCE_DIR}/resources/man/help_for_man.awk\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # vandrel-update --help names the default host: the page shows the
  # build's setting, not one of the packager's environment.
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env --unset=VANDREL_UPDATE_HOST --unset=VANDREL_UPDATE_PUBKEY
            --unset=VANDREL_UPDATE_CONNECTIONS
            ${HELP2MAN} --no-info --section=1 --name=${description} --include=${include}
            --output=${page} ${wrapper}
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${tool} ${include} ${PROJECT_SOURCE_DIR}/resources/man/help_for_man.awk
    COMMENT "Writing the manual page of ${tool}")
  list(APPEND vandrel_man_pages ${page}.gz)
endforeach()
install(FILES ${vandrel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# The tools' documentation: the guide (compressed, as Debian compresses
# documents of more than 4 kB), the nginx sample beside it where the guide's
# link points, and the quick start.
vandrel_gzip(${generated}/operators.md.gz ${PROJECT_SOURCE_DIR}/docs/operators.md)
list(APPEND package_files ${generated}/operators.md.gz)
install(FILES ${generated}/operators.md.gz ${PROJECT_SOURCE_DIR}/docs/studio-quick-start.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tools_name} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/nginx/vandrel-updates.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tools_name}/nginx COMPONENT tools)
add_custom_target(vandrel-package-files ALL DEPENDS ${vandrel_man_pages} ${package_files})

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vandrel_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${VANDREL_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${VANDREL_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CONTACT "${VANDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher tools)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vandrel_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Directories and files as Debian packages have them, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Besides the libraries: the trusted CAs that an https:// update host's
# certificate is checked against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The launcher starts and updates a game but is none itself: Debian's games
# section is for games, so it goes with the network tools.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ${launcher_name})
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
  "game launcher and self-updater (${VANDREL_DISPLAY_NAME})
A borderless splash window that brings the game client's executable images
up to date from the game's update server over HTTP or HTTPS, then starts
the newest image known to work.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${tools_name})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "update server tools of the Vandrel game launcher
vandrel-publish writes (and signs) the list of a directory of client
files, so that any web server can serve it as an update server;
vandrel-update brings a directory up to date from an update server
without a window. Includes the operator's guide, a sample nginx
configuration and a quick start for studios.")
include(CPack)
