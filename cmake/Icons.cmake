# The product icon and the tray's state variants drawn from it, laid out as a hicolor icon theme in
# <build>/icons: a build's tray hands that folder to panels, and the package installs it. The variants
# come from resources/halvora.svg by a colour transform (IconVariant.cmake), so they never drift from it:
#   halvora-breach   the day at or near its loss limit (red ground)
#   halvora-offline  not connected (greyed)
# Needs rsvg-convert (librsvg2-bin) for the sized pictures; without it only the scalable ones exist.

set(HALVORA_ICON_THEME_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)
set(HALVORA_ICON_SIZES 16 22 24 32 48 64 128 256 512)
# Panels draw the variants small; the large sizes are for menus and switchers, which show the product icon.
set(HALVORA_TRAY_ICON_SIZES 16 22 24 32 48 64)
set(HALVORA_TRAY_VARIANTS breach offline)
set(icon_svg ${PROJECT_SOURCE_DIR}/resources/halvora.svg)
set(icon_outputs)
find_program(RSVG_CONVERT rsvg-convert)

# Every sized folder the theme has, for its index (read by panels that search the build folder).
set(theme_dirs)
set(theme_sections)
foreach(size IN LISTS HALVORA_ICON_SIZES)
  list(APPEND theme_dirs ${size}x${size}/apps)
  string(APPEND theme_sections "\n[${size}x${size}/apps]\nSize=${size}\nContext=Applications\nType=Threshold\n")
endforeach()
list(APPEND theme_dirs scalable/apps)
string(APPEND theme_sections "\n[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nContext=Applications\nType=Scalable\n")
list(JOIN theme_dirs "," theme_dir_list)
file(WRITE ${HALVORA_ICON_THEME_DIR}/index.theme.new
  "[Icon Theme]\nName=Hicolor\nComment=Halvora's icons in a build folder\nDirectories=${theme_dir_list}\n${theme_sections}")
file(COPY_FILE ${HALVORA_ICON_THEME_DIR}/index.theme.new ${HALVORA_ICON_THEME_DIR}/index.theme ONLY_IF_DIFFERENT)
file(REMOVE ${HALVORA_ICON_THEME_DIR}/index.theme.new)

# The scalable pictures: the product's as it is, each variant transformed from it.
set(scalable ${HALVORA_ICON_THEME_DIR}/scalable/apps)
add_custom_command(OUTPUT ${scalable}/halvora.svg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${scalable}
  COMMAND ${CMAKE_COMMAND} -E copy ${icon_svg} ${scalable}/halvora.svg
  DEPENDS ${icon_svg} VERBATIM)
list(APPEND icon_outputs ${scalable}/halvora.svg)
foreach(variant IN LISTS HALVORA_TRAY_VARIANTS)
  add_custom_command(OUTPUT ${scalable}/halvora-${variant}.svg
    COMMAND ${CMAKE_COMMAND} -DIN=${icon_svg} -DOUT=${scalable}/halvora-${variant}.svg -DVARIANT=${variant}
            -P ${PROJECT_SOURCE_DIR}/cmake/IconVariant.cmake
    DEPENDS ${icon_svg} ${PROJECT_SOURCE_DIR}/cmake/IconVariant.cmake VERBATIM)
  list(APPEND icon_outputs ${scalable}/halvora-${variant}.svg)
endforeach()

if(RSVG_CONVERT)
  set(sized_icons)
  foreach(size IN LISTS HALVORA_ICON_SIZES)
    list(APPEND sized_icons "halvora:${size}")
  endforeach()
  foreach(variant IN LISTS HALVORA_TRAY_VARIANTS)
    foreach(size IN LISTS HALVORA_TRAY_ICON_SIZES)
      list(APPEND sized_icons "halvora-${variant}:${size}")
    endforeach()
  endforeach()
  foreach(entry IN LISTS sized_icons)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 size)
    set(dir ${HALVORA_ICON_THEME_DIR}/${size}x${size}/apps)
    add_custom_command(OUTPUT ${dir}/${name}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${dir}/${name}.png ${scalable}/${name}.svg
      DEPENDS ${scalable}/${name}.svg VERBATIM)
    list(APPEND icon_outputs ${dir}/${name}.png)
  endforeach()
else()
  message(WARNING "rsvg-convert not found (run scripts/bootstrap): only scalable icons are made")
endif()

add_custom_target(halvora_icons ALL DEPENDS ${icon_outputs})
# A build runs with its own icons (the tray finds them beside the program).
if(TARGET halvora)
  add_dependencies(halvora halvora_icons)
endif()
# The theme's own index stays out: the system's hicolor theme has one.
install(DIRECTORY ${HALVORA_ICON_THEME_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
        PATTERN index.theme EXCLUDE)
