# Embeds src/page/index.html into the binary as a byte array.
#
# Included from CMakeLists.txt it defines the library halvora_page; run as a script
# (cmake -DINPUT=... -DOUTPUT=... -P EmbedPage.cmake) it writes the generated source.
# The page is regenerated whenever index.html or this file changes.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" bytes HEX)
  string(LENGTH "${bytes}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Two hex digits per byte -> "0x..," with a line break every 32 bytes.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
  set(text "// Generated from src/page/index.html at build time; do not edit.\n")
  string(APPEND text "#include \"page/page.h\"\n\nnamespace halvora {\nnamespace {\n")
  if(size EQUAL 0)
    string(APPEND text "const unsigned char PAGE_BYTES[1] = {0};\n")
  else()
    string(APPEND text "const unsigned char PAGE_BYTES[${size}] = {\n${body}\n};\n")
  endif()
  string(APPEND text "}  // namespace\n\n")
  string(APPEND text "std::string_view dashboard_page() {\n")
  string(APPEND text "  return {reinterpret_cast<const char*>(PAGE_BYTES), ${size}};\n}\n\n}  // namespace halvora\n")
  # Write only on change, so an unchanged page does not recompile.
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(_page_html ${PROJECT_SOURCE_DIR}/src/page/index.html)
set(_page_cpp ${CMAKE_BINARY_DIR}/generated/page_data.cpp)
add_custom_command(
  OUTPUT ${_page_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_page_html} -DOUTPUT=${_page_cpp} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_page_html} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the dashboard page"
  VERBATIM)
add_library(halvora_page STATIC ${_page_cpp})
target_link_libraries(halvora_page PUBLIC halvora_common)
