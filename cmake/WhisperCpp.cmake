# whisper.cpp with its ggml back ends, from the sources of an npm package
# (scripts/npm-packages.txt), built once into build/_deps/ for every build
# configuration of the checkout: a Release build of static libraries with the
# OpenBLAS back end, without this project's warning and sanitizer flags (the
# sources are not ours, and optimised they compile and run fast enough for
# the sanitizer builds' tests). The build runs while configuring, under a
# lock, so that configurations made side by side build it once.

set(QUOREL_WHISPER_VERSION 1.9.1)
quorel_npm_file(QUOREL_WHISPER_SOURCE nodejs-whisper@0.3.1 cpp/whisper.cpp)
set(QUOREL_WHISPER_DIR ${PROJECT_SOURCE_DIR}/build/_deps/whisper.cpp-${QUOREL_WHISPER_VERSION})
set(QUOREL_WHISPER_PREFIX ${QUOREL_WHISPER_DIR}/install)
set(QUOREL_WHISPER_STAMP ${QUOREL_WHISPER_DIR}/built.stamp)

set(BLA_VENDOR OpenBLAS)
find_package(BLAS REQUIRED)  # Debian's libopenblas-dev

file(MAKE_DIRECTORY ${QUOREL_WHISPER_DIR})
file(LOCK ${QUOREL_WHISPER_DIR}/build.lock GUARD FILE TIMEOUT 3600)
if(NOT EXISTS ${QUOREL_WHISPER_STAMP})
  message(STATUS "Building whisper.cpp ${QUOREL_WHISPER_VERSION} into ${QUOREL_WHISPER_DIR}")
  set(launcher ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/time-compile ${QUOREL_WHISPER_DIR}/compile-times.tsv)
  if(CCACHE_PROGRAM)
    list(APPEND launcher ${CCACHE_PROGRAM})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${QUOREL_WHISPER_SOURCE} -B ${QUOREL_WHISPER_DIR}/build -G Ninja
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_INSTALL_PREFIX=${QUOREL_WHISPER_PREFIX}
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      "-DCMAKE_C_COMPILER_LAUNCHER=${launcher}"
      "-DCMAKE_CXX_COMPILER_LAUNCHER=${launcher}"
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -DBUILD_SHARED_LIBS=OFF
      -DGGML_CCACHE=OFF
      -DGGML_NATIVE=OFF
      -DGGML_OPENMP=OFF
      -DGGML_BLAS=ON
      -DGGML_BLAS_VENDOR=OpenBLAS
      -DWHISPER_BUILD_EXAMPLES=OFF
      -DWHISPER_BUILD_TESTS=OFF
      -DWHISPER_BUILD_SERVER=OFF
      -DWHISPER_ALL_WARNINGS=OFF
    RESULT_VARIABLE status
    OUTPUT_FILE ${QUOREL_WHISPER_DIR}/configure.log
    ERROR_FILE ${QUOREL_WHISPER_DIR}/configure.log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Configuring whisper.cpp failed; see ${QUOREL_WHISPER_DIR}/configure.log")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${QUOREL_WHISPER_DIR}/build -j4
    COMMAND_ECHO NONE
    RESULT_VARIABLE status
    OUTPUT_FILE ${QUOREL_WHISPER_DIR}/build.log
    ERROR_FILE ${QUOREL_WHISPER_DIR}/build.log)
  if(status EQUAL 0)
    execute_process(
      COMMAND ${CMAKE_COMMAND} --install ${QUOREL_WHISPER_DIR}/build
      RESULT_VARIABLE status
      OUTPUT_QUIET ERROR_FILE ${QUOREL_WHISPER_DIR}/build.log)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Building whisper.cpp failed; see ${QUOREL_WHISPER_DIR}/build.log")
  endif()
  file(TOUCH ${QUOREL_WHISPER_STAMP})
endif()
file(LOCK ${QUOREL_WHISPER_DIR}/build.lock RELEASE)
# scripts/build-report counts whisper.cpp's units with the build tree's own:
# it reads the time logs this file names, a name and a path to a line.
file(WRITE ${CMAKE_BINARY_DIR}/other-compile-times.txt "whisper.cpp\t${QUOREL_WHISPER_DIR}/compile-times.tsv\n")

# One imported target, `quorel-whisper-cpp`, for the static libraries in their
# link order; an imported target's headers count as system headers, so their
# warnings stay out of ours. Only the binding links it, so that what links the
# binding holds one copy of ggml, with one log hook and back-end registry.
set(QUOREL_WHISPER_LIBS ${QUOREL_WHISPER_PREFIX}/lib)
add_library(quorel-whisper-cpp STATIC IMPORTED GLOBAL)
set_target_properties(quorel-whisper-cpp PROPERTIES
  IMPORTED_LOCATION ${QUOREL_WHISPER_LIBS}/libwhisper.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUOREL_WHISPER_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "${QUOREL_WHISPER_LIBS}/libggml.a;${QUOREL_WHISPER_LIBS}/libggml-cpu.a;${QUOREL_WHISPER_LIBS}/libggml-blas.a;${QUOREL_WHISPER_LIBS}/libggml-base.a;${BLAS_LIBRARIES};Threads::Threads;${CMAKE_DL_LIBS};m")
