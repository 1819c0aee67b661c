# A region sheet that styles a bare shared-looking class must stop the page's assembly, naming the
# selector; the same sheet with the rule scoped to its region assembles. Run with
#   cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -P run.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/index.html" "<style>\n<!-- @styles -->\n</style>\n<script>\n<!-- @scripts -->\n</script>\n")
file(WRITE "${WORK}/page.list" "style days.css days\n")

function(assemble css out_result out_error)
  file(WRITE "${WORK}/days.css" "${css}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DPAGE_LIST=${WORK}/page.list -DHTML=${WORK}/page.html
                          -P ${SOURCE}/cmake/EmbedPage.cmake
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_error} "${error}" PARENT_SCOPE)
endfunction()

assemble("#days { color: red; }\n.days-part { color: red; }\n.seg { border: 1px solid; }\n" result error)
if(result EQUAL 0)
  message(FATAL_ERROR "a bare .seg rule in the days sheet was assembled")
endif()
if(NOT error MATCHES "\\.seg")
  message(FATAL_ERROR "the refusal does not name the selector:\n${error}")
endif()

assemble("#days { color: red; }\n.days-part { color: red; }\n#days .seg { border: 1px solid; }\n" result error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a scoped sheet was refused:\n${error}")
endif()
