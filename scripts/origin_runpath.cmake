# Sets the library path (RUNPATH) of the ELF file FILE to its own folder alone: cmake -DFILE=... -P
# origin_runpath.cmake. Used by install.sh on the files it installs.
if(NOT DEFINED FILE)
  message(FATAL_ERROR "origin_runpath.cmake: FILE is not set")
endif()
file(RPATH_SET FILE "${FILE}" NEW_RPATH "$ORIGIN")
