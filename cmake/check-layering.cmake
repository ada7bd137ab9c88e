# Run with `cmake -DSOURCE_DIR=<repository> -P check-layering.cmake`: fails
# when a library includes a header of a library in a higher layer, and when
# the application's sources include each other in a circle. Layers, lowest
# first: foundation, store, media, the application. A library's headers are
# named by its include/<namespace>/ folder, so an include names the library it
# reaches.
cmake_minimum_required(VERSION 3.25)
set(QUOREL_LAYERS foundation store media quorel)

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
  list(REMOVE_DUPLICATES namespaces_${layer})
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

# The application's own libraries share the namespace folder quorel/, so
# there a library's headers are the files of its include/ folder. Lowest
# first; a library's sources, tests, tools and benchmarks include only its
# own headers and those of the libraries below it.
set(QUOREL_APP_LIBRARIES quorel-app-base quorel-app-media-roles quorel-app)
set(app_dir ${SOURCE_DIR}/desktop/quorel)
foreach(library IN LISTS QUOREL_APP_LIBRARIES)
  file(GLOB_RECURSE headers RELATIVE ${app_dir}/${library}/include ${app_dir}/${library}/include/*.hpp)
  set(headers_${library} ${headers})
endforeach()
set(higher ${QUOREL_APP_LIBRARIES})
foreach(library IN LISTS QUOREL_APP_LIBRARIES)
  list(REMOVE_AT higher 0)
  set(forbidden "")
  foreach(upper IN LISTS higher)
    list(APPEND forbidden ${headers_${upper}})
  endforeach()
  if(NOT forbidden)
    continue()
  endif()
  file(GLOB_RECURSE sources ${app_dir}/${library}/*.hpp ${app_dir}/${library}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"quorel/[^\"]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(header IN_LIST forbidden)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        string(STRIP "${line}" line)
        list(APPEND failures "${shown}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

# Task bodies run in any process that runs tasks and services are the roles
# of processes of their own: neither folder includes the other, and what both
# need (the task worker's context) lives below them.
foreach(pair "tasks;service" "service;tasks")
  list(GET pair 0 from)
  list(GET pair 1 to)
  foreach(library IN LISTS QUOREL_APP_LIBRARIES)
    file(GLOB_RECURSE sources ${app_dir}/${library}/include/quorel/${from}/* ${app_dir}/${library}/src/${from}/*)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(quorel/)?${to}/")
      foreach(line IN LISTS includes)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        string(STRIP "${line}" line)
        list(APPEND failures "${shown}: ${line}")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that break the layering:\n  ${text}")
endif()

# Circles: a module of the application is a header and the source of the
# same path (include/quorel/<path>.hpp or src/<path>.hpp with src/<path>.cpp);
# it reaches the modules whose headers its files include. A circle of modules
# (the dispatch includes a handler's header and the handler the dispatch's)
# means neither can be read, built or tested without the other. Modules on
# no circle are peeled off first (those that reach no other module, then
# those that no other module reaches), so that the search for circles walks
# few.
# The circles below predate this check, each where a helper's interface
# names a type of the module that calls it; none may be added.
set(QUOREL_KNOWN_CIRCLES
  # The project flows' context is made of the project actor's types.
  "process/main/runtime/actors/project/actor process/main/runtime/actors/project/flows"
  # The feedback reports log under the account actor's target.
  "process/main/runtime/actors/account/actor process/main/runtime/actors/account/feedback"
  # The worker processes answer in the task actor's types.
  "process/main/runtime/actors/task/actor process/main/runtime/actors/task/executor/spawner process/main/runtime/actors/task/executor/worker/process"
  # The primary instance's start takes the main process's options.
  "process/main/main process/main/primary")
set(modules "")
foreach(library IN LISTS QUOREL_APP_LIBRARIES)
  file(GLOB_RECURSE files ${app_dir}/${library}/include/quorel/*.hpp ${app_dir}/${library}/src/*.hpp
       ${app_dir}/${library}/src/*.cpp)
  foreach(file IN LISTS files)
    string(REGEX REPLACE "^${app_dir}/${library}/(include/quorel|src)/(.*)[.][ch]pp$" "\\2" module "${file}")
    list(APPEND modules ${module})
    list(APPEND files_${module} ${file})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES modules)
foreach(module IN LISTS modules)
  set(reaches_${module} "")
  foreach(file IN LISTS files_${module})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*[.]hpp\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"(quorel/)?([^\"]*)[.]hpp\".*" "\\2" target "${line}")
      if(NOT target STREQUAL module AND DEFINED files_${target})
        list(APPEND reaches_${module} ${target})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES reaches_${module})
endforeach()
set(left ${modules})
set(peeled TRUE)
while(peeled)
  set(peeled FALSE)
  set(reached "")
  foreach(module IN LISTS left)
    set(out "")
    foreach(target IN LISTS reaches_${module})
      if(target IN_LIST left)
        list(APPEND out ${target})
      endif()
    endforeach()
    set(reaches_${module} ${out})
    list(APPEND reached ${out})
  endforeach()
  set(kept "")
  foreach(module IN LISTS left)
    if(reaches_${module} AND module IN_LIST reached)
      list(APPEND kept ${module})
    else()
      set(peeled TRUE)
    endif()
  endforeach()
  set(left ${kept})
endwhile()
# What is left may still hold modules between two circles: a module is on a
# circle when it reaches itself.
set(circled "")
foreach(module IN LISTS left)
  set(seen "")
  set(queue ${reaches_${module}})
  while(queue)
    list(POP_FRONT queue next)
    if(next STREQUAL module)
      list(APPEND circled ${module})
      break()
    endif()
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND queue ${reaches_${next}})
    endif()
  endwhile()
endforeach()
foreach(circle IN LISTS QUOREL_KNOWN_CIRCLES)
  string(REPLACE " " ";" members "${circle}")
  list(REMOVE_ITEM circled ${members})
endforeach()
if(circled)
  set(text "")
  foreach(module IN LISTS circled)
    list(JOIN reaches_${module} ", " targets)
    string(APPEND text "\n  ${module} -> ${targets}")
  endforeach()
  message(FATAL_ERROR "Application modules that include each other in a circle:${text}")
endif()
message(STATUS "No include reaches a higher layer, and no application module is on a circle")
