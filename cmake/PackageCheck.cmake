# Run by CPack on the staged files before it builds the package: a tool missing at configure time
# leaves a file out, and such a package is refused here rather than shipped incomplete.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(wanted
  bin/halvora
  ${CPACK_HALVORA_SHELL_MODULE}
  share/halvora/config.yaml
  share/applications/halvora.desktop
  share/icons/hicolor/scalable/apps/halvora.svg
  share/man/man1/halvora.1.gz
  share/doc/halvora/copyright
  share/doc/halvora/changelog.gz)
foreach(size IN LISTS CPACK_HALVORA_ICON_SIZES)
  list(APPEND wanted share/icons/hicolor/${size}x${size}/apps/halvora.png)
endforeach()
foreach(variant IN LISTS CPACK_HALVORA_TRAY_VARIANTS)
  list(APPEND wanted share/icons/hicolor/scalable/apps/halvora-${variant}.svg)
  foreach(size IN LISTS CPACK_HALVORA_TRAY_ICON_SIZES)
    list(APPEND wanted share/icons/hicolor/${size}x${size}/apps/halvora-${variant}.png)
  endforeach()
endforeach()
set(missing)
foreach(file IN LISTS wanted)
  if(NOT EXISTS ${root}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "the package would lack:\n  ${text}\nRun scripts/bootstrap, then rebuild.")
endif()
