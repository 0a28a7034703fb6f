# The include arrows check at work on a scratch tree of three folders:
# library b may include from a, a may not include from b, and a header in a
# folder that no library owns is refused (cmake -P; the check's script is
# passed as CHECK, the scratch folder as WORK).
set(src ${WORK}/src)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${src}/a/a.h "#pragma once\n")
file(WRITE ${src}/a/a.cpp "#include \"a/a.h\"\n#include <vector>\n#include \"b/b.h\"\n")
file(WRITE ${src}/b/b.h "#pragma once\n")
file(WRITE ${src}/b/b.cpp "#include \"b/b.h\"\n  #  include \"a/a.h\"\n#include \"local.h\"\n")
file(WRITE ${src}/c/c.h "#pragma once\n")

function(check name rules expect)
  file(WRITE ${WORK}/${name}.cmake "${rules}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DRULES=${WORK}/${name}.cmake -DSOURCE_ROOT=${src}
                          -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expect STREQUAL "pass")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${name}: refused: ${output}")
    endif()
  elseif(status EQUAL 0)
    message(FATAL_ERROR "${name}: passed, expected \"${expect}\"")
  elseif(NOT output MATCHES "${expect}")
    message(FATAL_ERROR "${name}: \"${output}\" does not say \"${expect}\"")
  endif()
endfunction()

set(folders "set(kestravo_library_folders a;b)\n")
check(b_on_a "${folders}list(APPEND kestravo_include_rules \"${src}/b/b.cpp|b|b,a\")\n" pass)
check(a_on_b "${folders}list(APPEND kestravo_include_rules \"${src}/a/a.cpp|a|a\")\n"
      "a/a.cpp: includes b/b.h, from src/b, a library that a does not depend on")
check(b_alone "${folders}list(APPEND kestravo_include_rules \"${src}/b/b.cpp|b|b\")\n"
      "b/b.cpp: includes a/a.h, from src/a")
file(APPEND ${src}/b/b.cpp "#include \"c/c.h\"\n")
check(unowned "${folders}list(APPEND kestravo_include_rules \"${src}/b/b.cpp|b|b,a\")\n"
      "includes c/c.h, in src/c, which no library owns")
