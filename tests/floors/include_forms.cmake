# The include guard over a small tree in which a lower folder reaches the one above in every form of an
# include: each such line is refused, and no allowed one is.
# Usage: cmake -DGUARD=tools/floor_includes.cmake -DTREE=tests/floors/include_forms -P tests/floors/include_forms.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${TREE} -DFLOORS_FILE=${TREE}/floors.cmake -P "${GUARD}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps long messages: compare with white space folded.
string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the guard passed a tree with upward includes:\n${out}${err}")
endif()
set(refused
  "src/low/base.hpp: #include \"high/top.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: #include <high/top.hpp> (src/low does not stand on src/high)"
  "src/low/base.hpp: #include \"../high/top.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: #include \"./../high/top.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: #include \"../low/../high/top.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: #include \"../../src/high/top.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: # include /* spaced */ <high/top.hpp> (src/low does not stand on src/high)"
  "src/low/base.hpp: %:include \"../high/top.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: #include_next <high/top.hpp> (src/low does not stand on src/high)"
  "src/low/base.hpp: #include \"low/top_link.hpp\" (src/low does not stand on src/high)"
  "src/low/base.hpp: #include TOP_HEADER (an include whose name is not on its line, or is made by a macro, cannot be checked)"
  "src/low/sub/deep.hpp: #include \"../../high/top.hpp\" (src/low does not stand on src/high)"
  "src/high/top.hpp: #include \"stray/loose.hpp\" (src/stray/loose.hpp is on no floor)")
set(missing "")
foreach(line IN LISTS refused)
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND missing "\n  ${line}")
  endif()
endforeach()
string(REGEX MATCHALL "src/[a-z/_]+\\.hpp: " named "${text}")
list(LENGTH named named_count)
list(LENGTH refused refused_count)
if(missing OR NOT named_count EQUAL refused_count)
  message(FATAL_ERROR "expected ${refused_count} refusals, the guard named ${named_count}; not refused:${missing}\n"
                      "its output:\n${out}${err}")
endif()
message(STATUS "${refused_count} include forms refused, the allowed ones passed")
