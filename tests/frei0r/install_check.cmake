# Installs the build tree into a fresh prefix and checks that the frei0r filter and mixer land
# in <prefix>/lib/frei0r-1, the folder frei0r hosts search under a prefix, each exporting only
# its entries, and the editors' descriptions in <prefix>/share.
# Variables: BUILD (the build tree), PREFIX (a scratch folder).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}")
endif()
# The filter exports the nine entries of a filter, the mixer those and f0r_update2.
set(filter_entries f0r_init f0r_deinit f0r_get_plugin_info f0r_get_param_info f0r_construct f0r_destruct
                   f0r_set_param_value f0r_get_param_value f0r_update)
foreach(name quorvel.so quorvel_transition.so)
  set(extra "")
  if(name STREQUAL "quorvel_transition.so")
    set(extra f0r_update2)
  endif()
  set(module "${PREFIX}/lib/frei0r-1/${name}")
  if(NOT EXISTS "${module}")
    message(FATAL_ERROR "${module} was not installed:\n${out}")
  endif()
  execute_process(COMMAND nm -D --defined-only "${module}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  set(entries ${filter_entries} ${extra})
  foreach(entry ${entries})
    if(NOT symbols MATCHES " T ${entry}\n")
      message(FATAL_ERROR "${module} does not export ${entry}:\n${symbols}")
    endif()
  endforeach()
  string(REGEX MATCHALL " [TDBRV] [^\n]+" exported "${symbols}")
  list(LENGTH exported count)
  list(LENGTH entries expected)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${module} exports ${count} symbols, expected its ${expected} entries only:\n${symbols}")
  endif()
endforeach()

# The editors' descriptions beside them: Kdenlive's effect and composition, Shotcut's filter.
foreach(description kdenlive/effects/quorvel.xml kdenlive/transitions/quorvel_transition.xml
                    shotcut/qml/filters/quorvel/meta.qml shotcut/qml/filters/quorvel/ui.qml)
  if(NOT EXISTS "${PREFIX}/share/${description}")
    message(FATAL_ERROR "${PREFIX}/share/${description} was not installed:\n${out}")
  endif()
  file(READ "${PREFIX}/share/${description}" text)
  if(text MATCHES "threads")
    message(FATAL_ERROR "${description} names MLT's threads property")
  endif()
endforeach()
