# Run by the build (cmake -P): places the RNNoise stage's weights and their
# licence in FOLDER once the weights match the pinned digest, and takes away
# the empty model files that earlier builds left there, which would now read
# as installed models.
#   -DMODEL=<weights> -DLICENCE=<licence text> -DSHA256=<digest> -DFOLDER=<bin/resources>
file(SHA256 "${MODEL}" digest)
if(NOT digest STREQUAL SHA256)
  message(FATAL_ERROR "${MODEL} has the SHA-256 digest ${digest}, not the pinned ${SHA256}")
endif()
file(MAKE_DIRECTORY "${FOLDER}")
get_filename_component(name "${MODEL}" NAME)
get_filename_component(licence_name "${LICENCE}" NAME)
file(COPY_FILE "${MODEL}" "${FOLDER}/${name}")
file(COPY_FILE "${LICENCE}" "${FOLDER}/${licence_name}")
set(placeholder "${FOLDER}/deepfilternet.tar.gz")
if(EXISTS "${placeholder}" AND NOT IS_DIRECTORY "${placeholder}")
  file(SIZE "${placeholder}" size)
  if(size EQUAL 0)
    file(REMOVE "${placeholder}")
  endif()
endif()
