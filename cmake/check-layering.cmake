# Run with `cmake -DSOURCE_DIR=<repository> -P check-layering.cmake`: fails
# when a library includes a header of a library in a higher layer. Layers,
# lowest first: foundation, store, media. A library's headers are named by
# its include/<namespace>/ folder, so an include names the library it reaches.
set(QUOREL_LAYERS foundation store media)

foreach(layer IN LISTS QUOREL_LAYERS)
  file(GLOB namespaces LIST_DIRECTORIES true ${SOURCE_DIR}/desktop/${layer}/*/include/*
       ${SOURCE_DIR}/desktop/${layer}/tools/*/include/*)
  set(namespaces_${layer} "")
  foreach(namespace IN LISTS namespaces)
    if(IS_DIRECTORY ${namespace})
      get_filename_component(name ${namespace} NAME)
      list(APPEND namespaces_${layer} ${name})
    endif()
  endforeach()
endforeach()

set(failures "")
set(higher ${QUOREL_LAYERS})
foreach(layer IN LISTS QUOREL_LAYERS)
  list(REMOVE_AT higher 0)
  set(forbidden "")
  foreach(upper IN LISTS higher)
    list(APPEND forbidden ${namespaces_${upper}})
  endforeach()
  if(NOT forbidden)
    continue()
  endif()
  list(JOIN forbidden "|" alternatives)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/desktop/${layer}/*.hpp ${SOURCE_DIR}/desktop/${layer}/*.cpp
       ${SOURCE_DIR}/desktop/${layer}/*.h ${SOURCE_DIR}/desktop/${layer}/*.cc)
  foreach(source IN LISTS sources)
    # Relative includes climbing into another layer's folder count too.
    file(STRINGS ${source} includes REGEX
         "^[ \t]*#[ \t]*include[ \t]*[<\"]((${alternatives})/|([.][.]/)+[^>\"]*desktop/)")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
      string(STRIP "${line}" line)
      list(APPEND failures "${shown}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that reach a higher layer:\n  ${text}")
endif()
message(STATUS "No include reaches a higher layer")
