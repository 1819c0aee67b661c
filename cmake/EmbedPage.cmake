# Assembles the dashboard page from its parts and embeds it into the binary as a byte array.
#
# The parts are listed, in order, in src/page/page.list: index.html carries the markup and two
# inclusion points, <!-- @styles --> and <!-- @scripts -->, where the listed style sheets and scripts
# go, each kind inside one element, so the served document stays one self-contained page.
#
# Included from CMakeLists.txt it defines the library halvora_page; run as a script
#   cmake -DPAGE_LIST=<page.list> -DHTML=<assembled.html> [-DOUTPUT=<page_data.cpp>] -P EmbedPage.cmake
# it writes the assembled page (and, given OUTPUT, the generated source). The page is rebuilt
# whenever the list, index.html, any listed part or this file changes.

# Reads page.list: the style sheets and scripts, as absolute paths in order. With CHECK, also
# checks every region sheet's selectors against its prefixes (see page.list).
function(halvora_page_parts list_file out_styles out_scripts)
  cmake_parse_arguments(ARG "CHECK" "" "" ${ARGN})
  get_filename_component(dir "${list_file}" DIRECTORY)
  file(STRINGS "${list_file}" lines)
  set(styles "")
  set(scripts "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^(style|script)[ \t]+([^ \t]+)(.*)$")
      set(kind ${CMAKE_MATCH_1})
      set(file ${CMAKE_MATCH_2})
      string(STRIP "${CMAKE_MATCH_3}" prefixes)
      set(path "${dir}/${file}")
      if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${list_file}: no such page part: ${file}")
      endif()
      if(kind STREQUAL "script" AND NOT prefixes STREQUAL "")
        message(FATAL_ERROR "${list_file}: a script takes no prefixes: \"${line}\"")
      endif()
      list(APPEND ${kind}s "${path}")
      if(ARG_CHECK AND NOT prefixes STREQUAL "")
        string(REGEX REPLACE "[ \t]+" ";" prefixes "${prefixes}")
        halvora_page_check_region("${path}" "${prefixes}")
      endif()
    else()
      message(FATAL_ERROR "${list_file}: not a page part line: \"${line}\"")
    endif()
  endforeach()
  set(${out_styles} "${styles}" PARENT_SCOPE)
  set(${out_scripts} "${scripts}" PARENT_SCOPE)
endfunction()

# A region sheet may only style what is its own: each selector names an id, or a class that is one of
# the prefixes or starts with one and a hyphen. A bare shared-looking name (".seg", ".part") would
# style every element of that class on the page, whichever region it sits in.
function(halvora_page_check_region path prefixes)
  file(READ "${path}" css)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" css "${css}")
  string(REGEX MATCHALL "[^{};]*{" preludes "${css}")
  set(bad "")
  foreach(prelude IN LISTS preludes)
    string(REGEX REPLACE "[ \t\n]*{$" "" prelude "${prelude}")
    string(STRIP "${prelude}" prelude)
    # At-rules and keyframe steps are not selectors.
    if(prelude MATCHES "^@" OR prelude MATCHES "^((from|to|[0-9.]+%)[ ,]*)+$")
      continue()
    endif()
    string(REPLACE "," ";" selectors "${prelude}")
    foreach(selector IN LISTS selectors)
      string(STRIP "${selector}" selector)
      if(selector MATCHES "#[A-Za-z_]")
        continue()
      endif()
      string(REGEX MATCHALL "\\.[A-Za-z_][A-Za-z0-9_-]*" classes "${selector}")
      set(own FALSE)
      foreach(class IN LISTS classes)
        string(SUBSTRING "${class}" 1 -1 class)
        foreach(prefix IN LISTS prefixes)
          if(class STREQUAL prefix OR class MATCHES "^${prefix}-")
            set(own TRUE)
          endif()
        endforeach()
      endforeach()
      if(NOT own)
        string(APPEND bad "\n  ${selector}")
      endif()
    endforeach()
  endforeach()
  if(NOT bad STREQUAL "")
    list(JOIN prefixes ", " names)
    message(FATAL_ERROR "${path}: these selectors style no id and no class of the region (${names}); "
      "anchor them on an id or name the class with a prefix:${bad}")
  endif()
