# cmake -DPCH=<file> -DCOMMANDS=<compile_commands.json> -DSOURCE=<cmake_pch.hxx.cxx>
#       -DSRC_DIR=<source dir> -DBIN_DIR=<build dir> -P pch_sum.cmake
#
# Writes <PCH>.sum, which ccache hashes in place of the precompiled header
# (pch_external_checksum). The header itself records the absolute paths of
# this clone, so a second clone's units would never hit the cache; the sum
# covers only what the header is made of: its compile line with this clone's
# folders taken out and the preprocessed text of everything it includes.
file(READ "${COMMANDS}" commands)
string(JSON n LENGTH "${commands}")
math(EXPR last "${n} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file STREQUAL SOURCE)
    string(JSON command GET "${commands}" ${i} command)
    break()
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "no compile command for ${SOURCE} in ${COMMANDS}")
endif()

separate_arguments(args UNIX_COMMAND "${command}")
# The compiler launcher, the outputs and the header emission go; the rest
# (compiler, language, defines, include folders, options) preprocesses.
list(LENGTH args count)
set(pre "")
set(i 0)
while(i LESS count)
  list(GET args ${i} a)
  math(EXPR next "${i} + 1")
  if(pre STREQUAL "" AND NOT a MATCHES "(clang\\+\\+|g\\+\\+|c\\+\\+)(-[0-9]+)?$")
    # the launcher before the compiler
  elseif(a STREQUAL "-o" OR a STREQUAL "-MT" OR a STREQUAL "-MF")
    math(EXPR next "${i} + 2")
  elseif(a STREQUAL "-MD" OR a STREQUAL "-c" OR a STREQUAL "-fpch-preprocess")
  elseif(a STREQUAL "-Xclang" AND next LESS count)
    list(GET args ${next} b)
    if(NOT b STREQUAL "-emit-pch")
      list(APPEND pre "${a}" "${b}")
    endif()
    math(EXPR next "${i} + 2")
  else()
    list(APPEND pre "${a}")
  endif()
  math(EXPR i "${next}")
endwhile()
list(JOIN pre " " joined)
list(APPEND pre -E -P -dD)

execute_process(COMMAND ${pre} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing the precompiled header failed: ${err}")
endif()

string(REPLACE "${BIN_DIR}" "<build>" joined "${joined}")
string(REPLACE "${SRC_DIR}" "<source>" joined "${joined}")
string(SHA256 line_sum "${joined}")
string(SHA256 text_sum "${text}")
file(WRITE "${PCH}.sum" "${line_sum}\n${text_sum}\n")
