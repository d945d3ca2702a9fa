# Fails when an object compiled from a *_avx2.cpp file defines a weak symbol.
#
# Such an object is AVX2 code throughout. A weak (COMDAT) symbol is an inline
# function or template instance that other objects may define too, and the
# linker keeps any one of the copies for every caller: baseline code that runs
# before the processor check could end up in the AVX2 copy and crash an older
# processor. AVX2 files therefore keep to raw pointers and functions of their
# own with internal linkage; code that needs library templates goes into a
# normally compiled file with a target pragma after its other headers.
#
#   cmake -DNM=<nm> -DOBJECTS=<object|object|...> -P check_avx2_objects.cmake

string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
set(failures "")
foreach(object IN LISTS objects)
  if(NOT object MATCHES "_avx2\\.cpp\\.o(bj)?$")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND "${NM}" -C --defined-only "${object}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    # "<address> W <name>": a weak symbol that is not a data object.
    if(line MATCHES "^[0-9a-fA-F]* W (.*)$")
      string(APPEND failures "\n  ${object}: ${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "AVX2-compiled objects define weak symbols, which the linker may hand to "
                      "baseline code:${failures}")
endif()
message(STATUS "${checked} AVX2-compiled objects, no weak symbols")