endfunction()

# The listed files' text, one after another, each ending in a line break.
function(halvora_page_concat out)
  set(text "")
  foreach(path IN LISTS ARGN)
    file(READ "${path}" part)
    if(NOT part MATCHES "\n$")
      string(APPEND part "\n")
    endif()
    string(APPEND text "${part}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Puts `text` in place of the one line that is exactly `marker`; fails unless there is exactly one.
function(halvora_page_include html_var marker text)
  set(html "${${html_var}}")
  string(FIND "${html}" "\n${marker}\n" at)
  string(FIND "${html}" "\n${marker}\n" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "index.html needs the line ${marker} exactly once")
  endif()
  string(REPLACE "\n${marker}\n" "\n${text}" html "${html}")
  set(${html_var} "${html}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(page_dir "${PAGE_LIST}" DIRECTORY)
  halvora_page_parts("${PAGE_LIST}" styles scripts CHECK)
  halvora_page_concat(css ${styles})
  halvora_page_concat(js ${scripts})
  file(READ "${page_dir}/index.html" html)
  halvora_page_include(html "<!-- @styles -->" "<style>\n${css}</style>\n")
  halvora_page_include(html "<!-- @scripts -->" "<script>\n${js}</script>\n")
  # Write only on change, so an unchanged page does not recompile.
  file(WRITE "${HTML}.tmp" "${html}")
  file(COPY_FILE "${HTML}.tmp" "${HTML}" ONLY_IF_DIFFERENT)
  file(REMOVE "${HTML}.tmp")
  if(NOT OUTPUT)
    return()
  endif()

  file(READ "${HTML}" bytes HEX)
  string(LENGTH "${bytes}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Two hex digits per byte -> "0x..," with a line break every 32 bytes.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
  set(text "// Generated from src/page (page.list) at build time; do not edit.\n")
  string(APPEND text "#include \"page/page.h\"\n\nnamespace halvora {\nnamespace {\n")
  if(size EQUAL 0)
    string(APPEND text "const unsigned char PAGE_BYTES[1] = {0};\n")
  else()
    string(APPEND text "const unsigned char PAGE_BYTES[${size}] = {\n${body}\n};\n")
  endif()
  string(APPEND text "}  // namespace\n\n")
  string(APPEND text "std::string_view dashboard_page() {\n")
  string(APPEND text "  return {reinterpret_cast<const char*>(PAGE_BYTES), ${size}};\n}\n\n}  // namespace halvora\n")
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(_page_dir ${PROJECT_SOURCE_DIR}/src/page)
set(_page_list ${_page_dir}/page.list)
# A changed list re-runs the configuration, so a new part is also a new dependency.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page_list})
halvora_page_parts(${_page_list} _page_styles _page_scripts)
set(_page_cpp ${CMAKE_BINARY_DIR}/generated/page_data.cpp)
set(HALVORA_PAGE_HTML ${CMAKE_BINARY_DIR}/generated/dashboard.html)
add_custom_command(
  OUTPUT ${_page_cpp} ${HALVORA_PAGE_HTML}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DPAGE_LIST=${_page_list} -DHTML=${HALVORA_PAGE_HTML} -DOUTPUT=${_page_cpp}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_page_list} ${_page_dir}/index.html ${_page_styles} ${_page_scripts} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Assembling and embedding the dashboard page"
  VERBATIM)
add_library(halvora_page STATIC ${_page_cpp})
target_link_libraries(halvora_page PUBLIC halvora_common)
# The page test checks the embedded bytes against the assembled document and its parts.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/page/page_test.cpp PROPERTIES COMPILE_DEFINITIONS
  "HALVORA_PAGE_HTML=\"${HALVORA_PAGE_HTML}\";HALVORA_PAGE_LIST=\"${_page_list}\"")
