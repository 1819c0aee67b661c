# The Debian package (`make package`): the binary and its desktop shell module, the shipped resources,
# a menu entry, hicolor icons rendered from resources/halvora.svg (with the tray's state variants,
# Icons.cmake), a man page made from the program's own --help, the copyright file and a changelog.
# The same install rules serve `cmake --install`.
# Tools: rsvg-convert (librsvg2-bin), help2man and gzip; scripts/bootstrap installs them.

find_program(RSVG_CONVERT rsvg-convert)
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
foreach(tool RSVG_CONVERT HELP2MAN GZIP)
  if(NOT ${tool})
    # The build goes on; `make package` refuses the incomplete package (PackageCheck.cmake).
    message(WARNING "${tool} not found (run scripts/bootstrap): the package would be incomplete")
  endif()
endforeach()

set(HALVORA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(HALVORA_MAINTAINER "Halvora developers <developers@halvora.app>")
set(packaging_outputs)
include(${CMAKE_CURRENT_LIST_DIR}/Icons.cmake)

# The menu entry comes from the code that writes the start-at-login entry, so the two agree.
add_executable(write_desktop_entry packaging/write_desktop_entry.cpp)
target_link_libraries(write_desktop_entry PRIVATE halvora_platform)
target_precompile_headers(write_desktop_entry REUSE_FROM halvora_pch)
add_custom_command(OUTPUT ${HALVORA_PACKAGING_DIR}/halvora.desktop
  COMMAND write_desktop_entry ${HALVORA_PACKAGING_DIR}/halvora.desktop
  DEPENDS write_desktop_entry VERBATIM)
list(APPEND packaging_outputs ${HALVORA_PACKAGING_DIR}/halvora.desktop)
install(FILES ${HALVORA_PACKAGING_DIR}/halvora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

if(HELP2MAN AND GZIP)
  # Made from the built program's --help, so the page never lists an option the program lacks;
  # the UTF-8 locale keeps the help's dashes, which the C locale would turn into "?".
  set(man ${HALVORA_PACKAGING_DIR}/halvora.1)
  set(man_extra ${PROJECT_SOURCE_DIR}/packaging/halvora.h2m)
  add_custom_command(OUTPUT ${man}.gz
    COMMAND ${HELP2MAN} --locale=C.UTF-8 --no-info --section=1 --source=Halvora --version-string=${PROJECT_VERSION}
            "--name=discipline coach for futures day-traders" --include=${man_extra} --output=${man}
            $<TARGET_FILE:halvora>
    COMMAND ${GZIP} -9 -n -f ${man}
    DEPENDS halvora ${man_extra} VERBATIM)
  list(APPEND packaging_outputs ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(GZIP)
  string(TIMESTAMP HALVORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(packaging/changelog.in ${HALVORA_PACKAGING_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${HALVORA_PACKAGING_DIR}/changelog.gz
    COMMAND ${GZIP} -9 -n -f -k ${HALVORA_PACKAGING_DIR}/changelog
    DEPENDS ${HALVORA_PACKAGING_DIR}/changelog VERBATIM)
  list(APPEND packaging_outputs ${HALVORA_PACKAGING_DIR}/changelog.gz)
  install(FILES ${HALVORA_PACKAGING_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(packaging_files ALL DEPENDS ${packaging_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${HALVORA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "discipline coach for futures day-traders")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HALVORA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://halvora.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Speech and desktop banners are child processes, which no library dependency brings in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng, libnotify-bin")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Halvora watches your own Tradovate accounts while you trade and calls out, at
once and out loud, every break of the rules you set yourself: the daily loss
limit, overtrading, losing streaks and cooldowns, revenge entries, oversize
positions and trading outside your session windows. It shows the day on a
local dashboard and in a small always-on-top widget.
.
Halvora is advisory only: it never places, changes or cancels an order.")
set(CPACK_HALVORA_ICON_SIZES ${HALVORA_ICON_SIZES})
set(CPACK_HALVORA_TRAY_ICON_SIZES ${HALVORA_TRAY_ICON_SIZES})
set(CPACK_HALVORA_TRAY_VARIANTS ${HALVORA_TRAY_VARIANTS})
set(CPACK_HALVORA_SHELL_MODULE ${HALVORA_SHELL_MODULE_DIR}/halvora-shell.so)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageCheck.cmake)
include(CPack)

# The package as a user meets it; both need `make package` first (the Makefile's test target does it).
foreach(mode contents install)
  add_test(NAME package_${mode}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/package/package_test.py ${mode} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package_${mode} PROPERTIES LABELS package TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
