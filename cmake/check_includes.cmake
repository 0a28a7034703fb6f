# The include arrows between the program's libraries, checked at every build
# (run with cmake -P). RULES names a file the configure step wrote: for each
# source or header of a library, the folders under src/ it may include from
# (its own library's and those of the libraries it depends on), and the list
# of every library's folder. A quoted include of a header in another
# library's folder that is not among them fails the build; so does one of a
# header in a folder under src/ that no library owns.
#
#   cmake -DRULES=FILE -DSOURCE_ROOT=SRC [-DSTAMP=FILE] -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
include(${RULES})
set(faults)
foreach(rule IN LISTS kestravo_include_rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 file)
  list(GET parts 1 library)
  list(GET parts 2 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    get_filename_component(folder "${header}" DIRECTORY)
    if(folder STREQUAL "" OR NOT IS_DIRECTORY "${SOURCE_ROOT}/${folder}")
      continue()  # beside the file, or not a folder of src/ (tests/support, the tests' own)
    endif()
    if(NOT folder IN_LIST kestravo_library_folders)
      list(APPEND faults "${file}: includes ${header}, in src/${folder}, which no library owns")
    elseif(NOT folder IN_LIST allowed)
      list(APPEND faults "${file}: includes ${header}, from src/${folder}, a library that ${library} does not depend on")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Include arrows that the libraries' dependencies do not allow:\n${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
