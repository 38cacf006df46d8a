# Included by ctest (qv_discover_tests): registers one test per suite of a
# test program, named <program>.<suite>, which runs the suite's tests in one
# process. A sanitizer test program spends a third of a second starting and
# checking for leaks at exit; per suite instead of per test that is paid
# about a quarter as often.
#
# The cases that need root (QV_ROOT, qv_root_tests) are a test of their own
# per suite, <program>.<suite>[.<suffix>].root with the label "root": without
# root the program skips them, and only a test whose every case was skipped,
# with nothing after gtest's list of them, is reported skipped. A suite's
# other cases keep passing in its own test.
#
# Set by the including file: QV_EXE, QV_FILTER (gtest filter, may be empty),
# QV_ROOT (gtest patterns, may be empty), QV_NAME (the program's name),
# QV_SUFFIX, QV_OUT (the registrations, kept until the program, QV_INCLUDE or
# this file changes), QV_INCLUDE, QV_ENV, QV_LABELS, QV_COST, QV_LIST_TIMEOUT.
if(NOT EXISTS "${QV_EXE}")
  add_test("${QV_NAME}_NOT_BUILT" "${QV_EXE}")
  return()
endif()

# One registration appended to _text: the test, its gtest filter, its labels
# and the output that makes it skipped (may be empty).
function(qv_suite_test test filter labels skip)
  string(APPEND _text "add_test([==[${test}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND _text "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${QV_ENV}]==]")
  if(NOT labels STREQUAL "")
    string(APPEND _text " LABELS [==[${labels}]==]")
  endif()
  if(NOT skip STREQUAL "")
    string(APPEND _text " SKIP_REGULAR_EXPRESSION [==[${skip}]==]")
  endif()
  if(NOT QV_COST STREQUAL "")
    string(APPEND _text " COST ${QV_COST}")
  endif()
  string(APPEND _text ")\n")
  set(_text "${_text}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${QV_OUT}" OR "${QV_EXE}" IS_NEWER_THAN "${QV_OUT}" OR "${QV_INCLUDE}" IS_NEWER_THAN "${QV_OUT}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${QV_OUT}")
  set(_args --gtest_list_tests)
  if(NOT QV_FILTER STREQUAL "")
    list(APPEND _args "--gtest_filter=${QV_FILTER}")
  endif()
  execute_process(COMMAND "${QV_EXE}" ${_args} OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc
    ERROR_VARIABLE _err TIMEOUT ${QV_LIST_TIMEOUT})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${QV_EXE} failed (${_rc}): ${_err}")
  endif()

  # The root patterns as one regular expression over "Suite.Case".
  set(_root_re "")
  if(NOT QV_ROOT STREQUAL "")
    string(REPLACE ":" ";" _patterns "${QV_ROOT}")
    foreach(_p IN LISTS _patterns)
      string(REGEX REPLACE "([][.+^$()|\\])" "\\\\\\1" _p "${_p}")
      string(REPLACE "*" ".*" _p "${_p}")
      string(REPLACE "?" "." _p "${_p}")
      list(APPEND _root_re "^${_p}$")
    endforeach()
    list(JOIN _root_re "|" _root_re)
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
        set(_case "${_suite}.${CMAKE_MATCH_1}")
        if(NOT _root_re STREQUAL "" AND _case MATCHES "${_root_re}")
          list(APPEND "_root_${_suite}" "${_case}")
        else()
          list(APPEND "_cases_${_suite}" "${_case}")
        endif()
      endif()
    elseif(_line MATCHES "^([^ ]+)\\.$")
      set(_suite "${CMAKE_MATCH_1}")
      list(FIND _suites "${_suite}" _at)
      if(_at EQUAL -1)
        list(APPEND _suites "${_suite}")
        # Every program's listing is read in the including folder's scope.
        set("_cases_${_suite}" "")
        set("_root_${_suite}" "")
      endif()
    endif()
  endforeach()

  # gtest's summary of a run whose every case skipped, up to the end of the
  # output: a failure, a sanitizer's report or a leak after it keeps the test failed.
  set(_all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]+\n)+$")

  set(_text "")
  foreach(_suite IN LISTS _suites)
    set(_test "${QV_NAME}.${_suite}")
    if(NOT QV_SUFFIX STREQUAL "")
      string(APPEND _test ".${QV_SUFFIX}")
    endif()
    if(NOT "${_cases_${_suite}}" STREQUAL "")
      if(QV_FILTER STREQUAL "" AND "${_root_${_suite}}" STREQUAL "")
        set(_filter "${_suite}.*")
      else()
        list(JOIN "_cases_${_suite}" ":" _filter)
      endif()
      qv_suite_test("${_test}" "${_filter}" "${QV_LABELS}" "")
    endif()
    if(NOT "${_root_${_suite}}" STREQUAL "")
      list(JOIN "_root_${_suite}" ":" _filter)
      set(_labels ${QV_LABELS})
      list(APPEND _labels root)
      qv_suite_test("${_test}.root" "${_filter}" "${_labels}" "${_all_skipped}")
    endif()
  endforeach()
  file(WRITE "${QV_OUT}" "${_text}")
endif()
include("${QV_OUT}")
