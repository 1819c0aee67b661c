# cmake -DIN=<product svg> -DOUT=<variant svg> -DVARIANT=breach|offline -P IconVariant.cmake
# Recolours the product icon for a tray state. Each swap must find its colour: a redrawn product icon
# fails the build here rather than shipping a variant that looks like the product.

file(READ ${IN} svg)
if(VARIANT STREQUAL "breach")
  # The ground turns red; the diamond and its chart stay, so the product is still recognised.
  set(swaps "fill=\"#13223a\"" "fill=\"#b3261e\""
            "<title>Halvora</title>" "<title>Halvora: loss limit</title>")
elseif(VARIANT STREQUAL "offline")
  # Everything greyed: the ground, the diamond, the limit line and the chart.
  set(swaps "fill=\"#13223a\"" "fill=\"#3c4149\""
            "fill=\"#f2b233\"" "fill=\"#9ba1aa\""
            "stroke=\"#c8392e\"" "stroke=\"#6c717a\""
            "stroke=\"#13223a\"" "stroke=\"#3c4149\""
            "<title>Halvora</title>" "<title>Halvora: not connected</title>")
else()
  message(FATAL_ERROR "unknown icon variant '${VARIANT}'")
endif()
list(LENGTH swaps count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET swaps ${i} from)
  list(GET swaps ${j} to)
  string(FIND "${svg}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN} has no ${from}: redraw the ${VARIANT} variant in cmake/IconVariant.cmake")
  endif()
  string(REPLACE "${from}" "${to}" svg "${svg}")
endforeach()
file(WRITE ${OUT} "${svg}")
