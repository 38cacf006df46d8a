# Included by ctest (qv_discover_tests): registers one test per suite of a
# test program, named <program>.<suite>, which runs the suite's tests in one
# process. A sanitizer test program spends a third of a second starting and
# checking for leaks at exit; per suite instead of per test that is paid
# about a quarter as often.
#
# Set by the including file: QV_EXE, QV_FILTER (gtest filter, may be empty),
# QV_NAME (the program's name), QV_SUFFIX, QV_OUT (the registrations, kept until the
# program or QV_INCLUDE changes), QV_INCLUDE, QV_ENV, QV_LABELS, QV_COST,
# QV_LIST_TIMEOUT.
if(NOT EXISTS "${QV_EXE}")
  add_test("${QV_NAME}_NOT_BUILT" "${QV_EXE}")
  return()
endif()

if(NOT EXISTS "${QV_OUT}" OR "${QV_EXE}" IS_NEWER_THAN "${QV_OUT}" OR "${QV_INCLUDE}" IS_NEWER_THAN "${QV_OUT}")
  set(_args --gtest_list_tests)
  if(NOT QV_FILTER STREQUAL "")
    list(APPEND _args "--gtest_filter=${QV_FILTER}")
  endif()
  execute_process(COMMAND "${QV_EXE}" ${_args} OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc
    ERROR_VARIABLE _err TIMEOUT ${QV_LIST_TIMEOUT})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${QV_EXE} failed (${_rc}): ${_err}")
  endif()

  # "Suite." then "  Case" lines; parameterised ones carry a "  # ..." note.
  string(REPLACE ";" "\\;" _listing "${_listing}")
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_suites "")
  set(_suite "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "  #.*$" "" _line "${_line}")
    if(_line MATCHES "^  ([^ ]+)$")
      if(NOT _suite STREQUAL "")
        list(APPEND "_cases_${_suite}" "${_suite}.${CMAKE_MATCH_1}")
      endif()
    elseif(_line MATCHES "^([^ ]+)\\.$")
      set(_suite "${CMAKE_MATCH_1}")
      list(FIND _suites "${_suite}" _at)
      if(_at EQUAL -1)
        list(APPEND _suites "${_suite}")
        # Every program's listing is read in the including folder's scope.
        set("_cases_${_suite}" "")
      endif()
    endif()
  endforeach()

  set(_text "")
  foreach(_suite IN LISTS _suites)
    if(QV_FILTER STREQUAL "")
      set(_filter "${_suite}.*")
    else()
      list(JOIN "_cases_${_suite}" ":" _filter)
    endif()
    set(_test "${QV_NAME}.${_suite}")
    if(NOT QV_SUFFIX STREQUAL "")
      string(APPEND _test ".${QV_SUFFIX}")
    endif()
    string(APPEND _text "add_test([==[${_test}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${_filter}]==])\n")
    string(APPEND _text "set_tests_properties([==[${_test}]==] PROPERTIES ENVIRONMENT [==[${QV_ENV}]==]")
    if(NOT QV_LABELS STREQUAL "")
      string(APPEND _text " LABELS [==[${QV_LABELS}]==]")
    endif()
    if(NOT QV_COST STREQUAL "")
      string(APPEND _text " COST ${QV_COST}")
    endif()
    string(APPEND _text ")\n")
  endforeach()
  file(WRITE "${QV_OUT}" "${_text}")
endif()
include("${QV_OUT}")
